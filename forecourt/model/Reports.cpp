/*
 * Turns a device's alarm into a numbered, clock-stamped event, then a log line; the number is used
 * up even when no event sink is set.
 */
#include "Reports.h"

namespace pomra::server {

void Reports::logEvent(int16_t deviceType, int32_t deviceId, int32_t deviceNumber, const std::string& deviceName,
                       int16_t level, int16_t type, const std::string& description, std::optional<int32_t> tankIndex) {
  emit(event::LogEntry{nextLogEventId(), deviceType, deviceId, deviceNumber, deviceName, level, type, description,
                       clock_.now(), tankIndex});
  note("alarm: " + deviceName + ": " + description);
}

}  // namespace pomra::server
