// Reading what the shim sends: every message off the control socket is sorted into a reply, a
// notification or something to skip, and every result is decoded into its typed record by one
// table-driven decoder (one Shape per record, as the server decodes its params). A result that
// does not fit its record becomes a BadReply error naming the method and showing the value.
//
// Pure functions of the value; callable from any thread.
#pragma once

#include "kestal/relay_client/error.hpp"
#include "kestal/relay_client/session.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kestal::relay_client::replies {

// {"ok": true}, the answer of the carrier methods and of "kestal/detach".
struct OkReply {
  bool ok = false;
};

// {"result": tsgo's answer}, the answer of "kestal/featureRequest"; the answer may be null.
struct FeatureAnswer {
  nlohmann::json result{};
};

// Decodes `result`, the "result" member of the reply to `method`. Members other than the
// record's are ignored.
template <class Record>
[[nodiscard]] Result<Record> decodeReply(std::string_view method, nlohmann::json &&result);

extern template Result<HelloResult> decodeReply<HelloResult>(std::string_view, nlohmann::json &&);
extern template Result<Status> decodeReply<Status>(std::string_view, nlohmann::json &&);
extern template Result<ApiSession> decodeReply<ApiSession>(std::string_view, nlohmann::json &&);
extern template Result<OkReply> decodeReply<OkReply>(std::string_view, nlohmann::json &&);
extern template Result<FeatureAnswer> decodeReply<FeatureAnswer>(std::string_view,
                                                                 nlohmann::json &&);

// "kestal/waitInitialized"'s result, through the protocol's own record reader.
[[nodiscard]] Result<InitializeWitness> decodeWitness(nlohmann::json &&result);

// One message read off the socket.
struct Incoming {
  enum class Kind {
    Reply,        // has an "id"; `outcome` holds its result or its error
    Notification, // a "method" string and no "id"
    Other,        // anything else: skipped
  };
  Kind kind = Kind::Other;
  nlohmann::json id{};
  std::optional<Notification> notification{};
  std::optional<Result<nlohmann::json>> outcome{};
};
[[nodiscard]] Incoming classify(nlohmann::json &&message);

} // namespace kestal::relay_client::replies
