/*
 * Computes the error and the score of one candidate formula on the data rows. compute_raw_error
 * evaluates the tokens at each row, in real arithmetic where that is allowed, and passes the
 * values to mse together with the penalty of the constants. composed_raw_error gets the same
 * measure from the operands' stored row values. score_tokens picks Levenberg–Marquardt fitting,
 * plain refinement or the bare raw error, keeps fitted constants only when they strictly lower the
 * error, can add a scaled error, and multiplies by the complexity factor; score_candidate writes
 * the winning constants into a copy. Thread-local buffers let each worker thread reuse its
 * compiled formula and stacks across candidates.
 */
#include "engine/scoring/scoring.hpp"

#include <cmath>

#include "engine/fitting/constant_fitting.hpp"
#include "engine/fitting/refine.hpp"
#include "eval/error_measure.hpp"
#include "eval/interpreter.hpp"
#include "ops/registry.hpp"

namespace vorn {

namespace {

// Budgets: plain refinement iterations, then Levenberg–Marquardt iterations and starts for a
// thorough fit, and the shorter iteration count of the cheap first fit.
constexpr std::size_t kSearchIterations = 10;
constexpr std::size_t kSearchLmIterations = 20;
constexpr std::size_t kSearchLmStarts = 3;
constexpr std::size_t kCheapLmIterations = 6;

// The formula's value at a data row, or none where it has none. Evaluation
// limits every operator's value; a leaf is not limited by it, so the bound is
// applied here.
std::optional<Complex> value_at_row(const CompiledFormula& formula, std::span<const double> row,
                                    std::vector<Complex>& stack) {
    const auto v = formula.eval(row, {}, stack);
    // A missing value and one past the limit both come back as none, so mse sees the row as
    // invalid.
    if (!v || !within_value_limit(*v)) return std::nullopt;
    return v;
}

// The error of the candidate with fitted constants after the best scale and
// offset of its values, or of their reciprocals (whichever is lower).
double scaled_error_of(const Expression& candidate, std::span<const double> fitted, const Samples& rows,
                       std::span<const double> targets, OperatorTable operators) {
    // The buffers outlive the call, so params must be cleared before filling: it still holds the
    // previous candidate's values.
    thread_local EvalScratch scratch;
    thread_local std::vector<Complex> params;
    params.clear();
    // An empty `fitted` means refinement did not win, so the constants stored in the tokens are
    // used, in token order; otherwise the fitted values are used as real numbers.
    if (fitted.empty()) {
        for (const Token& t : candidate.tokens)
            if (t.kind == TokenKind::Param) params.push_back(t.value);
    } else {
        for (const double p : fitted) params.push_back(Complex{p, 0.0});
    }
    // Compiled on every call, because the thread's scratch still holds the last candidate's
    // formula.
    scratch.formula.compile(candidate.tokens, operators);
    return scaled_mse(
               [&](std::size_t k) -> std::optional<Complex> {
                   const auto v = scratch.formula.eval(rows.row(k), params, scratch.stack);
                   if (!v || !within_value_limit(*v)) return std::nullopt;
                   return v;
               },
               targets, rows.weights())
        .rank_error();
}

// C·f + C around the candidate's tokens, its constants fitted together with
// the scale and offset: the error of the best scaled form of the structure.
double jointly_scaled_error(const Expression& candidate, std::span<const double> fitted, const Samples& rows,
                            std::span<const double> targets, const SearchConfig& config,
                            OperatorTable operators) {
    thread_local std::vector<Token> wrapped;
    thread_local std::vector<double> values;
    // Slots are 8-bit: two more constants must fit.
    if (candidate.num_params > 253) return std::numeric_limits<double>::infinity();
    wrapped.clear();
    // The scale starts at 1 and the offset at 0, so the fit begins from the candidate's own
    // values.
    wrapped.push_back(Token::param(0, Complex{1.0, 0.0}));
    std::size_t j = 0;
    for (Token t : candidate.tokens) {
        if (t.kind == TokenKind::Param) {
            if (!fitted.empty()) t.value = Complex{fitted[j], 0.0};
            // Each constant moves up one slot to free slot 0. j counts the constants, and the
            // offset goes in slot j + 1.
            t.param_slot = static_cast<std::uint8_t>(t.param_slot + 1);
            ++j;
        }
        wrapped.push_back(t);
    }
    // Postfix order: [C0, f..., Times, C, Plus] is C0·f + C. For the candidate x this gives 1·x +
    // 0.
    wrapped.push_back(Token::op(2, op_ids::Times));
    wrapped.push_back(Token::param(static_cast<std::uint8_t>(j + 1), Complex{0.0, 0.0}));
    wrapped.push_back(Token::op(2, op_ids::Plus));
    // A single start, because the starting point is already the candidate's fit.
    const FitBudget budget{kSearchLmIterations, 1, exact_error_of(targets, rows.weights())};
    values.clear();
    // The starting values are read in token order: the scale, the candidate's constants, then the
    // offset.
    for (const Token& t : wrapped)
        if (t.kind == TokenKind::Param) values.push_back(t.value.re);
    // Only the error is used. The fitted scale, offset and constants are discarded, and `fitted`
    // is left unchanged.
    return fit_values_lm(wrapped, rows, targets, config.alpha, config.l1_ratio, operators, budget.iterations,
                         value_source(config), budget.exact_error, values)
        .error;
}

}  // namespace

double compute_raw_error(const Expression& expression, const Samples& rows,
                         std::span<const double> targets, OperatorTable operators, double alpha,
                         double l1_ratio, bool real_axis) {
    // One compiled formula per worker thread, reused for every candidate.
    thread_local EvalScratch scratch;
    // Real evaluation has its own stack, separate from the complex stack held in scratch.
    thread_local std::vector<double> real_stack;
    scratch.formula.compile(expression.tokens, operators);
    const auto value = [&](std::size_t k) -> std::optional<Complex> {
        if (real_axis) {
            double v = 0.0;
            // Three cases. A real value gets the same limit check as a complex one. Undefined
            // drops the row. OffAxis falls through and evaluates the same row in complex
            // arithmetic, so the error does not depend on which path ran.
            switch (scratch.formula.eval_real(rows.row(k), v, real_stack)) {
                case CompiledFormula::RealOutcome::Value:
                    if (!within_value_limit(Complex{v, 0.0})) return std::nullopt;
                    return Complex{v, 0.0};
                case CompiledFormula::RealOutcome::Undefined:
                    return std::nullopt;
                case CompiledFormula::RealOutcome::OffAxis:
                    break;
            }
        }
        return value_at_row(scratch.formula, rows.row(k), scratch.stack);
    };
    // Passing no parameter values makes the penalty read the constants stored in the tokens.
    return mse(value, targets, rows.weights(), penalty(expression.tokens, {}, alpha, l1_ratio));
}

double composed_raw_error(const OperatorCall& op, const RowOperand& left,
                          const RowOperand& right, std::span<const Token> left_tokens,
                          std::span<const Token> right_tokens, std::span<const double> targets,
                          std::span<const double> weights, double alpha, double l1_ratio) {
    // The composition's tokens are the left operand's, the right operand's
    // and the operator, which holds no constant.
    ConstantSums constants;
    // The penalty of the two operands' token lists matches that of the whole composition, because
    // the operator adds no constant.
    constants.add(left_tokens);
    constants.add(right_tokens);
    // Applies the operator row by row to the stored operand values, over one row per target.
    ComposedRows values(op, left, right, targets.size());
    return mse(values, targets, weights, constants.penalty(alpha, l1_ratio));
}

std::optional<CandidateScore> score_tokens(const Expression& candidate, const Samples& rows,
                                           std::span<const double> targets,
                                           const SearchConfig& config,
                                           const OperatorRegistry& registry,
                                           std::vector<double>& fitted, bool thorough) {
    CandidateScore out;
    const OperatorTable operators = registry.operators();
    // Starts empty, so it stays empty unless a fit wins.
    fitted.clear();
    double error = 0.0;
    if (config.refine_constants && candidate.num_params != 0 &&
        config.engine.fit == FitMethod::LevenbergMarquardt) {
        out.refined = true;
        // Both budgets use the same number of starts. The cheap budget runs 6 iterations instead
        // of 20 and adds one more setting.
        const FitBudget budget = thorough ? FitBudget{kSearchLmIterations, kSearchLmStarts, exact_error_of(targets, rows.weights())}
                                          : FitBudget{kCheapLmIterations, kSearchLmStarts, exact_error_of(targets, rows.weights()), true};
        const RefinedError fit = fit_constants_lm(candidate.tokens, rows, targets, config.alpha, config.l1_ratio,
                                                  operators, value_source(config), budget, fitted);
        // A fit is adopted only when it is strictly lower than the error at the starting
        // constants. For example, start 0.5 and fit 0.5 keeps the start and clears `fitted`, so
        // callers keep the candidate's own constants.
        error = fit.start_error;
        if (fit.error < error)
            error = fit.error;
        else
            fitted.clear();
        // The scaled error is computed only for a finite error. A thorough fit also tries the
        // joint fit of scale, offset and constants, and keeps whichever of the two is lower.
        if (config.engine.scaled_ranking && std::isfinite(error)) {
            out.scaled_error = scaled_error_of(candidate, fitted, rows, targets, operators);
            if (thorough)
                out.scaled_error =
                    std::min(out.scaled_error, jointly_scaled_error(candidate, fitted, rows, targets, config, operators));
        }
    } else if (config.refine_constants && candidate.num_params != 0) {
        out.refined = true;
        const RefinedError refined =
            refine_values(candidate.tokens, rows, targets, config.alpha, config.l1_ratio, operators,
                          kSearchIterations, value_source(config), fitted);
        // Refinement starts from the candidate's own constants, real as
        // composition and refinement leave them, and measures them the same
        // way: its starting error is the raw error. The plain way computes
        // the raw error on its own, which the tests compare against.
        error = config.reuse_computed_values
                    ? refined.start_error
                    : compute_raw_error(candidate, rows, targets, operators, config.alpha,
                                        config.l1_ratio, config.real_fast_path);
        if (refined.error < error)
            error = refined.error;
        else
            fitted.clear();
    } else {
        // Used when constants are not refined or the candidate has none.
        error = compute_raw_error(candidate, rows, targets, operators, config.alpha, config.l1_ratio,
                                  config.real_fast_path);
    }
    // A non-finite error drops the candidate, so the caller gets no score.
    if (!std::isfinite(error)) return std::nullopt;
    // Example: error 0.2, complexity 5 and penalty 0.01 give 0.2 × 1.05 = 0.21.
    out.score = error * complexity_factor(candidate.complexity(), config.complexity_penalty);
    return out;
}

std::optional<ScoredExpression> score_candidate(const Expression& candidate, const Samples& rows,
                                                std::span<const double> targets,
                                                const SearchConfig& config,
                                                const OperatorRegistry& registry, bool thorough) {
    std::vector<double> fitted;
    auto scored = score_tokens(candidate, rows, targets, config, registry, fitted, thorough);
    if (!scored) return std::nullopt;
    ScoredExpression out{candidate, scored->score};
    // Only a winning fit is written. Otherwise the copy keeps the candidate's own constants.
    if (!fitted.empty()) write_fitted(out.expression.tokens, fitted);
    return out;
}

}  // namespace vorn
