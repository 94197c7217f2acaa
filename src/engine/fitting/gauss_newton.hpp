#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "core/token.hpp"
#include "engine/fitting/refine.hpp"
#include "engine/fitting/value_sources.hpp"
#include "eval/error_measure.hpp"

namespace vorn::fitting_detail {

// Damped Gauss-Newton on JᵀJ's diagonal: the floor added to every pivot, the
// first damping and the one where stepping ends, the gain below which a step
// counts as converged, and how many rejected steps in a row it tries past.
inline constexpr double kDiagonalFloor = 1e-6;
inline constexpr double kInitialLambda = 0.01;
inline constexpr double kLambdaCeiling = 1e4;
inline constexpr double kTolerance = 1e-9;
inline constexpr int kMaxConsecutiveRejections = 2;

// The step loop's buffers, reused across refinements.
struct StepBuffers {
    std::vector<double> d, g, trial;
};

inline StepBuffers& step_buffers() {
    thread_local StepBuffers buffers;
    return buffers;
}

// The damped Gauss-Newton steps from p, on whichever values.
template <StepValues Values>
RefinedError gauss_newton(Values& values, std::span<const Token> tokens,
                          std::span<const double> targets, double alpha, double l1_ratio,
                          std::size_t max_iterations, std::vector<double>& p) {
    const std::size_t n = p.size();
    values.start(p);
    double error = mse([&](std::size_t k) { return values.start_value(k); }, targets, values.weights(),
                       penalty(tokens, p, alpha, l1_ratio));
    const double start_error = error;
    if (n == 0) return {error, start_error};

    StepBuffers& b = step_buffers();
    b.d.resize(n);
    b.g.resize(n);
    b.trial.resize(n);
    double lambda = kInitialLambda;
    int rejected = 0;
    // After a rejected step the parameters and their values are unchanged,
    // so d and g would come out the same.
    bool jacobian_current = false;
    for (std::size_t iteration = 0; iteration < max_iterations; ++iteration) {
        if (lambda > kLambdaCeiling) break;
        if (!jacobian_current) {
            values.accumulate(p, targets, b.d, b.g);
            jacobian_current = true;
        }
        for (std::size_t j = 0; j < n; ++j)
            b.trial[j] = p[j] - b.g[j] / ((b.d[j] + lambda) + kDiagonalFloor);
        values.trial(b.trial);
        // Only whether the trial beats the current error matters, so its
        // rows stop once it cannot.
        const double trial_error = mse([&](std::size_t k) { return values.trial_value(k); }, targets, values.weights(),
                                       penalty(tokens, b.trial, alpha, l1_ratio), error);
        if (trial_error < error) {
            const double previous = error;
            p = b.trial;
            error = trial_error;
            values.accept();
            jacobian_current = false;
            lambda /= 10.0;
            rejected = 0;
            if (std::fabs(previous - trial_error) < kTolerance) break;
        } else {
            if (rejected >= kMaxConsecutiveRejections) break;
            ++rejected;
            lambda *= 10.0;
        }
    }
    return {error, start_error};
}

}  // namespace vorn::fitting_detail
