#include "eval/real_check.hpp"

#include <cmath>
#include <vector>

namespace vorn {

namespace {

// An imaginary part this small against the value is rounding: the engine's
// arcsine of 0.5 carries one of 1e-17, and is still the real arcsine.
constexpr double kRounding = 1e-9;

bool on_axis(Complex v) { return std::fabs(v.im) <= kRounding * std::hypot(v.re, v.im); }

}  // namespace

bool stays_real(std::span<const Token> tokens, const Samples& rows, OperatorTable operators) {
    // The operators in the order the tokens apply them, checked once.
    std::vector<OperatorCall> calls;
    for (const Token& token : tokens) {
        if (token.kind == TokenKind::Op) {
            if (token.op_id >= operators.size()) return false;
            calls.emplace_back(*operators[token.op_id]);
        } else if (token.kind != TokenKind::Var && token.value.im != 0.0) {
            return false;  // a complex constant
        }
    }
    std::vector<Complex> stack;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const std::span<const double> row = rows.row(k);
        stack.clear();
        std::size_t next_call = 0;
        for (const Token& token : tokens) {
            if (token.kind == TokenKind::Var) {
                if (token.var_index >= row.size()) return false;
                stack.push_back(Complex{row[token.var_index], 0.0});
                continue;
            }
            if (token.kind != TokenKind::Op) {
                stack.push_back(token.value);
                continue;
            }
            if (stack.size() < token.arity) return false;
            Complex* const base = stack.data() + (stack.size() - token.arity);
            Complex value;
            // Where the formula has no value the row tells nothing more.
            if (!calls[next_call++](base, value) || !std::isfinite(value.re) || !std::isfinite(value.im)) break;
            if (!on_axis(value)) return false;
            stack.resize(stack.size() - token.arity);
            stack.push_back(value);
        }
    }
    return true;
}

}  // namespace vorn
