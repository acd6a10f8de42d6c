/*
 * Guards the tables in which requests and their answers meet, each operation taking its table's
 * mutex once. A reply slot leaves PendingRequests through a single winner: whichever of take,
 * remove or closeAndTakeAll locks first moves it out, and the others find nothing. Slots are moved
 * out under the lock and dropped after it, since dropping one fails its waiter.
 */
#include "tsgo_api/relay/relay_state.hpp"

#include <utility>

namespace kestal::relay {

bool PendingRequests::insert(std::string id, ReplySender slot) {
  std::optional<ReplySender> replaced;
  {
    std::lock_guard lock(mutex_);
    if (closed_)
      return false;
    // A new id gets an empty slot, filled below; for a duplicate, try_emplace leaves the old slot
    // untouched so it can be moved out first.
    auto [it, inserted] = entries_.try_emplace(std::move(id));
    if (!inserted)
      replaced.emplace(std::move(it->second));
    it->second = std::move(slot);
  }
  // `replaced` closes its slot here, outside the lock.
  return true;
}

std::optional<ReplySender> PendingRequests::take(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end())
    return std::nullopt;
  std::optional<ReplySender> slot(std::move(it->second));
  entries_.erase(it);
  return slot;
}

PendingRequests::Removal PendingRequests::remove(std::string_view id) {
  // Dropped after the lock is released.
  std::optional<ReplySender> slot = take(id);
  // Gone tells a caller giving up that ServeLoop or the closing took the slot first.
  return slot ? Removal::Removed : Removal::Gone;
}

std::vector<ReplySender> PendingRequests::closeAndTakeAll() {
  std::vector<ReplySender> slots;
  std::lock_guard lock(mutex_);
  // Set under the same lock that empties the table: a racing insert either lands before and is
  // collected here, or sees the flag and fails.
  closed_ = true;
  slots.reserve(entries_.size());
  for (auto &[id, slot] : entries_)
    slots.push_back(std::move(slot));
  entries_.clear();
  return slots;
}

bool PendingRequests::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t PendingRequests::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void EditorRequestMethods::insert(std::string idKey, std::string method) {
  std::lock_guard lock(mutex_);
  methods_.insert_or_assign(std::move(idKey), std::move(method));
}

std::optional<std::string> EditorRequestMethods::take(std::string_view idKey) {
  std::lock_guard lock(mutex_);
  auto it = methods_.find(idKey);
  if (it == methods_.end())
    return std::nullopt;
  std::optional<std::string> method(std::move(it->second));
  methods_.erase(it);
  return method;
}

// Leaves the entry open, unlike take, and returns a copy that stays valid once another thread
// takes the entry.
std::optional<std::string> EditorRequestMethods::find(std::string_view idKey) const {
  std::lock_guard lock(mutex_);
  auto it = methods_.find(idKey);
  if (it == methods_.end())
    return std::nullopt;
  return it->second;
}

std::size_t EditorRequestMethods::size() const {
  std::lock_guard lock(mutex_);
  return methods_.size();
}

void InitializeObservationSlot::record(InitializeObservation observation) {
  std::optional<InitializeObservation> previous;
  std::lock_guard lock(mutex_);
  previous = std::exchange(observation_, std::move(observation));
  // `previous` is freed after the unlock (declared before the guard).
}

std::optional<InitializeObservation> InitializeObservationSlot::copy() const {
  std::lock_guard lock(mutex_);
  return observation_;
}

} // namespace kestal::relay
