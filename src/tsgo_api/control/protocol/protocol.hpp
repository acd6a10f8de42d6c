// The control protocol's vocabulary, spelled once for the server, the trace, the client library
// and kestal-relay-ctl: the versions, the method and notification names, the error codes, the
// frame caps, and the names of what a shim puts in its control folder. Changing any of these
// changes the wire, so each is defined here and nowhere else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestal::control::protocol {

// What "kestal/hello" requires and the advertisement's "protocol" announces.
inline constexpr std::uint32_t kProtocolVersion = 2;
inline constexpr std::uint32_t kAdvertisementVersion = 1;

// Requests, companion to shim.
inline constexpr std::string_view kHello = "kestal/hello";
inline constexpr std::string_view kStatus = "kestal/status";
inline constexpr std::string_view kWaitInitialized = "kestal/waitInitialized";
inline constexpr std::string_view kDetach = "kestal/detach";
inline constexpr std::string_view kCarrierDidOpenSynced = "kestal/carrierDidOpenSynced";
inline constexpr std::string_view kCarrierDidChangeSynced = "kestal/carrierDidChangeSynced";
inline constexpr std::string_view kCarrierDidClose = "kestal/carrierDidClose";
inline constexpr std::string_view kFeatureRequest = "kestal/featureRequest";
inline constexpr std::string_view kInitializeApiSession = "kestal/initializeApiSession";

// Notifications, shim to companion.
inline constexpr std::string_view kFatal = "kestal/fatal";
// A carrier this connection had open was closed by the shim (the editor opened its document).
inline constexpr std::string_view kCarrierClosed = "kestal/carrierClosed";

// "kestal/fatal" params.
inline constexpr std::string_view kRelayDeathReason = "relayDeath";
inline constexpr std::string_view kRelayDeathDetail = "relay stopped pumping";
// "kestal/carrierClosed" params "reason".
inline constexpr std::string_view kEditorOpenedReason = "editorOpened";

// The capabilities a hello result lists, in this order.
inline constexpr std::array<std::string_view, 4> kCapabilities = {
    "carrierInjection", "apiSession", "waitInitialized", "featureRequests"};

// Error codes of control replies.
inline constexpr std::int64_t kVersionMismatch = -32010;  // control protocol version
inline constexpr std::int64_t kNonceMismatch = -32011;    // rendezvous nonce
inline constexpr std::int64_t kHelloRequired = -32012;    // method before a completed hello
inline constexpr std::int64_t kMalformedRequest = -32013; // malformed request or parameters
inline constexpr std::int64_t kOperationFailed = -32014;  // operation failed or timed out
inline constexpr std::int64_t kMethodNotFound = -32601;   // unknown control method

// A header or body larger than this ends the connection.
inline constexpr std::size_t kMaxFrameBytes = std::size_t{64} * 1024 * 1024;
// Before the hello: a hello is a few hundred bytes, and nothing else is served yet.
inline constexpr std::size_t kMaxPreHelloFrameBytes = 64 * 1024;

// What a shim puts in its control folder: "kestal-relay-shim-<key>-<pid>.json", and its socket
// inside a private "kr-ctl-<16 hex>" folder.
inline constexpr std::string_view kAdvertisementPrefix = "kestal-relay-shim-";
inline constexpr std::string_view kAdvertisementSuffix = ".json";
inline constexpr std::string_view kPrivateDirPrefix = "kr-ctl-";

// The control folder when none is given: "$XDG_RUNTIME_DIR/kestal-relay", else
// "$HOME/.cache/kestal-relay" (a folder of the user's own, never a name in a shared one).
inline constexpr const char *kControlDirEnv = "KESTAL_RELAY_CONTROL_DIR";
inline constexpr std::string_view kControlFolderName = "kestal-relay";
inline constexpr std::string_view kHomeControlFolder = ".cache/kestal-relay";

} // namespace kestal::control::protocol
