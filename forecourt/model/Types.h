// The values of the forecourt model: codes, authorisations, deliveries and card
// reads, in exact units. Nothing here knows how they travel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "Units.h"
#include "pomra_codes.h"

namespace pomra::server {

// A refused command: a result code of pomra_result_codes.h (or, from the request
// layer, a JSON-RPC code) and a message for the caller.
struct Refusal {
  int32_t code;
  std::string message;
};

// The one way to refuse with a result code: its text, then the detail when there is one.
[[noreturn]] inline void refuse(Result result, const std::string& detail = {}) {
  std::string message = resultText(code(result));
  if (!detail.empty()) message += ": " + detail;
  throw Refusal{code(result), std::move(message)};
}

struct CardHolder {
  int32_t id = 0;
  int32_t number = 0;
  std::string name;
  int64_t tag = 0;

  bool operator==(const CardHolder&) const = default;
};

// What a pump is authorised for.
struct Authorisation {
  int16_t deliveryType = DeliveryType::Normal;
  int16_t limitType = LimitType::None;
  Centavos moneyLimit = 0;
  Millilitres volumeLimit = 0;
  uint16_t hoseMask = 0xFF;
  int16_t priceLevel = 1;
  int64_t tag = 0;
  int32_t byClient = -1;  // -1: the server itself
  std::optional<CardHolder> attendant;
  std::optional<CardHolder> cardClient;

  bool operator==(const Authorisation&) const = default;
};

struct Delivery {
  int32_t id = 0;
  int32_t pumpIndex = 0;
  int32_t hoseIndex = 0;
  int16_t state = DeliveryState::InProgress;
  int16_t type = DeliveryType::Normal;
  Authorisation auth;
  PriceMilli price = 0;
  Millilitres volume = 0;
  Centavos value = 0;
  int64_t flowStartMs = 0;  // on the model's clock
  int32_t flowRate = 0;     // millilitres per minute, from rateSinceMs on
  int64_t rateSinceMs = 0;  // when the flow took its present rate
  Millilitres flowedBefore = 0;  // what had flowed by then
  int64_t completedMs = 0;  // on the model's clock
  double completedDT = 0;   // the controller's date-time
  int32_t lockedBy = -1;
  Millilitres oldVolumeETot = 0, newVolumeETot = 0;
  Centavos oldValueETot = 0, newValueETot = 0;
  int32_t peakFlowRate = 0;  // millilitres per minute
};

struct CardRead {
  int32_t id = 0;
  int32_t number = 0;
  std::string name;
  int32_t pumpIndex = 0;
  int16_t cardType = 0;
  int32_t parentId = 0;
  int64_t tag = 0;
  double timeStamp = 0;
};

}  // namespace pomra::server
