#include "EventProcessor.h"

#include "DeliveryRules.h"
#include "EventFetch.h"
#include "EventLines.h"

namespace pomra::monitor {
namespace {

// The fetch and report of the kinds that write lines and take no action.
template <class Record, class LineOf>
bool reportOneLine(TPomraClient& lib, MessageLog& log, LineOf lineOf) {
  Record event;
  if (!GoodResult(lib, log, fetchEvent(lib, event))) return false;
  log.AddMessage(lineOf(event));
  return true;
}

bool reportPumpEvent(TPomraClient& lib, MessageLog& log, const RegionalSettings& settings) {
  PumpEvent event;
  if (!GoodResult(lib, log, fetchEvent(lib, event))) return false;
  log.AddMessage(pumpEventLine(event, settings));
  log.AddMessage(pumpNozzleLine(event));
  return true;
}

bool reportDeliveryEvent(TPomraClient& lib, MessageLog& log, const RegionalSettings& settings) {
  DeliveryEvent event;
  if (!GoodResult(lib, log, fetchEvent(lib, event))) return false;
  // A delivery event without a delivery is taken from the queue and nothing more.
  if (event.pDeliveryID <= 0) return true;
  log.AddMessage(deliveryEventLine(event, settings));
  log.AddMessage(deliveryNozzleLine(event));
  lockAndClearDelivery(lib, log, event.pDeliveryID, event.pLockedBy, event.pDeliveryState, event.pDeliveryType);
  return true;
}

bool reportCardReadEvent(TPomraClient& lib, MessageLog& log, const RegionalSettings& settings) {
  CardReadEvent event;
  if (!GoodResult(lib, log, fetchEvent(lib, event))) return false;
  log.AddMessage(cardReadLine(event, settings));
  log.AddMessage(cardTypeLine(event));
  GoodResult(lib, log, lib.DeleteCardRead(event.pCardReadID));
  return true;
}

}  // namespace

bool reportNextEvent(TPomraClient& lib, MessageLog& log, const RegionalSettings& settings, uint8_t kind) {
  switch (kind) {
    case kPumpEvent:
      return reportPumpEvent(lib, log, settings);
    case kDeliveryEvent:
      return reportDeliveryEvent(lib, log, settings);
    case kServerEvent:
      return reportOneLine<ServerEvent>(lib, log, serverEventLine);
    case kClientEvent:
      return reportOneLine<ClientEvent>(lib, log, clientEventLine);
    case kHoseTotalsEvent:
      return reportOneLine<HoseTotalsEvent>(lib, log, [&](const auto& e) { return hoseTotalsLine(e, settings); });
    case kTankStatusEvent:
      return reportOneLine<TankStatusEvent>(lib, log, [&](const auto& e) { return tankStatusLine(e, settings); });
    case kCardReadEvent:
      return reportCardReadEvent(lib, log, settings);
    case kZigBeeEvent:
      return reportOneLine<ZigBeeEvent>(lib, log, zigBeeLine);
    case kLogEvent:
      return reportOneLine<LogEvent>(lib, log, [&](const auto& e) { return logEventLine(e, settings); });
    default:
      return GoodResult(lib, log, lib.DiscardNextEvent());
  }
}

}  // namespace pomra::monitor

void ProcessServerEvents(TPomraClient& lib, MessageLog& log, const pomra::format::RegionalSettings& settings) {
  using namespace pomra::monitor;
  // Without a bound library no slot may be called.
  if (!lib.IsLoaded()) return;
  // A failing connection test ends the tick without a line, however long it lasts.
  if (lib.TestConnection() != 0) return;
  if (!GoodResult(lib, log, lib.ProcessEvents())) return;
  // Only the result counts: the loop runs until the queue reports that it is empty.
  int32_t count = 0;
  if (!GoodResult(lib, log, lib.GetEventsCount(&count))) return;

  int failedInARow = 0;
  for (;;) {
    int16_t type = 0;
    if (!GoodResult(lib, log, lib.GetNextEventType(&type))) return;
    const auto kind = static_cast<uint8_t>(type);  // the low-order byte, unsigned
    if (kind == kNoEvent) return;
    if (reportNextEvent(lib, log, settings, kind)) {
      failedInARow = 0;
    } else if (++failedInARow >= kMaxFailedReadsInARow) {
      return;
    }
  }
}
