/*
 * Computes the energy of an elastic body on a tetrahedral mesh, its gradient and its Hessian, for
 * displacements with three unknowns per node. init has to run first: it stores the geometry of
 * each element, the sorted neighbour list of each node and a colouring of the elements. The
 * neighbour lists fix the sparsity pattern, and the Hessian assembly finds its entries through
 * them. Gradient and Hessian are summed colour by colour, so threads add into shared arrays
 * without locks. The other methods evaluate elements independently and read the same stored data.
 */
#include "platform/fem/ElasticAssembler.h"

#include <Eigen/LU>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace veltrim::fem {

namespace {

// Fixing the maximum sizes keeps the element matrices below off the heap, which matters inside the
// parallel loops.
constexpr int kMaxDofs = 3 * kMaxLocalNodes;
using LocalMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, kMaxDofs, kMaxDofs>;
using LocalVector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, kMaxDofs, 1>;
using LocalGradients = Eigen::Matrix<double, Eigen::Dynamic, 3, 0, kMaxLocalNodes, 3>;
using StrainOperator = Eigen::Matrix<double, 9, Eigen::Dynamic, 0, 9, kMaxDofs>;

// Shape derivatives at the quadrature points of the rule used for an order.
struct RuleData {
    // Not owned, and held until the program ends, so tet_quadrature has to return a reference to a
    // lasting object.
    const TetQuadrature* rule;
    // One matrix per quadrature point: a row per local node, a column per barycentric coordinate.
    // Only the first local_node_count(order) rows are used.
    std::vector<Eigen::Matrix<double, kMaxLocalNodes, 4>> dN;
};

// Both tables are built on the first call, which C++ makes safe for concurrent callers. The order
// must be 1 or 2, since it indexes the array directly.
const RuleData& rule_for(int order) {
    static const RuleData data[2] = {[] {
                                         RuleData d{&tet_quadrature(1), {}};
                                         for (const auto& p : d.rule->points) {
                                             d.dN.emplace_back();
                                             shape_lambda_derivatives(1, p, d.dN.back());
                                         }
                                         return d;
                                     }(),
                                     [] {
                                         RuleData d{&tet_quadrature(2), {}};
                                         for (const auto& p : d.rule->points) {
                                             d.dN.emplace_back();
                                             shape_lambda_derivatives(2, p, d.dN.back());
                                         }
                                         return d;
                                     }()};
    return data[order - 1];
}

constexpr int kColourWords = 4;  // up to 256 colours; elements beyond are assembled serially
constexpr int kSerialColour = -1;

}  // namespace

