/*
 * Plans the search rounds: one full-width round, or beams growing geometrically to beam_width,
 * optionally after a constant-free round.
 */
#include "engine/search/rounds.hpp"

#include <algorithm>
#include <cmath>

namespace vorn {

namespace {

constexpr std::size_t kConstantFreeWidthFactor = 4;

}  // namespace

std::vector<Round> round_plan(const SearchConfig& config) {
    const EngineSettings& e = config.engine;
    if (e.deepening_rounds <= 1 || e.first_round_beam == 0 || e.first_round_beam >= config.beam_width)
        return {{config.beam_width, true}};
    std::vector<Round> rounds;
    if (e.constant_free_round)
        rounds.push_back({std::min(config.beam_width, kConstantFreeWidthFactor * e.first_round_beam), false});
    const double first = static_cast<double>(e.first_round_beam);
    const double ratio = static_cast<double>(config.beam_width) / first;
    for (std::size_t r = 0; r < e.deepening_rounds; ++r) {
        const double t = static_cast<double>(r) / static_cast<double>(e.deepening_rounds - 1);
        // Example: first 100, beam_width 1600, three rounds give t = 0, 0.5, 1 and beams 100, 400,
        // 1600; deepening_rounds is at least 2 here.
        rounds.push_back({static_cast<std::size_t>(std::llround(first * std::pow(ratio, t))), true});
    }
    // Rounding can miss beam_width, so the last round is pinned to it.
    rounds.back().beam = config.beam_width;
    return rounds;
}

}  // namespace vorn
