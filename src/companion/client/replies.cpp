/*
 * Turns parsed JSON into the client's typed values without keeping any state. A message first goes
 * through classify; the result of a reply can then go to decodeReply, where decodeRecord walks the
 * record's Shape table and each entry calls the decodeMember overload chosen by the member's C++
 * type. The witness takes a separate path through the protocol's parser. Inputs are rvalues and
 * get moved from, so an error message must be built from a value that is still whole.
 */
#include "companion/client/replies.hpp"

#include "tsgo_api/control/protocol/protocol.hpp"
#include "tsgo_api/control/protocol/records.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace kestal::relay_client::replies {
namespace {

using nlohmann::json;

// Member decoders, one per member type: true when `value` fits and was stored.
bool decodeMember(json &value, bool &out) {
  if (!value.is_boolean()) {
    return false;
  }
  out = value.get<bool>();
  return true;
}

// nlohmann's parser stores non-negative integers as unsigned, so -1 and 1.0 are refused. A value
// built in C++ from a plain int is signed and is refused as well, which matters when replies are
// made by hand.
bool decodeMember(json &value, std::uint64_t &out) {
  if (!value.is_number_unsigned()) {
    return false;
  }
  out = value.get<std::uint64_t>();
  return true;
}

// The range is checked at 64 bits before narrowing: 4294967296 is refused instead of wrapping to
// 0.
bool decodeMember(json &value, std::uint32_t &out) {
  if (!value.is_number_unsigned() ||
      value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  out = static_cast<std::uint32_t>(value.get<std::uint64_t>());
  return true;
}

bool decodeMember(json &value, std::string &out) {
  if (!value.is_string()) {
    return false;
  }
  // Steals the string and leaves the JSON value without it, which is why decodeRecord keeps a copy
  // for its message.
  out = std::move(value.get_ref<json::string_t &>());
  return true;
}

// The strings of an array; other elements are passed over, so that a later shim may list
// capabilities of another form without breaking this client.
bool decodeMember(json &value, std::vector<std::string> &out) {
  if (!value.is_array()) {
    return false;
  }
  for (json &element : value) {
    // ["a", 1, "b"] yields "a" and "b", and the member still counts as decoded.
    if (element.is_string()) {
      out.push_back(std::move(element.get_ref<json::string_t &>()));
    }
  }
  return true;
}

// Takes a value of whatever type, null included, so a member of this type has to be present but
// may be null.
bool decodeMember(json &value, json &out) {
  out = std::move(value);
  return true;
}

// One entry of a Shape table. A plain function pointer gives members of different types the same
// entry type, so they fit in one constexpr array.
template <class Record> struct Field {
  std::string_view name;
  bool (*decode)(json &, Record &);
};

// Recovers the record type from a pointer to member, so that field needs no second template
// argument.
template <class M> struct MemberPointer;
template <class R, class T> struct MemberPointer<T R::*> { using Record = R; };

// Member is a template argument, not a captured value; only a lambda without captures converts to
// the function pointer in Field. The overloads take `out` by non-const reference, so a member of a
// new type needs an overload of its own to compile.
template <auto Member> constexpr auto field(std::string_view name) {
  using Record = typename MemberPointer<decltype(Member)>::Record;
  return Field<Record>{
      name, [](json &value, Record &record) { return decodeMember(value, record.*Member); }};
}

// Each record's members; every one is required.
template <class Record> struct Shape;

template <> struct Shape<HelloResult> {
  // The array's size is deduced from its entries. A member left out of the table still compiles,
  // but is not decoded and keeps its default value.
  static constexpr std::array kFields = {
      field<&HelloResult::capabilities>("capabilities"),
      field<&HelloResult::editorSessionGeneration>("editorSessionGeneration"),
      field<&HelloResult::protocol>("protocol"),
      field<&HelloResult::sessionId>("sessionId"),
      field<&HelloResult::wirePin>("wirePin"),
  };
};

template <> struct Shape<Status> {
  static constexpr std::array kFields = {
      field<&Status::apiSessionActive>("apiSessionActive"),
      field<&Status::helloCompleted>("helloCompleted"),
      field<&Status::initialized>("initialized"),
      field<&Status::openCarriers>("openCarriers"),
      field<&Status::protocol>("protocol"),
  };
};

template <> struct Shape<ApiSession> {
  static constexpr std::array kFields = {
      field<&ApiSession::handleKind>("handleKind"),
      field<&ApiSession::socketPath>("socketPath"),
      field<&ApiSession::wirePin>("wirePin"),
  };
};

template <> struct Shape<OkReply> {
  static constexpr std::array kFields = {field<&OkReply::ok>("ok")};
};

template <> struct Shape<FeatureAnswer> {
  static constexpr std::array kFields = {field<&FeatureAnswer::result>("result")};
};

// Invalid UTF-8 is replaced in the dump, because the default handler would throw while the error
// is being reported.
Error badReply(std::string_view method, const json &result) {
  return Error(Errc::BadReply, "unexpected result of " + std::string(method) + ": " +
                                   result.dump(-1, ' ', false, json::error_handler_t::replace));
}

template <class Record>
Result<Record> decodeRecord(std::string_view method, json &result,
                            std::span<const Field<Record>> fields) {
  if (!result.is_object()) {
    return badReply(method, result);
  }
  // Decoding moves members out, so the message shows a copy taken before.
  const json shown = result;
  Record record{};
  for (const Field<Record> &f : fields) {
    const auto member = result.find(f.name);
    // A missing member and one of the wrong type end alike, and the partly filled record is
    // dropped.
    if (member == result.end() || !f.decode(*member, record)) {
      return badReply(method, shown);
    }
  }
  return record;
}

// What a well-typed record must also hold: "ok" must be true, not only present.
template <class Record> bool holds(const Record &) { return true; }
// Overload resolution prefers this non-template to the template above, so only OkReply gets the
// extra condition.
bool holds(const OkReply &r) { return r.ok; }

} // namespace

template <class Record> Result<Record> decodeReply(std::string_view method, json &&result) {
  Result<Record> r = decodeRecord<Record>(method, result, Shape<Record>::kFields);
  if (r.ok() && !holds(r.value())) {
    // The value is still whole here because OkReply's one member is a bool, which is copied. A
    // holds overload for a record with string or JSON members would show them already moved out.
    return badReply(method, result);
  }
  return r;
}

// The template's body is visible only here, so a new record needs a Shape, a line here and an
// extern declaration in the header.
template Result<HelloResult> decodeReply<HelloResult>(std::string_view, json &&);
template Result<Status> decodeReply<Status>(std::string_view, json &&);
template Result<ApiSession> decodeReply<ApiSession>(std::string_view, json &&);
template Result<FeatureAnswer> decodeReply<FeatureAnswer>(std::string_view, json &&);
template Result<OkReply> decodeReply<OkReply>(std::string_view, json &&);

Result<InitializeWitness> decodeWitness(json &&result) {
  const std::optional<control::protocol::InitializeWitness> read =
      control::protocol::parseWitness(result);
  if (!read) {
    return badReply(control::protocol::kWaitInitialized, result);
  }
  InitializeWitness w;
  w.observedInitializeId = read->observedInitializeId;
  w.rootUri = read->rootUri;
  w.serverInfoVersion = read->serverInfoVersion;
  // Absent workspace folders become a JSON null.
  w.workspaceFolders = read->workspaceFolders.value_or(json());
  return w;
}

Incoming classify(json &&message) {
  Incoming in;
  if (!message.is_object()) {
    // Kind is still Other, its default, and so it stays for a message without an id whose method
    // is missing or not a string.
    return in;
  }
  const auto id = message.find("id");
  const auto method = message.find("method");
  if (id == message.end()) {
    if (method != message.end() && method->is_string()) {
      in.kind = Incoming::Kind::Notification;
      const auto params = message.find("params");
      in.notification = Notification{method->get<std::string>(),
                                     params == message.end() ? json() : std::move(*params)};
    }
    return in;
  }
  // The id alone decides: a message with both an id and a method is taken as a Reply.
  in.kind = Incoming::Kind::Reply;
  in.id = std::move(*id);
  // An error takes precedence over a result in the same message.
  if (const auto error = message.find("error"); error != message.end()) {
    const json &e = *error;
    // For an error that is not an object, both lookups yield end(), giving code 0 and the dumped
    // value as text. {"code": -32601} without a message keeps its code and shows the whole object.
    const auto code = e.is_object() ? e.find("code") : e.end();
    const auto text = e.is_object() ? e.find("message") : e.end();
    in.outcome =
        Error::fromServer(code != e.end() && code->is_number_integer() ? code->get<int>() : 0,
                          text != e.end() && text->is_string()
                              ? text->get<std::string>()
                              : e.dump(-1, ' ', false, json::error_handler_t::replace));
    return in;
  }
  const auto result = message.find("result");
  // A reply with neither error nor result succeeds with null.
  in.outcome = Result<json>(result == message.end() ? json() : std::move(*result));
  return in;
}

} // namespace kestal::relay_client::replies
