// FeatureMethod: the fixed set of LSP requests a companion may ask tsgo through
// "kestal/featureRequest". The wire name sent to tsgo is the name the companion gave.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kestal::relay {

// Declaration order is the order of the names in an unknown-variant text.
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

// Indexed by the enumerator's value.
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

[[nodiscard]] std::string_view featureMethodName(FeatureMethod method) noexcept;

// Exact, case-sensitive match of a wire name.
[[nodiscard]] std::optional<FeatureMethod> featureMethodFromName(std::string_view name) noexcept;

} // namespace kestal::relay
