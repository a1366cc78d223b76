// The linear and the neo-Hookean solves of State.

#include "platform/fem/AvailableMemory.h"
#include "platform/fem/CholmodSolver.h"
#include "platform/fem/ReducedSystem.h"
#include "platform/fem/State.h"
#include "platform/fem/StateImpl.h"
#include "platform/fem/TwoLevelPCG.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace veltrim::fem {

namespace {

std::string gib(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f GiB", bytes / (1024.0 * 1024.0 * 1024.0));
    return text;
}

bool fits(const FactorEstimate& e, double available) { return available < 0 || e.bytes <= 0.9 * available; }

// The direct factor is chosen by itself only with room to spare: at most half of the memory left
// (the estimate's error, the rest of the solve and the other programs keep the other half).
bool fits_with_headroom(const FactorEstimate& e, double available) {
    return available < 0 || e.bytes <= 0.5 * available;
}

std::string too_large(const char* what, const FactorEstimate& e, int nFree, double available, int order) {
    char size[96];
    std::snprintf(size, sizeof size, "%d unknowns, %.3g entries in its factor, %.3g flops", nFree, e.nnz, e.flops);
    return std::string("State::solve_problem: the sparse Cholesky factorisation of ") + what + " (" + size +
           ") needs about " + gib(e.bytes) + " of memory, but only " + gib(available) +
           " is available; raise max_tet_vol (fewer tetrahedra) or lower discr_order (now " + std::to_string(order) + ")";
}

void record(const FactorEstimate& e, int nFree, SolverInfo& info) {
    info.n_free = nFree;
    info.factor_nnz = e.nnz;
    info.factor_flops = e.flops;
    info.factor_bytes = e.bytes;
}

// The symbolic analysis of red's pattern, then a refusal when its factor would not fit into the
// memory left (the rest of the solve needs a few vectors more).
void analyze_within_memory(CholmodSolver& solver, const ReducedSystem& red, int order, SolverInfo& info) {
    solver.analyze_pattern(red.lower, red.groups());
    const FactorEstimate e = solver.estimate();
    record(e, red.nFree, info);
    const double available = available_memory_bytes();
    if (!fits(e, available)) throw std::runtime_error(too_large("the system", e, red.nFree, available, order));
}

void require_dirichlet(const std::vector<char>& isDirichlet) {
    for (char c : isDirichlet)
        if (c) return;
    throw std::runtime_error(
        "State::solve_problem: no Dirichlet condition applies to any node, so the system is singular (rigid motions are "
        "free); give faces ids and add conditions for those ids");
}

// Factorises lower; when it is not positive definite, lower + shift I with growing shifts.
void factorize_with_shift(CholmodSolver& solver, const Eigen::SparseMatrix<double>& lower, bool allowShift) {
    if (solver.factorize(lower)) return;
    if (!allowShift)
        throw std::runtime_error(
            "State::solve_problem: the stiffness matrix is not positive definite on the free unknowns (the Dirichlet "
            "conditions leave a rigid motion free, or the material is unstable)");
    double diag = 0;
    for (int c = 0; c < lower.outerSize(); ++c) {
        const int p = lower.outerIndexPtr()[c];
        if (p < lower.outerIndexPtr()[c + 1] && lower.innerIndexPtr()[p] == c) diag += std::abs(lower.valuePtr()[p]);
    }
    diag /= std::max<Eigen::Index>(1, lower.rows());
    for (double shift = 1e-8 * diag; shift <= 1e3 * diag; shift *= 10)
        if (solver.factorize(lower, shift)) return;
    throw std::runtime_error("State::solve_problem: the Newton system is indefinite and no shift made it positive definite");
}

}  // namespace

