// The forecourt as the wire shows it: event records, property records and the
// whole state, in litres, reais and the names the protocol gives each field.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "Events.h"
#include "Forecourt.h"
#include "pomra_codes.h"

namespace pomra::server::wire {

struct Record {
  int16_t type;
  nlohmann::json body;
};

// The records an event goes out as, read from the forecourt as it stands when the
// event is reported; none for the events that only the state file keeps.
std::vector<Record> records(const Event& event, const Forecourt& forecourt);
Record clientRecord(const event::ClientNotice& notice);

// Property records of the call methods (each throws a Refusal for an unknown ID).
nlohmann::json gradeProperties(const Forecourt& f, int32_t id);
nlohmann::json tankProperties(const Forecourt& f, int32_t id);
nlohmann::json pumpProperties(const Forecourt& f, int32_t id);
nlohmann::json hoseProperties(const Forecourt& f, int32_t id);
nlohmann::json hoseSummary(const Forecourt& f, int32_t id);
nlohmann::json allPumpStatuses(const Forecourt& f);
nlohmann::json deliveryProperties(const Forecourt& f, int32_t id);
nlohmann::json cardReadProperties(const Forecourt& f, int32_t id);

// The whole station, with exact integer figures beside the wire's decimals.
nlohmann::json state(const Forecourt& f);

}  // namespace pomra::server::wire
