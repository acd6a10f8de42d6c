/*
 * Turns the JSON params of a control method into a typed record, or into a text saying what was
 * wrong with them. decodeParams looks up the record's Shape and hands its field table to
 * decodeRecord, which matches an object by member name or an array by position. Each field's
 * function pointer leads to the decodeMember overload for that member's type. The first failure
 * stops the decoding, and the half-filled record is dropped. Values are moved out of the JSON as
 * they are read, so the params are spent afterwards, even after a failure.
 */
#include "tsgo_api/control/server/params.hpp"

#include "support/quoted.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <string_view>
#include <system_error>

namespace kestal::control {
namespace {

using nlohmann::json;
using support::Err;

// A member decoder's outcome: the error text, or nothing on success.
using Failure = std::optional<std::string>;

// Positional notation with the shortest digits that read back to the same double, and ".0" on
// whole numbers, so a float never looks like an integer in a message: 1.0, 0.0000001,
// 18446744073709552000.0.
std::string floatText(double value) {
  // Infinities and NaN have no digits or exponent for the steps below to take apart.
  if (!std::isfinite(value)) {
    return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
  }
  std::array<char, 64> buffer{};
  // Without a precision argument, to_chars gives the shortest digits that read back to the same
  // double. Scientific form has one digit before the point and an exponent at the end, so the 'e'
  // searched for below is there for any finite value.
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::scientific);
  if (ec != std::errc()) {
    return "NaN"; // unreachable: 64 bytes hold any shortest scientific double
  }
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  const std::size_t ePos = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, ePos);
  int exponent = 0;
  const std::string_view exponentText = scientific.substr(ePos + 1);
  // from_chars reads a minus sign but rejects a plus, so the plus of "1e+20" is stepped over.
  std::from_chars(exponentText.data() + (exponentText.front() == '+' ? 1 : 0),
                  exponentText.data() + exponentText.size(), exponent);

  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // The digits without their point: "1.5e-07" leaves "15" here and -7 in `exponent`.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') {
      digits += c;
    }
  }
  // value = 0.digits * 10^(exponent + 1)
  if (exponent < 0) {
    out += "0.";
    // For 1.5e-07 this adds 7 - 1 = 6 zeros, giving 0.00000015.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  // How many digits stand before the point. 1.5e+03 needs 4 and has 2, so two zeros are added:
  // 1500.0. 1.25e+01 needs 2 of its 3 digits, so the point falls inside them: 12.5. Zero has one
  // digit and needs one: 0.0.
  const auto intDigits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= intDigits) {
    out += digits;
    out.append(intDigits - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, intDigits);
    out += '.';
    out.append(digits, intDigits);
  }
  return out;
}

// How a found value is named in "invalid type" and "invalid value" texts.
std::string describe(const json &value) {
  switch (value.type()) {
  case json::value_t::null:
    return "null";
  case json::value_t::boolean:
    return value.get_ref<const json::boolean_t &>() ? "boolean `true`" : "boolean `false`";
  case json::value_t::number_integer:
    return "integer `" + std::to_string(value.get_ref<const json::number_integer_t &>()) + "`";
  case json::value_t::number_unsigned:
    return "integer `" + std::to_string(value.get_ref<const json::number_unsigned_t &>()) + "`";
  case json::value_t::number_float:
    return "floating point `" + floatText(value.get_ref<const json::number_float_t &>()) + "`";
  case json::value_t::string:
    return "string " + support::quotedForm(value.get_ref<const json::string_t &>());
  // Arrays and objects are named by kind alone, so their contents stay out of the message.
  case json::value_t::array:
    return "sequence";
  case json::value_t::object:
    return "map";
  case json::value_t::binary:
    return "byte array";
  case json::value_t::discarded:
    break;
  }
  return "discarded value"; // the reader never yields one
}

// For a value of the wrong JSON kind: 5 where a string belongs gives "invalid type: integer `5`,
// expected a string".
std::string invalidType(const json &found, std::string_view expected) {
  std::string text = "invalid type: " + describe(found) + ", expected ";
  text += expected;
  return text;
}

