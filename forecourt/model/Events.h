// What the forecourt reports, one typed event per happening, in the order things
// happen. An event names what changed; whoever handles it reads the rest from the
// forecourt, which is left exactly as the event describes until the handler returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Types.h"

namespace pomra::server::event {

// A pump's state, hose, display or stack changed.
struct PumpChanged {
  int32_t pumpIndex;
};

// Fuel started to flow: a delivery ID is taken, never to be given again.
struct DeliveryStarted {
  int32_t deliveryId;
};

// A delivery completed; its hose's meters and its tank's volume moved with it.
struct DeliveryCompleted {
  int32_t deliveryId;
};

struct DeliveryCleared {
  int32_t deliveryId;  // 0 in load batches, which name no delivery
  int32_t clearedBy;
  double clearedDT;
};

// Fuel flowed: a running delivery's volume and value moved on.
struct DeliveryFlowed {
  int32_t deliveryId;
};

// A completed delivery was locked by a client, or its lock was let go.
struct DeliveryLocked {
  int32_t deliveryId;
};

// The controller's clock moved: a step of the model, or a new date and time.
struct ClockMoved {};

// A tank's gauge figures or alarms changed.
struct TankChanged {
  int32_t tankIndex;
};

struct PricesChanged {
  int32_t pumpIndex;
  int32_t hoseIndex;
};

// A card read was stored (and its tag became known).
struct CardReadStored {
  CardRead read;
  std::optional<int64_t> forgottenTag;  // a tag read longer ago, forgotten to make room
};

struct CardReadsDeleted {
  std::vector<int32_t> ids;
};

// An alarm or notice of a device, with a tank's figures when it is about a tank.
struct LogEntry {
  int32_t id;
  int16_t deviceType;
  int32_t deviceId;
  int32_t deviceNumber;
  std::string deviceName;
  int16_t level;
  int16_t type;
  std::string description;
  double generatedDT;
  std::optional<int32_t> tankIndex;
};

struct ServerNotice {
  int32_t eventId;
  std::string text;
};

// A client logged on or off (clientId 0 in load batches).
struct ClientNotice {
  int32_t clientId;
  int32_t eventId;
  std::string text;
};

// A radio device's link report.
struct ZigBeeStatus {
  int32_t portId;
  int64_t address;
  int16_t lqi;
  int16_t rssi;
  int16_t memFree;
};

}  // namespace pomra::server::event

namespace pomra::server {

// A visitor made of lambdas, one per kind.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

using Event = std::variant<event::PumpChanged, event::DeliveryStarted, event::DeliveryCompleted, event::DeliveryCleared,
                           event::DeliveryFlowed, event::DeliveryLocked, event::ClockMoved, event::TankChanged, event::PricesChanged, event::CardReadStored, event::CardReadsDeleted,
                           event::LogEntry, event::ServerNotice, event::ClientNotice, event::ZigBeeStatus>;

}  // namespace pomra::server
