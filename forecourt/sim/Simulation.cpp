/*
 * Runs the forecourt, then the customers, then the staff in each step, so that each acts on what
 * the one before left. Traffic and Staff are created together and outlive a switch-off, which
 * keeps their counts and the random sequence going.
 */
#include "Simulation.h"

#include <algorithm>

namespace pomra::server {

Simulation::Simulation(Forecourt& forecourt, std::optional<TrafficOptions> traffic)
    : forecourt_(forecourt), options_(traffic.value_or(TrafficOptions{})), on_(traffic.has_value()) {
  if (traffic) {
    traffic_ = std::make_unique<Traffic>(traffic->customersPerMinute, traffic->seed);
    staff_ = std::make_unique<Staff>(traffic->staff);
  }
}

void Simulation::setTraffic(bool on, double customersPerMinute) {
  options_.customersPerMinute = customersPerMinute;
  on_ = on;
  if (!traffic_) {
    // The seed is the constructor's, or the default; later calls change only the rate.
    traffic_ = std::make_unique<Traffic>(customersPerMinute, options_.seed);
    staff_ = std::make_unique<Staff>(options_.staff);
  }
  traffic_->setRate(on ? customersPerMinute : 0.0);
}

void Simulation::advance(int64_t milliseconds) {
  while (milliseconds > 0) {
    const int64_t step = std::min(milliseconds, Forecourt::kStepMs);
    milliseconds -= step;
    forecourt_.step(step);
    if (traffic_) traffic_->step(forecourt_, forecourt_.nowMs());
    // With the traffic off nothing happens by itself: the staff rest too.
    if (on_ && staff_) staff_->step(forecourt_, forecourt_.nowMs());
  }
}

}  // namespace pomra::server