// For a value of an acceptable kind that is out of range or has the wrong form: 4294967296 for a
// u32 gives "invalid value: integer `4294967296`, expected u32".
std::string invalidValue(const json &found, std::string_view expected) {
  std::string text = "invalid value: " + describe(found) + ", expected ";
  text += expected;
  return text;
}

// Member decoders, one per member type; overloads chosen by the record's member types.

// A decoded value is moved out of `value`, which the record's decoder owns.
Failure decodeMember(json &value, std::string &out) {
  if (!value.is_string()) {
    return invalidType(value, "a string");
  }
  out = std::move(value.get_ref<json::string_t &>());
  return std::nullopt;
}

Failure decodeMember(json &value, bool &out) {
  if (!value.is_boolean()) {
    return invalidType(value, "a boolean");
  }
  out = value.get_ref<const json::boolean_t &>();
  return std::nullopt;
}

// Takes 0 to 4294967295. A float is refused by kind even when it is whole, so 1.0 gives an
// "invalid type" text, not a conversion.
Failure decodeMember(json &value, std::uint32_t &out) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (value.is_number_unsigned()) {
    const auto n = value.get_ref<const json::number_unsigned_t &>();
    if (n > kMax) {
      return invalidValue(value, "u32");
    }
    out = static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (value.is_number_integer()) { // a negative number, or a value built in code
    const auto n = value.get_ref<const json::number_integer_t &>();
    if (n < 0 || static_cast<std::uint64_t>(n) > kMax) {
      return invalidValue(value, "u32");
    }
    out = static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  return invalidType(value, "u32");
}

Failure decodeMember(json &value, std::int64_t &out) {
  // The unsigned case has to come first: is_number_integer() is true for unsigned values as well,
  // and reading 9223372036854775808 as signed would turn it negative instead of refusing it here.
  if (value.is_number_unsigned()) {
    const auto n = value.get_ref<const json::number_unsigned_t &>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return invalidValue(value, "i64");
    }
    out = static_cast<std::int64_t>(n);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    out = value.get_ref<const json::number_integer_t &>();
    return std::nullopt;
  }
  return invalidType(value, "i64");
}

// Takes any JSON value, null included, and leaves its checking to whoever uses it.
Failure decodeMember(json &value, json &out) {
  out = std::move(value);
  return std::nullopt;
}

Failure decodeMember(json &value, FeatureMethod &out) {
  auto method = decodeFeatureMethod(value);
  if (!method.ok()) {
    return std::move(method).error();
  }
  out = method.value();
  return std::nullopt;
}

// Null empties the member, but a value of the wrong type is still an error and does not count as
// absent. The call for the inner type finds overloads for standard types such as std::string only
// if they are declared above this template.
template <class T> Failure decodeMember(json &value, std::optional<T> &out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T inner{};
  if (auto failure = decodeMember(value, inner)) {
    return failure;
  }
  out = std::move(inner);
  return std::nullopt;
}

// One member of a record: its wire name, whether an object must contain it, and how to read it.
template <class Record> struct Field {
  std::string_view name;
  // Consulted for objects only; in an array each field needs its element, with null standing for
  // an optional one.
  bool required;
  // A plain function pointer, so fields whose members differ in type can share one constexpr
  // table.
  Failure (*decode)(json &, Record &);
};

// Splits a pointer to member into its record and member types, so field() needs nothing but the
// pointer. The primary template stays undefined, so other types fail to compile.
template <class M> struct MemberPointer;
template <class R, class T> struct MemberPointer<T R::*> {
  using Record = R;
  using Type = T;
};

template <class T> constexpr bool kIsOptional = false;
template <class T> constexpr bool kIsOptional<std::optional<T>> = true;

// An optional member may be left out of an object; every other member is required.
template <auto Member> constexpr auto field(std::string_view name) {
  using Pointer = MemberPointer<decltype(Member)>;
  using Record = typename Pointer::Record;
  return Field<Record>{
      name, !kIsOptional<typename Pointer::Type>,
      [](json &value, Record &record) -> Failure { return decodeMember(value, record.*Member); }};
}

