// Pass-through mode: tsgo runs with the shim's own standard streams, session and signal
// dispositions, and its end becomes the shim's.
#pragma once

#include "relay_shim/main/shim_config.hpp"
#include "relay_shim/main/shim_outcome.hpp"

namespace kestal::shim {

// Blocks the calling thread until tsgo has ended; a start or wait failure is reported on
// standard error and gives exit 1.
[[nodiscard]] ShimOutcome runPassThrough(const ShimConfig &config);

} // namespace kestal::shim
