#include "TankGauge.h"

#include <array>
#include <cmath>

namespace pomra::server {

namespace {

// Level of a horizontal cylinder holding a fraction of its volume, as a fraction of its diameter.
double solveLevelFraction(double volumeFraction) {
  double lo = 0, hi = 2 * M_PI;  // the angle the liquid surface subtends at the axis
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2;
    if ((mid - std::sin(mid)) / (2 * M_PI) < volumeFraction) lo = mid; else hi = mid;
  }
  return (1 - std::cos(lo / 2)) / 2;
}

double cylinderLevelFraction(double volumeFraction) {
  if (volumeFraction <= 0) return 0;
  if (volumeFraction >= 1) return 1;
  // The bisection below is dear, and the tanks report the same few fractions over
  // and over (volumes move only with deliveries): remember the last ones.
  struct Solved {
    double fraction = -1, level = 0;
  };
  thread_local std::array<Solved, 16> solved;
  thread_local size_t next = 0;
  for (const Solved& s : solved)
    if (s.fraction == volumeFraction) return s.level;
  Solved& slot = solved[next++ % solved.size()];
  slot = {volumeFraction, solveLevelFraction(volumeFraction)};
  return slot.level;
}

double round1(double v) { return std::round(v * 10.0) / 10.0; }

}  // namespace

TankGauge gaugeOf(const Tanks::Tank& t) {
  TankGauge r{};
  r.capacity = litres(t.cfg.capacity);
  r.volume = litres(t.volume);
  r.diameterMm = t.cfg.diameter * 1000.0;
  // Volume corrected to 15 degrees with the expansion of a light fuel.
  r.tcVolume = std::round(r.volume * (1.0 - 0.00095 * (t.cfg.temperature - 15.0)) * 1000.0) / 1000.0;
  r.ullage = litres(t.cfg.capacity - t.volume - t.cfg.waterVolume);
  r.temperature = t.cfg.temperature;
  r.productLevel = round1(r.diameterMm * cylinderLevelFraction(static_cast<double>(t.volume + t.cfg.waterVolume) /
                                                               static_cast<double>(t.cfg.capacity)));
  r.waterVolume = litres(t.cfg.waterVolume);
  r.waterLevel = round1(r.diameterMm * cylinderLevelFraction(static_cast<double>(t.cfg.waterVolume) /
                                                             static_cast<double>(t.cfg.capacity)));
  return r;
}

}  // namespace pomra::server
