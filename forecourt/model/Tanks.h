// The station's tanks: what each holds and its alarms. Deliveries draw from
// them; tankers, gauges set by hand and alarms raised at the tank change them.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "Reports.h"
#include "Station.h"
#include "Units.h"

namespace pomra::server {

class Tanks {
 public:
  struct Tank {
    TankConfig cfg;
    Millilitres volume = 0;
    int32_t alarms = 0;
  };

  Tanks(const std::vector<TankConfig>& configs, Reports& reports);
  // Volumes saved by number; throws std::runtime_error for a tank this station does not have.
  void restore(const std::map<int32_t, Millilitres>& volumes);
  // A tank below a tenth of its capacity starts with its low-product alarm on.
  void markLowOnStart();

  const std::vector<Tank>& all() const { return tanks_; }
  int32_t size() const { return static_cast<int32_t>(tanks_.size()); }
  int32_t indexByNumber(int32_t number) const;  // a Refusal for an unknown number
  const Tank& byId(int32_t id) const;

  // A completed delivery took `volume` from the tank; checkLevel then raises the low-product alarm when it is due.
  void take(int32_t index, Millilitres volume) { tanks_[static_cast<size_t>(index)].volume -= volume; }
  void checkLevel(int32_t index);

  void raiseAlarm(int32_t number, int32_t mask);
  void refill(int32_t number);
  // `running`: what the tank's running deliveries have drawn so far, which a new level may not take back.
  void setVolume(int32_t number, Millilitres volume, Millilitres running);

 private:
  Reports& reports_;
  std::vector<Tank> tanks_;
};

}  // namespace pomra::server
