/*
 * Finds pairs of closed forms that a binary operator, optionally followed by a unary one, joins
 * into a value matching the target, and turns a chosen join into a formula. candidate_joins looks
 * each candidate's value up among the precomputed JoinAims, and outer_joins solves, for each kept
 * node, preimage aim and binary operator, for the partner value it needs and looks that up in the
 * ValueIndex. Each lookup is only a coarse-key match, so every hit is confirmed by composing it
 * exactly. Work is split by parallel_for into separate per-block or per-node vectors, which are
 * then merged and sorted by better_than.
 */
#include "engine/closed_form/meet_in_middle.hpp"

#include <algorithm>
#include <vector>

#include "core/internal_error.hpp"
#include "core/parallel.hpp"
#include "engine/candidates/compose.hpp"

namespace vorn {

// Equal complexity falls back to comparing the order arrays lexicographically, element by element.
bool JoinedForm::better_than(const JoinedForm& other) const {
    if (complexity != other.complexity) return complexity < other.complexity;
    return order < other.order;
}

namespace {

// The operators, resolved once for a scan.
struct Calls {
    std::vector<OperatorCall> calls;
    // calls is built in registry order, and compose indexes it directly by operator id.
    explicit Calls(const OperatorRegistry& registry) {
        for (const OperatorPtr& op : registry.operators()) calls.emplace_back(*op);
    }

