// The configuration listing (grades, tanks, pumps, hoses) and the delivery
// listing, which locks and clears as events mode does (DeliveryRules.h).
#pragma once

#include <cstdint>

#include <QString>

#include "Formats.h"
#include "MessageLog.h"
#include "PomraClient.h"
#include "PropertyRecords.h"

void ShowGrades(TPomraClient& lib, MessageLog& log, const pomra::format::RegionalSettings& settings);
void ShowTanks(TPomraClient& lib, MessageLog& log, const pomra::format::RegionalSettings& settings);
void ShowPumps(TPomraClient& lib, MessageLog& log, const pomra::format::RegionalSettings& settings);
void ShowHoses(TPomraClient& lib, MessageLog& log, const pomra::format::RegionalSettings& settings);

// Lists every stored delivery, newest ordinal first, locking and clearing the
// ones that no client holds.
void ListDeliveries(TPomraClient& lib, MessageLog& log, const pomra::format::RegionalSettings& settings);

namespace pomra::listings {

using namespace pomra::records;

// Header lines: the bracketed list name followed by 51 hyphens.
QString gradesHeader();
QString tanksHeader();
QString pumpsHeader();
QString hosesHeader();
QString deliveriesHeader();

// One item line per record, the labels exactly as the operators know them.
QString gradeLine(const GradeProperties& grade);
QString tankLine(const TankProperties& tank, const pomra::format::RegionalSettings& settings);
QString pumpLine(const PumpProperties& pump);
QString hoseLine(const HoseProperties& hose, const pomra::format::RegionalSettings& settings);

// "      Existem <count> na lista."
QString deliveryCountLine(int32_t count);
// The delivery as it was read, before any lock or clear.
QString deliveryLine(int32_t deliveryID, const DeliveryProperties& delivery,
                     const pomra::format::RegionalSettings& settings);

}  // namespace pomra::listings
