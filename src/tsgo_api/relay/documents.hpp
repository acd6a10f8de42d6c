// Documents: who owns each document tsgo has open through the relay, and what the egress rules
// hide. The editor owns what it opens, at any time; a companion's connection owns the carriers it
// opened and nothing else. Shared by the EditorPump (the editor's didOpen and didClose), every
// control connection (claims on carriers) and the ServeLoop (each egress decision), under one
// mutex held for one table operation or one decision, never across a co_await.
//
// - A carrier URI must be the one spelling of its file (uri::uriFault), and its key may be
//   neither a document the editor has open nor a live carrier of another connection. An owner
//   that is gone (its connection ended or detached keeping its carriers) leaves its carriers to
//   whoever opens them next.
// - Every operation on a carrier holds a claim from before its frame is queued for tsgo until
//   it is queued. When the editor opens the document of an open carrier, the EditorPump waits
//   for those claims, takes the carrier away from its owner (later operations are refused) and
//   gets the carrier's URI to close in tsgo ahead of the editor's didOpen; the owner is told.
// - The keys of carriers ever opened stay hidden after a close, until the editor opens a
//   document of that key: from then on tsgo's words about it are the editor's.
#pragma once

#include "support/result.hpp"
#include "tsgo_api/egress/carrier_folders.hpp"
#include "tsgo_api/egress/carrier_key_set.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestal::relay {

// Carrier keys a relay remembers at most: every carrier ever opened stays hidden, so the set
// only grows (but for documents the editor opens), and these bound what a companion can make the
// shim hold. A key already known costs nothing and is always admitted.
inline constexpr std::size_t kMaxCarrierKeys = 1'000'000;
inline constexpr std::size_t kMaxCarrierKeyBytes = std::size_t{128} * 1024 * 1024;

// Why a carrier operation is refused. Nothing has been sent to tsgo.
enum class CarrierRefusal {
  QueryOrFragment, // the URI has a query or a fragment
  DotSegment,      // the URI has a "." or ".." segment
  EmptySegment,    // the URI has an empty segment
  NoFileName,      // the URI names no file
  EditorDocument,  // the editor has a document of that key open
  OtherConnection, // a live carrier of another connection
  NotOwn,          // a change or close of a URI that is not this owner's open carrier
  RelayFull,       // a new key would pass the relay's bound on carrier keys
};

// A connection that owns carriers. `taken` hears of each of its carriers the editor took; it is
// called on the EditorPump's thread, outside every lock.
class CarrierOwner {
public:
  using Taken = std::function<void(const std::string &uri)>;
  explicit CarrierOwner(Taken taken = {}) : taken_(std::move(taken)) {}

private:
  friend class Documents;
  const Taken taken_;
  bool live_ = true;         // GUARDED_BY(Documents::mutex_)
  std::size_t carriers_ = 0; // GUARDED_BY(Documents::mutex_)
};

class Documents;

// One carrier operation admitted by Documents::claim. The document stays the owner's until the
// claim is released (at the latest when it is dropped): release it once the operation's frame is
// queued for tsgo, or given up.
class CarrierClaim {
public:
  CarrierClaim(std::shared_ptr<Documents> documents, std::string key, bool created)
      : documents_(std::move(documents)), key_(std::move(key)), created_(created) {}
  CarrierClaim(CarrierClaim &&other) noexcept = default;
  CarrierClaim &operator=(CarrierClaim &&other) noexcept;
  CarrierClaim(const CarrierClaim &) = delete;
  CarrierClaim &operator=(const CarrierClaim &) = delete;
  ~CarrierClaim() { release(); }

  void release();
  // The open never reached tsgo: a carrier it made is forgotten (its key stays hidden); one that
  // was open before stays.
  void openFailed();
  // Whether this claim's open made a new carrier (rather than reopening or taking one over).
  [[nodiscard]] bool created() const noexcept { return created_; }
  // The close reached tsgo: the carrier is no longer open.
  void closed();

  enum class Outcome { Done, OpenFailed, Closed };

private:
  void settle(Outcome outcome);

