/*
 * Moves simulated time in steps of at most Forecourt::kStepMs. Within a step the forecourt goes
 * first, so that traffic, where configured, acts on pumps already at the new time.
 */
#include "Simulation.h"

#include <algorithm>

namespace pomra::server {

Simulation::Simulation(Forecourt& forecourt, std::optional<TrafficOptions> traffic) : forecourt_(forecourt) {
  if (traffic) traffic_ = std::make_unique<Traffic>(traffic->customersPerMinute, traffic->seed);
}

void Simulation::advance(int64_t milliseconds) {
  while (milliseconds > 0) {
    const int64_t step = std::min(milliseconds, Forecourt::kStepMs);
    milliseconds -= step;
    forecourt_.step(step);
    if (traffic_) traffic_->step(forecourt_, forecourt_.nowMs());
  }
}

}  // namespace pomra::server
