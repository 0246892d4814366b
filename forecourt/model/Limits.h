// The fixed bounds of the station's numbers and of what the forecourt is asked to do.
// Station files are read within them, the forecourt refuses a call outside them, and
// the service's description states them: each is written here once.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "pomra_codes.h"

namespace pomra::server::limits {

// From minimum to maximum, both included.
template <class T>
struct Bounds {
  T minimum;
  T maximum;
  constexpr bool contains(T v) const { return v >= minimum && v <= maximum; }
};

// The demo keeps one status character for each of 50 pump positions.
constexpr Bounds<int32_t> kPumpNumbers{1, 50};
constexpr Bounds<int32_t> kHoseNumbers{1, 4};  // on one pump
constexpr Bounds<int32_t> kTankNumbers{1, 99};

// A hose's price, reais per litre, with at most three decimals.
constexpr Bounds<double> kPrices{0.001, 99.999};
// A preset's limit: money in reais (LimitType 2), volume in litres (LimitType 3).
constexpr Bounds<double> kMoneyPresets{0.01, 9999.99};
constexpr Bounds<double> kVolumePresets{0.001, 9999.999};
// A running delivery's flow, millilitres per minute.
constexpr Bounds<int32_t> kFlowRates{1, 200000};
// A tank's alarms, a mask of TankAlarm bits.
constexpr Bounds<int32_t> kTankAlarmMasks{0, TankAlarm::All};

// "from 0.01 to 9999.99", as a refusal names the bounds.
template <class T>
std::string fromTo(const Bounds<T>& b) {
  std::ostringstream text;
  text.precision(10);  // every decimal of the bounds, none made up
  text << "from " << b.minimum << " to " << b.maximum;
  return text.str();
}

}  // namespace pomra::server::limits
