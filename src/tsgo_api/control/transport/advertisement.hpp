// The advertisement: the JSON record through which a companion finds this shim process, written
// into the control directory once the control socket is bound, and removed by the entry at
// shutdown. Start-up writes it once from the main task; nothing else touches the file.
//
// Readers see either no file or the whole record: it is written to a fresh temporary file in the
// same directory (never through a link planted there) and renamed over its final name. Every
// step acts through the checked control directory's descriptor, not through its path.
#pragma once

#include "support/fd.hpp"
#include "support/result.hpp"
#include "tsgo_api/control/protocol/records.hpp"
#include "tsgo_api/control/transport/control_directory.hpp"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace kestal::control {

// 2^53 - 1: the largest integer a reader that parses numbers as doubles holds exactly.
inline constexpr std::uint64_t kMaxEditorSessionGeneration = 9007199254740991;

using protocol::Advertisement;

class AdvertisementError {
public:
  enum class Kind { Io, Json };

  [[nodiscard]] static AdvertisementError io(std::string text) {
    return AdvertisementError(Kind::Io, std::move(text));
  }
  [[nodiscard]] static AdvertisementError json(std::string text) {
    return AdvertisementError(Kind::Json, std::move(text));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string &text() const { return text_; }
  // "advertisement I/O error: …" or "advertisement JSON error: …".
  [[nodiscard]] std::string display() const;

private:
  AdvertisementError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// Microseconds since the Unix epoch for a real-time clock reading: 0 before the epoch, never
// above kMaxEditorSessionGeneration.
[[nodiscard]] std::uint64_t generationFromClock(const timespec &now);

// The "editorSessionGeneration" of a start-up happening now.
[[nodiscard]] std::uint64_t currentEditorSessionGeneration();

// "kestal-relay-shim-<sanitised key>-<pid>.json".
[[nodiscard]] std::string advertisementFileName(std::string_view sessionKey, std::uint32_t pid);

// The record as pretty JSON: two-space indent, members in declaration order, 64-bit values as
// unsigned decimals, no final newline. Fails (JSON kind) when a text member is not UTF-8.
[[nodiscard]] support::Result<std::string, AdvertisementError>
advertisementText(const Advertisement &record);

// A published record: where it is, and the means to remove exactly that file again.
class PublishedAdvertisement {
public:
  PublishedAdvertisement(support::Fd dir, std::string name, std::string path)
      : dir_(std::move(dir)), name_(std::move(name)), path_(std::move(path)) {}

  [[nodiscard]] const std::string &path() const { return path_; }
  [[nodiscard]] const std::string &name() const { return name_; }
  // Unlinks the file through the directory's descriptor; failures are ignored. Idempotent.
  void remove() noexcept;

private:
  support::Fd dir_;
  std::string name_;
  std::string path_;
};

// Publishes the record in the checked control directory with mode 0o600, replacing a file of
// the same name that this user may replace. Where the name is held by another user's entry in
// a sticky directory (which the shim may neither replace nor remove), the record goes under
// "<usual name without .json>-<16 hex>.json" instead, a name nobody could have guessed, and the
// other entry is left alone: companions must not trust a record they do not own anyway.
[[nodiscard]] support::Result<PublishedAdvertisement, AdvertisementError>
write_advertisement(const CheckedDirectory &controlDir, const Advertisement &record);

} // namespace kestal::control
