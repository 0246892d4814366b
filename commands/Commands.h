// The operator's pump commands, hose totals and card reads. Each takes the
// numbers that the window's selectors give (position + 1, 0 when none is
// selected) and the texts of the masked edits.
#pragma once

#include <cstdint>

#include <QString>

#include "Formats.h"
#include "MessageLog.h"
#include "PomraClient.h"

void AuthorisePump(TPomraClient& lib, MessageLog& log, int32_t pumpOrdinal);
void StopPump(TPomraClient& lib, MessageLog& log, int32_t pumpOrdinal);

// Throws pomra::format::ConversionError, before any library call, when the
// preset text is not a number.
void SendPreset(TPomraClient& lib, MessageLog& log, const pomra::format::RegionalSettings& settings,
                int32_t pumpOrdinal, int32_t hoseNumber, int16_t limitType, const QString& presetText);

// Throws pomra::format::ConversionError, before any library call, when a price
// text is not a number.
void ChangeHosePrices(TPomraClient& lib, MessageLog& log, const pomra::format::RegionalSettings& settings,
                      int32_t pumpNumber, int32_t hoseNumber, const QString& price1Text, const QString& price2Text);

void ReadHoseTotals(TPomraClient& lib, MessageLog& log, const pomra::format::RegionalSettings& settings,
                    int32_t pumpOrdinal, int32_t hoseNumber);

void ReadCardReads(TPomraClient& lib, MessageLog& log, const pomra::format::RegionalSettings& settings);