// Each record's name (as messages show it) and its members in declared order.
template <class Record> struct Shape;

template <> struct Shape<HelloParams> {
  static constexpr std::string_view kName = "HelloParams";
  // The order of a table is part of the wire format: an array is read as protocol, nonce, client,
  // so moving an entry changes what existing arrays mean. It also decides which missing member is
  // reported first.
  static constexpr std::array kFields = {
      field<&HelloParams::protocol>("protocol"),
      field<&HelloParams::nonce>("nonce"),
      field<&HelloParams::client>("client"),
  };
};

template <> struct Shape<CarrierDidOpenSyncedParams> {
  static constexpr std::string_view kName = "CarrierDidOpenSyncedParams";
  static constexpr std::array kFields = {
      field<&CarrierDidOpenSyncedParams::uri>("uri"),
      field<&CarrierDidOpenSyncedParams::languageId>("languageId"),
      field<&CarrierDidOpenSyncedParams::version>("version"),
      field<&CarrierDidOpenSyncedParams::text>("text"),
  };
};

template <> struct Shape<CarrierDidChangeSyncedParams> {
  static constexpr std::string_view kName = "CarrierDidChangeSyncedParams";
  static constexpr std::array kFields = {
      field<&CarrierDidChangeSyncedParams::uri>("uri"),
      field<&CarrierDidChangeSyncedParams::version>("version"),
      field<&CarrierDidChangeSyncedParams::text>("text"),
  };
};

template <> struct Shape<CarrierDidCloseParams> {
  static constexpr std::string_view kName = "CarrierDidCloseParams";
  static constexpr std::array kFields = {
      field<&CarrierDidCloseParams::uri>("uri"),
  };
};

template <> struct Shape<FeatureRequestParams> {
  static constexpr std::string_view kName = "FeatureRequestParams";
  static constexpr std::array kFields = {
      field<&FeatureRequestParams::method>("method"),
      field<&FeatureRequestParams::params>("params"),
  };
};

template <> struct Shape<DetachParams> {
  static constexpr std::string_view kName = "DetachParams";
  static constexpr std::array kFields = {
      field<&DetachParams::closeCarriers>("closeCarriers"),
  };
};

template <class Record>
support::Result<Record, std::string> decodeRecord(json &params, std::string_view name,
                                                  std::span<const Field<Record>> fields) {
  // Optional members that an object leaves out keep the value they get here.
  Record record{};
  if (params.is_object()) {
    // Indexed by position in `fields`, with no bounds check here; the static_assert in
    // decodeParams keeps tables within these 8 slots.
    std::array<bool, 8> seen{};
    // std::map order: ascending member names, the order the object's values are looked at.
    for (auto &[key, value] : params.get_ref<json::object_t &>()) {
      // A name that matches no field falls through the loop and is ignored. Because names come in
      // ascending order, a HelloParams object with both a bad "protocol" and a bad "nonce" is told
      // about the nonce.
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key) {
          if (auto failure = fields[i].decode(value, record)) {
            return Err{std::move(*failure)};
          }
          seen[i] = true;
          break;
        }
      }
    }
    // Runs after the values were decoded, so a bad value is reported ahead of a missing member. An
    // empty object for HelloParams gives "missing field `protocol`".
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) {
        std::string text = "missing field `";
        text += fields[i].name;
        text += '`';
        return Err{std::move(text)};
      }
    }
    return record;
  }
  if (params.is_array()) {
    auto &elements = params.get_ref<json::array_t &>();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Checked before each element is touched, so a short array fails at its end, after the
      // elements it has were decoded. With one valid element, HelloParams gives "invalid length 1,
      // expected struct HelloParams with 3 elements".
      if (i == elements.size()) {
        std::string text = "invalid length " + std::to_string(i) + ", expected struct ";
        text += name;
        text += " with " + std::to_string(fields.size());
        text += fields.size() == 1 ? " element" : " elements";
        return Err{std::move(text)};
      }
      if (auto failure = fields[i].decode(elements[i], record)) {
        return Err{std::move(*failure)};
      }
    }
    // Surplus elements are an error, unlike unknown names in an object, but are reported only once
    // the expected ones have decoded.
    if (elements.size() > fields.size()) {
      return Err{"invalid length " + std::to_string(elements.size()) +
                 ", expected fewer elements in array"};
    }
    return record;
  }
  std::string expected = "struct ";
  expected += name;
  return Err{invalidType(params, expected)};
}

} // namespace

