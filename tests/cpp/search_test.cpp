/*
 * Tests the symbolic-regression search end to end. Each case tabulates a known function on a grid,
 * runs the search through the Searcher facade or run_bfs directly, and checks the returned
 * formula, error, complexity or rendered text. Most runs capture stdout so that the progress log
 * is silenced, or, where a test is about printing, compared exactly. The helpers grid, tabulate,
 * as_rows and run_and_capture feed the tests, and level_lines turns the per-level log into
 * "level:kept" pairs. Later tests cover dimension and NaN errors, identical results across thread
 * counts, the real-only check and fingerprinting at generic constants.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <string>

#include "engine/search/bfs.hpp"
#include "eval/real_check.hpp"
#include "facade/searcher.hpp"

namespace vorn {
namespace {

// Returns n evenly spaced points from lo to hi inclusive; for example grid(-2, 2, 21) steps by
// 0.2. n must be at least 2, since n - 1 is the divisor.
std::vector<double> grid(double lo, double hi, std::size_t n) {
    std::vector<double> xs;
    for (std::size_t i = 0; i < n; ++i) xs.push_back(lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(n - 1));
    return xs;
}

// Applies f to each x in order, so ys[i] pairs with xs[i].
std::vector<double> tabulate(const std::vector<double>& xs, const std::function<double(double)>& f) {
    std::vector<double> ys;
    for (const double x : xs) ys.push_back(f(x));
    return ys;
}

// Wraps each x as a one-variable sample row, the shape that run_bfs and find_candidates take.
std::vector<std::vector<double>> as_rows(const std::vector<double>& xs) {
    std::vector<std::vector<double>> rows;
    for (const double x : xs) rows.push_back({x});
    return rows;
}

// Each case pairs a target with a complexity cap and the exact complexity its formula must have.
// The error must be at machine level, and the formula must also agree off the grid.
TEST(Search, RecoversExactFormulas) {
    struct Case {
        const char* name;
        std::function<double(double)> f;
        std::size_t max_complexity;
        std::size_t complexity;
    };
    // The linear case expects complexity 5 under a cap of 5, so it must be found at the last level
    // searched.
    const Case cases[] = {
        {"x^2 + x", [](double x) { return x * x + x; }, 10, 4},
        {"sin(x) * x", [](double x) { return std::sin(x) * x; }, 10, 4},
        {"2.5 x + 1", [](double x) { return 2.5 * x + 1.0; }, 5, 5},
    };
    const auto xs = grid(-2.0, 2.0, 21);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SearchConfig config;
        config.max_complexity = c.max_complexity;
        // The captured log is read and dropped, only to keep the search's output off the test
        // console.
        testing::internal::CaptureStdout();
        const auto outcome = Searcher(config).find_function(xs, tabulate(xs, c.f));
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(outcome.ok());
        const SearchResult& r = outcome.value();
        EXPECT_LE(r.error, 1e-10) << r.formula();
        EXPECT_EQ(r.complexity(), c.complexity) << r.formula();
        // The probe 3.0 lies outside the fitted range [-2, 2], so a formula that only matches the
        // 21 grid points fails.
        for (const double x : {-1.5, 0.3, 3.0}) EXPECT_NEAR(r.eval_at(std::vector<double>{x}), c.f(x), 1e-5);
    }
}

TEST(Search, FittedConstantsShowInTheRenderings) {
    SearchConfig config;
    config.max_complexity = 5;
    const auto xs = grid(-2.0, 2.0, 21);
    testing::internal::CaptureStdout();
    const auto outcome = Searcher(config).find_function(xs, tabulate(xs, [](double x) { return 2.5 * x + 1.0; }));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(outcome.ok());
    const std::string python = outcome.value().to_python();
    EXPECT_NE(outcome.value().formula().find('C'), std::string::npos);
    EXPECT_TRUE(python.find("2.5000") != std::string::npos || python.find("0.4000") != std::string::npos) << python;
}

// Mismatched lengths, empty rows with empty targets, and empty rows with one target are each
// rejected with the Dimension kind and one fixed message.
TEST(Search, DimensionErrorsPrintNothing) {
    const std::vector<std::pair<std::vector<std::vector<double>>, std::vector<double>>> cases = {
        {{{1.0}, {2.0}, {3.0}}, {1.0, 2.0}},
        {{}, {}},
        {{}, {1.0}},
    };
    for (const auto& [rows, ys] : cases) {
        testing::internal::CaptureStdout();
        const auto outcome = run_bfs(rows, ys, SearchConfig{});
        // The empty capture shows that the check runs before the start banner is printed.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().kind, EngineError::Kind::Dimension);
        EXPECT_EQ(outcome.error().message(), "Inputs and target vector must be non-empty and equal length.");
    }
    // The facade reports the same message for 3 inputs against 4 targets.
    const auto facade = Searcher().find_function({1, 2, 3}, {1, 2, 3, 4});
    ASSERT_FALSE(facade.ok());
    EXPECT_EQ(facade.error().message(), "Inputs and target vector must be non-empty and equal length.");
}

// 256 variables fail with a message naming 255; the second half shows that exactly 255 are
// accepted.
TEST(Search, MoreThan255VariablesIsADimensionError) {
    const std::vector<std::vector<double>> rows{std::vector<double>(256, 1.0)};
    const auto outcome = run_bfs(rows, {1.0}, SearchConfig{});
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, EngineError::Kind::Dimension);
    EXPECT_NE(outcome.error().message().find("255"), std::string::npos);
    // 255 variables are fine: the target equals the last one.
    std::vector<double> row(255, 0.5);
    row[254] = 3.0;
    testing::internal::CaptureStdout();
    // Samples::matrix builds one row of 255 columns from the flat vector. Only column 254 equals
    // the target 3.0, so it is returned as v_{254}.
    const auto ok = run_bfs(Samples::matrix(row, 1, row.size()), {3.0}, SearchConfig{});
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value().front().formula(), "v_{254}");
}

// With a NaN target no formula is accepted, and the message names the default cap, 10.
TEST(Search, NaNTargetsGiveNoFormula) {
    testing::internal::CaptureStdout();
    const auto outcome = Searcher().find_function({1.0, 2.0}, {NAN, 1.0});
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message(), "No formula found up to complexity 10");
}

// Column 1 equals the targets exactly, so the search returns v_{1} with zero error before even the
// start banner is printed.
TEST(Search, ExactInputColumnStopsBeforePrintingAnything) {
    testing::internal::CaptureStdout();
    const auto outcome = run_bfs({{1.0, 5.0}, {2.0, 6.0}}, {5.0, 6.0}, SearchConfig{});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value().front().formula(), "v_{1}");
    EXPECT_EQ(outcome.value().front().error, 0.0);
}

// Runs run_bfs with stdout captured and returns the log. When out is given, the outcome is moved
// into it; callers that only need the text pass nothing.
std::string run_and_capture(const std::vector<std::vector<double>>& rows, const std::vector<double>& ys,
                            const SearchConfig& config, Outcome<std::vector<SearchResult>>* out = nullptr) {
    testing::internal::CaptureStdout();
    auto outcome = run_bfs(rows, ys, config);
    std::string text = testing::internal::GetCapturedStdout();
    if (out) *out = std::move(outcome);
    return text;
}

// "k:kept" for every level line in `out`.
std::vector<std::string> level_lines(const std::string& out) {
    std::vector<std::string> lines;
    const std::string head = "[VORN-SR]   -> Level ", middle = " processed in ",
                      tail = ". Retaining top ";
    std::size_t pos = 0;
    // Each match begins a line of the form head, level, middle, time, tail, kept count, "
    // candidates.". The scan resumes at that line's end.
    while ((pos = out.find(head, pos)) != std::string::npos) {
        const std::size_t eol = out.find('\n', pos);
        // If the last line has no newline, eol is npos, substr takes the rest and the next find
        // from npos ends the loop.
        const std::string line = out.substr(pos, eol - pos);
        pos = eol;
        const std::size_t m = line.find(middle), t = line.find(tail);
        EXPECT_NE(m, std::string::npos);
        EXPECT_NE(t, std::string::npos);
        // " candidates." is 12 characters. Cutting it off isolates the kept count, so "...
        // Retaining top 4 candidates." yields "4".
        EXPECT_EQ(line.substr(line.size() - 12), " candidates.");
        // Joins level and kept count, for example "2:4".
        lines.push_back(line.substr(head.size(), m - head.size()) + ":" +
                        line.substr(t + tail.size(), line.size() - 12 - t - tail.size()));
    }
    return lines;
}

// The targets have no exact fit, so caps of 0 and 1 both stop after seeding level 1 with the 2
// primary nodes and return a complexity-1 result.
TEST(Search, SmallAndDegenerateConfigurations) {
    const std::vector<std::vector<double>> rows{{0.5}, {1.5}, {2.5}};
    const std::vector<double> ys{0.3, 0.1, 0.7};  // nothing fits exactly
    for (const std::size_t mc : {0u, 1u}) {
        SearchConfig config;
        config.max_complexity = mc;
        // The outcome starts as an error value, which run_and_capture replaces.
        Outcome<std::vector<SearchResult>> outcome = EngineError::no_formula(0);
        const std::string out = run_and_capture(rows, ys, config, &outcome);
        // The log is exactly the banner: at these caps no level line follows.
        EXPECT_EQ(out, "[VORN-SR] Started search space exploration. Level 1 seeded with 2 primary nodes.\n");
        ASSERT_TRUE(outcome.ok());
        EXPECT_EQ(outcome.value().front().complexity(), 1u);
    }

    // A beam width of 0 keeps no candidate at any level, yet each level from 2 up to the cap still
    // logs its line.
    SearchConfig beam0;
    beam0.beam_width = 0;
    beam0.max_complexity = 6;
    const std::string out = run_and_capture(rows, ys, beam0);
    EXPECT_EQ(level_lines(out), (std::vector<std::string>{"2:0", "3:0", "4:0", "5:0", "6:0"}));
    // Progress lines only for the levels that had candidates (2 and 3).
    EXPECT_NE(out.find("] L3 Progress"), std::string::npos);
    EXPECT_EQ(out.find("] L4 Progress"), std::string::npos);

    // A beam of 4 caps every level's kept count at 4.
    SearchConfig narrow;
    narrow.beam_width = 4;
    narrow.max_complexity = 5;
    const auto lines = level_lines(run_and_capture(rows, ys, narrow));
    EXPECT_EQ(lines, (std::vector<std::string>{"2:4", "3:4", "4:4", "5:4"}));
}

// Rows of zero variables seed level 1 with only the parameter, and fitting that single constant
// matches the constant target 2.0.
TEST(Search, NoVariablesSeedsOnlyTheParameter) {
    SearchConfig config;
    config.max_complexity = 3;
    Outcome<std::vector<SearchResult>> outcome = EngineError::no_formula(0);
    const std::string out = run_and_capture({{}, {}}, {2.0, 2.0}, config, &outcome);
    // rfind from position 0 checks that the log starts with the banner.
    EXPECT_EQ(out.rfind("[VORN-SR] Started search space exploration. Level 1 seeded with 1 primary nodes.\n", 0), 0u);
    ASSERT_TRUE(outcome.ok());
    EXPECT_LE(outcome.value().front().error, 1e-10);
}

// Each configuration runs on 1 and then 2 OpenMP threads, and the two fronts must match exactly in
// formula, Python rendering and error.
TEST(Search, SameFrontOnOneAndTwoThreads) {
    struct Problem {
        std::vector<std::vector<double>> rows;
        std::vector<double> ys;
    };
    std::vector<Problem> problems;
    {
        const auto xs = grid(0.2, 3.0, 30);
        // The small sine ripple keeps the log fit from being exact, so the search runs through its
        // levels instead of stopping early.
        problems.push_back({as_rows(xs), tabulate(xs, [](double x) { return std::log(x) * 1.3 + 0.01 * std::sin(40 * x); })});
        std::vector<std::vector<double>> rows;
        std::vector<double> ys;
        for (std::size_t i = 0; i < 25; ++i) {
            const double a = 0.1 * static_cast<double>(i), b = std::cos(static_cast<double>(i));
            rows.push_back({a, b});
            ys.push_back(a * b + 0.02 * std::sin(7.0 * static_cast<double>(i)));
        }
        problems.push_back({rows, ys});
    }
    SearchConfig levels;
    levels.max_complexity = 6;
    levels.beam_width = 120;
    // The estimator's deepening settings: fitting, scaled ranking and rounds
    // must be as reproducible as the level search.
    SearchConfig deepening = levels;
    deepening.engine.fit = FitMethod::LevenbergMarquardt;
    deepening.engine.scaled_ranking = true;
    deepening.engine.relative_exit_threshold = 1e-20;
    deepening.engine.deepening_rounds = 3;
    deepening.engine.first_round_beam = 20;
    // Also turns on generic fingerprints, so a third path is compared.
    SearchConfig real_only = deepening;
    real_only.engine.real_only = true;
    real_only.engine.generic_fingerprints = true;
    for (const SearchConfig& config : {levels, deepening, real_only})
    for (const Problem& p : problems) {
        std::vector<std::vector<std::string>> fronts;
        for (const int threads : {1, 2}) {
            // Sets the default team size for later parallel regions started from this thread.
            omp_set_num_threads(threads);
            Outcome<std::vector<SearchResult>> outcome = EngineError::no_formula(0);
            run_and_capture(p.rows, p.ys, config, &outcome);
            ASSERT_TRUE(outcome.ok());
            std::vector<std::string> front;
            for (const auto& r : outcome.value()) {
                char error[64];
                // %a prints the exact binary value, so equal strings mean bit-identical errors.
                std::snprintf(error, sizeof error, "%a", r.error);
                front.push_back(r.formula() + " " + r.to_python() + " " + error);
            }
            fronts.push_back(front);
        }
        // Restores the thread count to the processor count for the tests that follow.
        omp_set_num_threads(omp_get_num_procs());
        EXPECT_EQ(fronts[0], fronts[1]);
    }
}

// The front from find_candidates must run from most complex with the lowest error to simplest with
// the highest error, each step strictly worse in error and strictly simpler.
TEST(Facade, CandidatesAreAStrictParetoListAndConstantsAreRecognised) {
    SearchConfig config;
    config.max_complexity = 5;
    config.beam_width = 200;
    const auto xs = grid(-1.0, 1.0, 15);
    testing::internal::CaptureStdout();
    const auto front = Searcher(config).find_candidates(as_rows(xs), tabulate(xs, [](double x) { return x * x * x - x; }));
    // The constant formula for 2.0 is checked by evaluating it at 0.0.
    const auto constant = Searcher().recognize_constant(2.0);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(front.ok());
    const auto& list = front.value();
    ASSERT_GE(list.size(), 2u);
    for (std::size_t i = 1; i < list.size(); ++i) {
        EXPECT_LT(list[i - 1].error, list[i].error);
        EXPECT_GT(list[i - 1].complexity(), list[i].complexity());
    }
    ASSERT_TRUE(constant.ok());
    EXPECT_LE(constant.value().error, 1e-10);
    EXPECT_NEAR(constant.value().eval_at(std::vector<double>{0.0}), 2.0, 1e-5);
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// Real only: every front entry stays on the real axis at every row, and the
// check itself tells a square root of a negative value, an arcsine past 1
// and a complex constant from their real twins.
TEST(RealOnly, FrontStaysRealAndTheCheckTellsTheAxis) {
    const auto registry = OperatorRegistry::shared_builtins();
    const Samples rows(std::vector<std::vector<double>>{{1.5}, {2.0}, {3.0}});
    const auto real = [&](std::vector<Token> tokens) { return stays_real(tokens, rows, registry->operators()); };
    // Tokens are in postfix order: x Neg Sqrt is sqrt(-x), complex at the rows 1.5, 2 and 3.
    // arcsin(x) is past 1 on all rows, while arcsin(1/x) stays within.
    const Token x = Token::var(0);
    EXPECT_TRUE(real({x, Token::op(1, op_ids::Sqrt)}));
    EXPECT_FALSE(real({x, Token::op(1, op_ids::Neg), Token::op(1, op_ids::Sqrt)}));
    EXPECT_FALSE(real({x, Token::op(1, op_ids::ArcSin)}));
    EXPECT_TRUE(real({x, Token::op(1, op_ids::Inv), Token::op(1, op_ids::ArcSin)}));
    EXPECT_FALSE(real({x, Token::param(0, Complex{1.0, 0.5}), Token::op(2, op_ids::Times)}));

    // Row by row: sqrt(x - 2) is real at 2 and 3 only; a complex constant and
    // tokens that are not one formula are real nowhere.
    const auto by_row = [&](std::vector<Token> tokens) { return real_rows(tokens, rows, registry->operators()); };
    const Token two = Token::param(0, Complex{2.0, 0.0});
    // x - 2 is -0.5, 0 and 1 on the rows, so only the first root is complex, giving 0, 1, 1.
    EXPECT_EQ(by_row({x, two, Token::op(2, op_ids::Subtract), Token::op(1, op_ids::Sqrt)}),
              (std::vector<std::uint8_t>{0, 1, 1}));
    EXPECT_EQ(by_row({x, Token::op(1, op_ids::Sqrt)}), (std::vector<std::uint8_t>{1, 1, 1}));
    EXPECT_EQ(by_row({x, Token::param(0, Complex{1.0, 0.5}), Token::op(2, op_ids::Times)}),
              (std::vector<std::uint8_t>{0, 0, 0}));
    // Binary Plus after x alone lacks an operand, so no row counts as real.
    EXPECT_EQ(by_row({x, Token::op(2, op_ids::Plus)}), (std::vector<std::uint8_t>{0, 0, 0}));

    // The target asin(1/v) with a small ripple has no exact fit. Every front entry must then pass
    // stays_real on all 25 grid rows.
    SearchConfig config;
    config.max_complexity = 5;
    config.beam_width = 100;
    config.engine.real_only = true;
    const auto xs = grid(1.0, 3.0, 25);
    Outcome<std::vector<SearchResult>> outcome = EngineError::no_formula(0);
    run_and_capture(as_rows(xs), tabulate(xs, [](double v) { return std::asin(1.0 / v) + 0.01 * std::sin(9 * v); }),
                    config, &outcome);
    ASSERT_TRUE(outcome.ok());
    ASSERT_FALSE(outcome.value().empty());
    for (const SearchResult& r : outcome.value())
        EXPECT_TRUE(stays_real(r.expression.tokens, Samples(as_rows(xs)), registry->operators())) << r.formula();
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// exp(1.3x) on [1, 5]: C*x fitted to it has C near 100, so exp(C*x) at its
// inherited constant overflows at every probe. Dropped, it is never fitted;
// fingerprinted at generic constants, the fit from the fixed starts finds it.
TEST(GenericFingerprints, ASteepExponentialIsFittedRatherThanDropped) {
    // The same configuration runs with generic fingerprints off and then on. Off, the best error
    // stays above 1e-3; on, it falls below 1e-20.
    SearchConfig config;
    config.max_complexity = 4;
    config.beam_width = 100;
    config.engine.fit = FitMethod::LevenbergMarquardt;
    const auto xs = grid(1.0, 5.0, 30);
    const auto ys = tabulate(xs, [](double v) { return std::exp(1.3 * v); });
    for (const bool generic : {false, true}) {
        config.engine.generic_fingerprints = generic;
        Outcome<std::vector<SearchResult>> outcome = EngineError::no_formula(0);
        run_and_capture(as_rows(xs), ys, config, &outcome);
        ASSERT_TRUE(outcome.ok());
        const double best = outcome.value().front().error;
        if (generic)
            EXPECT_LT(best, 1e-20) << outcome.value().front().formula();
        else
            EXPECT_GT(best, 1e-3);
    }
}

}  // namespace
}  // namespace vorn
