/*
 * Locks before clearing: a failed lock returns early, and after a skipped or failed clear no
 * unlock is attempted here.
 */
#include "DeliveryRules.h"

namespace pomra::records {

void lockAndClearDelivery(TPomraClient& lib, MessageLog& log, int32_t deliveryID, int32_t lockedBy, int16_t state,
                          int16_t deliveryType) {
  if (lockedBy != -1) return;
  if (!GoodResult(lib, log, lib.LockDelivery(deliveryID))) return;
  if (static_cast<uint8_t>(state) == 3) return;
  GoodResult(lib, log, lib.ClearDelivery(deliveryID, deliveryType));
}

}  // namespace pomra::records
