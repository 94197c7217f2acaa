#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "core/token.hpp"
#include "engine/fitting/refine.hpp"
#include "engine/fitting/value_sources.hpp"
#include "eval/error_measure.hpp"

namespace vorn::fitting_detail {

// Levenberg–Marquardt: damping relative to JᵀJ's diagonal, a forward
// difference step of about √ε relative to each constant, and convergence when
// a step gains less than a relative 1e-10.
inline constexpr double kLmInitialLambda = 1e-3;
inline constexpr double kLmLambdaFloor = 1e-12;
inline constexpr double kLmLambdaCeiling = 1e8;
inline constexpr double kLmDiagonalFloor = 1e-300;
inline constexpr double kLmRelativeStep = 1.5e-8;
inline constexpr double kLmRelativeGain = 1e-10;

// The solve of (A + lambda·diag(A)) x = -g by Cholesky, in place on `m`;
// false when the damped matrix is not positive definite (or not finite).
inline bool damped_step(std::span<const double> a, std::span<const double> g, double lambda, std::size_t n,
                        std::vector<double>& m, std::span<double> x) {
    m.assign(a.begin(), a.end());
    for (std::size_t i = 0; i < n; ++i) {
        // A column with no effect still gets a finite pivot, and its step is 0.
        const double diagonal = std::max(a[i * n + i], kLmDiagonalFloor);
        m[i * n + i] += lambda * diagonal + (a[i * n + i] > 0.0 ? 0.0 : kLmDiagonalFloor);
    }
    for (std::size_t j = 0; j < n; ++j) {
        double d = m[j * n + j];
        for (std::size_t k = 0; k < j; ++k) d -= m[j * n + k] * m[j * n + k];
        if (!(d > 0.0) || !std::isfinite(d)) return false;
        const double root = std::sqrt(d);
        m[j * n + j] = root;
        for (std::size_t i = j + 1; i < n; ++i) {
            double v = m[i * n + j];
            for (std::size_t k = 0; k < j; ++k) v -= m[i * n + k] * m[j * n + k];
            m[i * n + j] = v / root;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {  // L y = -g
        double v = -g[i];
        for (std::size_t k = 0; k < i; ++k) v -= m[i * n + k] * x[k];
        x[i] = v / m[i * n + i];
    }
    for (std::size_t i = n; i-- > 0;) {  // Lᵀ x = y
        double v = x[i];
        for (std::size_t k = i + 1; k < n; ++k) v -= m[k * n + i] * x[k];
        x[i] = v / m[i * n + i];
    }
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) return false;
    return true;
}

struct LmBuffers {
    std::vector<double> a, g, m, step, steps, trial;
};

inline LmBuffers& lm_buffers() {
    thread_local LmBuffers buffers;
    return buffers;
}

// Levenberg–Marquardt steps from p on the full JᵀJ. The error counts as
// converged when a step gains less than kLmRelativeGain of it, or when it
// falls to `exact_error` (rounding level): what is left then is not worth
// iterations.
template <StepValues Values>
RefinedError levenberg_marquardt(Values& values, std::span<const Token> tokens,
                                 std::span<const double> targets, double alpha, double l1_ratio,
                                 std::size_t max_iterations, double exact_error, std::vector<double>& p) {
    const std::size_t n = p.size();
    values.start(p);
    double error = mse([&](std::size_t k) { return values.start_value(k); }, targets, values.weights(),
                       penalty(tokens, p, alpha, l1_ratio));
    const double start_error = error;
    if (n == 0 || error <= exact_error) return {error, start_error};

    LmBuffers& b = lm_buffers();
    b.a.resize(n * n);
    b.g.resize(n);
    b.step.resize(n);
    b.steps.resize(n);
    b.trial.resize(n);
    double lambda = kLmInitialLambda;
    bool jacobian_current = false;
    for (std::size_t iteration = 0; iteration < max_iterations; ++iteration) {
        if (!jacobian_current) {
            for (std::size_t j = 0; j < n; ++j) b.steps[j] = kLmRelativeStep * std::max(1.0, std::fabs(p[j]));
            values.normal_equations(p, b.steps, targets, b.a, b.g);
            jacobian_current = true;
        }
        if (!damped_step(b.a, b.g, lambda, n, b.m, b.step)) {
            lambda *= 10.0;
            if (lambda > kLmLambdaCeiling) break;
            continue;
        }
        bool moves = false;
        for (std::size_t j = 0; j < n; ++j) {
            b.trial[j] = p[j] + b.step[j];
            moves = moves || b.trial[j] != p[j];
        }
        if (!moves) break;  // the step is below the resolution of the values
        values.trial(b.trial);
        const double trial_error = mse([&](std::size_t k) { return values.trial_value(k); }, targets, values.weights(),
                                       penalty(tokens, b.trial, alpha, l1_ratio), error);
        if (trial_error < error) {
            const double gain = error - trial_error;
            const bool was_finite = std::isfinite(error);
            p = b.trial;
            error = trial_error;
            values.accept();
            jacobian_current = false;
            lambda = std::max(lambda / 10.0, kLmLambdaFloor);
            // A small gain under heavy damping says little about convergence:
            // only a nearly undamped step that gains little ends the fit.
            const bool small_gain = was_finite && gain <= kLmRelativeGain * (error + gain);
            if (error <= exact_error || (small_gain && lambda <= kLmInitialLambda)) break;
        } else {
            lambda *= 10.0;
            if (lambda > kLmLambdaCeiling) break;
        }
    }
    return {error, start_error};
}

}  // namespace vorn::fitting_detail
