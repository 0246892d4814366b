// The codes the demo, the library and the server share: result codes (as a
// C++ enum, from the one list), event types, the forecourt's state, delivery,
// limit and card codes, client types, default ports and the line limit, and
// JSON-RPC's own error codes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pomra {

enum class Result : int32_t {
#define POMRA_RESULT(Code, Name, Text) Name = Code,
#include "pomra_result_codes.h"
};

constexpr int32_t code(Result r) { return static_cast<int32_t>(r); }

// The explanation of a result code, UTF-8; null for a code outside the table.
inline const char* resultText(int32_t res) {
  switch (res) {
#define POMRA_RESULT(Code, Name, Text) \
  case Code:                           \
    return Text;
#include "pomra_result_codes.h"
  }
  return nullptr;
}

// Event types: what GetNextEventType reports and each notification's "Type".
// 0 is the empty queue; the server also sends kinds that no fetch reads
// (DeliveryCleared), which a reader discards.
namespace EventType {
constexpr int16_t Pump = 1;
constexpr int16_t Delivery = 2;
constexpr int16_t Server = 3;
constexpr int16_t Client = 4;
constexpr int16_t HoseTotals = 9;
constexpr int16_t DeliveryCleared = 10;
constexpr int16_t TankStatus = 13;
constexpr int16_t CardRead = 22;
constexpr int16_t ZigBeeStatus = 23;
constexpr int16_t LogEvent = 24;
}  // namespace EventType

// Pump states, with the numbers the demo names (its words for each are in
// pomra_pump_state_words.h). Our server never gives Invalid, NotInstalled or
// LastState; Stopped, TimeLimitExceeded, PresetExpired, Error and
// PomraIdNotResponding, and a PriceChange that lasts, follow the device faults
// set with sim.PumpFault.
namespace PumpState {
constexpr int16_t Invalid = 0;
constexpr int16_t NotInstalled = 1;
constexpr int16_t NotResponding = 2;
constexpr int16_t Idle = 3;
constexpr int16_t PriceChange = 4;
constexpr int16_t Authorised = 5;
constexpr int16_t WaitingAuthorisation = 6;
constexpr int16_t Starting = 7;
constexpr int16_t Delivering = 8;
constexpr int16_t Stopped = 9;
constexpr int16_t Finishing = 10;
constexpr int16_t Finished = 11;
constexpr int16_t TimeLimitExceeded = 12;
constexpr int16_t Call = 13;
constexpr int16_t PresetExpired = 14;
constexpr int16_t EndOfTransaction = 15;
constexpr int16_t Error = 16;
constexpr int16_t PomraIdNotResponding = 17;
constexpr int16_t LastState = 18;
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

// Who holds a delivery locked (pLockedBy): a client by its ClientID (from 1 up), nobody,
// or the station's own cashier (the forecourt panel's operator), whom no logon can be.
namespace LockHolder {
constexpr int32_t Nobody = -1;
constexpr int32_t StationCashier = 0;
}  // namespace LockHolder

// Client types of ClientLogonEx: only an events client gets an events connection.
namespace ClientType {
constexpr int16_t Events = 7;
}  // namespace ClientType

// Where the server listens unless told otherwise, and the longest line either side
// sends (its newline included).
namespace Defaults {
constexpr uint16_t CallPort = 5123;
constexpr uint16_t EventsPort = 5124;
constexpr uint16_t PanelPort = 5125;
constexpr size_t MaxLineBytes = 65536;
}  // namespace Defaults

// JSON-RPC 2.0's own error codes, and the server's refusal of a control method
// without its token; every other error code on the wire is a result code.
namespace JsonRpc {
constexpr int32_t ParseError = -32700;
constexpr int32_t InvalidRequest = -32600;
constexpr int32_t MethodNotFound = -32601;
constexpr int32_t InvalidParams = -32602;
constexpr int32_t InternalError = -32603;
constexpr int32_t Unauthorised = -32001;  // a control method (sim.) without the control token
}  // namespace JsonRpc

}  // namespace pomra
