#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/expression.hpp"
#include "engine/candidates/level.hpp"
#include "engine/candidates/skeleton_hash.hpp"
#include "ops/registry.hpp"

namespace vorn {

// Appends `tokens` to `out` with their Param slots moved up by `shift`: the
// right operand's constants follow the left operand's.
inline void append_shifted(std::vector<Token>& out, const std::vector<Token>& tokens, std::uint8_t shift) {
    for (Token t : tokens) {
        if (t.kind == TokenKind::Param) t.param_slot = static_cast<std::uint8_t>(t.param_slot + shift);
        out.push_back(t);
    }
}

// Whether op(left, right) would hold more parameters than 8-bit slots name.
inline bool too_many_params(const Expression& left, const Expression& right) {
    return static_cast<std::size_t>(left.num_params) + right.num_params > kMaxParams;
}

// op(P). Never fails; the parent's num_params and num_vars carry over.
Expression compose_unary(const Expression& parent, std::size_t op_id, const OperatorMeta& meta);
// op(L, R) with R's Param slots shifted past L's. Refused (no value) when the
// result would hold more than 255 parameters, because slots are 8-bit.
std::optional<Expression> compose_binary(const Expression& left, const Expression& right,
                                         std::size_t op_id, const OperatorMeta& meta);

// The tokens of the candidate, appended to `out` (which is cleared first).
void candidate_tokens(const CandidateRef& ref, std::size_t level, const std::vector<Level>& levels,
                      std::vector<Token>& out);
// The full expression of the candidate (tokens, text and counts).
Expression materialize(const CandidateRef& ref, std::size_t level, const std::vector<Level>& levels,
                       const OperatorRegistry& registry);
// The hash of its operator skeleton, from the stored hashes of its operands.
inline SkeletonHash candidate_skeleton_hash(const CandidateRef& ref, std::size_t level,
                                            const std::vector<Level>& levels) {
    SkeletonHash hash = levels[ref.left_level].skeletons[ref.left];
    if (ref.arity == 2) hash = hash.then(levels[ref.right_level(level)].skeletons[ref.right]);
    return hash.then(SkeletonHash::of_op(ref.op_id));
}

}  // namespace vorn
