// The public FeatureMethod enumerators follow the protocol's table one for one, so both
// directions are a cast and a lookup in that table.
#include "kestal/relay_client/session.hpp"

#include "tsgo_api/control/protocol/feature_methods.hpp"

namespace kestal::relay_client {

namespace protocol = control::protocol;

static_assert(static_cast<std::size_t>(FeatureMethod::Diagnostic) + 1 ==
              protocol::kFeatureMethodNames.size());

std::string_view featureMethodName(FeatureMethod method) noexcept {
  return protocol::featureMethodName(static_cast<protocol::FeatureMethod>(method));
}

std::optional<FeatureMethod> featureMethodFromName(std::string_view name) noexcept {
  if (const auto method = protocol::featureMethodFromName(name)) {
    return static_cast<FeatureMethod>(*method);
  }
  return std::nullopt;
}

} // namespace kestal::relay_client
