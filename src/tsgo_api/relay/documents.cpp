/*
 * Keeps the open carriers, the editor's open counts and the hidden keys with their folder index in
 * step under one mutex. claim() admits an operation and raises the carrier's claim count; the
 * returned CarrierClaim ends in settle(), which lowers the count, drops the carrier after a close
 * or failed open, and wakes editorOpened(). That wait puts the editor's takeover behind the
 * operations already admitted. Carriers are keyed by uri::carrierKey and editor documents by
 * uri::documentKey, so a takeover depends on both giving the same key.
 */
#include "tsgo_api/relay/documents.hpp"

#include "span/uri/uri.hpp"

namespace kestal::relay {
namespace {

CarrierRefusal refusalOf(uri::UriFault fault) {
  switch (fault) {
  case uri::UriFault::QueryOrFragment:
    return CarrierRefusal::QueryOrFragment;
  case uri::UriFault::DotSegment:
    return CarrierRefusal::DotSegment;
  case uri::UriFault::EmptySegment:
    return CarrierRefusal::EmptySegment;
  case uri::UriFault::NoFileName:
    return CarrierRefusal::NoFileName;
  }
  return CarrierRefusal::NoFileName;
}

} // namespace

CarrierClaim &CarrierClaim::operator=(CarrierClaim &&other) noexcept {
  if (this != &other) {
    // The claim held so far is settled first; otherwise its count would never drop and
    // editorOpened() could wait forever.
    release();
    documents_ = std::move(other.documents_);
    key_ = std::move(other.key_);
    created_ = other.created_;
  }
  return *this;
}

void CarrierClaim::release() { settle(Outcome::Done); }
// Only the claim that made the carrier may remove it; a failed reopen just gives its count back.
void CarrierClaim::openFailed() { settle(created_ ? Outcome::OpenFailed : Outcome::Done); }
void CarrierClaim::closed() { settle(Outcome::Closed); }

void CarrierClaim::settle(Outcome outcome) {
  // Emptying the pointer makes settling happen once: after closed(), the destructor's release()
  // finds null and does nothing.
  if (auto documents = std::exchange(documents_, nullptr)) {
    documents->settle(key_, outcome);
  }
}

std::shared_ptr<Documents> Documents::create(std::size_t maxKeys, std::size_t maxKeyBytes) {
  return std::make_shared<Documents>(Private{}, maxKeys, maxKeyBytes);
}

support::Result<CarrierClaim, CarrierRefusal>
Documents::claim(Intent intent, std::string_view uri, const std::shared_ptr<CarrierOwner> &owner) {
  // A change or close skips this check because it must match the stored URI exactly, and that one
  // passed here when opened.
  if (intent == Intent::Open) {
    if (const std::optional<uri::UriFault> fault = uri::uriFault(uri)) {
      return support::Err{refusalOf(*fault)};
    }
  }
  std::string key = uri::carrierKey(uri);
  std::lock_guard lock(mutex_);
  auto carrier = carriers_.find(key);
  if (intent != Intent::Open) {
    if (carrier == carriers_.end() || carrier->second.taken || carrier->second.owner != owner ||
        carrier->second.uri != uri) {
      return support::Err{CarrierRefusal::NotOwn};
    }
    ++carrier->second.claims;
    return CarrierClaim(shared_from_this(), std::move(key), false);
  }
  if (editorKeys_.find(key) != editorKeys_.end()) {
    return support::Err{CarrierRefusal::EditorDocument};
  }
  if (carrier != carriers_.end()) {
    Carrier &open = carrier->second;
    if (open.taken) {
      return support::Err{CarrierRefusal::EditorDocument};
    }
    if (open.owner != owner) {
      if (open.owner->live_) {
        return support::Err{CarrierRefusal::OtherConnection};
      }
      // Left by a connection that is gone: the new owner takes it over.
      --open.owner->carriers_;
      open.owner = owner;
      ++owner->carriers_;
    }
    // A reopen may spell the same key differently; later changes and closes must then use this
    // spelling.
    open.uri = std::string(uri);
    ++open.claims;
    return CarrierClaim(shared_from_this(), std::move(key), false);
  }
  // Checked before any table is touched, so a refusal leaves no trace. With a byte limit of 10 and
  // 7 held, a new key of 3 bytes fits and one of 4 is refused.
  if (!keys_.containsKey(key) &&
      (keys_.size() >= maxKeys_ || keys_.keyBytes() + key.size() > maxKeyBytes_)) {
    return support::Err{CarrierRefusal::RelayFull};
  }
  hideLocked(key);
  Carrier &added = carriers_[key];
  added.uri = std::string(uri);
  added.owner = owner;
  added.claims = 1;
  ++owner->carriers_;
  return CarrierClaim(shared_from_this(), std::move(key), true);
}

bool Documents::owns(const CarrierOwner &owner, std::string_view uri) const {
  std::string scratch;
  const std::string_view key = uri::carrierKey(uri, scratch);
  std::lock_guard lock(mutex_);
  const auto carrier = carriers_.find(key);
  return carrier != carriers_.end() && carrier->second.owner.get() == &owner &&
         !carrier->second.taken && carrier->second.uri == uri;
}

std::vector<std::string> Documents::carriersOf(const CarrierOwner &owner) const {
  std::vector<std::string> uris;
  std::lock_guard lock(mutex_);
  for (const auto &[key, carrier] : carriers_) {
    if (carrier.owner.get() == &owner && !carrier.taken) {
      uris.push_back(carrier.uri);
    }
  }
  return uris;
}

std::size_t Documents::carrierCount(const CarrierOwner &owner) const {
  std::lock_guard lock(mutex_);
  return owner.carriers_;
}

void Documents::release(CarrierOwner &owner) {
  std::lock_guard lock(mutex_);
  // Carriers keep their shared pointer to the owner, so claim() can still read this flag and hand
  // them over later.
  owner.live_ = false;
}

void Documents::rememberKey(std::string_view uri) {
  const std::string key = uri::carrierKey(uri);
  std::lock_guard lock(mutex_);
  hideLocked(key);
}

std::optional<Documents::Taken> Documents::editorOpened(std::string_view uri) {
  const std::string key = uri::documentKey(uri);
  std::optional<Taken> taken;
  std::unique_lock lock(mutex_);
  // Counted because several editor opens can share a key: the folder index hears of 0 to 1, not of
  // 1 to 2. Raising it before the wait also makes claim() refuse new opens meanwhile.
  if (editorKeys_[key]++ == 0) {
    folders_.editorOpened(key);
  }
  if (auto carrier = carriers_.find(key); carrier != carriers_.end()) {
    carrier->second.taken = true;
    // What is already claimed reaches tsgo first; nothing new is admitted meanwhile.
    claimsSettled_.wait(lock, [&] {
      // Looked up afresh each time, since the wait gives up the mutex and settle() may erase the
      // carrier.
      const auto it = carriers_.find(key);
      return it == carriers_.end() || it->second.claims == 0;
    });
    if (const auto it = carriers_.find(key); it != carriers_.end()) {
      taken = Taken{it->second.uri, it->second.owner};
      forgetLocked(it);
    }
  }
  // Comes after the wait, so the key stays hidden while claimed operations are still being queued.
  if (keys_.removeKey(key)) {
    folders_.removeCarrier(key);
    noKeys_.store(keys_.empty(), std::memory_order_release);
  }
  // The callback runs unlocked, so it may call back into Documents without deadlock; `taken` keeps
  // the owner alive.
  lock.unlock();
  if (taken && taken->owner->taken_) {
    taken->owner->taken_(taken->uri);
  }
  return taken;
}

void Documents::editorClosed(std::string_view uri) {
  const std::string key = uri::documentKey(uri);
  std::lock_guard lock(mutex_);
  const auto it = editorKeys_.find(key);
  if (it == editorKeys_.end()) {
    return;
  }
  // With two opens of a key, the first close only lowers the count to 1. The last one erases the
  // entry, but does not hide the key again.
  if (--it->second == 0) {
    editorKeys_.erase(it);
    folders_.editorClosed(key);
  }
}

void Documents::setRoots(const std::vector<std::string> &rootUris) {
  std::vector<std::string> roots;
  for (const std::string &uri : rootUris) {
    if (std::string key = egress::rootKey(uri); !key.empty()) {
      roots.push_back(std::move(key));
    }
  }
  std::lock_guard lock(mutex_);
  // Passing the keys under the same lock keeps them from changing while the index takes the new
  // roots.
  folders_.setRoots(std::move(roots), keys_);
}

void Documents::hideLocked(const std::string &key) {
  if (keys_.addKey(key)) {
    folders_.addCarrier(key);
    noKeys_.store(false, std::memory_order_release);
  }
}

void Documents::forgetLocked(Table::iterator carrier) {
  // Must precede the erase, which destroys the carrier's reference to its owner.
  --carrier->second.owner->carriers_;
  carriers_.erase(carrier);
}

void Documents::settle(const std::string &key, CarrierClaim::Outcome outcome) {
  {
    std::lock_guard lock(mutex_);
    const auto carrier = carriers_.find(key);
    // Another claim's close may already have erased the carrier, whatever its remaining count;
    // that claim did the waking.
    if (carrier == carriers_.end()) {
      return;
    }
    --carrier->second.claims;
    // Even while the editor waits to take it: a closed carrier needs no closing.
    if (outcome != CarrierClaim::Outcome::Done) {
      forgetLocked(carrier);
    }
  }
  // One condition variable serves every key, so all waiters are woken and each checks its own
  // carrier.
  claimsSettled_.notify_all();
}

} // namespace kestal::relay
