// The carrier keys of a set of carrier URIs. Pure: the relay keeps one set under its documents'
// lock, grown as carriers open and shrunk when the editor opens a document of a key, and the
// egress rules read it under that lock for each decision.
//
// Keys come from companions, so the table hashes every byte of a key under a per-process random
// key: nobody can choose keys that collide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestal::egress {

// The carrier keys of the carrier URIs open right now: a flat open-addressing table over one
// buffer of key bytes, so building it costs a few allocations whatever the number of carriers.
class CarrierKeySet {
public:
  CarrierKeySet() = default;

  template <typename Uris> [[nodiscard]] static CarrierKeySet fromUris(const Uris &uris) {
    CarrierKeySet set;
    set.reserve(std::size(uris));
    for (const auto &uri : uris) {
      set.addUri(uri);
    }
    return set;
  }

  void reserve(std::size_t uris);
  // Adds the carrier key of `uri`; false when the set held that key already.
  bool addUri(std::string_view uri);
  // Adds `key` itself (already a carrier key); false when the set held it already.
  bool addKey(std::string_view key);
  // Removes `key`; false when the set did not hold it. The quick filters below keep what they
  // learnt from it, which only makes them pass more texts to the exact test.
  bool removeKey(std::string_view key);

  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  // The bytes of all keys together.
  [[nodiscard]] std::size_t keyBytes() const noexcept { return liveBytes_; }
  // The distinct keys, i < size(), in no particular order.
  [[nodiscard]] std::string_view key(std::size_t i) const noexcept {
    return std::string_view(bytes_).substr(entries_[i].offset, entries_[i].length);
  }
  // The length of the shortest key (SIZE_MAX for an empty set): a bound, kept past removals.
  [[nodiscard]] std::size_t minKeyLength() const noexcept { return minKeyLength_; }
  // How many keys have each length, shortest first.
  [[nodiscard]] const std::map<std::size_t, std::size_t> &lengths() const noexcept {
    return lengths_;
  }
  // False when no key starts with `byte` (bytes of removed keys may still say true).
  [[nodiscard]] bool mayStartWith(char byte) const noexcept {
    const auto b = static_cast<unsigned char>(byte);
    return (firstBytes_[b / 64] >> (b % 64) & 1) != 0;
  }
  [[nodiscard]] bool containsKey(std::string_view key) const noexcept;
  // False when no string whose bytes all lie in `strings` (one buffer holding many strings whole)
  // can have its key in the set, so none needs asking about; true when one may.
  [[nodiscard]] bool mayHoldKeyOf(std::string_view strings) const noexcept;
  // True when the carrier key of `text` is in the set; `scratch` is reused between calls.
  // Inline for the common answer: a key is never longer than the text it is made from, and
  // most strings of a message are shorter than any key.
  [[nodiscard]] bool containsKeyOf(std::string_view text, std::string &scratch) const {
    return text.size() >= minKeyLength_ && containsKeyOfLong(text, scratch);
  }

private:
  struct Entry {
    std::uint32_t offset;
    std::uint32_t length;
  };
  static constexpr std::size_t kTailBits = 1024;

  [[nodiscard]] bool containsKeyOfLong(std::string_view text, std::string &scratch) const;
  [[nodiscard]] std::size_t findSlot(std::string_view key, std::uint64_t hash) const noexcept;
  [[nodiscard]] bool tailMayMatch(std::uint64_t tail) const noexcept;
  // Rebuilds the slots for room for at least `keys` keys.
  void grow(std::size_t keys);
  // Drops the bytes of removed keys and works out what the keys share afresh.
  void compact();

  std::string bytes_;                // every key, back to back (removed ones until compacted)
  std::size_t liveBytes_ = 0;        // of the keys in entries_
  std::vector<Entry> entries_;       // where each key lies in bytes_
  std::vector<std::uint32_t> slots_; // entry index + 1, or 0 for a free slot; size a power of 2
  // Cheap exact rejections before a key is formed or hashed: a key is never longer than the
  // text it comes from, a key of another length cannot be in the set, and (when every key has
  // more than 8 bytes) neither can one whose last 8 bytes no key ends with.
  std::size_t minKeyLength_ = SIZE_MAX;
  std::uint64_t lengthMask_ = 0;               // bit (length % 64)
  std::uint64_t tailFilter_[kTailBits / 64]{}; // bit per hashed 8-byte key ending
  std::uint64_t firstBytes_[4]{};              // bit per first byte of a key
  std::map<std::size_t, std::size_t> lengths_; // key length -> keys of that length
  // How many bytes every key shares after its first one (the first key's, from its second byte).
  std::size_t sharedLength_ = 0;
};

} // namespace kestal::egress
