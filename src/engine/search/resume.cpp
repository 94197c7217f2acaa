#include "engine/search/resume.hpp"

#include "engine/search/rounds.hpp"

namespace vorn {

std::optional<std::string> resume_problem(const SearchCheckpoint& c, const SearchConfig& config,
                                          std::size_t n_vars) {
    if (c.n_vars != n_vars)
        return "it was written for data with " + std::to_string(c.n_vars) + " features, not " +
               std::to_string(n_vars);
    if (c.rounds != round_plan(config).size()) return std::string("it was written by another strategy");
    if (c.max_complexity != config.max_complexity) {
        // Only the first round's levels are the same whatever the maximum:
        // later rounds start from a front that the earlier rounds' maximum
        // shaped.
        if (c.round != 0 || c.level > config.max_complexity)
            return "it was written with max_complexity=" + std::to_string(c.max_complexity) +
                   ", and a search with max_complexity=" + std::to_string(config.max_complexity) +
                   " never passes through its state";
    }
    return std::nullopt;
}

}  // namespace vorn
