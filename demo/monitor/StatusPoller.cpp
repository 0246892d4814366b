/*
 * Reads all pump states in one request and logs the pumps whose state changed. PollPumpStatuses
 * makes the library calls and writes the lines; scanPumpStatuses compares the reply with
 * lastStatus and works on texts alone. lastStatus is the only memory between scans, so the caller
 * must pass the same string each time.
 */
#include "StatusPoller.h"

#include <algorithm>

#include "BStr.h"
#include "pomra_pump_state_words.h"

QString pumpStateText(int state) {
  const auto& words = pomra::kPumpStateWords;
  if (state >= 0 && state < static_cast<int>(words.size())) return QString::fromLatin1(words[state]);
  return QStringLiteral("estado desconhecido = ") + QString::number(state);
}

namespace pomra::monitor {

QStringList scanPumpStatuses(int32_t pumpCount, const QString& states, const QString& currentHoses,
                             const QString& deliveriesCount, QString& lastStatus) {
  QStringList lines;
  if (pumpCount <= 0) return lines;
  const qsizetype positions = std::min({static_cast<qsizetype>(pumpCount), lastStatus.size(), states.size(),
                                        currentHoses.size(), deliveriesCount.size()});
  for (qsizetype at = 0; at < positions; ++at) {
    const char16_t stateCode = states[at].unicode();
    if (lastStatus[at].unicode() == stateCode) continue;
    // The mask keeps the state within 0 to 255: '3' (51) gives 3, while '/' (47) gives -1 and so
    // 255.
    const int state = (static_cast<int>(stateCode) - 48) & 0xFF;
    // Neither this nor the pending count is masked, so a blank (32) is shown as -16.
    const int32_t hose = static_cast<int32_t>(currentHoses[at].unicode()) - 48;
    const int32_t pending = static_cast<int32_t>(deliveriesCount[at].unicode()) - 48;
    lines.append(QStringLiteral("Bomba ") + QString::number(at + 1) + QStringLiteral(", Bico ") +
                 QString::number(hose) + QStringLiteral(", Pendentes ") + QString::number(pending) +
                 QStringLiteral(", Status: ") + pumpStateText(state));
    // Stored for unknown states too, so one is reported once and not on every scan.
    lastStatus[at] = states[at];
  }
  return lines;
}

}  // namespace pomra::monitor

void PollPumpStatuses(TPomraClient& lib, MessageLog& log, QString& lastStatus) {
  // Without a bound library no slot may be called.
  if (!lib.IsLoaded()) return;
  int32_t pumpCount = 0;
  if (!GoodResult(lib, log, lib.GetPumpsCount(&pumpCount))) return;
  // The three texts are released when the scan ends, on every path.
  BStr states, currentHoses, deliveriesCount;
  if (!GoodResult(lib, log, lib.GetAllPumpStatuses(states.out(), currentHoses.out(), deliveriesCount.out()))) return;
  // Tested after the status request, whose failure is therefore logged even with no pumps.
  if (pumpCount <= 0) return;
  const QStringList lines = pomra::monitor::scanPumpStatuses(pumpCount, states.toQString(), currentHoses.toQString(),
                                                             deliveriesCount.toQString(), lastStatus);
  for (const QString& line : lines) log.AddMessage(line);
}
