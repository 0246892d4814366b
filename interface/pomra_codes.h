// The codes the demo, the library and the server share: result codes (as a
// C++ enum, from the one list), event types and JSON-RPC's own error codes.
#pragma once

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
