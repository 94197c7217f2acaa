// Search results: evaluation at new points and the LaTeX / Python renderings.

#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/internal_error.hpp"
#include "engine/fitting/refine.hpp"
#include "eval/interpreter.hpp"
#include "eval/real_check.hpp"
#include "result/search_result.hpp"
#include "test_support.hpp"

namespace vorn {
namespace {

using namespace vorn::test;
using namespace vorn::op_ids;


// Wraps the tokens with the builtin registry and an error of 0.0; the text defaults to empty.
SearchResult result_of(std::vector<Token> tokens, std::string text = "") {
    return SearchResult{expr(std::move(tokens), std::move(text)), OperatorRegistry::shared_builtins(), 0.0};
}

TEST(ResultEval, SinglePoint) {
    struct Case {
        const char* what;
        std::vector<Token> tokens;
        std::vector<double> inputs;
        double expected;
    };
    // Missing inputs give NaN. Log(−1) yields iπ, whose real part 0 is returned. Vorn(0, −1) is e⁰
    // − ln(−1) = 1 − iπ, so 1. 0/0 is NaN. 2·(2.5 + 4i) = 5 + 8i has real part 5.
    const Case cases[] = {
        {"v0 at 3", {var(0)}, {3.0}, 3.0},
        {"v0 without inputs", {var(0)}, {}, kNaN},
        {"leaves pass infinities through", {var(0)}, {kInf}, kInf},
        {"v1 with one input", {var(1)}, {1.0}, kNaN},
        {"imaginary part dropped", {var(0), op(Log)}, {-1.0}, 0.0},
        {"Vorn(v0, v1) at (0, -1)", {var(0), var(1), op(Vorn)}, {0.0, -1.0}, 1.0},
        {"division by zero", {var(0), var(0), op(Divide)}, {0.0}, kNaN},
        {"parameter default", {var(0), param(0, {2.5, 4.0}), op(Times)}, {2.0}, 5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // same_bits rather than == so that NaN expectations can pass, which requires the exact
        // bits of kNaN.
        EXPECT_TRUE(same_bits(result_of(c.tokens).eval_at(c.inputs), c.expected));
    }
}

TEST(ResultEval, BatchKeepsOneValuePerRowInOrder) {
    // Inv at 0 gives NaN here, not an infinity.
    const auto inv = result_of({var(0), op(Inv)}).eval_batch(Samples::matrix({2.0, 0.0, 4.0}, 3, 1));
    ASSERT_EQ(inv.size(), 3u);
    EXPECT_EQ(inv[0], 0.5);
    EXPECT_TRUE(std::isnan(inv[1]));
    EXPECT_EQ(inv[2], 0.25);
    EXPECT_TRUE(result_of({var(0)}).eval_batch(Samples()).empty());
    // Matrix rows are consecutive runs of `width` values.
    const auto minus = result_of({var(0), var(1), op(Subtract)}).eval_batch(Samples::matrix({1, 2, 3, 7}, 2, 2));
    ASSERT_EQ(minus.size(), 2u);
    EXPECT_EQ(minus[0], -1.0);
    EXPECT_EQ(minus[1], -4.0);
    // Zero-width rows still give one value each.
    const auto empty_rows = result_of({var(0)}).eval_batch(Samples::matrix({}, 2, 0));
    ASSERT_EQ(empty_rows.size(), 2u);
    EXPECT_TRUE(std::isnan(empty_rows[0]) && std::isnan(empty_rows[1]));
    // Rows of different lengths, each evaluated on its own.
    const auto plus = result_of({var(0), var(1), op(Plus)}).eval_batch(
        Samples::ragged({1, 2, 1, 3, 4, 5}, {0, 2, 3, 6}));
    ASSERT_EQ(plus.size(), 3u);
    EXPECT_EQ(plus[0], 3.0);
    EXPECT_TRUE(std::isnan(plus[1]));
    EXPECT_EQ(plus[2], 7.0);
}

// The block evaluation on the real axis gives, row for row, the bits of the
// complex evaluation without the value limit, and its real check the verdict
// of checking every row: rows on the axis, off it (roots and logarithms of
// negative values), undefined (division by zero), beyond the value limit,
// infinite inputs, rows too short for the formula, over several blocks.
TEST(ResultEval, UnboundedValuesAreTheComplexEvaluationsRowByRow) {
    std::vector<double> values;
    std::vector<std::size_t> offsets{0};
    for (int i = 0; i < 150; ++i) {
        // Every seventh row has a negative a of −1.5 − i, for roots and logarithms off the axis.
        // Otherwise a runs 0.25·i − 3.
        const double a = (i % 7 == 0) ? -1.5 - i : 0.25 * i - 3.0;
        // b is 0 every eleventh row and infinite on other thirteenth rows. Elsewhere it is up to
        // about 4e6, so cubing it exceeds the value limit.
        const double b = (i % 11 == 0) ? 0.0 : (i % 13 == 0 ? kInf : 1e6 * (i % 5) - 2.0);
        values.push_back(a);
        if (i != 97) values.push_back(b);  // one row too short for v1
        offsets.push_back(values.size());
    }
    const Samples rows = Samples::ragged(values, offsets);
    const std::vector<std::vector<Token>> formulas = {
        {var(0)},
        {var(1)},
        {var(0), op(Sqrt)},
        {var(0), var(1), op(Divide)},
        {var(1), op(Cube), param(0, {0.5, 0.0}), op(Times)},
        {var(0), op(Log), var(1), op(Plus), op(Exp)},
        {var(0), op(ArcSin), param(0, {2.0, 0.0}), var(1), op(Times), op(Plus)},
        {var(0), param(0, {1.0, 0.5}), op(Times)},  // a complex constant: no real-axis blocks
    };
    for (const auto& tokens : formulas) {
        const SearchResult r = result_of(tokens);
        bool real = false;
        const std::vector<double> plain = r.predict_unbounded(rows);
        // Both overloads must give the same values; the second also reports whether every row
        // stayed real.
        const std::vector<double> checked = r.predict_unbounded(rows, real);
        const CompiledFormula formula(tokens, ops());
        RowRealCheck check(tokens, ops());
        // A formula with a complex constant is never possible, so the expected verdict starts
        // false.
        bool every_row_real = check.possible();
        std::vector<Complex> stack;
        ASSERT_EQ(plain.size(), rows.size());
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const auto v = formula.eval_unbounded(rows.row(k), stack);
            // An evaluation that fails or ends non-finite is expected as NaN; otherwise its real
            // part.
            const double expected = v && std::isfinite(v->re) ? v->re : kNaN;
            EXPECT_TRUE(same_bits(plain[k], expected)) << r.formula() << " at row " << k;
            EXPECT_TRUE(same_bits(checked[k], expected)) << r.formula() << " at row " << k;
            every_row_real = every_row_real && check.row(rows.row(k));
        }
        EXPECT_EQ(real, every_row_real) << r.formula();
        // stays_real must give the same verdict as the per-row checks.
        EXPECT_EQ(stays_real(tokens, rows, ops()), every_row_real) << r.formula();
    }
}

TEST(Rendering, FixedFourDecimals) {
    struct Case {
        double value;
        const char* text;
    };
    // Always four decimals and no exponent, so 1e20 prints in full. NaN prints without its sign,
    // and infinities print as lowercase "inf".
    const Case cases[] = {
        {3.14159265, "3.1416"}, {-0.5, "-0.5000"}, {100000.0, "100000.0000"}, {kNaN, "NaN"},
        {-kNaN, "NaN"},         {kInf, "inf"},     {-kInf, "-inf"},           {0.0, "0.0000"},
        {1e20, "100000000000000000000.0000"},      {123456789.123456, "123456789.1235"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_fixed4(c.value), c.text);
    // Never exponent notation, however large: 309 integer digits.
    const std::string max = format_fixed4(-DBL_MAX);
    // One sign character, 309 integer digits, then the point and four decimals.
    EXPECT_EQ(max.size(), 1u + 309u + 5u);
    EXPECT_EQ(max.find_first_of("eE"), std::string::npos);
}

TEST(Rendering, FormulaWalk) {
    struct Case {
        const char* what;
        std::vector<Token> tokens;
        const char *latex, *python;
    };
    // Python wraps every operand in parentheses, while LaTeX adds them only where the layout needs
    // them. A parameter shows the real part of its value, 0.1 by default. Vorn(a, b) renders as
    // e^a − ln(b).
    const Case cases[] = {
        {"variable", {var(0)}, "v_{0}", "v_{0}"},
        {"seed constant", {param(0)}, "0.1000", "0.1000"},
        {"complex default shows its real part", {param(0, {3.14159265, 9})}, "3.1416", "3.1416"},
        {"RealConst NaN", {Token::real_const(kNaN)}, "NaN", "NaN"},
        {"named constants", {Token::complex_const(I, {0, 1}), Token::complex_const(E, {}), op(Plus)},
         "i + e", "(1j)+(np.e)"},
        {"Plus(v0, 2.5)", {var(0), param(0, {2.5, 0}), op(Plus)}, "v_{0} + 2.5000", "(v_{0})+(2.5000)"},
        {"operand order", {var(0), var(12), op(Subtract)}, "v_{0} - v_{12}", "(v_{0})-(v_{12})"},
        {"nested", {var(0), op(Sin), param(0, {-0.5, 0}), op(Square), op(Divide)},
         "\\frac{\\sin(v_{0})}{{-0.5000}^2}", "((np.sin(v_{0}))/((-0.5000)**2))"},
        {"Vorn of compositions",
         {Token::complex_const(Pi, {}), var(1), op(Times), Token::real_const(1e5), op(Neg), op(Vorn)},
         "e^{\\pi \\cdot v_{1}} - \\ln((-(100000.0000)))",
         "(np.exp((np.pi)*(v_{1})) - np.log((-(100000.0000))))"},
        {"too few texts: the operator gets what is there", {var(3), op(Plus)}, "v_{3} + ", "(v_{3})+()"},
        {"leftover texts: the top one wins", {var(0), var(1)}, "v_{1}", "v_{1}"},
        {"empty", {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SearchResult r = result_of(c.tokens);
        EXPECT_EQ(r.to_latex(), c.latex);
        EXPECT_EQ(r.to_python(), c.python);
    }
}

TEST(Rendering, IdsOutsideTheTableAreInternalErrors) {
    // Count and 1000 lie outside the operator table, and each rendering throws InternalError
    // rather than reading past it.
    EXPECT_THROW(result_of({var(0), var(1), Token::op(2, Count)}).to_latex(), InternalError);
    EXPECT_THROW(result_of({var(0), Token::op(1, 1000)}).to_python(), InternalError);
    EXPECT_THROW(result_of({Token::complex_const(Count, {})}).to_python(), InternalError);
}

TEST(Rendering, RefinedConstantsShowInRenderingsButNotInTheFormulaText) {
    const Expression plus = expr({var(0), param(0), op(Plus)}, "Plus(v_{0}, C)");
    const auto registry = OperatorRegistry::shared_builtins();
    // Rows 0, 1 and 2 with targets 2.5, 3.5 and 4.5 are fitted exactly by C = 2.5.
    const Refined refined = refine_constants(plus, Samples::from_rows(std::vector<std::vector<double>>{{0}, {1}, {2}}),
                                             std::vector<double>{2.5, 3.5, 4.5}, 0.0, 0.5, *registry, 30);
    const SearchResult r{refined.expression, registry, refined.error};
    EXPECT_EQ(r.formula(), "Plus(v_{0}, C)");
    EXPECT_EQ(r.to_latex(), "v_{0} + 2.5000");
    EXPECT_EQ(r.to_python(), "(v_{0})+(2.5000)");
}

}  // namespace
}  // namespace vorn
