// TsgoError: the one error value that framing, relay, write gate and control code hand to each
// other. Each kind carries at most one text; display() is what the shim prints or prefixes,
// debug() is what control replies show. Both renderings reach clients, so they are fixed texts.
#pragma once

#include "support/result.hpp"

#include <string>
#include <string_view>

namespace kestal::framing {

class TsgoError {
public:
  enum class Kind { Codec, Json, Transport, Timeout, Closed, WriteGateDenied };

  static TsgoError codec(std::string text) { return {Kind::Codec, std::move(text)}; }
  static TsgoError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static TsgoError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static TsgoError timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
  static TsgoError closed() { return {Kind::Closed, {}}; }
  static TsgoError writeGateDenied(std::string method) {
    return {Kind::WriteGateDenied, std::move(method)};
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The payload text; for WriteGateDenied the refused method, for Closed empty.
  [[nodiscard]] const std::string &text() const noexcept { return text_; }

  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug() const;

  bool operator==(const TsgoError &) const = default;

private:
  TsgoError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

template <class T, class E = TsgoError> using Result = support::Result<T, E>;
using support::Err;
using support::Unit;

} // namespace kestal::framing
