// The call methods of the forecourt: parameter checks and dispatch to the model.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "Forecourt.h"
#include "JsonRpc.h"

namespace pomra::server {

// True for the methods that call() below answers.
bool isForecourtMethod(const std::string& method);

// Runs one forecourt method for a client (clientId -1 for the sim. methods) and
// returns its result object; throws Refusal. A method that fails changes nothing.
nlohmann::json callForecourt(Forecourt& forecourt, const std::string& method, const Params& params, int32_t clientId);

// True when the method only reads: such calls are not written to the log.
bool isQuery(const std::string& method);

}  // namespace pomra::server
