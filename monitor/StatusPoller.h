// Polling mode: one scan reads every pump's state in one request and reports
// each pump whose state character changed since the last scan.
#pragma once

#include <QString>

#include "MessageLog.h"
#include "PomraClient.h"

// `lastStatus` holds one state character per pump position (50 of them) and is
// changed in place, one character at a time.
void PollPumpStatuses(TPomraClient& lib, MessageLog& log, QString& lastStatus);

// The text of a pump state number (0..255).
QString pumpStateText(int state);
