#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/expression.hpp"
#include "engine/candidates/level.hpp"
#include "engine/run/stop.hpp"
#include "engine/search/fingerprint_set.hpp"
#include "ops/registry.hpp"

namespace vorn {

struct GenerationCounts {
    std::uint64_t generated = 0;  // compositions built and fingerprinted
    std::uint64_t admitted = 0;   // new fingerprints
};

// All candidates of level k: the unary pass over levels[k-1], then the binary
// passes for left complexity 1 .. k-2, each admitted only if its fingerprint
// is new to `seen`. Of equal fingerprints within a pass the first in pass
// order wins, on any number of threads. When `stop` says stop, generation
// ends early with an incomplete list. With `reuse`, a composition whose
// operand levels hold probe values is fingerprinted from them instead of
// from its tokens; the keys are the same. Only the operators whose bit is
// set in `operator_mask` are applied. With `generic_constants`, a
// composition with constants whose inherited values leave the value limit at
// a probe is fingerprinted with every constant at one generic value instead
// of being dropped.
std::vector<CandidateRef> generate_level(std::size_t k, const std::vector<Level>& levels,
                                         const OperatorRegistry& registry, FingerprintSet& seen,
                                         GenerationCounts& counts, StopSignal* stop = nullptr,
                                         bool reuse = true, std::uint32_t operator_mask = kAllOperators,
                                         bool generic_constants = false);

}  // namespace vorn
