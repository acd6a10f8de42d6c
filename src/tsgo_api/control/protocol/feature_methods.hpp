// The LSP requests a companion may ask tsgo through "kestal/featureRequest", in the order in
// which an unknown-variant text lists them. The name sent to tsgo is the name the companion gave.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kestal::control::protocol {

// Declaration order is the order of kFeatureMethodNames.
enum class FeatureMethod {
  Completion,
  CompletionItemResolve,
  Hover,
  Definition,
  TypeDefinition,
  References,
  Rename,
  SignatureHelp,
  CodeAction,
  SemanticTokensFull,
  DocumentHighlight,
  InlayHint,
  Diagnostic,
};

inline constexpr std::array<std::string_view, 13> kFeatureMethodNames = {
    "textDocument/completion",
    "completionItem/resolve",
    "textDocument/hover",
    "textDocument/definition",
    "textDocument/typeDefinition",
    "textDocument/references",
    "textDocument/rename",
    "textDocument/signatureHelp",
    "textDocument/codeAction",
    "textDocument/semanticTokens/full",
    "textDocument/documentHighlight",
    "textDocument/inlayHint",
    "textDocument/diagnostic",
};

[[nodiscard]] constexpr std::string_view featureMethodName(FeatureMethod method) noexcept {
  return kFeatureMethodNames[static_cast<std::size_t>(method)];
}

// Exact, case-sensitive match of a wire name.
[[nodiscard]] constexpr std::optional<FeatureMethod>
featureMethodFromName(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kFeatureMethodNames.size(); ++i) {
    if (kFeatureMethodNames[i] == name) {
      return static_cast<FeatureMethod>(i);
    }
  }
  return std::nullopt;
}

} // namespace kestal::control::protocol
