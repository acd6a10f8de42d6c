#include "tsgo_api/egress/carrier_key_set.hpp"

#include "span/uri/uri.hpp"
#include "support/keyed_hash.hpp"
#include "tsgo_api/egress/quick_look.hpp"

#include <algorithm>
#include <cstring>

namespace kestal::egress {
namespace {

std::uint64_t load8(const char *at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// True when some byte of `word` equals `byte` (the classic zero-byte test).
bool hasByte(std::uint64_t word, char byte) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const std::uint64_t x = word ^ (kOnes * static_cast<unsigned char>(byte));
  return ((x - kOnes) & ~x & kHighs) != 0;
}

// Spreads an 8-byte key ending over the tail filter's bits; a filter, so no key needed.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

std::size_t tailBit(std::uint64_t tail) { return static_cast<std::size_t>(mix(tail) >> 54); }

std::uint64_t hashKey(std::string_view key) {
  return support::sipHash13(support::processHashKey(), key);
}

} // namespace

void CarrierKeySet::reserve(std::size_t uris) {
  entries_.reserve(uris);
  bytes_.reserve(uris * 64);
  if (slots_.size() < 2 * uris) {
    grow(uris);
  }
}

bool CarrierKeySet::addUri(std::string_view uri) {
  std::string scratch;
  return addKey(uri::carrierKey(uri, scratch));
}

bool CarrierKeySet::addKey(std::string_view key) {
  const std::uint64_t hash = hashKey(key);
  if (!slots_.empty() && slots_[findSlot(key, hash)] != 0) {
    return false;
  }
  entries_.push_back(
      {static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(key.size())});
  bytes_.append(key);
  liveBytes_ += key.size();
  // At most half full, so probes stay short and a free slot always ends them.
  if (slots_.size() < 2 * entries_.size()) {
    grow(entries_.size());
  } else {
    slots_[findSlot(key, hash)] = static_cast<std::uint32_t>(entries_.size());
  }
  if (entries_.size() == 1) {
    sharedLength_ = key.empty() ? 0 : key.size() - 1;
  } else if (sharedLength_ > 0 && !key.empty()) {
    const std::string_view shared = this->key(0).substr(1, sharedLength_);
    const std::string_view rest = key.substr(1);
    sharedLength_ = static_cast<std::size_t>(
        std::mismatch(shared.begin(), shared.end(), rest.begin(), rest.end()).first -
        shared.begin());
  } else {
    sharedLength_ = 0;
  }
  minKeyLength_ = std::min(minKeyLength_, key.size());
  lengthMask_ |= std::uint64_t{1} << (key.size() % 64);
  ++lengths_[key.size()];
  if (!key.empty()) {
    const auto first = static_cast<unsigned char>(key.front());
    firstBytes_[first / 64] |= std::uint64_t{1} << (first % 64);
  }
  if (key.size() >= 8) {
    const std::size_t bit = tailBit(load8(key.data() + key.size() - 8));
    tailFilter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
  return true;
}

bool CarrierKeySet::removeKey(std::string_view key) {
  if (slots_.empty()) {
    return false;
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = findSlot(key, hashKey(key));
  const std::uint32_t removed = slots_[hole];
  if (removed == 0) {
    return false;
  }
  // Linear probing without tombstones: later entries of the probe run move back into the hole
  // wherever their home slot allows it, so every lookup still ends at a free slot.
  slots_[hole] = 0;
  for (std::size_t slot = (hole + 1) & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
    const std::size_t home = static_cast<std::size_t>(hashKey(this->key(slots_[slot] - 1))) & mask;
    if (((slot - home) & mask) >= ((slot - hole) & mask)) {
      slots_[hole] = slots_[slot];
      slots_[slot] = 0;
      hole = slot;
    }
  }
  if (auto length = lengths_.find(key.size()); length != lengths_.end() && --length->second == 0) {
    lengths_.erase(length);
  }
  liveBytes_ -= key.size();
  // The last entry takes the removed one's place, so entries stay dense.
  const std::size_t index = removed - 1;
  const std::size_t last = entries_.size() - 1;
  if (index != last) {
    const std::string_view moved = this->key(last);
    slots_[findSlot(moved, hashKey(moved))] = static_cast<std::uint32_t>(index + 1);
    entries_[index] = entries_[last];
  }
  entries_.pop_back();
  if (bytes_.size() > 2 * liveBytes_ + 4096) {
    compact();
  }
  return true;
}

void CarrierKeySet::compact() {
  std::string bytes;
  bytes.reserve(liveBytes_);
  for (Entry &entry : entries_) {
    const std::string_view k = std::string_view(bytes_).substr(entry.offset, entry.length);
    entry.offset = static_cast<std::uint32_t>(bytes.size());
    bytes.append(k);
  }
  bytes_ = std::move(bytes);
  sharedLength_ = 0;
  if (!entries_.empty()) {
    const std::string_view first = key(0);
    sharedLength_ = first.empty() ? 0 : first.size() - 1;
    for (std::size_t i = 1; i < entries_.size() && sharedLength_ > 0; ++i) {
      const std::string_view k = key(i);
      if (k.empty()) {
        sharedLength_ = 0;
        break;
      }
      const std::string_view shared = first.substr(1, sharedLength_);
      const std::string_view rest = k.substr(1);
      sharedLength_ = static_cast<std::size_t>(
          std::mismatch(shared.begin(), shared.end(), rest.begin(), rest.end()).first -
          shared.begin());
    }
  }
}

void CarrierKeySet::grow(std::size_t keys) {
  std::size_t size = 16;
  while (size < 2 * keys) {
    size *= 2;
  }
  slots_.assign(size, 0);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const std::string_view k = key(i);
    slots_[findSlot(k, hashKey(k))] = static_cast<std::uint32_t>(i + 1);
  }
}

// The slot that holds `key`, or the free slot where it would go.
std::size_t CarrierKeySet::findSlot(std::string_view key, std::uint64_t hash) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = static_cast<std::size_t>(hash) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = slots_[slot];
    if (entry == 0 || this->key(entry - 1) == key) {
      return slot;
    }
  }
}

