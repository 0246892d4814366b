// The station's staff, at work while the traffic is on: a cashier who takes
// payment for each completed delivery a while after it completes and clears
// it, so that the pumps' stacks never fill up with unpaid sales, and files away
// each card read as long after it was read; and a manager
// who orders a tanker when a tank falls to its reorder level, which comes a
// while later and fills the tank. Neither draws at random: what they do
// follows from the forecourt and its clock alone, so a seed gives the same
// station every run.
#pragma once

#include <cstdint>
#include <map>

#include "Units.h"

namespace pomra::server {

class Forecourt;

struct StaffOptions {
  // A completed delivery is paid and cleared this long after it completes: long
  // enough for an operator's window, polling or taking events, to have shown it.
  int64_t cashierDelayMs = 120'000;
  static constexpr int64_t kMinCashierDelayMs = 10'000;
  static constexpr int64_t kMaxCashierDelayMs = 86'400'000;
};

class Staff {
 public:
  // The cashier's client ID on the deliveries it locks and clears: below every
  // client's ClientID (1 and up), so that no client can hold it.
  static constexpr int32_t kCashierClientId = 0;
  // A tanker is ordered when a tank holds less than this share of its capacity
  // (the low-product alarm comes at a tenth), and arrives this long after.
  static constexpr int kReorderPercent = 35;
  static constexpr int64_t kTankerDelayMs = 30 * 60'000;

  struct Counts {
    int64_t paid = 0;              // deliveries paid and cleared
    int64_t cardReadsFiled = 0;    // stored card reads deleted once their sale was done
    int64_t tankerDeliveries = 0;  // tanks refilled by a tanker the manager ordered
    Millilitres refilled = 0;      // what those tankers brought
  };

  explicit Staff(StaffOptions options) : options_(options) {}
  void step(Forecourt& forecourt, int64_t nowMs);  // called by the clock after each model step
  const Counts& counts() const { return counts_; }
  // The tankers on their way, by tank number: when each arrives.
  const std::map<int32_t, int64_t>& tankersDue() const { return tankersDue_; }

 private:
  void cashier(Forecourt& forecourt, int64_t nowMs);
  void manager(Forecourt& forecourt, int64_t nowMs);

  StaffOptions options_;
  int64_t nextLookMs_ = 0;
  Counts counts_;
  std::map<int32_t, int64_t> tankersDue_;
};

}  // namespace pomra::server
