// The operator's pump commands, hose totals and card reads. Each takes the
// numbers that the window's selectors give (position + 1, 0 when none is
// selected) and the texts of the masked edits.
#pragma once

#include <cstdint>

#include <QString>

#include "Formats.h"
#include "MessageLog.h"
#include "PomraClient.h"
#include "PropertyRecords.h"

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

namespace pomra::commands {

// Fixed arguments the commands send.
inline constexpr int16_t kPresetPriceLevel = 1;
inline constexpr int16_t kPriceDurationType = 2;
inline constexpr int16_t kPricePriceType = 1;
inline constexpr int16_t kCardLimitType = 1;
inline constexpr double kCardValue = 0.0;
inline constexpr int16_t kCardHoseMask = 255;
inline constexpr int16_t kCardPriceLevel = 1;

// The hose mask of a preset: bit n-1 for hose n. A hose outside 1..16 has no
// bit in the 16-bit mask, so it gives 0 (no hose selected gives 0 too).
int16_t presetHoseMask(int32_t hoseNumber);

// The lines the commands write.
QString authorisedLine(int32_t pumpOrdinal);
QString deauthorisedLine(int32_t pumpOrdinal);
QString presetLine(int32_t pumpOrdinal, int32_t hoseNumber, int16_t limitType, double value,
                   const pomra::format::RegionalSettings& settings);
QString priceRequestLine(int32_t pumpNumber, int32_t hoseNumber, double price1, double price2,
                         const pomra::format::RegionalSettings& settings);
// Follows the request line when no hose of the server has that pump and hose
// number, so that a price never sent does not read like one that was.
QString hoseNotFoundLine(int32_t pumpNumber, int32_t hoseNumber);
QString totalsLine(int32_t pumpOrdinal, int32_t hoseNumber, const pomra::records::HoseProperties& hose,
                   const pomra::format::RegionalSettings& settings);
// The tag as its 64 bits unsigned, upper-case hexadecimal, at least 10 digits.
QString cardTagHex(int64_t tag);
QString cardReadLine(int32_t cardReadID, const pomra::records::CardRead& card,
                     const pomra::format::RegionalSettings& settings);
QString cardAuthorisedLine(int32_t pumpID, int64_t tag);
// Ends the card-read loop when the library offers again the card read that
// this click has just deleted.
QString cardReadNotDeletedLine(int32_t cardReadID);

}  // namespace pomra::commands
