// veltrim-make-sample: writes a synthetic time-lapse stack for trying and testing Veltrim, and the
// true marker positions of every frame.
//
// --rotation turns the frame-0 lattice by that many degrees about the slice centre (markers that the
// turn moves into the border margin are left out).
//
// The stack: a 16-bit multi-page TIFF with an ImageJ hyperstack description, pages ordered frame by
// frame, slice by slice, channel by channel (channel 0 markers, channel 1 "cell"). In channel 0 a
// bright membrane layer a few slices thick holds dark cylinder markers (axis along z) on a
// triangular lattice; in channel 1 a bright blob sits above the membrane. From frame to frame the
// membrane and markers move by a known smooth displacement field; every frame is blurred and gets
// Gaussian noise. The same options and seed always give the same bytes.
//
// Coordinates are image coordinates in voxels: x = row (page pixel row, 0 at the top), y = column
// (page pixel column, 0 at the left), z = slice (0 the first slice of a frame); voxel (r, c, k) is
// centred on (x, y, z) = (r, c, k). A marker with base z occupies slices z .. z + height, its disk of
// the given radius centred on (x, y).
//
// The CSV ("frame,marker,row,column,slice") has one line per marker and frame: row = x and column = y
// of the cylinder axis, slice = z of the cylinder base. Markers keep their index in every frame.
//
// Displacement of frame t (s = t / (frames - 1), 0 with one frame), with the centre (cx, cy) of the
// slice, d = (x - cx, y - cy), rho = min(rows, cols) / 4 and g = exp(-|d|^2 / (2 rho^2)):
//   x' = x + s * A  * (x - cx) / rho * g + t * 0.3
//   y' = y + s * A  * (y - cy) / rho * g - t * 0.2
//   z' = z + s * Az * g
// with A = -2 pixels (a pull towards the centre) and Az = -0.75 slices, evaluated at the reference
// (frame 0) position of each marker.
// Later-frame motion options add to this: (x', y') turned by t * --rotate degrees about (cx, cy),
// then moved by t * (--drift-x, --drift-y) pixels; z' moved by t * --dz slices (membrane included).

#include "image/AvailableMemory.h"
#include "platform/tiff/Writer.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {

struct Options {
    int rows = 128, cols = 128, slices = 24, frames = 3;
    double spacing = 16, radius = 4, height = 2.5, noise = 0.02;
    uint64_t seed = 1;
    std::string output = "sample.tif", csv;
    double rotation = 0;  // degrees, frame-0 lattice
    double driftX = 0, driftY = 0, rotate = 0, dz = 0;  // later-frame motion per frame
};

constexpr double kBackground = 0.05, kMembrane = 0.55, kMarkerDepth = 0.8, kCell = 0.5;
constexpr double kPull = -2.0, kPush = -0.75, kDriftX = 0.3, kDriftY = -0.2;

struct Field {
    double cx, cy, rho;
    int frames;
    double driftX = 0, driftY = 0, rotate = 0, dz = 0;  // per frame: pixels, degrees, slices
    double s(int t) const { return frames > 1 ? double(t) / (frames - 1) : 0.0; }
    double g(double x, double y) const {
        const double dx = x - cx, dy = y - cy;
        return std::exp(-(dx * dx + dy * dy) / (2 * rho * rho));
    }
    void move(double x, double y, double z, int t, double& X, double& Y, double& Z) const {
        const double k = s(t) * g(x, y);
        X = x + kPull * (x - cx) / rho * k + t * kDriftX;
        Y = y + kPull * (y - cy) / rho * k + t * kDriftY;
        Z = z + kPush * k;
        if (rotate != 0 || driftX != 0 || driftY != 0 || dz != 0) {
            const double a = t * rotate * 3.141592653589793 / 180, c = std::cos(a), s = std::sin(a);
            const double u = X - cx, v = Y - cy;
            X = cx + c * u - s * v + t * driftX;
            Y = cy + s * u + c * v + t * driftY;
            Z += t * dz;
        }
    }
};

