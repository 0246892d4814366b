// The documents the call methods answer with, in litres, reais and the names the protocol gives each member.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "Forecourt.h"

namespace pomra::server::wire {

// Property records of the call methods (each throws a Refusal for an unknown ID).
nlohmann::json gradeProperties(const Forecourt& f, int32_t id);
nlohmann::json tankProperties(const Forecourt& f, int32_t id);
nlohmann::json pumpProperties(const Forecourt& f, int32_t id);
nlohmann::json hoseProperties(const Forecourt& f, int32_t id);
nlohmann::json hoseSummary(const Forecourt& f, int32_t id);
nlohmann::json allPumpStatuses(const Forecourt& f);
nlohmann::json deliveryProperties(const Forecourt& f, int32_t id);
nlohmann::json cardReadProperties(const Forecourt& f, int32_t id);

}  // namespace pomra::server::wire
