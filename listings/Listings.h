// The configuration listing (grades, tanks, pumps, hoses) and the delivery
// listing with its lock-and-clear rule.
#pragma once

#include "Formats.h"
#include "MessageLog.h"
#include "PomraClient.h"

void ShowGrades(TPomraClient& lib, MessageLog& log, const pomra::format::RegionalSettings& settings);
void ShowTanks(TPomraClient& lib, MessageLog& log, const pomra::format::RegionalSettings& settings);
void ShowPumps(TPomraClient& lib, MessageLog& log, const pomra::format::RegionalSettings& settings);
void ShowHoses(TPomraClient& lib, MessageLog& log, const pomra::format::RegionalSettings& settings);

// Lists every stored delivery, newest ordinal first, locking and clearing the
// ones that no client holds.
void ListDeliveries(TPomraClient& lib, MessageLog& log, const pomra::format::RegionalSettings& settings);
