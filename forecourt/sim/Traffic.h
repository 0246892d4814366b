// Simulated customers: they arrive at random, some show a card, lift a nozzle,
// wait to be authorised (by a client, or by the server itself when nobody does
// within a few seconds), fill up and hang up. The same seed gives the same
// customers, because every draw comes from one seeded generator stepped only by
// the model's clock.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "Units.h"

namespace pomra::server {

class Forecourt;

class Traffic {
 public:
  Traffic(double customersPerMinute, uint32_t seed);
  void step(Forecourt& forecourt, int64_t nowMs);  // called by the clock after each model step
  // New customers per minute from now on; 0: nobody new arrives, those here finish.
  void setRate(double customersPerMinute);

  static constexpr int64_t kServerAuthoriseAfterMs = 5000;

  struct Counts {
    int64_t arrived = 0;
    int64_t leftWithoutFuel = 0;  // found no pump free, waited too long, or were refused
  };
  const Counts& counts() const { return counts_; }

 private:
  enum class Phase { ShowingCard, WaitingToLift, WaitingForAuthorisation, Fuelling, HangingUp };
  struct Customer {
    int32_t pumpIndex = 0;
    int32_t pumpOutages = 0;  // the pump's outages when the customer came
    int32_t hoseNumber = 1;
    Phase phase = Phase::WaitingToLift;
    int64_t dueMs = 0;  // when the customer acts next
    int64_t giveUpMs = 0;
    bool serverAuthorised = false;
    Millilitres wants = 0;
    int16_t presetType = 0;  // 0: none, else a limit type
    double presetValue = 0;
    int64_t tag = 0;
    int16_t cardType = 0;
  };

  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  void arrive(Forecourt& forecourt, int64_t nowMs);
  bool act(Forecourt& forecourt, Customer& customer, int64_t nowMs);  // false: the customer has left

  std::mt19937 rng_;
  uint32_t arrivalThreshold_;  // chance of an arrival per step, scaled to 2^32
  std::vector<Customer> customers_;
  Counts counts_;
};

}  // namespace pomra::server
