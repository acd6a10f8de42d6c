// The companion client library: discovery of running shims, control sessions and carriers.
#pragma once

#include "kestal/relay_client/carrier.hpp"
#include "kestal/relay_client/discovery.hpp"
#include "kestal/relay_client/error.hpp"
#include "kestal/relay_client/session.hpp"
