// The pumps' radio (ZigBee) devices: each reports its link once a minute. The
// figures wander a little, drawn from a generator of their own so that they do
// not disturb the traffic's draws.
#pragma once

#include <cstdint>

#include "Pumps.h"
#include "Reports.h"

namespace pomra::server {

class RadioLinks {
 public:
  RadioLinks(uint32_t seed, const Pumps& pumps, Reports& reports);
  // The clock moved: the devices report when their minute is up.
  void step(int64_t nowMs);

 private:
  void report();

  const Pumps& pumps_;
  Reports& reports_;
  int64_t nextReportMs_;
  uint64_t noise_;
};

}  // namespace pomra::server