void ElasticAssembler::init(const Mesh3D& mesh, const LagrangeNodes& nodes) {
    order_ = nodes.order;
    nLocal_ = local_node_count(order_);
    nNodes_ = int(nodes.positions.rows());
    elementNodes_ = nodes.element_nodes;
    const int nT = mesh.n_cells(), nV = mesh.n_vertices();
    if (int(elementNodes_.rows()) != nT || elementNodes_.cols() != nLocal_)
        throw std::invalid_argument("ElasticAssembler: nodes do not match the mesh");
    // The product is formed in double because 3 * nNodes_ could itself overflow an int; unknowns
    // are numbered with int from here on.
    if (3.0 * nNodes_ > double(std::numeric_limits<int>::max()) / 2)
        throw std::invalid_argument("ElasticAssembler: too many unknowns");

    gradLambda_.resize(size_t(nT));
    volume_.resize(size_t(nT));
    // Only the four corners enter, so elements are straight-sided. The gradients of the
    // barycentric coordinates are then constant in an element, and one 4 x 3 matrix serves all its
    // quadrature points.
    tbb::parallel_for(tbb::blocked_range<int>(0, nT, 256), [&](const tbb::blocked_range<int>& r) {
        for (int t = r.begin(); t < r.end(); ++t) {
            Eigen::Matrix<double, 4, 3> X;
            for (int k = 0; k < 4; ++k) X.row(k) = mesh.vertices().row(mesh.cells()(t, k));
            volume_[size_t(t)] = barycentric_gradients(X, gradLambda_[size_t(t)]);
        }
    });

    // Node -> element incidence.
    std::vector<int> incOffset(size_t(nNodes_) + 1, 0), inc;
    // Counts go one place up so that the running sum turns them into start offsets: nodes with 2
    // and 1 elements give 0, 2, 1 and then 0, 2, 3.
    for (int t = 0; t < nT; ++t)
        for (int a = 0; a < nLocal_; ++a) ++incOffset[size_t(elementNodes_(t, a)) + 1];
    for (int n = 0; n < nNodes_; ++n) incOffset[size_t(n) + 1] += incOffset[size_t(n)];
    inc.resize(size_t(incOffset.back()));
    {
        // A moving write position per node; incOffset itself must stay intact for the loop over
        // neighbours.
        std::vector<int> fill(incOffset.begin(), incOffset.end() - 1);
        for (int t = 0; t < nT; ++t)
            for (int a = 0; a < nLocal_; ++a) inc[size_t(fill[size_t(elementNodes_(t, a))]++)] = t;
    }

    // Neighbour lists of every node (sorted, itself included).
    std::vector<std::vector<int>> nb(static_cast<size_t>(nNodes_));
    tbb::parallel_for(tbb::blocked_range<int>(0, nNodes_, 512), [&](const tbb::blocked_range<int>& r) {
        for (int n = r.begin(); n < r.end(); ++n) {
            std::vector<int>& list = nb[size_t(n)];
            for (int k = incOffset[size_t(n)]; k < incOffset[size_t(n) + 1]; ++k)
                for (int a = 0; a < nLocal_; ++a) list.push_back(elementNodes_(inc[size_t(k)], a));
            // A node that no element uses still gets its own diagonal block, so its columns are
            // not empty; the block's values stay zero.
            if (list.empty()) list.push_back(n);
            // The order matters beyond removing duplicates: pattern needs ascending rows, and
            // assemble_hessian does a binary search in the list.
            std::sort(list.begin(), list.end());
            list.erase(std::unique(list.begin(), list.end()), list.end());
        }
    });
    adjOffset_.assign(size_t(nNodes_) + 1, 0);
    for (int n = 0; n < nNodes_; ++n) adjOffset_[size_t(n) + 1] = adjOffset_[size_t(n)] + int(nb[size_t(n)].size());
    // Each neighbour pair is a 3 x 3 block. 250 million blocks make 2.25e9 entries, more than an
    // int holds, so the product is taken in 64 bits.
    const long long nnz = 9LL * adjOffset_.back();
    if (nnz > std::numeric_limits<int>::max())
        throw std::invalid_argument("ElasticAssembler: the matrix has too many entries for 32-bit indices");
    adj_.resize(size_t(adjOffset_.back()));
    for (int n = 0; n < nNodes_; ++n) std::copy(nb[size_t(n)].begin(), nb[size_t(n)].end(), adj_.begin() + adjOffset_[size_t(n)]);
    nb.clear();
    nb.shrink_to_fit();

    // Greedy colouring over the corner vertices (elements sharing an edge node share its corners).
    std::vector<std::array<std::uint64_t, kColourWords>> used(size_t(nV), std::array<std::uint64_t, kColourWords>{});
    colours_.clear();
    std::vector<int> serial;  // elements that found no free colour: assembled one by one
    for (int t = 0; t < nT; ++t) {
        // The union over the four corners: any colour absent from it is used by no element that
        // shares a corner with t.
        std::array<std::uint64_t, kColourWords> taken{};
        for (int k = 0; k < 4; ++k)
            for (int w = 0; w < kColourWords; ++w) taken[size_t(w)] |= used[size_t(mesh.cells()(t, k))][size_t(w)];
        int colour = kSerialColour;
        // Takes the lowest free colour. With the low bits of word 0 at 1011 it is 2; with word 0
        // full and bit 3 the first free one of word 1 it is 64 + 3 = 67. The test for a nonzero
        // word is needed because __builtin_ctzll is undefined for 0.
        for (int w = 0; w < kColourWords && colour == kSerialColour; ++w)
            if (~taken[size_t(w)]) colour = 64 * w + __builtin_ctzll(~taken[size_t(w)]);
        if (colour == kSerialColour) {
            serial.push_back(t);
            continue;
        }
        for (int k = 0; k < 4; ++k) used[size_t(mesh.cells()(t, k))][size_t(colour / 64)] |= std::uint64_t(1) << (colour % 64);
        if (colour >= int(colours_.size())) colours_.resize(size_t(colour) + 1);
        colours_[size_t(colour)].push_back(t);
    }
    serial_ = std::move(serial);
}

