/*
 * Fits the Param constants of a token formula, taking values either from a compiled tape that
 * keeps every node's value per row or from plain whole-formula evaluation. Both fitting entry
 * points pass a lambda to on_values, which picks the source and runs Gauss-Newton or
 * Levenberg–Marquardt on it. refine_constants wraps refine_values for an expression and writes the
 * results back through write_fitted.
 */
#include "engine/fitting/refine.hpp"

#include <cstddef>
#include <vector>

#include "engine/fitting/gauss_newton.hpp"
#include "engine/fitting/levenberg_marquardt.hpp"
#include "engine/fitting/plain_values.hpp"
#include "engine/fitting/tape_values.hpp"

namespace vorn {

namespace {

using namespace fitting_detail;

// Above this many bytes of stored node values per thread, refinement
// evaluates the plain way instead, so memory stays bounded for huge data.
constexpr std::size_t kTapeBudgetBytes = std::size_t{256} << 20;

// Runs `solve` on the tape when the formula compiles to one within budget,
// else on plain evaluation.
template <class Solve>
RefinedError on_values(std::span<const Token> tokens, const Samples& rows, OperatorTable operators,
                       ValueSource source, std::size_t n, Solve&& solve) {
    // With no parameters or no rows there is nothing for stored values to save, so plain
    // evaluation is used.
    if (source.tape && n != 0 && !rows.empty()) {
        TapeScratch& s = tape_scratch();
        // Two complex buffers of rows × tokens. For example, 1,000,000 rows × 20 tokens × 2 is 40
        // million Complex values, over 256 MiB even at 8 bytes each, so plain evaluation is used.
        const std::size_t bytes = 2 * rows.size() * tokens.size() * sizeof(Complex);
        // A formula the tape cannot compile also falls through to plain evaluation.
        if (bytes <= kTapeBudgetBytes && s.tape.compile(tokens, operators)) {
            TapeValues values(s, rows, tokens, operators, source.real_axis);
            const RefinedError out = solve(values);
            // Freed only after the solve, since `values` reads these buffers throughout.
            s.release_if_large();
            return out;
        }
    }
    PlainValues values(tokens, rows, operators, n);
    return solve(values);
}

}  // namespace

RefinedError fit_values_lm(std::span<const Token> tokens, const Samples& rows,
                           std::span<const double> targets, double alpha, double l1_ratio,
                           OperatorTable operators, std::size_t max_iterations, ValueSource source,
                           double exact_error, std::vector<double>& p) {
    return on_values(tokens, rows, operators, source, p.size(), [&](auto& values) {
        return levenberg_marquardt(values, tokens, targets, alpha, l1_ratio, max_iterations, exact_error, p);
    });
}

RefinedError refine_values(std::span<const Token> tokens, const Samples& rows,
                           std::span<const double> targets, double alpha, double l1_ratio,
                           OperatorTable operators, std::size_t max_iterations, ValueSource source,
                           std::vector<double>& p) {
    // The starting values are the Param tokens' real parts in token order, the same order
    // write_fitted uses.
    p.clear();
    for (const Token& t : tokens)
        if (t.kind == TokenKind::Param) p.push_back(t.value.re);
    return on_values(tokens, rows, operators, source, p.size(), [&](auto& values) {
        return gauss_newton(values, tokens, targets, alpha, l1_ratio, max_iterations, p);
    });
}

Refined refine_constants(const Expression& expression, const Samples& rows,
                         std::span<const double> targets, double alpha, double l1_ratio,
                         const OperatorRegistry& registry, std::size_t max_iterations, ValueSource source) {
    std::vector<double> p;
    const RefinedError result = refine_values(expression.tokens, rows, targets, alpha, l1_ratio,
                                              registry.operators(), max_iterations, source, p);
    // Only this copy's Param tokens are overwritten.
    Refined out{expression, result.error};
    write_fitted(out.expression.tokens, p);
    return out;
}

void write_fitted(std::span<Token> tokens, std::span<const double> fitted) {
    std::size_t j = 0;
    // `fitted` needs at least one value per Param token. `j` counts the Param tokens in token
    // order.
    for (Token& t : tokens)
        if (t.kind == TokenKind::Param) t.value = Complex{fitted[j++], 0.0};
}

}  // namespace vorn
