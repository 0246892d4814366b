// Station descriptions in JSON: the built-in station and station files.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "Station.h"

namespace pomra::server {

// A station file that cannot be used; the message names the offending field.
struct StationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The built-in Brazilian station.
Station builtInStation();
// The built-in station's description, as a station file holds it.
nlohmann::json builtInStationDescription();

// Reads and validates a station description; throws StationError.
Station stationFromJson(const nlohmann::json& description);
Station loadStationFile(const std::string& path);
// A station file's JSON, not yet checked.
nlohmann::json stationFileDescription(const std::string& path);

}  // namespace pomra::server
