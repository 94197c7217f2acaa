#include "eval/interpreter.hpp"
#include "result/search_result.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string_view>

#include "core/internal_error.hpp"
#include "eval/formula_tape.hpp"
#include "eval/real_check.hpp"

namespace vorn {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class Form { Latex, Python };

std::string render(const Expression& expression, const OperatorRegistry& registry, Form form) {
    const OperatorTable operators = registry.operators();
    std::vector<std::string> texts;
    texts.reserve(expression.complexity());
    std::vector<std::string_view> args;
    for (const Token& token : expression.tokens) {
        switch (token.kind) {
            case TokenKind::ComplexConst: {
                if (token.op_id >= operators.size())
                    throw InternalError("constant id outside the operator table");
                const Operator& op = *operators[token.op_id];
                texts.push_back(form == Form::Latex ? op.to_latex({}) : op.to_python({}));
                break;
            }
            case TokenKind::RealConst:
            case TokenKind::Param:
                texts.push_back(format_fixed4(token.value.re));
                break;
            case TokenKind::Var:
                texts.push_back("v_{" + std::to_string(token.var_index) + "}");
                break;
            case TokenKind::Op: {
                if (token.op_id >= operators.size())
                    throw InternalError("operator id outside the operator table");
                const std::size_t n = std::min<std::size_t>(token.arity, texts.size());
                const std::size_t base = texts.size() - n;
                args.assign(texts.begin() + static_cast<std::ptrdiff_t>(base), texts.end());
                const Operator& op = *operators[token.op_id];
                std::string out = form == Form::Latex ? op.to_latex(args) : op.to_python(args);
                texts.resize(base);
                texts.push_back(std::move(out));
                break;
            }
        }
    }
    return texts.empty() ? std::string() : texts.back();
}

// value(row, stack) at every row, in row order, with one stack for all.
template <class Value>
std::vector<double> per_row(const Samples& rows, Value&& value) {
    std::vector<double> out;
    out.reserve(rows.size());
    std::vector<Complex> stack;
    for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(value(rows.row(i), stack));
    return out;
}

}  // namespace

std::string format_fixed4(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // %.4f of the largest double needs 309 digits plus the decimals.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.4f", value);
    return buffer;
}

double SearchResult::eval_at(std::span<const double> inputs) const {
    std::vector<Complex> stack;
    const auto v = CompiledFormula(expression.tokens, registry->operators()).eval(inputs, {}, stack);
    return v ? v->re : kNaN;
}

std::vector<double> SearchResult::eval_batch(const Samples& rows) const {
    const CompiledFormula formula(expression.tokens, registry->operators());
    return per_row(rows, [&](std::span<const double> row, std::vector<Complex>& stack) {
        const auto v = formula.eval(row, {}, stack);
        return v ? v->re : kNaN;
    });
}

namespace {

// The values of predict_unbounded, and when `real` is given whether the
// formula stays real at every row. Blocks of rows are evaluated on the real
// axis, a node at a time across the block: where every value stays real and
// within the value limit, the value is the complex evaluation's to the last
// bit, and real. The other rows (a value off the axis, undefined or beyond
// the limit, which the unbounded value still has) are evaluated as complex
// numbers, and checked, one at a time.
std::vector<double> unbounded_values(const SearchResult& result, const Samples& rows, bool* real) {
    const std::vector<Token>& tokens = result.expression.tokens;
    const OperatorTable operators = result.registry->operators();
    const CompiledFormula formula(tokens, operators);
    const auto complex_value = [&](std::span<const double> row, std::vector<Complex>& stack) {
        const auto v = formula.eval_unbounded(row, stack);
        return v && std::isfinite(v->re) ? v->re : kNaN;
    };
    FormulaTape tape;
    if (!tape.compile(tokens, operators) || !tape.real_ready()) {
        if (real != nullptr) *real = stays_real(tokens, rows, operators);
        return per_row(rows, complex_value);
    }
    RowRealCheck check(tokens, operators);
    bool still_real = check.possible();
    constexpr std::size_t kBlock = FormulaTape::kRealBlock;
    std::vector<double> values(tape.size() * kBlock);
    std::array<std::uint8_t, kBlock> state{};
    std::vector<Complex> stack;
    const double* root = values.data() + tape.root() * kBlock;
    std::vector<double> out(rows.size());
    for (std::size_t begin = 0; begin < rows.size(); begin += kBlock) {
        const std::size_t n = std::min(kBlock, rows.size() - begin);
        tape.real_rows_at_own_values(rows, begin, n, values.data(), state.data());
        for (std::size_t r = 0; r < n; ++r) {
            // A formula that is a bare variable carries the row's own value,
            // which no limit has checked: only finite values are taken as they are.
            if (state[r] == FormulaTape::kRowReal && std::isfinite(root[r])) {
                out[begin + r] = root[r];
                continue;
            }
            const std::span<const double> row = rows.row(begin + r);
            out[begin + r] = complex_value(row, stack);
            if (real != nullptr && still_real && state[r] != FormulaTape::kRowReal) still_real = check.row(row);
        }
    }
    if (real != nullptr) *real = still_real;
    return out;
}

}  // namespace

std::vector<double> SearchResult::predict_unbounded(const Samples& rows) const {
    return unbounded_values(*this, rows, nullptr);
}

std::vector<double> SearchResult::predict_unbounded(const Samples& rows, bool& real) const {
    return unbounded_values(*this, rows, &real);
}

std::string SearchResult::to_latex() const { return render(expression, *registry, Form::Latex); }
std::string SearchResult::to_python() const { return render(expression, *registry, Form::Python); }

}  // namespace vorn
