/*
 * Runs tsgo with the forwarded arguments, blocks until it ends and maps its wait status to the
 * shim's outcome.
 */
#include "relay_shim/main/pass_through.hpp"

#include "relay_shim/main/child.hpp"
#include "relay_shim/main/diagnostic.hpp"
#include "support/os_error.hpp"
#include "support/quoted.hpp"

namespace kestal::shim {

ShimOutcome runPassThrough(const ShimConfig &config) {
  ChildSpec spec;
  spec.program = config.realTsgo;
  spec.args = config.forwarded;
  // Marks the child's environment: if realTsgo leads back to this program, the inner shim sees the
  // entry and stops instead of spawning again.
  spec.environment.push_back(startedByShimEntry(config));
  auto pid = spawnChild(spec);
  int err = 0;
  if (pid.ok()) {
    auto status = waitChild(pid.value());
    if (status.ok()) {
      return outcomeFromWaitStatus(status.value());
    }
    err = status.error();
  } else {
    err = pid.error();
  }
  printDiagnostic("failed to spawn real tsgo " + support::quotedForm(config.realTsgo) + ": " +
                  support::osErrorText(err));
  return ShimOutcome::exit(kFailureStatus);
}

} // namespace kestal::shim
