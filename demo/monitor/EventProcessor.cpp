#include "EventProcessor.h"

#include "DeliveryRules.h"
#include "EventFetch.h"
#include "EventLines.h"

namespace pomra::monitor {
namespace {

// Fetches the head event into its record; when that succeeded, `report`
// writes the event's lines and takes its actions.
template <class Record, class Report>
bool fetchAndReport(TPomraClient& lib, MessageLog& log, Report report) {
  Record event;
  if (!GoodResult(lib, log, fetchEvent(lib, event))) return false;
  report(event);
  return true;
}

}  // namespace

bool reportNextEvent(TPomraClient& lib, MessageLog& log, const RegionalSettings& settings, uint8_t kind) {
  auto write = [&](const QString& line) { log.AddMessage(line); };
  switch (kind) {
    case kPumpEvent:
      return fetchAndReport<PumpEvent>(lib, log, [&](const PumpEvent& e) {
        write(pumpEventLine(e, settings));
        write(pumpNozzleLine(e));
      });
    case kDeliveryEvent:
      return fetchAndReport<DeliveryEvent>(lib, log, [&](const DeliveryEvent& e) {
        // A delivery event without a delivery is taken from the queue and nothing more.
        if (e.pDeliveryID <= 0) return;
        write(deliveryEventLine(e, settings));
        write(deliveryNozzleLine(e));
        lockAndClearDelivery(lib, log, e.pDeliveryID, e.pLockedBy, e.pDeliveryState, e.pDeliveryType);
      });
    case kServerEvent:
      return fetchAndReport<ServerEvent>(lib, log, [&](const auto& e) { write(serverEventLine(e)); });
    case kClientEvent:
      return fetchAndReport<ClientEvent>(lib, log, [&](const auto& e) { write(clientEventLine(e)); });
    case kHoseTotalsEvent:
      return fetchAndReport<HoseTotalsEvent>(lib, log, [&](const auto& e) { write(hoseTotalsLine(e, settings)); });
    case kTankStatusEvent:
      return fetchAndReport<TankStatusEvent>(lib, log, [&](const auto& e) { write(tankStatusLine(e, settings)); });
    case kCardReadEvent:
      return fetchAndReport<CardReadEvent>(lib, log, [&](const CardReadEvent& e) {
        write(cardReadLine(e, settings));
        write(cardTypeLine(e));
        GoodResult(lib, log, lib.DeleteCardRead(e.pCardReadID));
      });
    case kZigBeeEvent:
      return fetchAndReport<ZigBeeEvent>(lib, log, [&](const auto& e) { write(zigBeeLine(e)); });
    case kLogEvent:
      return fetchAndReport<LogEvent>(lib, log, [&](const auto& e) { write(logEventLine(e, settings)); });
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
