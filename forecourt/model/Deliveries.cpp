/*
 * Holds the deliveries by ID and decides which client may settle one. A delivery is stored under a
 * fresh ID, can be locked once it is completed, and passes the check for clearing only while the
 * asking client holds that lock. A lockedBy of -1 means nobody holds it. Lock changes are emitted
 * as events after the field is set.
 */
#include "Deliveries.h"

#include <algorithm>
#include <string>

#include "pomra_codes.h"

namespace pomra::server {

Delivery& Deliveries::byId(int32_t id) {
  auto it = deliveries_.find(id);
  if (it == deliveries_.end()) refuse(Result::NotFound, "no delivery with ID " + std::to_string(id));
  return it->second;
}

const Delivery& Deliveries::byId(int32_t id) const { return const_cast<Deliveries*>(this)->byId(id); }

int32_t Deliveries::count() const {
  int32_t n = 0;
  for (const auto& [id, d] : deliveries_)
    if (d.state == DeliveryState::Completed) ++n;
  return n;
}

// Counts from 1 in ascending ID order and skips deliveries that are not completed, so ordinals run
// from 1 to count().
int32_t Deliveries::idByOrdinal(int32_t index) const {
  int32_t n = 0;
  for (const auto& [id, d] : deliveries_)
    if (d.state == DeliveryState::Completed && ++n == index) return id;
  refuse(Result::NotFound, "no delivery at ordinal " + std::to_string(index));
}

Delivery& Deliveries::start(Delivery d) {
  d.id = nextId_++;
  return deliveries_[d.id] = d;
}

void Deliveries::lock(int32_t id, int32_t clientId) {
  Delivery& d = byId(id);
  if (d.state != DeliveryState::Completed) refuse(Result::DeliveryNotComplete);
  // Locking again by the holder succeeds without a second event.
  if (d.lockedBy == clientId) return;
  if (d.lockedBy != -1) refuse(Result::LockedByOtherClient, "held by client " + std::to_string(d.lockedBy));
  d.lockedBy = clientId;
  reports_.emit(event::DeliveryLocked{id});
}

// Only checks and changes nothing. The lock is tested before the type, so a client without the
// lock never learns of a type mismatch.
void Deliveries::checkClear(const Delivery& d, int16_t deliveryType, int32_t clientId) const {
  if (d.state != DeliveryState::Completed) refuse(Result::DeliveryNotComplete);
  if (d.lockedBy == -1) refuse(Result::NotLockedByClient);
  if (d.lockedBy != clientId) refuse(Result::LockedByOtherClient, "held by client " + std::to_string(d.lockedBy));
  if (d.type != deliveryType) refuse(Result::WrongDeliveryType, "the delivery's type is " + std::to_string(d.type));
}

void Deliveries::releaseLocks(int32_t clientId) {
  for (auto& [id, d] : deliveries_) {
    if (d.lockedBy != clientId) continue;
    d.lockedBy = -1;
    // The same event as for locking; it carries just the ID, so lockedBy tells the two apart.
    reports_.emit(event::DeliveryLocked{id});
  }
}

bool Deliveries::holdsLocks(int32_t clientId) const {
  return std::any_of(deliveries_.begin(), deliveries_.end(),
                     [&](const auto& entry) { return entry.second.lockedBy == clientId; });
}

}  // namespace pomra::server
