// The process entry: build the event loop, run the main task on the main thread, end the
// process the way the task decided.
#include "relay_shim/main/diagnostic.hpp"
#include "relay_shim/main/pass_through.hpp"
#include "relay_shim/main/relay_mode.hpp"
#include "relay_shim/main/runtime.hpp"
#include "relay_shim/main/shim_config.hpp"
#include "relay_shim/main/shim_outcome.hpp"
#include "support/os_error.hpp"

#include <csignal>
#include <cstdlib>
#include <malloc.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace kestal::shim {
namespace {

ShimOutcome runMainTask(Runtime &runtime, std::vector<std::string> args) {
  ParsedCommandLine parsed = parseCommandLine(args, processEnv);
  if (std::holds_alternative<IdentityProbe>(parsed)) {
    if (!writeAll(STDOUT_FILENO, kIdentityLine)) {
      printDiagnostic("write identity line: " + support::osErrorText(errno));
      return ShimOutcome::exit(kFailureStatus);
    }
    return ShimOutcome::exit(0);
  }
  if (auto *error = std::get_if<CliError>(&parsed)) {
    printDiagnostic(error->message);
    return ShimOutcome::exit(error->status);
  }
  const ShimConfig &config = std::get<ShimConfig>(parsed);
  // Started by the tsgo of a shim: that tsgo is this program again, directly or through a
  // wrapper. Starting tsgo here would repeat the loop without end.
  if (const std::optional<std::string> outer = processEnv(kStartedByShimEnv)) {
    printDiagnostic(startedItselfMessage(*outer));
    return ShimOutcome::exit(kFailureStatus);
  }
  if (!config.relayMode()) {
    return runPassThrough(config);
  }
  if (auto missing = missingRelaySetting(config)) {
    printDiagnostic(*missing);
    return ShimOutcome::exit(kFailureStatus);
  }
  auto outcome = runRelayMode(runtime, config);
  if (!outcome.ok()) {
    printDiagnostic(outcome.error());
    return ShimOutcome::exit(kFailureStatus);
  }
  return outcome.value();
}

} // namespace
} // namespace kestal::shim

int main(int argc, char **argv) {
  using namespace kestal::shim;
  // Writes to a closed pipe or socket must fail as errors, not end the shim.
  std::signal(SIGPIPE, SIG_IGN);
  // One malloc arena (unless the user chose otherwise): large frames are allocated on whichever
  // worker runs a loop, and an arena per thread would keep a copy of the largest for each.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) {
    ::mallopt(M_ARENA_MAX, 1);
  }

  auto runtime = Runtime::start();
  if (!runtime.ok()) {
    printDiagnostic("failed to start async runtime: " + runtime.error());
    return kFailureStatus;
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ShimOutcome outcome = runMainTask(*runtime.value(), std::move(args));
  runtime.value()->shutdown();
  endProcess(outcome);
}
