#include "tsgo_api/egress/write_gate.hpp"

#include <algorithm>
#include <array>

namespace kestal::egress {
namespace {

struct Admitted {
  std::string_view method;
  WriteGate::Kind kind;
};

// The complete allowlist. didOpen and didClose are listed, yet carrier open and close use the
// plain notify; only didChange, the sync barrier's diagnostic and the API session pass the gate.
constexpr std::array<Admitted, 5> kAllowlist = {{
    {"textDocument/didOpen", WriteGate::Kind::Notification},
    {"textDocument/didChange", WriteGate::Kind::Notification},
    {"textDocument/didClose", WriteGate::Kind::Notification},
    {"textDocument/diagnostic", WriteGate::Kind::Request},
    {"custom/initializeAPISession", WriteGate::Kind::Request},
}};

} // namespace

bool WriteGate::admits(std::string_view method, Kind kind) noexcept {
  return std::any_of(kAllowlist.begin(), kAllowlist.end(), [&](const Admitted &entry) {
    return entry.method == method && entry.kind == kind;
  });
}

} // namespace kestal::egress
