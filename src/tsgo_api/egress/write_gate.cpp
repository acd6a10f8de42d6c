/*
 * Decides whether a method may be written by matching it against a fixed table and, for requests
 * only, by looking its name up among the feature methods. Either one is enough to admit it, and
 * what neither accepts is refused.
 */
#include "tsgo_api/egress/write_gate.hpp"

#include "tsgo_api/control/protocol/feature_methods.hpp"
#include "tsgo_api/jsonrpc/framing/lsp_methods.hpp"

#include <algorithm>
#include <array>

namespace kestal::egress {
namespace {

struct Admitted {
  std::string_view method;
  WriteGate::Kind kind;
  // When true, the entry matches only for Writer::CarrierOperation; when false, the writer is not
  // looked at.
  bool carrierOperationOnly;
};

// The carrier operations' writes and the API session.
constexpr std::array<Admitted, 5> kAllowlist = {{
    {framing::kDidOpenMethod, WriteGate::Kind::Notification, true},
    {framing::kDidChangeMethod, WriteGate::Kind::Notification, false},
    {framing::kDidCloseMethod, WriteGate::Kind::Notification, true},
    {framing::kDiagnosticMethod, WriteGate::Kind::Request, false},
    {framing::kApiSessionMethod, WriteGate::Kind::Request, false},
}};

} // namespace

bool WriteGate::admits(std::string_view method, Kind kind, Writer writer) noexcept {
  // One entry must satisfy all the conditions, so didOpen sent as a Request finds no match here.
  const bool listed = std::any_of(kAllowlist.begin(), kAllowlist.end(), [&](const Admitted &entry) {
    return entry.method == method && entry.kind == kind &&
           (!entry.carrierOperationOnly || writer == Writer::CarrierOperation);
  });
  // The feature requests a companion may ask, as requests only.
  return listed ||
         (kind == Kind::Request && control::protocol::featureMethodFromName(method).has_value());
}

} // namespace kestal::egress
