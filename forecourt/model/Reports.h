// Where the forecourt's parts report what happens: typed events in the order
// things happen, lines for the server's log, and the devices' log entries,
// numbered in one series for the whole forecourt.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Events.h"
#include "ModelClock.h"

namespace pomra::server {

class Reports {
 public:
  using EventSink = std::function<void(const Event&)>;
  using LogSink = std::function<void(const std::string& line)>;

  Reports(const ModelClock& clock, EventSink events, LogSink log)
      : clock_(clock), events_(std::move(events)), log_(std::move(log)) {}

  void emit(Event event) const {
    if (events_) events_(event);
  }
  // One line for the server's log.
  void note(const std::string& line) const {
    if (log_) log_(line);
  }
  // A device's alarm or notice: an entry of the log, and a line for the server's.
  void logEvent(int16_t deviceType, int32_t deviceId, int32_t deviceNumber, const std::string& deviceName,
                int16_t level, int16_t type, const std::string& description, std::optional<int32_t> tankIndex);
  // An entry's number, for entries that leave no line in the server's log.
  int32_t nextLogEventId() { return nextLogEventId_++; }

 private:
  const ModelClock& clock_;
  EventSink events_;
  LogSink log_;
  int32_t nextLogEventId_ = 1;
};

}  // namespace pomra::server
