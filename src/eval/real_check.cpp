#include "eval/real_check.hpp"

#include <cmath>
#include <optional>
#include <vector>

namespace vorn {

namespace {

// An imaginary part this small against the value is rounding: the engine's
// arcsine of 0.5 carries one of 1e-17, and is still the real arcsine.
constexpr double kRounding = 1e-9;

bool on_axis(Complex v) { return std::fabs(v.im) <= kRounding * std::hypot(v.re, v.im); }

enum class RowVerdict { Real, NotReal, Malformed };

// The operators in the order the tokens apply them, or nothing when a
// constant is complex or an operator is unknown: such tokens are real on no
// row.
std::optional<std::vector<OperatorCall>> calls_of(std::span<const Token> tokens, OperatorTable operators) {
    std::vector<OperatorCall> calls;
    for (const Token& token : tokens) {
        if (token.kind == TokenKind::Op) {
            if (token.op_id >= operators.size()) return std::nullopt;
            calls.emplace_back(*operators[token.op_id]);
        } else if (token.kind != TokenKind::Var && token.value.im != 0.0) {
            return std::nullopt;  // a complex constant
        }
    }
    return calls;
}

// One row's verdict; `stack` is scratch space reused across rows.
RowVerdict row_verdict(std::span<const Token> tokens, const std::vector<OperatorCall>& calls,
                       std::span<const double> row, std::vector<Complex>& stack) {
    stack.clear();
    std::size_t next_call = 0;
    for (const Token& token : tokens) {
        if (token.kind == TokenKind::Var) {
            if (token.var_index >= row.size()) return RowVerdict::Malformed;
            stack.push_back(Complex{row[token.var_index], 0.0});
            continue;
        }
        if (token.kind != TokenKind::Op) {
            stack.push_back(token.value);
            continue;
        }
        if (stack.size() < token.arity) return RowVerdict::Malformed;
        Complex* const base = stack.data() + (stack.size() - token.arity);
        Complex value;
        // Where the formula has no value the row tells nothing more.
        if (!calls[next_call++](base, value) || !std::isfinite(value.re) || !std::isfinite(value.im)) {
            return RowVerdict::Real;
        }
        if (!on_axis(value)) return RowVerdict::NotReal;
        stack.resize(stack.size() - token.arity);
        stack.push_back(value);
    }
    return RowVerdict::Real;
}

}  // namespace

bool stays_real(std::span<const Token> tokens, const Samples& rows, OperatorTable operators) {
    const auto calls = calls_of(tokens, operators);
    if (!calls) return false;
    std::vector<Complex> stack;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if (row_verdict(tokens, *calls, rows.row(k), stack) != RowVerdict::Real) return false;
    }
    return true;
}

std::vector<std::uint8_t> real_rows(std::span<const Token> tokens, const Samples& rows, OperatorTable operators) {
    std::vector<std::uint8_t> out(rows.size(), 0);
    const auto calls = calls_of(tokens, operators);
    if (!calls) return out;
    std::vector<Complex> stack;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const RowVerdict verdict = row_verdict(tokens, *calls, rows.row(k), stack);
        if (verdict == RowVerdict::Malformed) return std::vector<std::uint8_t>(rows.size(), 0);
        out[k] = verdict == RowVerdict::Real ? 1 : 0;
    }
    return out;
}

}  // namespace vorn
