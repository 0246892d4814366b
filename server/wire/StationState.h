// The station as sim.State shows it, with exact integer figures, whole or part by part.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "Forecourt.h"

namespace pomra::server::wire {

// The whole station, with exact integer figures beside the wire's decimals, and its
// parts one by one (what the panel is sent when one of them changes).
nlohmann::json state(const Forecourt& f);
nlohmann::json pumpState(const Forecourt& f, int32_t pumpIndex);
nlohmann::json hoseState(const Forecourt& f, int32_t pumpIndex, int32_t hoseIndex);
nlohmann::json tankState(const Forecourt& f, int32_t tankIndex);
nlohmann::json deliveryState(const Forecourt& f, const Delivery& d);
nlohmann::json cardReadState(const Forecourt& f, const CardRead& r);
// The simulated traffic as sim.State shows it.
nlohmann::json traffic(bool on, double customersPerMinute);

}  // namespace pomra::server::wire
