// Events mode: one tick empties the library's event queue and reports every
// event of the nine known kinds; the others are discarded.
#pragma once

#include <cstdint>

#include "Formats.h"
#include "MessageLog.h"
#include "PomraClient.h"

// One tick of events mode.
void ProcessServerEvents(TPomraClient& lib, MessageLog& log, const pomra::format::RegionalSettings& settings);

namespace pomra::monitor {

// The tick relies on every fetch and discard removing the head event. A
// library that left a failed event at the head would have the loop read it
// again and again; after this many failed fetches or discards in a row, with
// no successful one between them, the tick ends and the rest of the queue
// waits for the next tick.
inline constexpr int kMaxFailedReadsInARow = 3;

// Reports the event at the head of the queue, whose kind (the low-order byte
// of its type code, not 0) is already known: fetches it, writes its lines and
// takes its actions, or discards an event of an unreported kind. True when the
// fetch or discard succeeded.
bool reportNextEvent(TPomraClient& lib, MessageLog& log, const pomra::format::RegionalSettings& settings,
                     uint8_t kind);

}  // namespace pomra::monitor