    // outer(op(a, b)) as the stack machine computes it, or none where it is
    // undefined or reaches the value limit.
    std::optional<Complex> compose(Complex a, Complex b, std::size_t op, std::optional<std::uint16_t> outer) const {
        const Complex operands[2] = {a, b};
        Complex v;
        // An undefined result or one past the value limit stops here; the outer operator gets v as
        // its one-element operand array.
        if (!calls[op](operands, v) || !within_value_limit(v)) return std::nullopt;
        if (!outer) return v;
        Complex w;
        if (!calls[*outer](&v, w) || !within_value_limit(w)) return std::nullopt;
        return w;
    }
};

// The per-slot finds joined, best first.
std::vector<JoinedForm> sorted(std::vector<std::vector<JoinedForm>> found) {
    std::vector<JoinedForm> all;
    for (auto& part : found) all.insert(all.end(), part.begin(), part.end());
    std::sort(all.begin(), all.end(), [](const JoinedForm& a, const JoinedForm& b) { return a.better_than(b); });
    return all;
}

}  // namespace

std::vector<JoinedForm> candidate_joins(std::span<const ValueNode> candidates, std::size_t level,
                                        const ValueLevels& levels, const JoinAims& aims, const MatchTarget& target,
                                        std::size_t max_complexity, const OperatorRegistry& registry,
                                        StopSignal* stop) {
    if (level + 3 > max_complexity) return {};  // a join needs a partner and an operator
    const Calls calls(registry);
    const std::span<const ValueNode> nodes = levels.nodes();
    constexpr std::size_t kBlock = 4096;
    // One result vector per block of 4096 candidates; for example, 10000 candidates give 3 blocks,
    // the last covering 8192 to 9999.
    std::vector<std::vector<JoinedForm>> found((candidates.size() + kBlock - 1) / kBlock);
    parallel_for(
        found.size(), 1,
        [&](std::size_t block) {
            const std::size_t end = std::min(candidates.size(), (block + 1) * kBlock);
            for (std::size_t i = block * kBlock; i < end; ++i) {
                const ValueNode& x = candidates[i];
                aims.visit(x.value, [&](const JoinAims::Entry& aim) {
                    // The candidate's level, the partner's level and one for the binary operator;
                    // joins over the limit are dropped before any arithmetic.
                    const std::size_t complexity = level + levels.level_of(aim.partner) + 1;
                    if (complexity > max_complexity) return;
                    const ValueNode& y = nodes[aim.partner];
                    // looked_up_left means the candidate x supplied the looked-up value as the
                    // left operand, and the kept node y is on the right.
                    const ValueNode& left = aim.looked_up_left ? x : y;
                    const ValueNode& right = aim.looked_up_left ? y : x;
                    const auto v = calls.compose(left.value, right.value, aim.op_id, std::nullopt);
                    // Sharing a bucket with an aim proves nothing, so the exact composition must
                    // pass target.matches.
                    if (!v || !target.matches(*v)) return;
                    // The order (0, candidate index, partner, 2 * op + side) fixes where the find
                    // sorts among joins of equal complexity.
                    found[block].push_back(JoinedForm{
                        left, right, aim.op_id, std::nullopt, complexity,
                        {0, static_cast<std::uint32_t>(i), aim.partner,
                         static_cast<std::uint32_t>(2 * aim.op_id + aim.looked_up_left)}});
                });
            }
        },
        stop);
    // A stopped scan returns no joins at all, not a partial list.
    if (stop && stop->stopped()) return {};
    return sorted(std::move(found));
}

std::vector<JoinedForm> outer_joins(const ValueLevels& levels, const ValueIndex& index, std::uint32_t first,
                                    std::uint32_t last, const MatchTarget& target, std::size_t max_complexity,
                                    const OperatorRegistry& registry, StopSignal* stop) {
    const Calls calls(registry);
    const std::span<const ValueNode> nodes = levels.nodes();
    const auto& metas = registry.metas();
    const std::vector<std::size_t> binary = registry.ids_by_arity(2);
    const std::vector<Aim> aims = outer_aims(target.value);

    // One result vector per kept node of [first, last), handed out in chunks of 64 nodes.
    std::vector<std::vector<JoinedForm>> found(last - first);
    parallel_for(
        found.size(), 64,
        [&](std::size_t slot) {
            const std::uint32_t x = first + static_cast<std::uint32_t>(slot);
            const auto consider = [&](std::uint32_t a, std::uint32_t b, std::size_t op, const Aim& aim) {
                // Both operand levels plus one each for the binary and the outer operator.
                const std::size_t complexity = levels.level_of(a) + levels.level_of(b) + 2;
                if (complexity > max_complexity) return;
                const auto v = calls.compose(nodes[a].value, nodes[b].value, op, aim.outer);
                if (!v || !target.matches(*v)) return;
                found[slot].push_back(JoinedForm{nodes[a], nodes[b], static_cast<std::uint16_t>(op), aim.outer,
                                                 complexity, {1, a, b, static_cast<std::uint32_t>(op << 8 | *aim.outer)}});
            };
            for (const Aim& aim : aims) {
                for (const std::size_t op : binary) {
                    // x on the left; a commutative operator's other order has the same value.
                    const auto b = right_operand_for(op, nodes[x].value, aim.value);
                    if (b && within_value_limit(*b))
                        for (const std::uint32_t y : index.near(*b)) consider(x, y, op, aim);
                    // For a commutative operator, op(y, x) equals op(x, y), which the lookup above
                    // already covers.
                    if (metas[op].is_commutative) continue;
                    // Solves for the left operand instead, with x on the right.
                    const auto a = left_operand_for(op, nodes[x].value, aim.value);
                    if (a && within_value_limit(*a))
                        for (const std::uint32_t y : index.near(*a)) consider(y, x, op, aim);
                }
            }
        },
        stop);
    if (stop && stop->stopped()) return {};
    return sorted(std::move(found));
}

Expression joined_expression(const ValueLevels& levels, const JoinedForm& join, const OperatorRegistry& registry) {
    const auto& metas = registry.metas();
    auto e = compose_binary(levels.expression_of(join.left, registry), levels.expression_of(join.right, registry),
                            join.op_id, metas.at(join.op_id));
    // compose_binary gives nothing only for forms holding parameters, which kept nodes never
    // should.
    if (!e) throw InternalError("a closed form cannot hold parameters");
    if (!join.outer) return std::move(*e);
    return compose_unary(*e, *join.outer, metas.at(*join.outer));
}

}  // namespace vorn
