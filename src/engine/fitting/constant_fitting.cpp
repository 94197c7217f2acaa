/*
 * Fits the numeric constants of a token formula by calling fit_values_lm from several starting
 * vectors and keeping the lowest error. fit_constants_lm reads the starting values from the Param
 * tokens. It then either fits each start in turn until one reaches the exact-fit level, or, with
 * screen_starts, scores every start by its start error alone and runs the iterations once from the
 * best. fixed_start supplies the starts after the tokens' own values, and exact_error_of derives
 * the exact-fit level from the targets.
 */
#include "engine/fitting/constant_fitting.hpp"

#include <cmath>

namespace vorn {

namespace {

// Mean squared errors this far below mean(y²) are a relative error of about
// 1e-14 per row: rounding, not a worse fit.
constexpr double kExactRelativeMse = 1e-28;

// Start 1 sets every constant to 1, start 2 to -1, further starts alternate
// the signs: scale-free values that reach both sides of a pole.
void fixed_start(std::size_t index, std::size_t n, std::vector<double>& p) {
    p.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        // Trace for three constants: start 1 gives 1,1,1; start 2 gives -1,-1,-1; start 3 gives
        // -1,1,-1 because (0+3)%2 is 1; start 4 gives 1,-1,1.
        const bool negative = index == 2 || (index > 2 && (j + index) % 2 == 1);
        p[j] = negative ? -1.0 : 1.0;
    }
}

// Measures the error at every start and fits from the best one only: the
// starts cost one evaluation each, the fit its iterations once.
RefinedError fit_from_best_start(std::span<const Token> tokens, const Samples& rows,
                                 std::span<const double> targets, double alpha, double l1_ratio,
                                 OperatorTable operators, ValueSource reuse, const FitBudget& budget,
                                 std::vector<double>& fitted) {
    const std::size_t n = fitted.size();
    // These keep their storage across calls on one thread; each call assigns them before reading.
    thread_local std::vector<double> trial, best_start;
    best_start = fitted;
    trial = fitted;
    // With 0 iterations only start_error is used: the error of the tokens' own values.
    const RefinedError own = fit_values_lm(tokens, rows, targets, alpha, l1_ratio, operators, 0, reuse,
                                           budget.exact_error, trial);
    double best_error = own.start_error;
    for (std::size_t start = 1; start < budget.starts; ++start) {
        fixed_start(start, n, trial);
        const RefinedError at = fit_values_lm(tokens, rows, targets, alpha, l1_ratio, operators, 0, reuse,
                                              budget.exact_error, trial);
        // The comparison is strict, so on a tie the earlier start wins, the tokens' own values
        // first of all.
        if (at.start_error < best_error) {
            best_error = at.start_error;
            best_start = trial;
        }
    }
    // Only the chosen start gets the full budget.iterations.
    fitted = best_start;
    RefinedError out = fit_values_lm(tokens, rows, targets, alpha, l1_ratio, operators, budget.iterations, reuse,
                                     budget.exact_error, fitted);
    // The final fit's start_error belongs to the chosen start, so it is replaced to keep reporting
    // the tokens' own values.
    out.start_error = own.start_error;
    return out;
}

}  // namespace

// Example: targets 3 and 4 without weights give a mean square of 12.5 and a level of 1.25e-27.
// With weights each square is scaled by its weight, but the sum is still divided by the row count.
// No targets give 0.
double exact_error_of(std::span<const double> targets, std::span<const double> weights) {
    double sum = 0.0;
    if (weights.empty()) {
        for (const double y : targets) sum += y * y;
    } else {
        for (std::size_t k = 0; k < targets.size(); ++k) sum += weights[k] * (targets[k] * targets[k]);
    }
    const double mean_square = targets.empty() ? 0.0 : sum / static_cast<double>(targets.size());
    return kExactRelativeMse * mean_square;
}

RefinedError fit_constants_lm(std::span<const Token> tokens, const Samples& rows,
                              std::span<const double> targets, double alpha, double l1_ratio,
                              OperatorTable operators, ValueSource reuse, const FitBudget& budget,
                              std::vector<double>& fitted) {
    // Constants are read in token order from each Param token's real part, so fitted[j] belongs to
    // the j-th Param.
    fitted.clear();
    for (const Token& t : tokens)
        if (t.kind == TokenKind::Param) fitted.push_back(t.value.re);
    const std::size_t n = fitted.size();
    if (budget.screen_starts && n != 0) return fit_from_best_start(tokens, rows, targets, alpha, l1_ratio,
                                                                   operators, reuse, budget, fitted);
    RefinedError best = fit_values_lm(tokens, rows, targets, alpha, l1_ratio, operators, budget.iterations,
                                      reuse, budget.exact_error, fitted);
    // Without constants there is nothing to restart.
    if (n == 0) return best;
    thread_local std::vector<double> trial;
    // The negated test keeps restarting while the error is above the level, and also while it is
    // NaN.
    for (std::size_t start = 1; start < budget.starts && !(best.error <= budget.exact_error); ++start) {
        fixed_start(start, n, trial);
        const RefinedError other = fit_values_lm(tokens, rows, targets, alpha, l1_ratio, operators,
                                                 budget.iterations, reuse, budget.exact_error, trial);
        // Only error and fitted change, so start_error stays that of the tokens' own values;
        // fitted is replaced only on a strict improvement.
        if (other.error < best.error) {
            best.error = other.error;
            fitted = trial;
        }
    }
    return best;
}

}  // namespace vorn