void State::solve_linear() {
    Impl& m = *impl_;
    require_dirichlet(m.isDirichlet);
    Impl::LinearFactor& fc = m.factor;
    const double checksum = stiffness_checksum(stiffness);
    const bool reuse = fc.made && fc.basisGeneration == m.basisGeneration && fc.lambda == m.lame.lambda &&
                       fc.mu == m.lame.mu && fc.checksum == checksum && fc.isDirichlet == m.isDirichlet;
    if (!reuse) {
        fc = Impl::LinearFactor{};  // the old factor goes before the new one is made
        solver_info = SolverInfo{};
        auto red = std::make_unique<ReducedSystem>(stiffness, m.isDirichlet, false);
        std::unique_ptr<CholmodSolver> solver;
        bool iterative = m.solverType == "pcg" && red->nFree > 0;
        if (red->nFree > 0 && !iterative) {
            solver = std::make_unique<CholmodSolver>();
            solver->analyze_pattern(red->lower, red->groups());
            const FactorEstimate e = solver->estimate();
            record(e, red->nFree, solver_info);
            const double available = available_memory_bytes();
            const bool direct = m.solverType == "direct";
            if (direct ? fits(e, available) : fits_with_headroom(e, available)) {
                factorize_with_shift(*solver, red->lower, false);
                if (!(solver->rcond() > 1e-14))
                    throw std::runtime_error("State::solve_problem: the system is singular (reciprocal condition estimate " +
                                             std::to_string(solver->rcond()) +
                                             "); the Dirichlet conditions leave a motion free");
            } else if (direct) {
                throw std::runtime_error(too_large("the system", e, red->nFree, available, m.order));
            } else {
                std::cerr << "State::solve_problem: the factor of the system needs about " << gib(e.bytes)
                          << ", more than half of the " << gib(available)
                          << " available: solving by preconditioned conjugate gradients\n";
                solver.reset();
                iterative = true;
            }
        }
        const int nFree = red->nFree;
        red->release_matrix();  // the factor and the full stiffness serve from here on
        if (iterative) {
            auto pcg = std::make_unique<TwoLevelPCG>(stiffness, m.isDirichlet);
            if (m.order == 2) {  // the P1 system on the same mesh as coarse space
                const LagrangeNodes p1 = build_lagrange_nodes(*mesh, 1);
                ElasticAssembler a1;
                a1.init(*mesh, p1);
                Eigen::SparseMatrix<double> K1 = a1.pattern();
                a1.assemble_hessian(Formulation::LinearElasticity, m.lame, Eigen::VectorXd(), K1);
                const FactorEstimate e = pcg->analyse_coarse(K1, mesh->edges(), mesh->n_vertices());
                const double available = available_memory_bytes();
                if (!fits(e, available))
                    throw std::runtime_error(too_large("the coarse (P1) system of the iterative solve", e, nFree, available, 1));
                pcg->factorise_coarse();
                record(e, nFree, solver_info);
            } else {
                record(FactorEstimate{}, nFree, solver_info);
            }
            fc.pcg = std::move(pcg);
        }
        fc.basisGeneration = m.basisGeneration;
        fc.lambda = m.lame.lambda;
        fc.mu = m.lame.mu;
        fc.checksum = checksum;
        fc.isDirichlet = m.isDirichlet;
        fc.reduced = std::move(red);
        fc.solver = std::move(solver);
        fc.made = true;
    }
    solver_info.reused_factor = reuse;
    const ReducedSystem& red = *fc.reduced;
    Eigen::VectorXd u = m.dirichletValue;
    solver_info.iterations = 0;
    if (red.nFree > 0 && fc.pcg) {
        Eigen::VectorXd x;
        const PcgResult res = fc.pcg->solve(rhs - stiffness * u, x, 1e-12, 5000);
        solver_info.iterations = res.iterations;
        if (!x.allFinite()) throw std::runtime_error("State::solve_problem: the iterative solve gave non-finite values");
        u += x;
    } else if (red.nFree > 0) {
        // Residual of the free equations at the full displacement (prescribed values and x).
        Eigen::VectorXd full = u;
        auto residual = [&](const Eigen::VectorXd& x) {
            red.scatter(x, full);
            return red.restrict(rhs - stiffness * full);
        };
        const Eigen::VectorXd b = red.restrict(rhs - stiffness * u);
        Eigen::VectorXd x = fc.solver->solve(b);
        const double bn = b.norm();
        for (int step = 0; step < 2; ++step) {  // iterative refinement when roundoff shows
            const Eigen::VectorXd r = residual(x);
            if (!(r.norm() > 1e-12 * bn)) break;
            x += fc.solver->solve(r);
        }
        const double res = residual(x).norm();
        if (!x.allFinite() || !(res <= 1e-8 * bn || bn == 0))
            throw std::runtime_error("State::solve_problem: the linear solve failed (relative residual " +
                                     std::to_string(bn > 0 ? res / bn : res) + ")");
        red.scatter(x, u);
    }
    sol = u;
}

