// Fetching one event from the head of the library's queue into its record.
// Each fetch owns the texts the library hands out and releases them on every
// path; on failure the record is left as it was and the result is returned.
#pragma once

#include <cstdint>

#include "EventRecords.h"
#include "PomraClient.h"

namespace pomra::records {

int32_t fetchEvent(TPomraClient& lib, PumpEvent& event);
int32_t fetchEvent(TPomraClient& lib, DeliveryEvent& event);
int32_t fetchEvent(TPomraClient& lib, CardReadEvent& event);
int32_t fetchEvent(TPomraClient& lib, HoseTotalsEvent& event);
int32_t fetchEvent(TPomraClient& lib, ServerEvent& event);
int32_t fetchEvent(TPomraClient& lib, ClientEvent& event);
int32_t fetchEvent(TPomraClient& lib, ZigBeeEvent& event);
int32_t fetchEvent(TPomraClient& lib, LogEvent& event);
int32_t fetchEvent(TPomraClient& lib, TankStatusEvent& event);

}  // namespace pomra::records
