/*
 * Converts between a FeatureMethod and its wire name by position in kFeatureMethodNames, so the
 * enumerators and that array must keep the same order and length.
 */
#include "tsgo_api/relay/feature_method.hpp"

#include <cstddef>

namespace kestal::relay {

std::string_view featureMethodName(FeatureMethod method) noexcept {
  return kFeatureMethodNames[static_cast<std::size_t>(method)];
}

std::optional<FeatureMethod> featureMethodFromName(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kFeatureMethodNames.size(); ++i) {
    if (kFeatureMethodNames[i] == name) {
      return static_cast<FeatureMethod>(i);
    }
  }
  return std::nullopt;
}

} // namespace kestal::relay
