// Fetching one event from the head of the library's queue into its record.
// Each fetch owns the texts the library hands out and releases them on every
// path; on failure the record is left as it was and the result is returned.
#pragma once

#include <cstdint>

#include "EventRecords.h"
#include "PomraClient.h"

namespace pomra::records {

// One fetch per event reader, into its record.
#define POMRA_FETCH(Type, Ret, Name, Params, Args) int32_t fetchEvent(TPomraClient& lib, Name##Record& event);
#define POMRA_OPERATION(Ret, Name, Params, Args)
#define POMRA_UNSUPPORTED(Name)
#include "pomra_entry_points.h"

}  // namespace pomra::records
