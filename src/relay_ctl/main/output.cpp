/*
 * Serializes JSON values and sends them, plain text and errors through one helper that flushes
 * after each piece; the json_ flag, read at each call, picks the form of a result and the stream
 * of a note.
 */
#include "relay_ctl/main/output.hpp"

#include <cstdio>

namespace kestal::relay_ctl {

namespace {

void write(std::FILE *stream, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

} // namespace

std::string Output::compact(const nlohmann::json &value) {
  // Invalid UTF-8 becomes U+FFFD; the default handler would throw on it.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Output::line(const nlohmann::json &value) const { write(stdout, compact(value) + "\n"); }

void Output::pretty(const nlohmann::json &value) const {
  write(stdout, value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void Output::text(std::string_view text) const { write(stdout, text); }

void Output::result(const nlohmann::json &value, std::string_view text) const {
  if (json_) {
    line(value);
  } else {
    write(stdout, text);
  }
}

void Output::note(std::string_view text) const { write(json_ ? stderr : stdout, text); }

int Output::fail(int status, std::string_view message) const {
  std::string text = std::string(kProgram) + ": ";
  for (const char c : message) {
    // Keeps a message of several lines on one error line.
    text += c == '\n' ? ' ' : c;
  }
  text += '\n';
  write(stderr, text);
  return status;
}

} // namespace kestal::relay_ctl
