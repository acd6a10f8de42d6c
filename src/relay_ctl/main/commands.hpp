// The subcommands of kestal-relay-ctl, one file each. Each add…Command registers its options on
// `app` and a callback that runs the command once the whole command line is parsed and leaves the
// exit status in the context.
#pragma once

#include "relay_ctl/main/context.hpp"

#include <CLI/CLI.hpp>

namespace kestal::relay_ctl {

void addListCommand(CLI::App &app, Context &ctx);
void addStatusCommand(CLI::App &app, Context &ctx);
void addWaitInitializedCommand(CLI::App &app, Context &ctx);
void addAskCommand(CLI::App &app, Context &ctx);
void addSessionCommand(CLI::App &app, Context &ctx);
void addApiSessionCommand(CLI::App &app, Context &ctx);
void addWatchCommand(CLI::App &app, Context &ctx);
void addDoctorCommand(CLI::App &app, Context &ctx);

} // namespace kestal::relay_ctl
