/*
 * Holds the tanks in configuration order; a tank's position there is the index that checkLevel and
 * the events use, while commands name it by number. Each command turns the number into an index,
 * makes its checks before it changes anything, then updates volume or alarms, and emits
 * TankChanged last, so that the event follows the finished change.
 */
#include "Tanks.h"

#include <algorithm>
#include <string>

#include "Limits.h"
#include "Types.h"
#include "SavedStation.h"
#include "pomra_codes.h"

namespace pomra::server {

Tanks::Tanks(const std::vector<TankConfig>& configs, Reports& reports) : reports_(reports) {
  for (const auto& t : configs) {
    Tank tank;
    tank.cfg = t;
    tank.volume = t.volume;
    tanks_.push_back(tank);
  }
}

// Tanks absent from the map keep their configured volume. Alarms are not touched, so
// markLowOnStart has to run afterwards to judge the restored levels.
void Tanks::restore(const std::map<int32_t, Millilitres>& volumes) {
  for (const auto& entry : volumes) {
    const int32_t number = entry.first;
    auto it = std::find_if(tanks_.begin(), tanks_.end(), [&](const Tank& t) { return t.cfg.number == number; });
    if (it == tanks_.end()) savedMismatch("the state holds tank " + std::to_string(number));
    it->volume = entry.second;
  }
}

// Sets the bit without logging, and checkLevel then stays silent for that tank until the bit has
// been cleared.
void Tanks::markLowOnStart() {
  for (auto& tank : tanks_)
    if (tank.volume * 10 < tank.cfg.capacity) tank.alarms |= TankAlarm::LowProduct;
}

int32_t Tanks::indexByNumber(int32_t number) const {
  for (size_t i = 0; i < tanks_.size(); ++i)
    if (tanks_[i].cfg.number == number) return static_cast<int32_t>(i);
  refuse(Result::NotFound, "no tank number " + std::to_string(number));
}

const Tanks::Tank& Tanks::byId(int32_t id) const {
  for (const auto& t : tanks_)
    if (t.cfg.id == id) return t;
  refuse(Result::NotFound, "no tank with ID " + std::to_string(id));
}

void Tanks::checkLevel(int32_t ti) {
  Tank& tank = tanks_[static_cast<size_t>(ti)];
  // Multiplying avoids the rounding of a division: with a capacity of 15,000,000 ml, 1,499,999 ml
  // is low and 1,500,000 ml is not.
  const bool low = tank.volume * 10 < tank.cfg.capacity;
  if (low && !(tank.alarms & TankAlarm::LowProduct)) {
    tank.alarms |= TankAlarm::LowProduct;
    reports_.logEvent(2, tank.cfg.id, tank.cfg.number, tank.cfg.name, 2, 4, "Nível baixo de produto", ti);
  }
}

void Tanks::raiseAlarm(int32_t tankNumber, int32_t mask) {
  const int32_t ti = indexByNumber(tankNumber);
  if (!limits::kTankAlarmMasks.contains(mask))
    refuse(Result::InvalidParameter, "Mask runs " + limits::fromTo(limits::kTankAlarmMasks));
  Tank& t = tanks_[ti];
  // The mask replaces every bit, so 0 clears the low-product alarm too; the next checkLevel raises
  // it again if the tank is still low.
  t.alarms = mask;
  reports_.logEvent(2, t.cfg.id, t.cfg.number, t.cfg.name, static_cast<int16_t>(mask ? 3 : 1), 3,
                    mask ? "Alarme de tanque, máscara " + std::to_string(mask)
                         : std::string("Alarmes do tanque normalizados"),
                    ti);
  reports_.emit(event::TankChanged{ti});
}

void Tanks::refill(int32_t tankNumber) {
  const int32_t ti = indexByNumber(tankNumber);
  Tank& t = tanks_[ti];
  // Water takes up room: 15,000,000 ml of capacity with 200,000 of water and 4,800,000 of product
  // receives 10,000,000, logged as 10000 L.
  const Millilitres received = t.cfg.capacity - t.cfg.waterVolume - t.volume;
  t.volume += received;
  t.alarms &= ~TankAlarm::LowProduct;
  reports_.note("tank " + std::to_string(t.cfg.number) + " refilled");
  // The gauge sees the level rise, as after any tanker's drop.
  reports_.logEvent(2, t.cfg.id, t.cfg.number, t.cfg.name, 1, 5,
                    "Descarga de combustível recebida: " + std::to_string(received / 1000) + " L", ti);
  reports_.emit(event::TankChanged{ti});
}

void Tanks::setVolume(int32_t tankNumber, Millilitres volume, Millilitres running) {
  const int32_t ti = indexByNumber(tankNumber);
  Tank& t = tanks_[ti];
  const Millilitres room = t.cfg.capacity - t.cfg.waterVolume;
  if (volume < 0 || volume > room)
    refuse(Result::InvalidParameter, "the tank holds from 0 to " + std::to_string(room) + " ml of product");
  // The running deliveries' fuel is still counted in the tank until they complete; a level
  // below it would take back fuel that the customers already have.
  if (volume < running)
    refuse(Result::InvalidParameter, "the running deliveries have drawn " + std::to_string(running) + " ml from it");
  t.volume = volume;
  // The low-product alarm follows the level both ways; the others are not about it.
  if (t.volume * 10 >= t.cfg.capacity) t.alarms &= ~TankAlarm::LowProduct;
  // Logs only a fall below a tenth: a tank that was already low kept its bit above, so it is not
  // reported twice.
  checkLevel(ti);
  reports_.note("tank " + std::to_string(t.cfg.number) + " set to " + std::to_string(volume) + " ml");
  reports_.emit(event::TankChanged{ti});
}

}  // namespace pomra::server
