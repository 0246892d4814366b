/*
 * Turns a non-zero result code into one log line, asking the library for the explanation through a
 * BStr that frees it on return.
 */
#include "MessageLog.h"

#include "BStr.h"
#include "PomraClient.h"

QString errorLine(int32_t res, const QString& explanation) {
  return QStringLiteral("        *** Error: (") + QString::number(res) + QStringLiteral(") ") + explanation;
}

bool GoodResult(TPomraClient& lib, MessageLog& log, int32_t res) {
  if (res == 0) return true;
  BStr text;
  lib.ResultString(text.out(), res);
  log.AddMessage(errorLine(res, text.toQString()));
  return false;
}
