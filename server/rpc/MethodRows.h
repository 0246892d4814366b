// The rows of the method table, by family, and what their handlers share. Each
// family's file holds its rows with their handlers; Methods.cpp puts them together.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "Limits.h"
#include "Methods.h"

namespace pomra::server {

constexpr bool kChanges = true;
constexpr bool kReads = false;

// The result of a method that answers nothing but that it was done.
inline nlohmann::json done() { return nlohmann::json::object(); }

// An integer parameter within its field's range; outside it, invalid params (-32602).
inline int64_t integerIn(const Params& p, const Field& field) {
  return p.integer(field.name.data(), static_cast<int64_t>(field.range->minimum),
                   static_cast<int64_t>(field.range->maximum));
}

// The range of bounds the forecourt owns and checks itself.
template <class T>
Range rangeOf(const limits::Bounds<T>& bounds) {
  return {static_cast<double>(bounds.minimum), static_cast<double>(bounds.maximum)};
}

// A preset's limit (LoadPreset, TagAuthorise, sim.LoadPreset): money or volume by its LimitType.
inline Field presetValue(std::string_view example) {
  return {"Value", Type::Real, true, example, false, {}, {},
          {{"LimitType", LimitType::Money, rangeOf(limits::kMoneyPresets)},
           {"LimitType", LimitType::Volume, rangeOf(limits::kVolumePresets)}}};
}

// The client library's methods, in the order of the description.
std::vector<Method> clientMethods();
// The control methods (sim.): the simulator's operator, then the field.
std::vector<Method> controlMethods();
// The service's own (rpc.discover).
std::vector<Method> serviceMethods();

}  // namespace pomra::server
