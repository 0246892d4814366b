// The model's clock: it moves the forecourt on in steps and, after each step,
// lets the simulated customers and, while they come, the station's staff act
// on the forecourt as it then stands. Both are siblings of the forecourt, not
// parts of it: they use only its public commands, as any client does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Forecourt.h"
#include "Staff.h"
#include "Traffic.h"

namespace pomra::server {

struct TrafficOptions {
  double customersPerMinute = 4.0;
  uint32_t seed = 1;
  StaffOptions staff;
};

class Simulation {
 public:
  // No traffic options: the forecourt moves only with what clients and scripts do.
  Simulation(Forecourt& forecourt, std::optional<TrafficOptions> traffic);

  // Moves the model on in steps of at most Forecourt::kStepMs.
  void advance(int64_t milliseconds);

  // Simulated customers on or off, and how many arrive per minute; switched off,
  // nobody new arrives and the customers already at a pump finish.
  void setTraffic(bool on, double customersPerMinute);
  TrafficOptions traffic() const { return options_; }
  bool trafficOn() const { return on_; }
  // What the customers and the staff have done since the start; none before the
  // traffic was first switched on.
  const Traffic* customers() const { return traffic_.get(); }
  const Staff* staff() const { return staff_.get(); }

 private:
  Forecourt& forecourt_;
  TrafficOptions options_;
  bool on_ = false;
  std::unique_ptr<Traffic> traffic_;
  std::unique_ptr<Staff> staff_;
};

}  // namespace pomra::server