bool CarrierKeySet::tailMayMatch(std::uint64_t tail) const noexcept {
  const std::size_t bit = tailBit(tail);
  return (tailFilter_[bit / 64] >> (bit % 64) & 1) != 0;
}

bool CarrierKeySet::containsKey(std::string_view key) const noexcept {
  if (entries_.empty() || (lengthMask_ >> (key.size() % 64) & 1) == 0) {
    return false;
  }
  if (minKeyLength_ >= 8 && (key.size() < 8 || !tailMayMatch(load8(key.data() + key.size() - 8)))) {
    return false;
  }
  return slots_[findSlot(key, hashKey(key))] != 0;
}

bool CarrierKeySet::mayHoldKeyOf(std::string_view strings) const noexcept {
  // A text's key is a suffix of the text with its percent escapes decoded, backslashes turned
  // into slashes and a drive letter in front folded to lower case: without an escape, the text
  // holds every byte of its key after the first, slashes aside, and so what every key shares
  // there. The last of those bytes are the rarest (a carrier folder after the workspace path);
  // too few of them would be found everywhere.
  constexpr std::size_t kShortest = 8;
  constexpr std::size_t kLongest = 64;
  if (entries_.empty() || sharedLength_ < kShortest) {
    return !entries_.empty();
  }
  const std::size_t length = std::min(sharedLength_, kLongest);
  return mayHoldSpelling(strings, key(0).substr(1 + sharedLength_ - length, length));
}

bool CarrierKeySet::containsKeyOfLong(std::string_view text, std::string &scratch) const {
  const std::size_t n = text.size();
  // Forming the key only changes the last 8 bytes of a text through a percent escape among its
  // last 10 bytes or a backslash among its last 8 (the drive letter is further in front when
  // every key is longer than 8 bytes). Without those, the text's own ending must be a key's.
  if (minKeyLength_ > 8) {
    const std::uint64_t tail = load8(text.data() + n - 8);
    if (!hasByte(tail, '%') && !hasByte(tail, '\\') && text[n - 9] != '%' &&
        (n < 10 || text[n - 10] != '%') && !tailMayMatch(tail)) {
      return false;
    }
  }
  return containsKey(uri::carrierKey(text, scratch));
}

} // namespace kestal::egress
