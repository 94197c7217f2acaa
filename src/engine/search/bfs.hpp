#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/outcome.hpp"
#include "core/samples.hpp"
#include "engine/run/level_stats.hpp"
#include "engine/run/run_control.hpp"
// The complete types behind RunControl's scorer and resume, for callers that
// hand either in.
#include "engine/scoring/level_scorer.hpp"
#include "engine/state/checkpoint.hpp"
#include "result/search_result.hpp"

namespace vorn {

// Work counters of one search, per level (index = complexity) and in total.
struct SearchStats {
    std::vector<LevelStats> levels;
    std::uint64_t fingerprints = 0;  // size of the fingerprint set at the end
    // The highest level whose work was complete (1: only the seeds), and
    // whether the time budget ended the search.
    std::size_t levels_finished = 0;
    bool budget_exhausted = false;
    LevelStats total() const;
};

inline constexpr const char* kTooManyVariablesMessage =
    "Inputs must have at most 255 variables per row.";

// The level-wise beam search: seeds level 1 with the parameter leaf and one
// leaf per variable, composes every further level from the retained ones,
// scores in parallel, keeps a beam per level and a Pareto front, and returns
// the front's Pareto-optimal formulas, lowest error first.
Outcome<std::vector<SearchResult>> run_bfs(const Samples& rows,
                                           const std::vector<double>& targets,
                                           const SearchConfig& config,
                                           SearchStats* stats = nullptr,
                                           const RunControl& control = {});

}  // namespace vorn
