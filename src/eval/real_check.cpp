#include "eval/real_check.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "eval/formula_tape.hpp"

namespace vorn {

namespace {

// An imaginary part this small against the value is rounding: the engine's
// arcsine of 0.5 carries one of 1e-17, and is still the real arcsine.
constexpr double kRounding = 1e-9;

bool on_axis(Complex v) { return std::fabs(v.im) <= kRounding * std::hypot(v.re, v.im); }

}  // namespace

RowRealCheck::RowRealCheck(std::span<const Token> tokens, OperatorTable operators) : tokens_(tokens) {
    for (const Token& token : tokens) {
        if (token.kind == TokenKind::Op) {
            if (token.op_id >= operators.size()) {
                possible_ = false;
                return;
            }
            calls_.emplace_back(*operators[token.op_id]);
        } else if (token.kind != TokenKind::Var && token.value.im != 0.0) {
            possible_ = false;  // a complex constant
            return;
        }
    }
}

bool RowRealCheck::row(std::span<const double> row) {
    stack_.clear();
    std::size_t next_call = 0;
    for (const Token& token : tokens_) {
        if (token.kind == TokenKind::Var) {
            if (token.var_index >= row.size()) return false;
            stack_.push_back(Complex{row[token.var_index], 0.0});
            continue;
        }
        if (token.kind != TokenKind::Op) {
            stack_.push_back(token.value);
            continue;
        }
        if (stack_.size() < token.arity) return false;
        Complex* const base = stack_.data() + (stack_.size() - token.arity);
        Complex value;
        // Where the formula has no value the row tells nothing more.
        if (!calls_[next_call++](base, value) || !std::isfinite(value.re) || !std::isfinite(value.im)) break;
        if (!on_axis(value)) return false;
        stack_.resize(stack_.size() - token.arity);
        stack_.push_back(value);
    }
    return true;
}

bool stays_real(std::span<const Token> tokens, const Samples& rows, OperatorTable operators) {
    RowRealCheck check(tokens, operators);
    if (!check.possible()) return false;
    // A row the real-axis evaluation carries to the end has every value
    // exactly real and finite: nothing to check there. The others are
    // checked one operator at a time.
    FormulaTape tape;
    const bool blocks = tape.compile(tokens, operators) && tape.real_ready();
    constexpr std::size_t kBlock = FormulaTape::kRealBlock;
    std::vector<double> values(blocks ? tape.size() * kBlock : 0);
    std::array<std::uint8_t, kBlock> state{};
    for (std::size_t begin = 0; begin < rows.size(); begin += kBlock) {
        const std::size_t n = std::min(kBlock, rows.size() - begin);
        if (blocks) tape.real_rows_at_own_values(rows, begin, n, values.data(), state.data());
        for (std::size_t r = 0; r < n; ++r) {
            if (blocks && state[r] == FormulaTape::kRowReal) continue;
            if (!check.row(rows.row(begin + r))) return false;
        }
    }
    return true;
}

std::vector<std::uint8_t> real_rows(std::span<const Token> tokens, const Samples& rows, OperatorTable operators) {
    std::vector<std::uint8_t> out(rows.size(), 0);
    RowRealCheck check(tokens, operators);
    if (!check.possible()) return out;
    for (std::size_t k = 0; k < rows.size(); ++k) out[k] = check.row(rows.row(k)) ? 1 : 0;
    return out;
}

}  // namespace vorn