  std::shared_ptr<Documents> documents_; // null once settled
  std::string key_;
  bool created_ = false;
};

class Documents : public std::enable_shared_from_this<Documents> {
  struct Private {};

public:
  enum class Intent { Open, Change, Close };
  // A carrier the editor took: close `uri` in tsgo before the editor's didOpen goes on.
  struct Taken {
    std::string uri;
    std::shared_ptr<CarrierOwner> owner;
  };

  [[nodiscard]] static std::shared_ptr<Documents>
  create(std::size_t maxKeys = kMaxCarrierKeys, std::size_t maxKeyBytes = kMaxCarrierKeyBytes);
  Documents(Private, std::size_t maxKeys, std::size_t maxKeyBytes)
      : maxKeys_(maxKeys), maxKeyBytes_(maxKeyBytes) {}
  Documents(const Documents &) = delete;
  Documents &operator=(const Documents &) = delete;

  // --- carriers ---
  // Admits `intent` on `uri` for `owner`. An open makes the carrier the owner's and its key
  // hidden before anything is sent.
  [[nodiscard]] support::Result<CarrierClaim, CarrierRefusal>
  claim(Intent intent, std::string_view uri, const std::shared_ptr<CarrierOwner> &owner);
  // True when `uri` is, in that spelling, one of `owner`'s open carriers.
  [[nodiscard]] bool owns(const CarrierOwner &owner, std::string_view uri) const;
  // The URIs of `owner`'s open carriers.
  [[nodiscard]] std::vector<std::string> carriersOf(const CarrierOwner &owner) const;
  [[nodiscard]] std::size_t carrierCount(const CarrierOwner &owner) const;
  // The owner is gone: its carriers stay open in tsgo for whoever opens them next.
  void release(CarrierOwner &owner);
  // Hides `uri`'s key without making it anyone's carrier (the relay's own carrier open).
  void rememberKey(std::string_view uri);

  // --- the editor ---
  // The editor opens `uri`. Its key stops hiding tsgo's words, and an open carrier of that key,
  // once the operations claimed on it are queued, is taken from its owner and returned.
  [[nodiscard]] std::optional<Taken> editorOpened(std::string_view uri);
  void editorClosed(std::string_view uri);
  // The editor's workspace folders and root, as URIs.
  void setRoots(const std::vector<std::string> &rootUris);

  // --- egress ---
  // `use(keys, folders)` under the lock.
  template <class Use> decltype(auto) read(Use &&use) const {
    std::lock_guard lock(mutex_);
    return std::forward<Use>(use)(std::as_const(keys_), std::as_const(folders_));
  }
  // True while no key is hidden; read without the lock.
  [[nodiscard]] bool noKeys() const noexcept { return noKeys_.load(std::memory_order_acquire); }

private:
  friend class CarrierClaim;
  struct Carrier {
    std::string uri;
    std::shared_ptr<CarrierOwner> owner;
    std::size_t claims = 0;
    bool taken = false; // the editor is opening it: no new claim
  };
  using Table = std::unordered_map<std::string, Carrier, support::KeyedStringHash, std::equal_to<>>;

  void hideLocked(const std::string &key);
  void settle(const std::string &key, CarrierClaim::Outcome outcome);
  void forgetLocked(Table::iterator carrier);

  const std::size_t maxKeys_;
  const std::size_t maxKeyBytes_;
  mutable std::mutex mutex_;
  std::condition_variable claimsSettled_;
  egress::CarrierKeySet keys_;         // GUARDED_BY(mutex_)
  egress::CarrierFolderIndex folders_; // GUARDED_BY(mutex_)
  Table carriers_;                     // GUARDED_BY(mutex_); by carrier key
  std::unordered_map<std::string, std::size_t, support::KeyedStringHash, std::equal_to<>>
      editorKeys_; // GUARDED_BY(mutex_); document key -> editor URIs open with it
  std::atomic<bool> noKeys_{true};
};

} // namespace kestal::relay
