/*
 * Gives each pump command an empty body: it ignores its arguments, makes no library call and
 * writes no log line, so preset and price texts are not parsed and nothing is thrown.
 */
#include "Commands.h"
// Placeholder until the commands are written.
void AuthorisePump(TPomraClient&, MessageLog&, int32_t) {}
void StopPump(TPomraClient&, MessageLog&, int32_t) {}
void SendPreset(TPomraClient&, MessageLog&, const pomra::format::RegionalSettings&, int32_t, int32_t, int16_t,
                const QString&) {}
void ChangeHosePrices(TPomraClient&, MessageLog&, const pomra::format::RegionalSettings&, int32_t, int32_t,
                      const QString&, const QString&) {}
void ReadHoseTotals(TPomraClient&, MessageLog&, const pomra::format::RegionalSettings&, int32_t, int32_t) {}
void ReadCardReads(TPomraClient&, MessageLog&, const pomra::format::RegionalSettings&) {}
