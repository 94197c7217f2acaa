#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "engine/run/progress_sink.hpp"
#include "engine/run/stop.hpp"

namespace vorn {

// Declared only: run control is shared by every search and sits below the
// scoring and the checkpoints it can point to. A caller that sets these
// includes their headers.
class LevelScorer;
struct SearchCheckpoint;

// How a caller steers one search, beyond its settings.
struct RunControl {
    // Asked on the calling thread between passes and about every 50 ms during
    // them; when it says stop, the search returns Interrupted. Empty: never.
    StopPredicate should_stop{};
    // Where the start, level and progress lines go; null: standard output.
    ProgressSink* sink = nullptr;
    // Once this much time has passed, the search stops at its next tick,
    // drops the unfinished level and returns the final selection of the
    // levels that finished; NoFormula when none beyond the seeds did.
    std::optional<std::chrono::nanoseconds> time_budget{};
    // Scores each level's candidates instead of this process's threads (for
    // example on a cluster); null: here. The results are the same either
    // way. A scorer that fails ends the search as Interrupted.
    LevelScorer* scorer = nullptr;
    // Handed the search's state (encode_checkpoint's bytes) on the calling
    // thread after every finished level; when it returns false the search
    // ends as Interrupted (the caller knows why). Empty: no checkpoints.
    std::function<bool(const std::string&)> save_checkpoint{};
    // A state to continue from instead of starting over, with the result of
    // a search that never stopped. One that resume_problem refuses ends the
    // search with a Resume error before anything runs.
    const SearchCheckpoint* resume = nullptr;
};

}  // namespace vorn