Eigen::SparseMatrix<double> ElasticAssembler::pattern() const {
    // The columns of node b hold, for each neighbour c in order, the rows 3c..3c+2.
    const int n = 3 * nNodes_;
    const long long nnz = pattern_nonzeros();
    Eigen::SparseMatrix<double> K(n, n);
    K.resizeNonZeros(Eigen::Index(nnz));
    int* outer = K.outerIndexPtr();
    int* inner = K.innerIndexPtr();
    tbb::parallel_for(tbb::blocked_range<int>(0, nNodes_, 512), [&](const tbb::blocked_range<int>& r) {
        for (int b = r.begin(); b < r.end(); ++b) {
            const int deg = adjOffset_[size_t(b) + 1] - adjOffset_[size_t(b)];
            for (int j = 0; j < 3; ++j) {
                // Each of the node's three columns has 3 * deg entries. With an offset of 2 blocks
                // before the node and deg = 4, column j = 1 starts at 18 + 12 = 30. Every node
                // fills its own range, so the loop needs no locks.
                int pos = 9 * adjOffset_[size_t(b)] + 3 * j * deg;
                outer[3 * b + j] = pos;
                for (int k = 0; k < deg; ++k)
                    for (int i = 0; i < 3; ++i) inner[pos++] = 3 * adj_[size_t(adjOffset_[size_t(b)] + k)] + i;
            }
        }
    });
    outer[n] = int(nnz);
    // resizeNonZeros leaves the values uninitialised.
    std::fill(K.valuePtr(), K.valuePtr() + nnz, 0.0);
    return K;
}

template <class Body>
void ElasticAssembler::for_each_element_coloured(const Body& body) const {
    // Each parallel_for returns only when its colour is done, and elements of one colour share no
    // node. The body may therefore add to the entries of its element's nodes, but to no other
    // shared data. As an entry receives at most one term per colour, the order of the additions,
    // and so the rounding, does not depend on the threads. The elements without a colour follow
    // one at a time.
    for (const std::vector<int>& list : colours_)
        tbb::parallel_for(tbb::blocked_range<size_t>(0, list.size(), 32), [&](const tbb::blocked_range<size_t>& r) {
            for (size_t k = r.begin(); k < r.end(); ++k) body(list[k]);
        });
    for (int t : serial_) body(t);
}

void ElasticAssembler::assemble_hessian(Formulation f, const LameParameters& p, const Eigen::VectorXd& u,
                                        Eigen::SparseMatrix<double>& K) const {
    // A matrix whose size and entry count match is reused without comparing its structure, so K
    // should come from pattern() or an earlier call on the same mesh.
    if (K.nonZeros() != pattern_nonzeros() || K.rows() != n_dofs()) K = pattern();
    const bool linear = f == Formulation::LinearElasticity;
    // The linear tangent does not depend on the displacement, so u may then be empty.
    if (!linear && u.size() != n_dofs()) throw std::invalid_argument("assemble_hessian: displacement has the wrong size");
    double* values = K.valuePtr();
    const int* outer = K.outerIndexPtr();
    std::fill(values, values + K.nonZeros(), 0.0);
    const RuleData& rd = rule_for(order_);
    const int nd = 3 * nLocal_;

    for_each_element_coloured([&](int t) {
        LocalMatrix Ke = LocalMatrix::Zero(nd, nd);
        const Eigen::Matrix<double, 4, 3>& G = gradLambda_[size_t(t)];
        for (size_t q = 0; q < rd.rule->points.size(); ++q) {
            // Chain rule: derivatives by barycentric coordinate times the gradients of those
            // coordinates give one spatial gradient per row.
            const LocalGradients gN = rd.dN[q].topRows(nLocal_) * G;
            const double w = rd.rule->weights[q] * volume_[size_t(t)];
            if (linear) {
                // K_ab = lambda grad N_a grad N_b^T + mu grad N_b grad N_a^T + mu (grad N_a . grad N_b) I
                for (int a = 0; a < nLocal_; ++a)
                    for (int b = a; b < nLocal_; ++b) {
                        const Eigen::Vector3d ga = gN.row(a).transpose(), gb = gN.row(b).transpose();
                        Eigen::Matrix3d k = p.lambda * ga * gb.transpose() + p.mu * gb * ga.transpose();
                        k.diagonal().array() += p.mu * ga.dot(gb);
                        Ke.block<3, 3>(3 * a, 3 * b) += w * k;
                    }
                continue;
            }
            // Maps the element's unknowns to the displacement gradient H flattened row by row:
            // H(i, J) is row 3i + J. For a = 2, i = 1, J = 0 the entry is B(3, 7). stress_tangent
            // has to use the same numbering.
            StrainOperator B = StrainOperator::Zero(9, nd);
            for (int a = 0; a < nLocal_; ++a)
                for (int i = 0; i < 3; ++i)
                    for (int J = 0; J < 3; ++J) B(3 * i + J, 3 * a + i) = gN(a, J);
            Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
            for (int a = 0; a < nLocal_; ++a) H += u.segment<3>(3 * elementNodes_(t, a)) * gN.row(a);
            const Matrix9d A = stress_tangent(f, p, H);
            Ke.noalias() += w * (B.transpose() * (A * B));
        }
        if (linear)  // only the blocks b >= a were summed
            for (int a = 0; a < nLocal_; ++a)
                for (int b = a + 1; b < nLocal_; ++b) Ke.block<3, 3>(3 * b, 3 * a) = Ke.block<3, 3>(3 * a, 3 * b).transpose();
        for (int b = 0; b < nLocal_; ++b) {
            const int B = elementNodes_(t, b);
            // The row nodes of column node B, in the order in which pattern laid out the blocks.
            const int* first = adj_.data() + adjOffset_[size_t(B)];
            const int* last = adj_.data() + adjOffset_[size_t(B) + 1];
            for (int a = 0; a < nLocal_; ++a) {
                // The search always hits, because init listed every pair of nodes that share an
                // element. The position k is also the block's place in the column.
                const int k = int(std::lower_bound(first, last, elementNodes_(t, a)) - first);
                for (int j = 0; j < 3; ++j) {
                    // A column starting at 30 with k = 2 has the block's three rows at 36, 37 and
                    // 38.
                    double* col = values + outer[3 * B + j] + 3 * k;
                    for (int i = 0; i < 3; ++i) col[i] += Ke(3 * a + i, 3 * b + j);
                }
            }
        }
    });
}

