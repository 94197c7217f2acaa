/*
 * Tests cooperative stopping: run_bfs takes a RunControl whose StopPredicate it polls, and a true
 * answer ends the search with an Interrupted error. The checks cover which thread polls, how
 * promptly the search stops, the log left behind, and that a later search is unaffected. They also
 * check that parallel_for skips its work once a StopSignal has fired. The last tests cover
 * recognize_constant for known closed forms, a fitted fallback and non-finite input.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/parallel.hpp"
#include "engine/search/bfs.hpp"
#include "facade/searcher.hpp"

namespace vorn {
namespace {

// Noisy data without an exact formula: the search never stops early by itself.
void noisy(std::size_t n, std::vector<std::vector<double>>& rows, std::vector<double>& ys) {
    // x runs from -2 up to, but not including, 2 in steps of 4/n. The sine ripple keeps the cubic
    // from fitting exactly.
    for (std::size_t i = 0; i < n; ++i) {
        const double x = -2.0 + 4.0 * static_cast<double>(i) / static_cast<double>(n);
        rows.push_back({x});
        ys.push_back(x * x * x + x + 0.05 * std::sin(37.0 * x));
    }
}

TEST(Stop, PredicateIsAskedOnTheCallingThreadAndEndsTheSearch) {
    std::vector<std::vector<double>> rows;
    std::vector<double> ys;
    noisy(300, rows, ys);
    const auto caller = std::this_thread::get_id();
    std::atomic<int> calls{0}, foreign{0};
    const auto start = std::chrono::steady_clock::now();
    // Counts every call and those made from other threads, and turns true once 500 ms have passed.
    const StopPredicate after_half_a_second = [&] {
        ++calls;
        if (std::this_thread::get_id() != caller) ++foreign;
        return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500);
    };
    testing::internal::CaptureStdout();
    const auto outcome = run_bfs(rows, ys, SearchConfig{}, nullptr, RunControl{after_half_a_second});
    const std::string out = testing::internal::GetCapturedStdout();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, EngineError::Kind::Interrupted);
    // 3 s leaves slack over the 500 ms trigger while still showing the predicate is polled often.
    EXPECT_LT(seconds, 3.0);  // asked often enough to stop promptly
    EXPECT_GT(calls.load(), 3);
    // Zero foreign calls shows the predicate was asked only on the calling thread, not from worker
    // threads.
    EXPECT_EQ(foreign.load(), 0);
    // No progress line is left open.
    ASSERT_FALSE(out.empty());
    // A trailing newline shows the interrupted progress line was closed.
    EXPECT_EQ(out.back(), '\n');

    // The next search is unaffected.
    SearchConfig small;
    small.max_complexity = 3;
    testing::internal::CaptureStdout();
    const auto again = run_bfs(rows, ys, small);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(again.ok());
}

TEST(Stop, ImmediateStopPrintsNothingAndEmptyPredicateNeverStops) {
    testing::internal::CaptureStdout();
    // A predicate that is true at once stops the search before the banner, so nothing is printed.
    const auto stopped = run_bfs({{1.0}, {2.0}}, {3.0, 1.0}, SearchConfig{}, nullptr, RunControl{[] { return true; }});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().kind, EngineError::Kind::Interrupted);

    SearchConfig small;
    small.max_complexity = 3;
    testing::internal::CaptureStdout();
    // A default RunControl has no predicate, and the small search runs to completion.
    const auto fine = run_bfs({{1.0}, {2.0}}, {3.0, 1.0}, small, nullptr, RunControl{});
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fine.ok());
}

TEST(Stop, ParallelPassSkipsTheRestOnceStopped) {
    int asked = 0;
    // check_now asks the predicate once and gets true. After that, parallel_for over 1000 items
    // with this signal runs none of them.
    const StopPredicate stop_at_once = [&] { return ++asked > 0; };
    StopSignal signal(stop_at_once);
    EXPECT_TRUE(signal.check_now());
    std::atomic<int> ran{0};
    parallel_for(1000, 1, [&](std::size_t) { ++ran; }, &signal);
    EXPECT_EQ(ran.load(), 0);
}

TEST(RecognizeConstant, ClosedFormsWithoutFittedConstants) {
    // pi, e, sqrt(2) and small rationals must come back with no fitted parameter and agree to
    // 1e-12.
    const double values[] = {3.141592653589793, 2.718281828459045, std::sqrt(2.0), 2.0, 1.0, 0.5};
    for (const double v : values) {
        SCOPED_TRACE(v);
        testing::internal::CaptureStdout();
        const auto r = Searcher().recognize_constant(v);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().expression.num_params, 0) << r.value().formula();
        EXPECT_LE(r.value().error, 1e-10);
        EXPECT_NEAR(r.value().eval_at(std::vector<double>{0.0}), v, 1e-12);
    }
}

TEST(RecognizeConstant, FallsBackToAFittedConstantAndRejectsNonFinite) {
    SearchConfig shallow;
    shallow.max_complexity = 6;
    testing::internal::CaptureStdout();
    // With the cap at 6, 1.2345678 is expected to need a fitted constant, while NaN and infinity
    // give a no-formula error naming that cap.
    const auto fitted = Searcher(shallow).recognize_constant(1.2345678);
    const auto nan = Searcher(shallow).recognize_constant(NAN);
    const auto inf = Searcher(shallow).recognize_constant(INFINITY);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(fitted.ok());
    EXPECT_GT(fitted.value().expression.num_params, 0) << fitted.value().formula();
    EXPECT_LE(fitted.value().error, 1e-10);
    for (const auto* outcome : {&nan, &inf}) {
        ASSERT_FALSE(outcome->ok());
        EXPECT_EQ(outcome->error().message(), "No formula found up to complexity 6");
    }
}

}  // namespace
}  // namespace vorn
