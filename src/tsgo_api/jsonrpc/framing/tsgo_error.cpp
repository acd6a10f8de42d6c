/*
 * Turns an error's kind and text into one of two strings: a sentence for people, or a tagged form
 * that passes the text through support::appendQuoted. Both only read the stored fields.
 */
#include "tsgo_api/jsonrpc/framing/tsgo_error.hpp"

#include "support/quoted.hpp"

namespace kestal::framing {

std::string TsgoError::display() const {
  switch (kind_) {
  case Kind::Codec:
    return "tsgo wire codec error: " + text_;
  case Kind::Json:
    return "tsgo payload JSON error: " + text_;
  case Kind::Transport:
    return "tsgo transport error: " + text_;
  case Kind::Timeout:
    return "tsgo operation timed out: " + text_;
  case Kind::Closed:
    return "tsgo client closed";
  case Kind::WriteGateDenied:
    return "carrier-injection write-gate denied method `" + text_ +
           "`: not admitted by the deny-by-default allowlist";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new kind has no text.
  return {};
}

std::string TsgoError::debug() const {
  std::string out;
  const auto tagged = [&](std::string_view name) {
    // Only a size hint: Json with the text abc reserves 4 + 3 + 4 = 11, and a longer quoted form
    // still grows the string.
    out.reserve(name.size() + text_.size() + 4);
    out += name;
    out += '(';
    support::appendQuoted(out, text_);
    out += ')';
  };
  switch (kind_) {
  case Kind::Codec:
    tagged("Codec");
    break;
  case Kind::Json:
    tagged("Json");
    break;
  case Kind::Transport:
    tagged("Transport");
    break;
  case Kind::Timeout:
    tagged("Timeout");
    break;
  case Kind::Closed:
    out = "Closed";
    break;
  case Kind::WriteGateDenied:
    out = "WriteGateDenied { method: ";
    support::appendQuoted(out, text_);
    out += " }";
    break;
  }
  return out;
}

} // namespace kestal::framing
