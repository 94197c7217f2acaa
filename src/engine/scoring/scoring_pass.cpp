/*
 * Scores one candidate reference of level k against read-only ScoringInputs. When stored values
 * are reused and no constants need fitting, the raw error comes from the operands' stored row
 * values through composed_raw_error, as long as their levels hold them. Otherwise the candidate's
 * tokens are built into a thread-local expression and passed to score_tokens. Both paths multiply
 * by the complexity factor of k and set the rank to the lower of the score and the scaled error
 * times that factor.
 */
#include "engine/scoring/scoring_pass.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/candidates/compose.hpp"
#include "engine/scoring/scoring.hpp"
#include "eval/error_measure.hpp"

namespace vorn {

namespace {

// The raw error of a candidate from its operands' values at the rows; none
// when those are not stored. With `scaled`, also its error after the best
// scale and offset.
std::optional<double> raw_error_from_operands(const ScoringInputs& in, std::size_t k,
                                              const CandidateRef& candidate, const Expression& left,
                                              ScaledFit* scaled = nullptr) {
    const Level& left_level = in.levels[candidate.left_level];
    // Levels outside the row-value budget hold no row values. Returning none sends the caller down
    // the full token path.
    if (left_level.row_values.empty()) return std::nullopt;
    // For a unary candidate the right operand stays default and its tokens stay empty.
    RowOperand right_values;
    std::span<const Token> right_tokens;
    if (candidate.arity == 2) {
        const Level& right_level = in.levels[candidate.right_level(k)];
        if (right_level.row_values.empty()) return std::nullopt;
        right_values = right_level.at_rows(candidate.right);
        right_tokens = right_level.expressions[candidate.right].tokens;
    }
    const OperatorCall op(*in.registry.operators()[candidate.op_id]);
    const RowOperand left_values = left_level.at_rows(candidate.left);
    const double error = composed_raw_error(op, left_values, right_values, left.tokens, right_tokens, in.targets,
                                            in.samples.weights(), in.config.alpha, in.config.l1_ratio);
    if (scaled && std::isfinite(error)) {
        // Built again so that scaled_mse reads the same composed values that composed_raw_error
        // measured.
        ComposedRows values(op, left_values, right_values, in.targets.size());
        *scaled = scaled_mse(values, in.targets, in.samples.weights());
    }
    return error;
}

}  // namespace

CandidateOutcome score_candidate_ref(const ScoringInputs& in, std::size_t k,
                                     const CandidateRef& candidate) {
    const SearchConfig& config = in.config;
    const Expression& left = in.levels[candidate.left_level].expressions[candidate.left];
    const Expression* right =
        candidate.arity == 2 ? &in.levels[candidate.right_level(k)].expressions[candidate.right] : nullptr;
    // Constants count only when refinement is on and at least one operand holds a Param.
    const bool has_constants_to_fit =
        config.refine_constants && (left.num_params != 0 || (right && right->num_params != 0));
    CandidateOutcome outcome;
    // Without constants to fit, the score is the raw error, which the
    // operands' stored values give for one operator per row.
    if (config.reuse_computed_values && !has_constants_to_fit) {
        ScaledFit scaled;
        const bool scaling = config.engine.scaled_ranking;
        if (const auto error = raw_error_from_operands(in, k, candidate, left, scaling ? &scaled : nullptr)) {
            // A non-finite raw error returns the outcome unscored, with has_score false, and does
            // not try the token path.
            if (!std::isfinite(*error)) return outcome;
            // The level number serves as the complexity. Example: k = 4 and penalty 0.05 give
            // factor 1.2, so an error of 0.1 scores 0.12.
            const double factor = complexity_factor(k, config.complexity_penalty);
            outcome.score = *error * factor;
            outcome.rank = outcome.score;
            if (scaling && scaled.rank_error() * factor < outcome.rank) outcome.rank = scaled.rank_error() * factor;
            outcome.has_score = true;
            return outcome;
        }
    }
    // Each worker thread reuses one candidate's buffers for every candidate
    // it scores.
    thread_local Expression formula;
    thread_local std::vector<double> fitted;
    // Fills the thread-local buffer with the candidate's tokens, replacing those of the thread's
    // previous candidate.
    candidate_tokens(candidate, k, in.levels, formula.tokens);
    formula.num_vars = left.num_vars;
    formula.num_params = left.num_params;
    if (right) {
        formula.num_vars = std::max(left.num_vars, right->num_vars);
        // The composition's constant count is the sum of the operands' counts.
        formula.num_params = static_cast<std::uint8_t>(left.num_params + right->num_params);
    }
    // Set before scoring, so a dropped candidate still counts as refined.
    outcome.refined = config.refine_constants && formula.num_params != 0;
    const auto scored = score_tokens(formula, in.samples, in.targets, config, in.registry, fitted, in.thorough);
    if (!scored) return outcome;
    outcome.score = scored->score;
    outcome.rank = scored->score;
    // Without scaled ranking, scaled_error stays at +infinity, so the rank remains equal to the
    // score.
    const double scaled_rank = scored->scaled_error * complexity_factor(k, config.complexity_penalty);
    if (scaled_rank < outcome.rank) outcome.rank = scaled_rank;
    outcome.has_score = true;
    return outcome;
}

}  // namespace vorn
