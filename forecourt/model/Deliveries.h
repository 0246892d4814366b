// The deliveries the pumps have made: running ones and completed ones until
// they are cleared, each with the client that holds its lock. IDs are taken in
// order and never given twice.
#pragma once

#include <cstdint>
#include <map>

#include "Reports.h"
#include "Types.h"

namespace pomra::server {

class Deliveries {
 public:
  explicit Deliveries(Reports& reports) : reports_(reports) {}

  const std::map<int32_t, Delivery>& all() const { return deliveries_; }
  int32_t nextId() const { return nextId_; }
  const Delivery& byId(int32_t id) const;  // a Refusal for an unknown ID
  Delivery& byId(int32_t id);
  Delivery& at(int32_t id) { return deliveries_.at(id); }
  int32_t count() const;  // completed ones
  int32_t idByOrdinal(int32_t index) const;

  // A new delivery with the next ID.
  Delivery& start(Delivery d);
  // One carried on from an earlier run, with its ID; then the ID the next one takes.
  void restore(const Delivery& d) { deliveries_[d.id] = d; }
  void restoreNextId(int32_t id) { nextId_ = id; }
  void erase(int32_t id) { deliveries_.erase(id); }

  void lock(int32_t id, int32_t clientId);
  // Refuses the clear of a delivery that is not complete, not locked by the client or of another type.
  void checkClear(const Delivery& d, int16_t deliveryType, int32_t clientId) const;
  void releaseLocks(int32_t clientId);
  bool holdsLocks(int32_t clientId) const;

 private:
  Reports& reports_;
  std::map<int32_t, Delivery> deliveries_;
  int32_t nextId_ = 1;
};

}  // namespace pomra::server
