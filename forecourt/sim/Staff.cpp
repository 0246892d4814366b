#include "Staff.h"

#include <string>
#include <vector>

#include "Forecourt.h"

namespace pomra::server {

void Staff::step(Forecourt& forecourt, int64_t nowMs) {
  // Staff look round once a simulated second; nothing they do is finer than that.
  if (nowMs < nextLookMs_) return;
  nextLookMs_ = nowMs + 1000;
  cashier(forecourt, nowMs);
  manager(forecourt, nowMs);
}

void Staff::cashier(Forecourt& forecourt, int64_t nowMs) {
  std::vector<std::pair<int32_t, int16_t>> due;  // id and type; the map changes as they are cleared
  for (const auto& [id, d] : forecourt.deliveries()) {
    // A delivery a client has locked is that client's to clear; one the cashier
    // locked at the panel is the cashier's own.
    const bool free = d.lockedBy == -1 || d.lockedBy == kCashierClientId;
    if (d.state == DeliveryState::Completed && free && nowMs - d.completedMs >= options_.cashierDelayMs)
      due.emplace_back(id, d.type);
  }
  for (const auto& [id, type] : due) {
    try {
      forecourt.lockDelivery(id, kCashierClientId);
      forecourt.clearDelivery(id, type, kCashierClientId);
      ++counts_.paid;
    } catch (const Refusal& e) {
      forecourt.note("cashier: delivery " + std::to_string(id) + " not cleared: " + e.message);
      forecourt.releaseLocks(kCashierClientId);
    }
  }
  // A card read has done its work once its sale is paid: the cashier files it
  // away after the same delay, so that the controller's store of reads does not
  // fill up and turn card customers away.
  const double delayDays = static_cast<double>(options_.cashierDelayMs) / 86'400'000.0;
  std::vector<int32_t> filed;
  for (const auto& [id, read] : forecourt.cardReads()) {
    if (forecourt.now() - read.timeStamp >= delayDays) filed.push_back(id);
  }
  for (int32_t id : filed) forecourt.deleteCardRead(id);
  counts_.cardReadsFiled += static_cast<int64_t>(filed.size());
}

void Staff::manager(Forecourt& forecourt, int64_t nowMs) {
  for (const Forecourt::Tank& tank : forecourt.tanks()) {
    const int32_t number = tank.cfg.number;
    const bool low = tank.volume * 100 < tank.cfg.capacity * kReorderPercent;
    const auto due = tankersDue_.find(number);
    if (due == tankersDue_.end()) {
      if (low) {
        tankersDue_[number] = nowMs + kTankerDelayMs;
        forecourt.note("manager: a tanker is ordered for tank " + std::to_string(number));
      }
    } else if (!low) {
      tankersDue_.erase(due);  // filled meanwhile by someone else
    } else if (nowMs >= due->second) {
      tankersDue_.erase(due);
      const Millilitres before = tank.volume;
      forecourt.refillTank(number);  // `tank` refers to the forecourt's own, now full
      ++counts_.tankerDeliveries;
      counts_.refilled += tank.volume - before;
    }
  }
}

}  // namespace pomra::server
