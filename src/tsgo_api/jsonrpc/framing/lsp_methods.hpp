// The LSP method names that the shim writes into tsgo's input on the control side's behalf,
// spelled once for the write gate, the relay and the control methods.
#pragma once

#include <string_view>

namespace kestal::framing {

inline constexpr std::string_view kDidOpenMethod = "textDocument/didOpen";
inline constexpr std::string_view kDidChangeMethod = "textDocument/didChange";
inline constexpr std::string_view kDidCloseMethod = "textDocument/didClose";
inline constexpr std::string_view kDiagnosticMethod = "textDocument/diagnostic";
inline constexpr std::string_view kApiSessionMethod = "custom/initializeAPISession";

} // namespace kestal::framing
