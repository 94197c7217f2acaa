#pragma once

// What constant fitting's solvers ask of a source of the formula's values at
// the rows, and the helpers the sources share. The sources (plain_values.hpp,
// tape_values.hpp) and the solvers (gauss_newton.hpp,
// levenberg_marquardt.hpp) are internal to fitting and live in headers: the
// solvers are templates over the source, so that its per-row calls inline
// into their loops. refine.cpp, where the two meet, instantiates them.

#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/complex.hpp"

namespace vorn::fitting_detail {

// The forward-difference step of the Gauss-Newton Jacobian columns, which
// the sources compute.
inline constexpr double kStep = 1e-6;

inline void load_params(std::span<const double> p, std::vector<Complex>& out) {
    out.resize(p.size());
    for (std::size_t j = 0; j < p.size(); ++j) out[j] = Complex{p[j], 0.0};
}

// A Jacobian entry reads an undefined value as 0.
inline double real_or_zero(const std::optional<Complex>& v) { return v ? v->re : 0.0; }

// A source of values for the step loop:
//   start(p), start_value(k): the values at the starting parameters;
//   accumulate(p, targets, d, g): the diagonal of JᵀJ and Jᵀr at p, each
//     column's sums in row order;
//   trial(t), trial_value(k): the values at trial parameters, rows asked for
//     in order and possibly not all of them;
//   accept(): the trial values become the current ones.
//   normal_equations(p, steps, targets, a, g): the full JᵀJ (n × n, row
//     major) and Jᵀr at p, column j moved by steps[j], in row order;
//   weights(): the rows' weights, or none. With weights, the sums above are
//     those of JᵀWJ and JᵀWr: each row's residual and Jacobian entries are
//     scaled by the square root of its weight.
template <class V>
concept StepValues = requires(V v, std::span<const double> p, std::span<double> d, std::size_t k) {
    v.start(p);
    { v.start_value(k) } -> std::same_as<std::optional<Complex>>;
    v.accumulate(p, p, d, d);
    v.normal_equations(p, p, p, d, d);
    v.trial(p);
    { v.trial_value(k) } -> std::same_as<std::optional<Complex>>;
    v.accept();
    { v.weights() } -> std::same_as<std::span<const double>>;
};

// Adds one row's Jacobian entries and residual to JᵀJ (upper triangle and
// mirror) and Jᵀr.
inline void add_row(std::span<const double> jac, double residual, std::span<double> a, std::span<double> g) {
    const std::size_t n = jac.size();
    for (std::size_t i = 0; i < n; ++i) {
        g[i] += jac[i] * residual;
        for (std::size_t j = i; j < n; ++j) a[i * n + j] += jac[i] * jac[j];
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) a[i * n + j] = a[j * n + i];
}

}  // namespace vorn::fitting_detail