// Uniform (0, 1) and standard normal numbers from a 64-bit Mersenne Twister: the same on every
// platform (std::normal_distribution is not).
struct Random {
    std::mt19937_64 rng;
    explicit Random(uint64_t seed) : rng(seed) {}
    double uniform() { return ((rng() >> 11) + 0.5) * (1.0 / 9007199254740992.0); }
    double normal() {
        const double u1 = uniform(), u2 = uniform();
        return std::sqrt(-2 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
};

// Length of [a0, a1] inside [b0, b1].
double Overlap(double a0, double a1, double b0, double b1) { return std::max(0.0, std::min(a1, b1) - std::max(a0, b0)); }

struct Volume {
    int rows, cols, slices;
    std::vector<float> v;  // index (k * rows + r) * cols + c
    Volume(int r, int c, int s) : rows(r), cols(c), slices(s), v(size_t(r) * c * s, 0.f) {}
    float& at(int r, int c, int k) { return v[(size_t(k) * rows + r) * cols + c]; }
};

// Separable Gaussian blur, edges clamped.
void Blur(Volume& vol, double sxy, double sz) {
    auto kernel = [](double s) {
        const int n = std::max(1, int(std::ceil(3 * s)));
        std::vector<double> k(2 * n + 1);
        double sum = 0;
        for (int i = -n; i <= n; ++i) sum += k[i + n] = std::exp(-0.5 * i * i / (s * s));
        for (double& x : k) x /= sum;
        return k;
    };
    const std::vector<double> kxy = kernel(sxy), kz = kernel(sz);
    const int nxy = int(kxy.size() / 2), nz = int(kz.size() / 2);
    std::vector<float> out(vol.v.size());
    auto pass = [&](const std::vector<double>& k, int n, int axis) {
        for (int z = 0; z < vol.slices; ++z)
            for (int r = 0; r < vol.rows; ++r)
                for (int c = 0; c < vol.cols; ++c) {
                    double acc = 0;
                    for (int i = -n; i <= n; ++i) {
                        int rr = r, cc = c, zz = z;
                        if (axis == 0) rr = std::clamp(r + i, 0, vol.rows - 1);
                        if (axis == 1) cc = std::clamp(c + i, 0, vol.cols - 1);
                        if (axis == 2) zz = std::clamp(z + i, 0, vol.slices - 1);
                        acc += k[i + n] * vol.at(rr, cc, zz);
                    }
                    out[(size_t(z) * vol.rows + r) * vol.cols + c] = float(acc);
                }
        vol.v.swap(out);
    };
    pass(kxy, nxy, 0);
    pass(kxy, nxy, 1);
    pass(kz, nz, 2);
}

struct Marker {
    double x, y, z;  // axis position and base slice
};

std::vector<Marker> Lattice(const Options& o, Random& rnd, double zBase) {
    // Far enough from the border for the cylinder, its surrounding ring and the largest displacement.
    const double margin = 1.5 * o.radius + 3 + std::abs(kPull) + (o.frames - 1) * 0.3 +
                          (o.frames - 1) * (std::abs(o.driftX) + std::abs(o.driftY) +
                                            std::abs(o.rotate) * 3.141592653589793 / 180 * std::hypot(o.rows, o.cols) / 2);
    const double dx = o.spacing * std::sqrt(3.0) / 2;
    const double x0 = margin + rnd.uniform() * 0.5, y0 = margin + rnd.uniform() * 0.5;
    std::vector<Marker> m;
    for (int i = 0; x0 + i * dx <= o.rows - 1 - margin; ++i)
        for (int j = 0;; ++j) {
            const double y = y0 + j * o.spacing + (i % 2 ? o.spacing / 2 : 0);
            if (y > o.cols - 1 - margin) break;
            m.push_back({x0 + i * dx, y, zBase});
        }
    return m;
}

// The lattice turned by o.rotation degrees about the slice centre (plus the same random offset as
// Lattice): grown over the whole diagonal, turned, kept where it clears the border margin.
std::vector<Marker> TurnedLattice(const Options& o, Random& rnd, double zBase) {
    const double margin = 1.5 * o.radius + 3 + std::abs(kPull) + (o.frames - 1) * 0.3;
    const double dx = o.spacing * std::sqrt(3.0) / 2;
    const double cx = (o.rows - 1) / 2.0 + rnd.uniform() * 0.5, cy = (o.cols - 1) / 2.0 + rnd.uniform() * 0.5;
    const double a = o.rotation * 3.141592653589793 / 180, c = std::cos(a), s = std::sin(a);
    const double reach = std::hypot(o.rows, o.cols);
    const int ni = int(reach / dx) + 1, nj = int(reach / o.spacing) + 1;
    std::vector<Marker> m;
    for (int i = -ni; i <= ni; ++i)
        for (int j = -nj; j <= nj; ++j) {
            const double u = i * dx, v = j * o.spacing + (i % 2 ? o.spacing / 2 : 0);
            const double x = cx + c * u - s * v, y = cy + s * u + c * v;
            if (x >= margin && x <= o.rows - 1 - margin && y >= margin && y <= o.cols - 1 - margin)
                m.push_back({x, y, zBase});
        }
    return m;
}

void RenderMarkers(const Options& o, const Field& f, const std::vector<Marker>& now, int t, Volume& vol) {
    const double zc0 = (o.slices - 1) / 2.0;
    const double thickness = std::max(o.height + 3, 6.0);
    for (int r = 0; r < o.rows; ++r)
        for (int c = 0; c < o.cols; ++c) {
            double X, Y, zc;
            f.move(r, c, zc0, t, X, Y, zc);  // the membrane moves in z with the field at this column
            for (int k = 0; k < o.slices; ++k)
                vol.at(r, c, k) = float(kBackground + kMembrane * Overlap(k - 0.5, k + 0.5, zc - thickness / 2,
                                                                           zc + thickness / 2));
        }
    constexpr int kSub = 8;  // sub-pixels per side for the disk coverage
    for (const Marker& m : now) {
        const int r0 = std::max(0, int(std::floor(m.x - o.radius - 1))), r1 = std::min(o.rows - 1, int(std::ceil(m.x + o.radius + 1)));
        const int c0 = std::max(0, int(std::floor(m.y - o.radius - 1))), c1 = std::min(o.cols - 1, int(std::ceil(m.y + o.radius + 1)));
        for (int r = r0; r <= r1; ++r)
            for (int c = c0; c <= c1; ++c) {
                int inside = 0;
                for (int a = 0; a < kSub; ++a)
                    for (int b = 0; b < kSub; ++b) {
                        const double px = r - 0.5 + (a + 0.5) / kSub - m.x, py = c - 0.5 + (b + 0.5) / kSub - m.y;
                        inside += px * px + py * py <= o.radius * o.radius;
                    }
                if (!inside) continue;
                const double area = double(inside) / (kSub * kSub);
                for (int k = 0; k < o.slices; ++k) {
                    const double cov = area * Overlap(k - 0.5, k + 0.5, m.z, m.z + o.height);
                    if (cov > 0) vol.at(r, c, k) = float(vol.at(r, c, k) * (1 - kMarkerDepth * cov));
                }
            }
    }
}

void RenderCell(const Options& o, int t, Volume& vol) {
    const double cx = (o.rows - 1) / 2.0 + t * kDriftX, cy = (o.cols - 1) / 2.0 + t * kDriftY;
    const double zc = (o.slices - 1) / 2.0 + std::max(o.height + 3, 6.0) / 2 + 3;
    const double sxy = std::min(o.rows, o.cols) / 6.0, sz = 2.0;
    for (int k = 0; k < o.slices; ++k)
        for (int r = 0; r < o.rows; ++r)
            for (int c = 0; c < o.cols; ++c) {
                const double d = (r - cx) * (r - cx) / (sxy * sxy) + (c - cy) * (c - cy) / (sxy * sxy * 0.6) +
                                 (k - zc) * (k - zc) / (sz * sz);
                vol.at(r, c, k) = float(kBackground + kCell * std::exp(-0.5 * d));
            }
}

std::vector<uint16_t> Page(const Volume& vol, int k, double noise, Random& rnd) {
    std::vector<uint16_t> p(size_t(vol.rows) * vol.cols);
    const float* s = vol.v.data() + size_t(k) * vol.rows * vol.cols;
    for (size_t i = 0; i < p.size(); ++i) {
        const double v = std::clamp(s[i] + noise * rnd.normal(), 0.0, 1.0);
        p[i] = static_cast<uint16_t>(std::lround(v * 65535));
    }
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"Writes a synthetic two-channel 16-bit TIFF stack with dark cylinder markers in a bright membrane, "
                 "moved from frame to frame by a known smooth displacement, and a CSV of the true marker positions "
                 "(frame,marker,row,column,slice: row = x, column = y of the cylinder axis, slice = z of its base, "
                 "in voxels)."};
    int size = 0;
    app.add_option("--size", size, "Rows and columns of every slice (sets both)")->check(CLI::Range(16, 8192));
    app.add_option("--rows", o.rows, "Rows of every slice (page height)")->check(CLI::Range(16, 8192))->capture_default_str();
    app.add_option("--cols", o.cols, "Columns of every slice (page width)")->check(CLI::Range(16, 8192))->capture_default_str();
    app.add_option("--slices", o.slices, "Slices per frame")->check(CLI::Range(8, 999))->capture_default_str();
    app.add_option("--frames", o.frames, "Frames")->check(CLI::Range(1, 999))->capture_default_str();
    app.add_option("--spacing", o.spacing, "Distance between neighbouring markers, pixels")->check(CLI::Range(4.0, 1e4))->capture_default_str();
    app.add_option("--radius", o.radius, "Marker radius, pixels")->check(CLI::Range(1.0, 100.0))->capture_default_str();
    app.add_option("--height", o.height, "Marker height, slices")->check(CLI::Range(0.5, 100.0))->capture_default_str();
    app.add_option("--noise", o.noise, "Standard deviation of the Gaussian noise, fraction of full scale")->check(CLI::Range(0.0, 1.0))->capture_default_str();
    app.add_option("--seed", o.seed, "Seed of the marker lattice offset and the noise")->capture_default_str();
    app.add_option("--rotation", o.rotation, "Turn of the frame-0 marker lattice about the slice centre, degrees")->check(CLI::Range(-180.0, 180.0))->capture_default_str();
    app.add_option("--drift-x", o.driftX, "Extra drift along rows per frame, pixels")->capture_default_str();
    app.add_option("--drift-y", o.driftY, "Extra drift along columns per frame, pixels")->capture_default_str();
    app.add_option("--rotate", o.rotate, "Rotation about the slice centre per frame, degrees")->check(CLI::Range(-10.0, 10.0))->capture_default_str();
    app.add_option("--dz", o.dz, "Depth change of membrane and markers per frame, slices")->check(CLI::Range(-5.0, 5.0))->capture_default_str();
    app.add_option("-o,--output", o.output, "TIFF stack to write")->capture_default_str();
    app.add_option("--csv", o.csv, "Marker positions to write (default: the output path with _markers.csv for .tif)");
    CLI11_PARSE(app, argc, argv);
    if (size > 0) {
        if (app.count("--rows") == 0) o.rows = size;
        if (app.count("--cols") == 0) o.cols = size;
    }
    if (o.csv.empty()) {
        std::string base = o.output;
        const size_t dot = base.rfind('.');
        if (dot != std::string::npos && base.find('/', dot) == std::string::npos) base.resize(dot);
        o.csv = base + "_markers.csv";
    }
    if (o.spacing < 2 * o.radius + 2) {
        std::cerr << "--spacing must be at least 2 * radius + 2 pixels" << std::endl;
        return 2;
    }
    const double thickness = std::max(o.height + 3, 6.0);
    if (thickness + 4 > o.slices) {
        std::cerr << "--slices must be at least max(height + 3, 6) + 4 to hold the membrane" << std::endl;
        return 2;
    }
    if (thickness + 4 + 2 * (o.frames - 1) * std::abs(o.dz) > o.slices) {
        std::cerr << "--dz moves the membrane out of the slices: use more slices or fewer frames" << std::endl;
        return 2;
    }

    Random rnd(o.seed);
    const double zBase = (o.slices - 1) / 2.0 - o.height / 2;
    const std::vector<Marker> ref = o.rotation != 0 ? TurnedLattice(o, rnd, zBase) : Lattice(o, rnd, zBase);
    if (ref.empty()) {
        std::cerr << "No marker fits: use larger slices or a smaller spacing or radius" << std::endl;
        return 2;
    }
    const Field field{(o.rows - 1) / 2.0, (o.cols - 1) / 2.0, std::min(o.rows, o.cols) / 4.0, o.frames,
                      o.driftX, o.driftY, o.rotate, o.dz};

    // Two volumes and the blur's scratch, taken before any file is written.
    const double needed = 3.0 * o.rows * o.cols * o.slices * sizeof(float);
    const double available = veltrim::AvailableMemoryBytes();
    std::unique_ptr<Volume> markersVol, cellVol;
    try {
        if (available >= 0 && needed > available) throw std::bad_alloc();
        markersVol = std::make_unique<Volume>(o.rows, o.cols, o.slices);
        cellVol = std::make_unique<Volume>(o.rows, o.cols, o.slices);
    } catch (const std::bad_alloc&) {
        std::cerr << "Not enough memory: " << o.rows << " x " << o.cols << " x " << o.slices << " slices need about "
                  << static_cast<long long>(needed / (1 << 20)) << " MiB";
        if (available >= 0) std::cerr << ", " << static_cast<long long>(available / (1 << 20)) << " MiB are available";
        std::cerr << std::endl;
        return 1;
    }
    Volume& markers = *markersVol;
    Volume& cell = *cellVol;

    std::ofstream csv(o.csv);
    if (!csv) {
        std::cerr << "Cannot write " << o.csv << std::endl;
        return 1;
    }
    csv << "frame,marker,row,column,slice\n";

    const int pages = o.frames * o.slices * 2;
    const std::string description = "ImageJ=1.53t\nimages=" + std::to_string(pages) + "\nchannels=2\nslices=" +
                                    std::to_string(o.slices) + "\nframes=" + std::to_string(o.frames) +
                                    "\nhyperstack=true\nmode=composite\nloop=false\nmin=0.0\nmax=65535.0\n";
    const uint64_t bytes = uint64_t(o.rows) * o.cols * 2 * pages;
    auto writer = veltrim::tiff::Writer::Open(o.output, uint32_t(o.cols), uint32_t(o.rows), pages, 16,
                                             bytes > (uint64_t(15) << 28), description);
    if (!writer) {
        std::cerr << "Cannot write " << o.output << std::endl;
        return 1;
    }
    for (int t = 0; t < o.frames; ++t) {
        std::vector<Marker> now(ref.size());
        for (size_t i = 0; i < ref.size(); ++i) {
            field.move(ref[i].x, ref[i].y, ref[i].z, t, now[i].x, now[i].y, now[i].z);
            char line[160];
            std::snprintf(line, sizeof line, "%d,%zu,%.4f,%.4f,%.4f\n", t, i, now[i].x, now[i].y, now[i].z);
            csv << line;
        }
        RenderMarkers(o, field, now, t, markers);
        RenderCell(o, t, cell);
        Blur(markers, 0.8, 0.6);
        Blur(cell, 0.8, 0.6);
        for (int k = 0; k < o.slices; ++k)
            for (Volume* v : {&markers, &cell})
                if (!writer->writePage(Page(*v, k, o.noise, rnd).data())) {
                    std::cerr << "Cannot write " << o.output << std::endl;
                    return 1;
                }
    }
    if (!writer->close() || !csv.flush()) {
        std::cerr << "Cannot complete " << o.output << " or " << o.csv << std::endl;
        return 1;
    }
    std::cout << "Wrote " << o.output << " (" << o.rows << " x " << o.cols << ", " << o.slices << " slices, "
              << o.frames << " frames, 2 channels, " << ref.size() << " markers) and " << o.csv << std::endl;
    return 0;
}
