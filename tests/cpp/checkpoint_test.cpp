/*
 * Tests saving and resuming a search. run_bfs hands a checkpoint to save_checkpoint after every
 * level, and the tests decode those bytes, resume from them and compare the result with an
 * uninterrupted run. A resumed run must match the whole one in its front (formulas and errors bit
 * for bit), its fingerprints and its per-level counters, and it must write exactly the states that
 * followed the one it resumed from. The tests also cover resume_problem's refusals, a failing save
 * that ends the run as interrupted, and randomly corrupted states.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/run/progress_sink.hpp"
#include "engine/search/bfs.hpp"
#include "engine/search/resume.hpp"
#include "engine/state/checkpoint.hpp"

namespace vorn {
namespace {

// Everything a run produces that a resumed run must reproduce exactly.
struct SearchRun {
    std::vector<std::string> front;  // formula, constants and error, bit for bit
    SearchStats stats;
    std::vector<std::string> states;  // the checkpoint after each level
};

// Two variables and a little noise, so no level fits exactly and every
// level of every round runs.
Samples noisy_rows(std::vector<double>& ys) {
    std::vector<std::vector<double>> rows;
    // 25 rows with a = 0.1·i and b = cos i; for example row 10 has a = 1.0, b ≈ −0.839 and y ≈
    // −0.839 + 0.02·sin 70 ≈ −0.824.
    for (std::size_t i = 0; i < 25; ++i) {
        const double a = 0.1 * static_cast<double>(i), b = std::cos(static_cast<double>(i));
        rows.push_back({a, b});
        ys.push_back(a * b + 0.02 * std::sin(7.0 * static_cast<double>(i)));
    }
    return Samples::from_rows(rows);
}

// Only max_complexity and beam_width are set; every engine setting keeps its default.
SearchConfig levels_config(std::size_t max_complexity) {
    SearchConfig c;
    c.max_complexity = max_complexity;
    c.beam_width = 80;
    return c;
}

// Starts from levels_config, so both configurations share complexity and beam width, then switches
// on three deepening rounds with a first-round beam of 20 and the other listed engine options.
SearchConfig deepening_config(std::size_t max_complexity) {
    SearchConfig c = levels_config(max_complexity);
    c.engine.fit = FitMethod::LevenbergMarquardt;
    c.engine.scaled_ranking = true;
    c.engine.relative_exit_threshold = 1e-20;
    c.engine.deepening_rounds = 3;
    c.engine.first_round_beam = 20;
    c.engine.constant_free_round = true;
    c.engine.power_laws = true;
    return c;
}

// Runs one search on noisy_rows and records every checkpoint it saves; the save callback always
// returns true, so saving never stops the run, and a null resume starts from scratch.
SearchRun search(const SearchConfig& config, const SearchCheckpoint* resume = nullptr) {
    std::vector<double> ys;
    const Samples rows = noisy_rows(ys);
    SearchRun r;
    SilentSink silent;
    RunControl control;
    control.sink = &silent;
    control.resume = resume;
    control.save_checkpoint = [&](const std::string& state) {
        r.states.push_back(state);
        return true;
    };
    // Fills r.stats with the counters that expect_same_search compares.
    auto outcome = run_bfs(rows, ys, config, &r.stats, control);
    EXPECT_TRUE(outcome.ok());
    if (!outcome.ok()) return r;
    for (const SearchResult& result : outcome.value()) {
        char error[64];
        // %a prints the error as hexadecimal floating point, so equal strings mean bit-identical
        // errors.
        std::snprintf(error, sizeof error, "%a", result.error);
        r.front.push_back(result.formula() + " " + result.to_python() + " " + error);
    }
    return r;
}

// On a decode failure the test records the problem and carries on with an empty checkpoint.
SearchCheckpoint decoded(const std::string& bytes) {
    std::string problem;
    auto c = decode_checkpoint({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                               *OperatorRegistry::shared_builtins(), problem);
    EXPECT_TRUE(c.has_value()) << problem;
    return c ? *c : SearchCheckpoint{};
}

// The level counts are asserted equal first, so the loop below never indexes past either vector.
void expect_same_search(const SearchRun& resumed, const SearchRun& whole) {
    EXPECT_EQ(resumed.front, whole.front);
    EXPECT_EQ(resumed.stats.fingerprints, whole.stats.fingerprints);
    EXPECT_EQ(resumed.stats.levels_finished, whole.stats.levels_finished);
    ASSERT_EQ(resumed.stats.levels.size(), whole.stats.levels.size());
    for (std::size_t k = 0; k < whole.stats.levels.size(); ++k) {
        EXPECT_EQ(resumed.stats.levels[k].generated, whole.stats.levels[k].generated) << k;
        EXPECT_EQ(resumed.stats.levels[k].admitted, whole.stats.levels[k].admitted) << k;
        EXPECT_EQ(resumed.stats.levels[k].refined, whole.stats.levels[k].refined) << k;
        EXPECT_EQ(resumed.stats.levels[k].retained, whole.stats.levels[k].retained) << k;
    }
}

// Continuing from the state after any level, of any round, gives the search
// that never stopped: fingerprints rebuilt by replay, counters and front.
TEST(Checkpoint, ResumingAfterAnyLevelGivesTheUninterruptedSearch) {
    // Covers both strategies: one round of levels, and three deepening rounds, whose states
    // include some from later rounds.
    for (const SearchConfig& config : {levels_config(6), deepening_config(5)}) {
        const SearchRun whole = search(config);
        // With n = 4 the picks are 0, 1, 2 and 3; fewer states would repeat picks, and with n = 1
        // the value n / 2 − 1 would wrap around.
        ASSERT_GE(whole.states.size(), 4u);
        // The first, two neighbours in the middle, and the last.
        const std::size_t n = whole.states.size();
        for (const std::size_t i : {std::size_t{0}, n / 2 - 1, n / 2, n - 1}) {
            SCOPED_TRACE("state " + std::to_string(i));
            const SearchCheckpoint c = decoded(whole.states[i]);
            // Re-encoding the decoded state must give the same bytes, so decoding loses nothing.
            EXPECT_EQ(encode_checkpoint(c), whole.states[i]);
            const SearchRun resumed = search(config, &c);
            expect_same_search(resumed, whole);
            // A resumed search writes the states the whole one wrote after it.
            const std::vector<std::string> rest(whole.states.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                                whole.states.end());
            // rest holds the states saved after index i; resuming from state i must save exactly
            // these, in the same order.
            EXPECT_EQ(resumed.states, rest);
        }
    }
}

// A larger max_complexity continues the first round; a smaller one, or a
// state of a later round, is refused with the reason.
TEST(Checkpoint, AnotherMaxComplexityContinuesOnlyWhereTheSearchesAgree) {
    // The last state of a run to complexity 4, resumed at complexity 6, must give the same search
    // as a fresh run to 6.
    const SearchRun shallow = search(levels_config(4));
    const SearchCheckpoint last = decoded(shallow.states.back());
    expect_same_search(search(levels_config(6), &last), search(levels_config(6)));
    // With max_complexity 3 the last state of that run is refused, while its first state is still
    // accepted.
    EXPECT_TRUE(resume_problem(last, levels_config(3), 2).has_value());
    EXPECT_FALSE(resume_problem(decoded(shallow.states.front()), levels_config(3), 2).has_value());

    const SearchRun deep = search(deepening_config(5));
    const SearchCheckpoint later_round = decoded(deep.states.back());
    // The last state must come from a later round, or the refusal below would not test the round
    // check.
    ASSERT_GT(later_round.round, 0u);
    const auto problem = resume_problem(later_round, deepening_config(6), 2);
    ASSERT_TRUE(problem.has_value());
    // The reason names the max_complexity the state was saved under.
    EXPECT_NE(problem->find("max_complexity=5"), std::string::npos) << *problem;
    EXPECT_TRUE(resume_problem(later_round, levels_config(5), 2).has_value());  // another strategy
    EXPECT_TRUE(resume_problem(later_round, deepening_config(5), 3).has_value());  // other features
}

// The save callback returns true on the first call and false on the second; the run must stop
// there with Interrupted and never save a third time.
TEST(Checkpoint, AFailedSaveEndsTheSearchAsInterrupted) {
    std::vector<double> ys;
    const Samples rows = noisy_rows(ys);
    SilentSink silent;
    RunControl control;
    control.sink = &silent;
    int saves = 0;
    control.save_checkpoint = [&](const std::string&) { return ++saves < 2; };
    const auto outcome = run_bfs(rows, ys, levels_config(6), nullptr, control);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, EngineError::Kind::Interrupted);
    EXPECT_EQ(saves, 2);
}

// Flipped bytes are refused or decode to a state that is checked before a
// search continues from it; nothing crashes (the sanitizer build runs this).
TEST(Checkpoint, CorruptedStatesAreRefusedOrHarmless) {
    // Each trial corrupts a copy of the last state of a complexity-4 run.
    const SearchRun whole = search(levels_config(4));
    const std::string original = whole.states.back();
    std::vector<double> ys;
    const Samples rows = noisy_rows(ys);
    SilentSink silent;
    std::size_t refused = 0, searched = 0;
    // A fixed seed and a linear congruential step make every trial's corruption the same on each
    // run of the test.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::size_t trial = 0; trial < 3000; ++trial) {
        std::string bytes = original;
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Different bit ranges of the state choose the byte and the bit (0 to 7) to flip.
        const std::size_t at = (state >> 16) % bytes.size();
        bytes[at] = static_cast<char>(bytes[at] ^ static_cast<char>(1u << ((state >> 8) % 8)));
        // On every third trial the string is also cut to (state >> 24) % size bytes, which is
        // always shorter than the original and may be empty.
        if (trial % 3 == 0) bytes.resize((state >> 24) % bytes.size());  // truncated as well
        std::string problem;
        const auto c = decode_checkpoint({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                                         *OperatorRegistry::shared_builtins(), problem);
        if (!c) {
            // A refusal must always come with a reason.
            EXPECT_FALSE(problem.empty());
            ++refused;
            continue;
        }
        // Only the first 25 states that decode are searched, which bounds the test's running time.
        if (searched >= 25) continue;
        ++searched;
        RunControl control;
        control.sink = &silent;
        control.resume = &*c;
        const auto outcome = run_bfs(rows, ys, levels_config(4), nullptr, control);
        if (!outcome.ok()) {
            // A run from a corrupted state may fail, but not as Interrupted: nothing in this
            // control asks it to stop and no save can fail.
            EXPECT_NE(outcome.error().kind, EngineError::Kind::Interrupted);
        }
    }
    // Out of 3000 trials more than 1000 must be refused, and at least one accepted state must
    // actually be searched.
    EXPECT_GT(refused, 1000u);
    EXPECT_GT(searched, 0u);
}

}  // namespace
}  // namespace vorn
