// The records of the nine event kinds that events mode reports, as plain
// values: one per event reader of the entry-point list, its fields the reader's
// outputs, named and typed like them and in their order, so that the two cannot
// drift apart; texts are already copied out of the library's strings. A record
// starts empty (zero, empty text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>

#include <QString>

#include "pomra_api.h"
#include "pomra_codes.h"

// Expands `macro(context, index, parameter)` for each of an entry point's parameter
// names, the index counting from 0; Args is the list's parenthesised names.
#define POMRA_RECORDS_EACH(macro, context, Args) POMRA_RECORDS_EACH_I(macro, context, POMRA_RECORDS_UNPAREN Args)
#define POMRA_RECORDS_UNPAREN(...) __VA_ARGS__
#define POMRA_RECORDS_EACH_I(macro, context, ...) \
  __VA_OPT__(POMRA_RECORDS_EXPAND(POMRA_RECORDS_STEP(macro, context, 0, __VA_ARGS__)))
#define POMRA_RECORDS_STEP(macro, context, index, first, ...) \
  macro(context, index, first) __VA_OPT__(POMRA_RECORDS_AGAIN POMRA_RECORDS_PARENS(macro, context, index + 1, __VA_ARGS__))
#define POMRA_RECORDS_AGAIN() POMRA_RECORDS_STEP
#define POMRA_RECORDS_PARENS ()
// Each level rescans its argument four times over the level below: 64 steps, enough
// for the longest parameter list.
#define POMRA_RECORDS_EXPAND(...) POMRA_RECORDS_X3(POMRA_RECORDS_X3(POMRA_RECORDS_X3(POMRA_RECORDS_X3(__VA_ARGS__))))
#define POMRA_RECORDS_X3(...) POMRA_RECORDS_X2(POMRA_RECORDS_X2(POMRA_RECORDS_X2(POMRA_RECORDS_X2(__VA_ARGS__))))
#define POMRA_RECORDS_X2(...) POMRA_RECORDS_X1(POMRA_RECORDS_X1(POMRA_RECORDS_X1(POMRA_RECORDS_X1(__VA_ARGS__))))
#define POMRA_RECORDS_X1(...) __VA_ARGS__

namespace pomra::records {

// Event kinds, by the low-order byte of GetNextEventType's code.
enum EventKind : uint8_t {
  kNoEvent = 0,
  kPumpEvent = 1,
  kDeliveryEvent = 2,
  kServerEvent = 3,
  kClientEvent = 4,
  kHoseTotalsEvent = 9,
  kTankStatusEvent = 13,
  kCardReadEvent = 22,
  kZigBeeEvent = 23,
  kLogEvent = 24,
};
static_assert(kPumpEvent == EventType::Pump && kDeliveryEvent == EventType::Delivery &&
                  kServerEvent == EventType::Server && kClientEvent == EventType::Client &&
                  kHoseTotalsEvent == EventType::HoseTotals && kTankStatusEvent == EventType::TankStatus &&
                  kCardReadEvent == EventType::CardRead && kZigBeeEvent == EventType::ZigBeeStatus &&
                  kLogEvent == EventType::LogEvent,
              "the event kinds are the interface's event types");

// The field that an output parameter fills: its value, a text as a QString.
template <class Output>
struct OutputField;
template <class T>
struct OutputField<T*> {
  using type = T;
};
template <>
struct OutputField<BSTR*> {
  using type = QString;
};
// The field for parameter `index` of the entry point whose pointer type is Fn.
template <class Fn, std::size_t index>
struct ParameterField;
template <class Ret, class... Params, std::size_t index>
struct ParameterField<Ret (*)(Params...), index> {
  using type = typename OutputField<std::tuple_element_t<index, std::tuple<Params...>>>::type;
};

// One record per event reader, named after it: GetNextPumpEventEx3Record...
#define POMRA_RECORDS_FIELD(Name, index, parameter) typename ParameterField<api::Name##_fn, index>::type parameter{};
#define POMRA_FETCH(Type, Ret, Name, Params, Args) \
  struct Name##Record {                            \
    POMRA_RECORDS_EACH(POMRA_RECORDS_FIELD, Name, Args)     \
  };
#define POMRA_OPERATION(Ret, Name, Params, Args)
#define POMRA_UNSUPPORTED(Name)
#include "pomra_entry_points.h"
#undef POMRA_RECORDS_FIELD

// ...and by the event kind it reads.
using PumpEvent = GetNextPumpEventEx3Record;
using DeliveryEvent = GetNextDeliveryEventEx4Record;
using CardReadEvent = GetNextCardReadEventRecord;
using HoseTotalsEvent = GetNextDBHoseETotalsEventExRecord;
using ServerEvent = GetNextServerEventRecord;
using ClientEvent = GetNextClientEventRecord;
using ZigBeeEvent = GetNextZB2GStatusEventRecord;
using LogEvent = GetNextLogEventEventRecord;
using TankStatusEvent = GetNextDBTankStatusEventEx2Record;

}  // namespace pomra::records
