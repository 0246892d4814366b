// Events mode: one tick empties the library's event queue and reports every
// event of the nine known kinds; the others are discarded.
#pragma once

#include <cstdint>

#include <QString>

#include "Formats.h"
#include "MessageLog.h"
#include "PomraClient.h"

// One tick of events mode.
void ProcessServerEvents(TPomraClient& lib, MessageLog& log, const pomra::format::RegionalSettings& settings);

// The equivalent nozzle code of a pump's hose: upper-case hexadecimal, at least two digits.
QString CompanyID(int16_t HoseNumber, int16_t PumpNumber);