// Sums the nodal forces of the stress. When rounding is not null it also receives, per unknown,
// the magnitude of the terms behind that force; no machine epsilon is applied, so scaling it is
// left to the caller.
void ElasticAssembler::assemble_gradient(Formulation f, const LameParameters& p, const Eigen::VectorXd& u,
                                         Eigen::VectorXd& g, Eigen::VectorXd* rounding) const {
    if (u.size() != n_dofs()) throw std::invalid_argument("assemble_gradient: displacement has the wrong size");
    g.setZero(n_dofs());
    if (rounding) rounding->setZero(n_dofs());
    const RuleData& rd = rule_for(order_);
    // lambda can be negative, and a magnitude must not shrink through cancellation with mu.
    const double modulus = p.mu + std::abs(p.lambda);
    for_each_element_coloured([&](int t) {
        const Eigen::Matrix<double, 4, 3>& G = gradLambda_[size_t(t)];
        LocalVector ge = LocalVector::Zero(3 * nLocal_);
        Eigen::Matrix<double, kMaxLocalNodes, 1> re = Eigen::Matrix<double, kMaxLocalNodes, 1>::Zero();
        for (size_t q = 0; q < rd.rule->points.size(); ++q) {
            const LocalGradients gN = rd.dN[q].topRows(nLocal_) * G;
            Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
            for (int a = 0; a < nLocal_; ++a) H += u.segment<3>(3 * elementNodes_(t, a)) * gN.row(a);
            const Eigen::Matrix3d P = first_piola_stress(f, p, H);
            const double w = rd.rule->weights[q] * volume_[size_t(t)];
            for (int a = 0; a < nLocal_; ++a) ge.segment<3>(3 * a) += w * (P * gN.row(a).transpose());
            if (rounding) {
                // Sums norms, where the terms of H cancel: a large uniform translation gives H
                // near 0 although each term is large, and the rounding error follows the terms.
                double terms = 0;  // size of the terms summed into H
                for (int a = 0; a < nLocal_; ++a) terms += u.segment<3>(3 * elementNodes_(t, a)).norm() * gN.row(a).norm();
                double size = modulus * terms * (1.0 + H.norm());
                // This stress involves the inverse of I + H, which magnifies errors as an element
                // nears collapse.
                if (f == Formulation::NeoHookean) size *= (Eigen::Matrix3d::Identity() + H).inverse().norm();
                // A singular I + H gives an infinite or NaN size; that point is left out so that
                // it does not spoil the estimate of its nodes.
                if (std::isfinite(size))
                    for (int a = 0; a < nLocal_; ++a) re(a) += w * size * gN.row(a).norm();
            }
        }
        for (int a = 0; a < nLocal_; ++a) {
            g.segment<3>(3 * elementNodes_(t, a)) += ge.segment<3>(3 * a);
            // One magnitude per node, added to all three components.
            if (rounding) rounding->segment<3>(3 * elementNodes_(t, a)).array() += re(a);
        }
    });
}

