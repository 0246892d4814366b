// The values of the forecourt model: codes, authorisations, deliveries and card
// reads, in exact units. Nothing here knows how they travel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Units.h"

namespace pomra::server {

// A refused command: a result code of pomra_result_codes.h (or, from the request
// layer, a JSON-RPC code) and a message for the caller.
struct Refusal {
  int32_t code;
  std::string message;
};

// Pump states, with the numbers the demo names.
namespace PumpState {
constexpr int16_t NotResponding = 2;
constexpr int16_t Idle = 3;
constexpr int16_t PriceChange = 4;
constexpr int16_t Authorised = 5;
constexpr int16_t WaitingAuthorisation = 6;
constexpr int16_t Starting = 7;
constexpr int16_t Delivering = 8;
constexpr int16_t Finishing = 10;
constexpr int16_t Finished = 11;
constexpr int16_t Call = 13;
constexpr int16_t EndOfTransaction = 15;
}  // namespace PumpState

namespace DeliveryState {
constexpr int16_t InProgress = 1;
constexpr int16_t Completed = 2;
}  // namespace DeliveryState

namespace DeliveryType {
constexpr int16_t Normal = 1;
constexpr int16_t Preset = 2;
constexpr int16_t Tag = 3;
}  // namespace DeliveryType

namespace LimitType {
constexpr int16_t None = 1;
constexpr int16_t Money = 2;
constexpr int16_t Volume = 3;
}  // namespace LimitType

namespace CardType {
constexpr int16_t Attendant = 1;
constexpr int16_t BlockedAttendant = 2;
constexpr int16_t WrongShiftAttendant = 3;
constexpr int16_t Client = 4;
constexpr int16_t BlockedClient = 5;
constexpr int16_t UnknownTag = 6;
}  // namespace CardType

// Alarm bits of a tank.
namespace TankAlarm {
constexpr int32_t LowProduct = 1;
constexpr int32_t HighProduct = 2;
constexpr int32_t HighWater = 4;
constexpr int32_t Leak = 8;
constexpr int32_t All = 15;
}  // namespace TankAlarm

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
