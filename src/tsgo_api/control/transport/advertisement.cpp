#include "tsgo_api/control/transport/advertisement.hpp"

#include "support/fd.hpp"
#include "support/os_error.hpp"
#include "support/quoted.hpp"
#include "tsgo_api/control/transport/nonce.hpp"
#include "tsgo_api/control/transport/socket_path.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestal::control {
namespace {

using support::Err;
using support::osErrorText;
using support::Result;

constexpr mode_t kAdvertisementMode = 0600;
constexpr std::string_view kShortWrite = "failed to write whole buffer";
// A clash with a leftover temporary name is unlikely with 64 random bits; a few tries settle it.
constexpr int kTemporaryNameAttempts = 8;

Err<AdvertisementError> ioError(int err) { return Err{AdvertisementError::io(osErrorText(err))}; }

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') {
    out.push_back('/');
  }
  out += name;
  return out;
}

Result<std::string, AdvertisementError> randomHex() {
  std::array<unsigned char, 8> salt{};
  if (auto filled = fillSecureRandom(salt); !filled) {
    return Err{AdvertisementError::io(std::move(filled).error())};
  }
  return lowerHex(salt);
}

// Creates a fresh file that no one else can have prepared: O_EXCL refuses an existing name and
// O_NOFOLLOW a planted link, so the data can only land in a file this call made.
Result<std::pair<std::string, support::Fd>, AdvertisementError>
createTemporary(int dir, std::string_view finalName) {
  int err = EEXIST;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && err == EEXIST; ++attempt) {
    auto salt = randomHex();
    if (!salt) {
      return Err{std::move(salt).error()};
    }
    // A leading dot keeps it out of a companion's "kestal-relay-shim-*.json" listing.
    std::string name = "." + std::string(finalName) + "." + salt.value() + ".tmp";
    support::Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            kAdvertisementMode));
    if (fd.valid()) {
      return std::pair{std::move(name), std::move(fd)};
    }
    err = errno;
  }
  return ioError(err);
}

// Renames the filled temporary file to `name`, or, when the sticky bit keeps another user's
// entry there, to a fresh name beside it. Returns the name the record got.
Result<std::string, AdvertisementError> publish(int dir, const std::string &temporary,
                                                const std::string &name) {
  // rename replaces whatever has the name, a planted link included, without following it.
  if (::renameat(dir, temporary.c_str(), dir, name.c_str()) == 0) {
    return name;
  }
  if (errno != EPERM && errno != EACCES) {
    return ioError(errno);
  }
  auto salt = randomHex();
  if (!salt) {
    return Err{std::move(salt).error()};
  }
  std::string fallback = name.substr(0, name.size() - protocol::kAdvertisementSuffix.size()) + "-" +
                         salt.value() + std::string(protocol::kAdvertisementSuffix);
  // Nothing may be replaced under the fresh name either: it is new or the call fails.
  if (::renameat2(dir, temporary.c_str(), dir, fallback.c_str(), RENAME_NOREPLACE) != 0) {
    return ioError(errno);
  }
  return fallback;
}

Result<support::Unit, AdvertisementError> writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (const int err = errno; err != EINTR) {
        return ioError(err);
      }
      continue;
    }
    if (n == 0) {
      return Err{AdvertisementError::io(std::string(kShortWrite))};
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return support::Unit{};
}

// Fills the temporary file and closes it; the caller removes it on failure.
Result<support::Unit, AdvertisementError> fillTemporary(support::Fd fd, std::string_view text) {
  // The umask must not loosen or tighten what companions of the same user rely on.
  if (::fchmod(fd.get(), kAdvertisementMode) != 0) {
    return ioError(errno);
  }
  if (auto written = writeAll(fd.get(), text); !written) {
    return written;
  }
  // A failing close can mean lost data on some file systems; never publish such a file.
  if (::close(fd.release()) != 0) {
    return ioError(errno);
  }
  return support::Unit{};
}

} // namespace

std::string AdvertisementError::display() const {
  return (kind_ == Kind::Io ? "advertisement I/O error: " : "advertisement JSON error: ") + text_;
}

std::uint64_t generationFromClock(const timespec &now) {
  if (now.tv_sec < 0) {
    return 0; // before the epoch
  }
  const auto seconds = static_cast<std::uint64_t>(now.tv_sec);
  if (seconds > kMaxEditorSessionGeneration / 1'000'000) {
    return kMaxEditorSessionGeneration;
  }
  const std::uint64_t micros = seconds * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
  return micros < kMaxEditorSessionGeneration ? micros : kMaxEditorSessionGeneration;
}

std::uint64_t currentEditorSessionGeneration() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return generationFromClock(now);
}

std::string advertisementFileName(std::string_view sessionKey, std::uint32_t pid) {
  std::string name(protocol::kAdvertisementPrefix);
  name += sanitize_name_component(sessionKey);
  name += '-';
  name += std::to_string(pid);
  name += protocol::kAdvertisementSuffix;
  return name;
}

Result<std::string, AdvertisementError> advertisementText(const Advertisement &record) {
  auto text = protocol::formatAdvertisement(record);
  if (!text) {
    return Err{AdvertisementError::json(std::move(text).error())};
  }
  return std::move(text).value();
}

Result<PublishedAdvertisement, AdvertisementError>
write_advertisement(const CheckedDirectory &controlDir, const Advertisement &record) {
  const int dir = controlDir.fd.get();
  const std::string name = advertisementFileName(record.sessionKey, record.pid);
  auto text = advertisementText(record);
  if (!text) {
    return Err{std::move(text).error()};
  }
  support::Fd dirCopy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!dirCopy.valid()) {
    return ioError(errno);
  }

  auto created = createTemporary(dir, name);
  if (!created) {
    return Err{std::move(created).error()};
  }
  auto &[temporary, fd] = created.value();
  if (auto filled = fillTemporary(std::move(fd), text.value()); !filled) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return Err{std::move(filled).error()};
  }
  auto published = publish(dir, temporary, name);
  if (!published) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return Err{std::move(published).error()};
  }
  std::string path = joinPath(controlDir.path, published.value());
  return PublishedAdvertisement(std::move(dirCopy), std::move(published.value()), std::move(path));
}

void PublishedAdvertisement::remove() noexcept {
  if (dir_.valid()) {
    ::unlinkat(dir_.get(), name_.c_str(), 0);
    dir_.reset();
  }
}

} // namespace kestal::control
