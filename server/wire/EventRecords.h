// The records each event goes out as to the events clients.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The members of the record an event of `type` goes out as, by name, in order: the outputs
// of the client library's reader of that type (the entry-point list), or the delivery-cleared
// record's, which no reader takes. nullptr for a type the server never sends.
const std::vector<std::string>* recordMembers(int16_t type);

}  // namespace pomra::server::wire