void State::solve_nonlinear() {
    Impl& m = *impl_;
    require_dirichlet(m.isDirichlet);
    const ElasticAssembler& as = m.assembler;
    const Formulation f = m.formulation;
    const LameParameters& p = m.lame;
    const int n = as.n_dofs();

    ReducedSystem red(stiffness, m.isDirichlet);
    Eigen::SparseMatrix<double> K = as.pattern();
    CholmodSolver solver;
    // The rest state's tangent is the linear stiffness: it must be positive definite, or the
    // conditions leave a rigid motion free. Its factor makes the first predictor.
    if (red.nFree > 0) {
        analyze_within_memory(solver, red, m.order, solver_info);
        factorize_with_shift(solver, red.lower, false);
        if (!(solver.rcond() > 1e-14))
            throw std::runtime_error("State::solve_problem: the system is singular (reciprocal condition estimate " +
                                     std::to_string(solver.rcond()) + "); the Dirichlet conditions leave a motion free");
    }

    Eigen::VectorXd u = Eigen::VectorXd::Zero(n), g, rounding;
    double load = 0;
    int frameStep = 0;
    auto record = [&](int iteration, double energy, double residual) {
        SolutionFrame fr;
        fr.name = "step_" + std::to_string(frameStep);
        fr.load = load;
        fr.iteration = iteration;
        fr.energy = energy;
        fr.residual = residual;
        fr.solution = u;
        if (solve_export_to_file) write_volume_vtu(*this, m, fr.name + ".vtu", u, double(frameStep));
        ++frameStep;
        solution_frames.push_back(std::move(fr));
    };

    // Load steps: a tangent predictor towards the full prescribed displacement (shortened while it
    // would invert elements, and after a failed step), then Newton at the load reached. A step
    // whose Newton iterations fail is retried from the last converged state with a shorter one.
    const int maxLoadSteps = 64, maxIterations = 60, maxRetries = 8;
    double cap = 1.0;  // longest predictor fraction allowed
    int retries = 0;
    std::string lastFailure;
    for (int step = 0; load < 1.0; ++step) {
        if (step == maxLoadSteps)
            throw std::runtime_error("State::solve_problem: Newton's method needed more than " +
                                     std::to_string(maxLoadSteps) + " load steps");
        const Eigen::VectorXd uStart = u;
        const double loadStart = load;

        Eigen::VectorXd du = Eigen::VectorXd::Zero(n);
        for (int i = 0; i < n; ++i)
            if (m.isDirichlet[size_t(i)]) du(i) = m.dirichletValue(i) - u(i);
        const bool atRest = step == 0 && retries == 0;
        const Eigen::SparseMatrix<double>& tangent = atRest ? stiffness : K;
        if (atRest) {
            g.setZero(n);  // the factor of the rest stiffness is already there
        } else {
            as.assemble_hessian(f, p, u, K);
            as.assemble_gradient(f, p, u, g);
            red.fill(K);
            factorize_with_shift(solver, red.lower, true);
        }
        if (red.nFree > 0) {
            const Eigen::VectorXd b = -red.restrict(g + tangent * du);
            red.scatter(solver.solve(b), du);
        }
        double alpha = cap;
        int halvings = 0;
        while (!as.all_positive_jacobians(u + alpha * du)) {
            alpha *= 0.5;
            if (++halvings > 30)
                throw std::runtime_error("State::solve_problem: every load step inverts elements (J <= 0)");
        }
        u += alpha * du;
        load = (alpha == 1.0) ? 1.0 : load + alpha * (1.0 - load);
        if (alpha < 1.0)  // exactly the fraction reached on the prescribed unknowns
            for (int i = 0; i < n; ++i)
                if (m.isDirichlet[size_t(i)]) u(i) = load * m.dirichletValue(i);

        // Newton at this load with a backtracking (Armijo) line search on the energy.
        bool converged = false;
        double energy = as.energy(f, p, u);
        for (int it = 0; it <= maxIterations; ++it) {
            as.assemble_gradient(f, p, u, g, &rounding);
            const Eigen::VectorXd r = red.restrict(g);
            const double rn = r.norm(), ref = g.norm();
            record(it, energy, rn);
            if (!std::isfinite(rn)) {
                lastFailure = "the forces are not finite";
                break;
            }
            // Relative to the forces, or down to their rounding level where they cancel (a state
            // free of stress, such as a rigid motion of the whole boundary).
            const double floor = 1e2 * std::numeric_limits<double>::epsilon() * red.restrict(rounding).norm();
            if (rn <= std::max(1e-10 * ref, floor)) {
                converged = true;
                break;
            }
            if (it == maxIterations) {
                lastFailure = "no relative residual of 1e-10 after " + std::to_string(maxIterations) + " iterations";
                break;
            }
            as.assemble_hessian(f, p, u, K);
            red.fill(K);
            factorize_with_shift(solver, red.lower, true);
            const Eigen::VectorXd d = -solver.solve(r);
            const double slope = r.dot(d);
            Eigen::VectorXd dir = Eigen::VectorXd::Zero(n);
            red.scatter(d, dir);
            double a = 1.0, trial = std::numeric_limits<double>::infinity();
            bool accepted = false;
            for (int ls = 0; ls < 40 && slope < 0; ++ls, a *= 0.5) {
                trial = as.energy(f, p, u + a * dir);
                // The last term absorbs roundoff in the energy once the decrease is below it.
                if (trial <= energy + 1e-4 * a * slope + 1e-13 * std::abs(energy)) {
                    accepted = true;
                    break;
                }
            }
            if (!accepted) {
                lastFailure = "the line search found no decrease of the energy (relative residual " +
                              std::to_string(rn / ref) + ")";
                break;
            }
            u += a * dir;
            energy = trial;
        }
        if (converged) {
            cap = std::min(1.0, 2.0 * cap);
            continue;
        }
        if (++retries > maxRetries)
            throw std::runtime_error("State::solve_problem: Newton's method failed: " + lastFailure);
        u = uStart;
        load = loadStart;
        cap = 0.25 * alpha;
    }
    sol = u;
}

}  // namespace veltrim::fem
