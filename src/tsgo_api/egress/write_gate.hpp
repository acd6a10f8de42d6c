// WriteGate: the deny-by-default allowlist for writes the shim injects into tsgo's input on the
// companion's behalf: the carrier notifications, the carrier-sync barrier's diagnostic request,
// the API session request and the thirteen feature requests. Everything else, including a listed
// method sent as the other kind, is refused: this table is the whole rule. didOpen and didClose
// pass only from the carrier operations, which keep the relay's carrier set (what the egress rules
// hide) in step with what they open and close. The editor's own traffic never goes through it.
//
// admits() is pure: no state, no lock, callable from any strand. The relay checks it before
// queueing anything or taking a request id, so a refused write leaves no trace, and reports the
// refusal as TsgoError::writeGateDenied(method).
#pragma once

#include <string_view>

namespace kestal::egress {

class WriteGate {
public:
  enum class Kind { Notification, Request };
  // Who writes: a carrier operation, or any other relay operation.
  enum class Writer { CarrierOperation, Other };

  // Byte-for-byte comparison of the method name: no case folding, trimming or normalisation.
  [[nodiscard]] static bool admits(std::string_view method, Kind kind, Writer writer) noexcept;
};

} // namespace kestal::egress
