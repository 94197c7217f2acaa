/*
 * Builds candidate expressions by applying an operator to one or two existing expressions. Tokens
 * are postfix: the operand tokens come first and the operator token last, with the right operand
 * appended through append_shifted, using the left's parameter count as the offset. The compose
 * functions also build readable text in the form Name(arg) or Name(left, right). candidate_tokens
 * writes only the token sequence of a CandidateRef into a caller's buffer, while materialize
 * builds the whole Expression; both find the operands in the levels through the reference's
 * indices.
 */
#include "engine/candidates/compose.hpp"

#include <algorithm>
#include <utility>

#include "core/internal_error.hpp"

namespace vorn {

// The text has the form Name(parent text), so Sin applied to x0 reads Sin(x0). The variable and
// parameter counts carry over unchanged, because a unary operator adds neither.
Expression compose_unary(const Expression& parent, std::size_t op_id, const OperatorMeta& meta) {
    Expression e;
    e.tokens.reserve(parent.tokens.size() + 1);
    e.tokens = parent.tokens;
    e.tokens.push_back(Token::op(1, op_id));
    e.text.reserve(meta.name.size() + parent.text.size() + 2);
    e.text += meta.name;
    e.text += '(';
    e.text += parent.text;
    e.text += ')';
    e.num_vars = parent.num_vars;
    e.num_params = parent.num_params;
    return e;
}

// Returns nullopt when too_many_params rejects the pair, before anything is copied. That check is
// what lets the summed parameter count below fit the uint8_t field.
std::optional<Expression> compose_binary(const Expression& left, const Expression& right,
                                         std::size_t op_id, const OperatorMeta& meta) {
    if (too_many_params(left, right)) return std::nullopt;
    Expression e;
    e.tokens.reserve(left.tokens.size() + right.tokens.size() + 1);
    e.tokens = left.tokens;
    append_shifted(e.tokens, right.tokens, left.num_params);
    e.tokens.push_back(Token::op(2, op_id));
    e.text.reserve(meta.name.size() + left.text.size() + right.text.size() + 4);
    e.text += meta.name;
    e.text += '(';
    e.text += left.text;
    e.text += ", ";
    e.text += right.text;
    e.text += ')';
    // Takes the larger count, not the sum, because both operands index the same variables.
    e.num_vars = std::max(left.num_vars, right.num_vars);
    e.num_params = static_cast<std::uint8_t>(left.num_params + right.num_params);
    return e;
}

// Gives only the token sequence, without text or counts. out is cleared first, so the same buffer
// can be reused across calls.
void candidate_tokens(const CandidateRef& ref, std::size_t level, const std::vector<Level>& levels,
                      std::vector<Token>& out) {
    out.clear();
    const Expression& left = levels[ref.left_level].expressions[ref.left];
    out.insert(out.end(), left.tokens.begin(), left.tokens.end());
    if (ref.arity == 2) {
        // The right operand's level comes from the reference together with the candidate's own
        // level.
        const std::size_t right_level = ref.right_level(level);
        append_shifted(out, levels[right_level].expressions[ref.right].tokens, left.num_params);
    }
    out.push_back(Token::op(ref.arity, ref.op_id));
}

Expression materialize(const CandidateRef& ref, std::size_t level, const std::vector<Level>& levels,
                       const OperatorRegistry& registry) {
    const Expression& left = levels[ref.left_level].expressions[ref.left];
    const OperatorMeta& meta = registry.metas()[ref.op_id];
    if (ref.arity == 1) return compose_unary(left, ref.op_id, meta);
    const Expression& right = levels[ref.right_level(level)].expressions[ref.right];
    auto e = compose_binary(left, right, ref.op_id, meta);
    // A reference whose parameters overflow should never have been admitted. Reaching this point
    // throws rather than returning a partial expression.
    if (!e) throw InternalError("a candidate with more than 255 parameters was admitted");
    return std::move(*e);
}

}  // namespace vorn
