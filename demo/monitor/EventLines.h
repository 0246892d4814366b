// The log lines of events mode, each built from one event record alone: no
// window, no library. Values are written with the value formats of format/.
#pragma once

#include <cstdint>

#include <QString>

#include "EventRecords.h"
#include "Formats.h"

// The equivalent nozzle code of a pump's hose: upper-case hexadecimal, at least two digits.
QString CompanyID(int16_t HoseNumber, int16_t PumpNumber);

namespace pomra::monitor {

using pomra::format::RegionalSettings;
using namespace pomra::records;

// Pump event: every field, then the equivalent nozzle code (13 blanks before "Bico").
QString pumpEventLine(const PumpEvent& event, const RegionalSettings& settings);
QString pumpNozzleLine(const PumpEvent& event);

// Delivery event: every field, then the equivalent nozzle code (12 blanks before "Bico").
QString deliveryEventLine(const DeliveryEvent& event, const RegionalSettings& settings);
QString deliveryNozzleLine(const DeliveryEvent& event);

// Card read event: every field, then what kind of card was read.
QString cardReadLine(const CardReadEvent& event, const RegionalSettings& settings);
QString cardTypeLine(const CardReadEvent& event);

QString hoseTotalsLine(const HoseTotalsEvent& event, const RegionalSettings& settings);
QString serverEventLine(const ServerEvent& event);
QString clientEventLine(const ClientEvent& event);
QString zigBeeLine(const ZigBeeEvent& event);
QString logEventLine(const LogEvent& event, const RegionalSettings& settings);
QString tankStatusLine(const TankStatusEvent& event, const RegionalSettings& settings);

}  // namespace pomra::monitor
