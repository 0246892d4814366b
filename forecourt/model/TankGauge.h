// What a tank's gauge reads: litres, levels in millimetres of a horizontal
// cylinder, and the volume corrected to 15 degrees.
#pragma once

#include "Tanks.h"

namespace pomra::server {

struct TankGauge {
  double volume, tcVolume, ullage, temperature, productLevel, waterVolume, waterLevel, capacity, diameterMm;
};

TankGauge gaugeOf(const Tanks::Tank& tank);

}  // namespace pomra::server
