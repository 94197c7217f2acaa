#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "engine/state/checkpoint.hpp"

namespace vorn {

// Why a search under `config` over `n_vars` features cannot continue from
// the checkpoint, or nothing when it can. A larger or smaller
// max_complexity is fine while the state is one the new search passes
// through too: within the first round, up to a level it still runs.
std::optional<std::string> resume_problem(const SearchCheckpoint& checkpoint, const SearchConfig& config,
                                          std::size_t n_vars);

}  // namespace vorn