double ElasticAssembler::energy(Formulation f, const LameParameters& p, const Eigen::VectorXd& u) const {
    if (u.size() != n_dofs()) throw std::invalid_argument("energy: displacement has the wrong size");
    const RuleData& rd = rule_for(order_);
    // One slot per element, summed serially afterwards, so the total is the same for any number of
    // threads.
    std::vector<double> e(gradLambda_.size(), 0.0);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, e.size(), 256), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t t = r.begin(); t < r.end(); ++t) {
            double sum = 0;
            for (size_t q = 0; q < rd.rule->points.size(); ++q) {
                const LocalGradients gN = rd.dN[q].topRows(nLocal_) * gradLambda_[t];
                Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
                for (int a = 0; a < nLocal_; ++a) H += u.segment<3>(3 * elementNodes_(int(t), a)) * gN.row(a);
                sum += rd.rule->weights[q] * energy_density(f, p, H);
            }
            e[t] = sum * volume_[t];
        }
    });
    // Neumaier summation: the line search compares totals that differ in their last digits.
    double total = 0, comp = 0;
    for (double v : e) {
        // NaN becomes infinity too, which compares as greater than every finite energy, whereas
        // comparisons with NaN are all false.
        if (!std::isfinite(v)) return std::numeric_limits<double>::infinity();
        const double s = total + v;
        // Recovers what the addition lost, from the larger operand: for total = 1e16 and v = 1, s
        // stays 1e16 and (total - s) + v puts the lost 1 into comp.
        comp += std::abs(total) >= std::abs(v) ? (total - s) + v : (v - s) + total;
        total = s;
    }
    return total + comp;
}

// Tests the deformation at the quadrature points only, the points where the energy is evaluated
// too; it says nothing about the rest of an element.
bool ElasticAssembler::all_positive_jacobians(const Eigen::VectorXd& u) const {
    const RuleData& rd = rule_for(order_);
    std::atomic<bool> ok{true};
    tbb::parallel_for(tbb::blocked_range<size_t>(0, gradLambda_.size(), 256), [&](const tbb::blocked_range<size_t>& r) {
        // The flag only ever goes from true to false and guards no other data, so relaxed loads
        // suffice; a late view of it merely costs some extra elements.
        for (size_t t = r.begin(); t < r.end() && ok.load(std::memory_order_relaxed); ++t)
            for (size_t q = 0; q < rd.rule->points.size(); ++q) {
                const LocalGradients gN = rd.dN[q].topRows(nLocal_) * gradLambda_[t];
                Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
                for (int a = 0; a < nLocal_; ++a) H += u.segment<3>(3 * elementNodes_(int(t), a)) * gN.row(a);
                // The determinant of I + H is positive when its excess over 1 is above -1. The
                // negated form also rejects NaN.
                if (!(det_minus_one(H) > -1.0)) ok = false;
            }
    });
    return ok;
}

// The derivatives are evaluated afresh because lambda can be any point of element t, not just a
// quadrature point. u must hold three values per node; its size is not tested here.
Eigen::Matrix3d ElasticAssembler::displacement_gradient(int t, const Eigen::Vector4d& lambda, const Eigen::VectorXd& u) const {
    Eigen::Matrix<double, kMaxLocalNodes, 4> dN;
    shape_lambda_derivatives(order_, lambda, dN);
    const LocalGradients gN = dN.topRows(nLocal_) * gradLambda_[size_t(t)];
    Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
    for (int a = 0; a < nLocal_; ++a) H += u.segment<3>(3 * elementNodes_(t, a)) * gN.row(a);
    return H;
}

// Interpolates the nodal displacements with the shape functions at barycentric point lambda; at a
// corner this gives the corner's own value.
Eigen::Vector3d ElasticAssembler::displacement(int t, const Eigen::Vector4d& lambda, const Eigen::VectorXd& u) const {
    double N[kMaxLocalNodes];
    shape_values(order_, lambda, N);
    Eigen::Vector3d v = Eigen::Vector3d::Zero();
    for (int a = 0; a < nLocal_; ++a) v += N[a] * u.segment<3>(3 * elementNodes_(t, a));
    return v;
}

}  // namespace veltrim::fem