// Accepts the name as a string, or as the only key of an object whose value is null; both forms
// end in the same lookup.
support::Result<FeatureMethod, std::string> decodeFeatureMethod(const json &value) {
  auto byName = [](std::string_view name) -> support::Result<FeatureMethod, std::string> {
    if (auto method = protocol::featureMethodFromName(name)) {
      return *method;
    }
    std::string text = "unknown variant `";
    text += name;
    text += "`, expected one of ";
    for (std::size_t i = 0; i < protocol::kFeatureMethodNames.size(); ++i) {
      text += i == 0 ? "`" : ", `";
      text += protocol::kFeatureMethodNames[i];
      text += '`';
    }
    return Err{std::move(text)};
  };
  if (value.is_string()) {
    return byName(value.get_ref<const json::string_t &>());
  }
  if (value.is_object()) {
    const auto &members = value.get_ref<const json::object_t &>();
    // An empty object fails here too, which makes the begin() below valid to dereference.
    if (members.size() != 1) {
      return Err{invalidValue(value, "map with a single key")};
    }
    const auto &[name, inner] = *members.begin();
    // The name is judged before the value beside it, so an unknown name is reported even when that
    // value is wrong as well.
    auto method = byName(name);
    if (method.ok() && !inner.is_null()) {
      return Err{invalidType(inner, "unit")};
    }
    return method;
  }
  return Err{invalidType(value, "string or map")};
}

template <class Record> support::Result<Record, std::string> decodeParams(nlohmann::json &&params) {
  static_assert(Shape<Record>::kFields.size() <= 8, "decodeRecord tracks at most 8 members");
  return decodeRecord<Record>(params, Shape<Record>::kName, Shape<Record>::kFields);
}

template <class Record>
support::Result<Record, std::string> decodeParams(const nlohmann::json &params) {
  // Decoding moves values out, so the caller's params are copied first and the temporary selects
  // the overload above. Parentheses matter: with braces, nlohmann's json can take the copy for a
  // one-element array.
  return decodeParams<Record>(json(params));
}

// The template bodies and Shapes are visible only in this source file, so callers elsewhere link
// against these instantiations. A new record needs its Shape and a line here for each overload
// that is called.
template support::Result<HelloParams, std::string> decodeParams<HelloParams>(json &&);
template support::Result<HelloParams, std::string> decodeParams<HelloParams>(const json &);
template support::Result<CarrierDidOpenSyncedParams, std::string>
decodeParams<CarrierDidOpenSyncedParams>(json &&);
template support::Result<CarrierDidOpenSyncedParams, std::string>
decodeParams<CarrierDidOpenSyncedParams>(const json &);
template support::Result<CarrierDidChangeSyncedParams, std::string>
decodeParams<CarrierDidChangeSyncedParams>(json &&);
template support::Result<CarrierDidChangeSyncedParams, std::string>
decodeParams<CarrierDidChangeSyncedParams>(const json &);
template support::Result<CarrierDidCloseParams, std::string>
decodeParams<CarrierDidCloseParams>(json &&);
template support::Result<CarrierDidCloseParams, std::string>
decodeParams<CarrierDidCloseParams>(const json &);
template support::Result<FeatureRequestParams, std::string>
decodeParams<FeatureRequestParams>(json &&);
template support::Result<FeatureRequestParams, std::string>
decodeParams<FeatureRequestParams>(const json &);
template support::Result<DetachParams, std::string> decodeParams<DetachParams>(json &&);
template support::Result<DetachParams, std::string> decodeParams<DetachParams>(const json &);

} // namespace kestal::control
