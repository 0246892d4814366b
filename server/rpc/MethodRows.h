// The rows of the method table, by family, and what their handlers share. Each
// family's file holds its rows with their handlers; Methods.cpp puts them together.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "Methods.h"

namespace pomra::server {

constexpr bool kChanges = true;
constexpr bool kReads = false;

// The result of a method that answers nothing but that it was done.
inline nlohmann::json done() { return nlohmann::json::object(); }

// An integer parameter within its field's range; outside it, invalid params (-32602).
inline int64_t integerIn(const Params& p, const Field& field) {
  return p.integer(field.name.data(), field.range->minimum, field.range->maximum);
}

// The client library's methods, in the order of the description.
std::vector<Method> clientMethods();
// The control methods (sim.): the simulator's operator, then the field.
std::vector<Method> controlMethods();
// The service's own (rpc.discover).
std::vector<Method> serviceMethods();

}  // namespace pomra::server
