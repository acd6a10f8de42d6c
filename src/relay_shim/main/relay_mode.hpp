// Relay mode on the main thread: launch tsgo as an isolated child, start the relay and the
// control side racing the signal listeners, supervise until a signal, tsgo's exit or the relay
// stopping, then take everything down in order.
#pragma once

#include "relay_shim/main/runtime.hpp"
#include "relay_shim/main/shim_config.hpp"
#include "relay_shim/main/shim_outcome.hpp"
#include "support/result.hpp"

#include <string>

namespace kestal::shim {

// The outcome, or an error text that the entry prints before exiting with status 1.
[[nodiscard]] support::Result<ShimOutcome, std::string> runRelayMode(Runtime &runtime,
                                                                     const ShimConfig &config);

} // namespace kestal::shim
