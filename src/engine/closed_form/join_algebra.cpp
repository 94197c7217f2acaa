/*
 * Inverts the operators for the closed-form joins. Given one operand and a target t, the left and
 * right operand functions solve op(l, r) = t for the other operand. outer_aims lists the values
 * that a unary operator would carry to t. MatchTarget::matches is the test a composed value must
 * pass.
 */
#include "engine/closed_form/join_algebra.hpp"

#include <cmath>

#include "core/expression.hpp"
#include "ops/builtin.hpp"
#include "ops/registry.hpp"

namespace vorn {

bool MatchTarget::matches(Complex v) const {
    // A NaN part fails every comparison, so it never matches.
    return within_value_limit(v) && std::fabs(v.re - value) <= tolerance && std::fabs(v.im) <= tolerance;
}

namespace {

constexpr double kPi = 3.141592653589793;

Complex minus(Complex u, Complex v) { return {u.re - v.re, u.im - v.im}; }
Complex plus(Complex u, Complex v) { return {u.re + v.re, u.im + v.im}; }

}  // namespace

std::optional<Complex> left_operand_for(std::size_t op_id, Complex right, Complex t) {
    switch (op_id) {
        case op_ids::Plus: return minus(t, right);
        case op_ids::Times: return cx::div(t, right);
        // l − r = t gives l = t + r, and l / r = t gives l = t·r.
        case op_ids::Subtract: return plus(t, right);
        case op_ids::Divide: return cx::mul(t, right);
        case op_ids::Vorn: {
            // e^a = t + ln b: a = ln(t + ln b) is one of its solutions.
            const auto l = cx::ln(right);
            if (!l) return std::nullopt;
            return cx::ln(plus(t, *l));
        }
        default: return std::nullopt;
    }
}

std::optional<Complex> right_operand_for(std::size_t op_id, Complex left, Complex t) {
    switch (op_id) {
        case op_ids::Plus: return minus(t, left);
        case op_ids::Times: return cx::div(t, left);
        // Solving for the right operand gives r = l − t and r = l / t.
        case op_ids::Subtract: return minus(left, t);
        case op_ids::Divide: return cx::div(left, t);
        case op_ids::Vorn: {
            // ln b = e^a − t, which the principal logarithm returns only
            // inside its strip.
            const Complex w = minus(cx::exp(left), t);
            // Im ln b lies in (−π, π], so a w outside that strip has no b whose principal
            // logarithm is w; the bound here is strict.
            if (!(std::fabs(w.im) < kPi)) return std::nullopt;
            return cx::exp(w);
        }
        default: return std::nullopt;
    }
}

namespace {

void add(std::vector<Aim>& aims, std::size_t op, std::optional<Complex> value) {
    // Drops empty results and values past the limit, so each aim kept is a usable lookup value.
    if (value && within_value_limit(*value)) aims.push_back({*value, static_cast<std::uint16_t>(op)});
}

}  // namespace

std::vector<Aim> outer_aims(double t) {
    std::vector<Aim> aims;
    // For t = 4 the aims are ln 4 under Exp, e^4 under Log, 16 under Sqrt, ±2 under Square, ∛4
    // under Cube and 0.25 under Inv.
    add(aims, op_ids::Exp, cx::ln({t, 0.0}));
    // e^t reaches the value limit long before it overflows.
    if (t < 40.0) add(aims, op_ids::Log, Complex{std::exp(t), 0.0});
    if (t > 0.0) add(aims, op_ids::Sqrt, Complex{t * t, 0.0});
    const double root = std::sqrt(std::fabs(t));
    if (t > 0.0) {
        add(aims, op_ids::Square, Complex{root, 0.0});
        add(aims, op_ids::Square, Complex{-root, 0.0});
    } else if (t < 0.0) {
        add(aims, op_ids::Square, Complex{0.0, root});
        add(aims, op_ids::Square, Complex{0.0, -root});
    }
    if (t != 0.0) add(aims, op_ids::Cube, Complex{std::cbrt(t), 0.0});
    add(aims, op_ids::Inv, cx::div({1.0, 0.0}, {t, 0.0}));
    return aims;
}

}  // namespace vorn
