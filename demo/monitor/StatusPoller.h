// Polling mode: one scan reads every pump's state in one request and reports
// each pump whose state character changed since the last scan.
#pragma once

#include <cstdint>

#include <QString>
#include <QStringList>

#include "MessageLog.h"
#include "PomraClient.h"

// `lastStatus` holds one state character per pump position (50 of them) and is
// changed in place, one character at a time.
void PollPumpStatuses(TPomraClient& lib, MessageLog& log, QString& lastStatus);

// The text of a pump state number (0..255).
QString pumpStateText(int state);

namespace pomra::monitor {

// The core of one scan over the three texts of the bulk status reply: returns
// the lines for the pumps whose state character differs from `lastStatus`
// and stores each new character there. Pump positions 1 .. pumpCount are
// scanned, but never beyond the shortest of the four texts: a position that
// `lastStatus` has no room for, or that a reply text does not describe, is
// neither reported nor stored.
QStringList scanPumpStatuses(int32_t pumpCount, const QString& states, const QString& currentHoses,
                             const QString& deliveriesCount, QString& lastStatus);

}  // namespace pomra::monitor
