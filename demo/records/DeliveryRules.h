// The rule for a finished delivery, the same in events mode and in the
// delivery listing.
#pragma once

#include <cstdint>

#include "MessageLog.h"
#include "PomraClient.h"

namespace pomra::records {

// A delivery that no client holds (`lockedBy` -1) is locked; when that
// succeeded and the low-order byte of its state is not 3, it is cleared with
// its own delivery type. Each failure writes its error line.
void lockAndClearDelivery(TPomraClient& lib, MessageLog& log, int32_t deliveryID, int32_t lockedBy, int16_t state,
                          int16_t deliveryType);

}  // namespace pomra::records
