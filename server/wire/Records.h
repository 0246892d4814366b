// The forecourt as the wire shows it: event records, property records and the
// whole state, in litres, reais and the names the protocol gives each field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Events.h"
#include "Forecourt.h"
#include "JsonWriter.h"
#include "pomra_codes.h"

namespace pomra::server::wire {

// The records an event goes out as, read from the forecourt as it stands when the
// event is reported (none for the events that only the state file keeps), written
// as JSON text into buffers that the renderer reuses from one event to the next.
class RecordRenderer {
 public:
  struct Rendered {
    int16_t type;
    std::string_view body;  // one JSON object
  };
  // What these return stays valid until the next call.
  const std::vector<Rendered>& render(const Event& event, const Forecourt& forecourt);
  const std::vector<Rendered>& render(const event::ClientNotice& notice);

 private:
  struct Bounds {
    int16_t type;
    size_t offset;
  };
  void start();
  JsonWriter& begin(int16_t type);
  const std::vector<Rendered>& finish();
  void clientRecord(const event::ClientNotice& notice);

  std::string text_;
  std::vector<Bounds> bounds_;
  std::vector<Rendered> rendered_;
  std::optional<JsonWriter> writer_;  // the record being written
};

// Property records of the call methods (each throws a Refusal for an unknown ID).
nlohmann::json gradeProperties(const Forecourt& f, int32_t id);
nlohmann::json tankProperties(const Forecourt& f, int32_t id);
nlohmann::json pumpProperties(const Forecourt& f, int32_t id);
nlohmann::json hoseProperties(const Forecourt& f, int32_t id);
nlohmann::json hoseSummary(const Forecourt& f, int32_t id);
nlohmann::json allPumpStatuses(const Forecourt& f);
nlohmann::json deliveryProperties(const Forecourt& f, int32_t id);
nlohmann::json cardReadProperties(const Forecourt& f, int32_t id);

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
