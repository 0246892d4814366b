/*
 * Carries out the operator's pump, price, totals and card commands through the bound library slots
 * and reports each step in the log. A command turns the selected numbers into library IDs, calls
 * the operation with those IDs, then writes its line. GoodResult is the common gate: a non-zero
 * result is logged there and usually ends the command, so later steps can rely on the earlier
 * ones. The line builders only format text, which keeps the wording apart from the calls.
 */
#include "Commands.h"

using pomra::format::RegionalSettings;
using namespace pomra::records;

namespace pomra::commands {
namespace {

// The 64-bit parameter lets 16-bit and 32-bit numbers and card tags share one formatter without
// losing digits.
QString num(int64_t value) { return pomra::format::integer(value); }

}  // namespace

int16_t presetHoseMask(int32_t hoseNumber) {
  // The range check also keeps the shift count valid, since hose 0 would shift by -1.
  if (hoseNumber < 1 || hoseNumber > 16) return 0;
  // Hose 3 gives 1 << 2 = 4. Hose 16 gives 0x8000, which reads as -32768 in the signed result but
  // keeps the intended bit, hence the step through uint16_t.
  return static_cast<int16_t>(static_cast<uint16_t>(1u << (hoseNumber - 1)));
}

QString authorisedLine(int32_t pumpOrdinal) {
  return QStringLiteral("Bomba ") + num(pumpOrdinal) + QStringLiteral(" Autorizada!");
}

QString deauthorisedLine(int32_t pumpOrdinal) {
  return QStringLiteral("Bomba ") + num(pumpOrdinal) + QStringLiteral(" Desautorizada!");
}

// The price level is literal text in this line, so a change to kPresetPriceLevel needs the same
// change here.
QString presetLine(int32_t pumpOrdinal, int32_t hoseNumber, int16_t limitType, double value,
                   const RegionalSettings& settings) {
  return QStringLiteral("Preset Enviado: Bomba ") + num(pumpOrdinal) + QStringLiteral(", Bico ") + num(hoseNumber) +
         QStringLiteral(", Tipo ") + num(limitType) + QStringLiteral(", Valor ") +
         pomra::format::real(value, settings) + QStringLiteral(", Nivel de Preco 1");
}

QString priceRequestLine(int32_t pumpNumber, int32_t hoseNumber, double price1, double price2,
                         const RegionalSettings& settings) {
  return QStringLiteral("Novo preco: Bomba ") + num(pumpNumber) + QStringLiteral(", Bico ") + num(hoseNumber) +
         QStringLiteral(", Duration ") + num(kPriceDurationType) + QStringLiteral(", Tipo ") + num(kPricePriceType) +
         QStringLiteral(", Preo 1: ") + pomra::format::real(price1, settings) + QStringLiteral(", Preo 2: ") +
         pomra::format::real(price2, settings);
}

QString hoseNotFoundLine(int32_t pumpNumber, int32_t hoseNumber) {
  return QStringLiteral("        *** Error: Bomba ") + num(pumpNumber) + QStringLiteral(", Bico ") +
         num(hoseNumber) + QStringLiteral(" nao encontrado");
}

// Pump and hose before the bracket are the numbers asked for, while Number and PumpId inside it
// come from the fetched record. PumpId can therefore differ from the pump ordinal on the same
// line.
QString totalsLine(int32_t pumpOrdinal, int32_t hoseNumber, const pomra::records::HoseProperties& h,
                   const RegionalSettings& s) {
  using pomra::format::real;
  return QStringLiteral(" --- Encerrantes:  Bomba= ") + num(pumpOrdinal) + QStringLiteral(", Bico= ") +
         num(hoseNumber) + QStringLiteral(", Enc Volume= ") + real(h.mtrElecVolume, s) +
         QStringLiteral(", Enc Value= ") + real(h.mtrElecValue, s) + QStringLiteral(" [ ") +
         QStringLiteral(" Number= ") + num(h.number) + QStringLiteral(", PumpId= ") + num(h.pumpID) +
         QStringLiteral(", TankID= ") + num(h.tankID) + QStringLiteral(", PhisicalNumber= ") +
         num(h.physicalNumber) + QStringLiteral(", MtrTheoValue= ") + real(h.mtrTheoValue, s) +
         QStringLiteral(", MtrTheoVolume= ") + real(h.mtrTheoVolume, s) + QStringLiteral(", UVAntenna= ") +
         num(h.uveAntenna) + QStringLiteral(", Price1= ") + real(h.price1, s) + QStringLiteral(", Price2= ") +
         real(h.price2, s) + QStringLiteral(", Enabled= ") + num(h.enabled) + QStringLiteral(" ] ");
}

// The cast to unsigned keeps a negative tag from being printed with a minus sign. Padding adds
// zeros but does not cut: 255 gives 00000000FF, and -1 gives all sixteen digits, FFFFFFFFFFFFFFFF.
QString cardTagHex(int64_t tag) {
  return QString::number(static_cast<quint64>(tag), 16).toUpper().rightJustified(10, QLatin1Char('0'));
}

QString cardReadLine(int32_t cardReadID, const CardRead& c, const RegionalSettings& settings) {
  return QStringLiteral(" --- Cartao Lido:  ID= ") + num(cardReadID) + QStringLiteral(", Numero= ") + num(c.number) +
         QStringLiteral(", Nome= ") + c.name + QStringLiteral(", PumpID= ") + num(c.pumpID) +
         QStringLiteral(", CardType= ") + num(c.cardType) + QStringLiteral(", ParentID= ") + num(c.parentID) +
         QStringLiteral(", Tag= ") + cardTagHex(c.tag) + QStringLiteral(", TimeStamp= ") +
         pomra::format::dateTime(c.timeStamp, settings);
}

// The tag is written in signed decimal here, unlike in cardReadLine: tag 255 reads 255 in this
// line and 00000000FF in that one.
QString cardAuthorisedLine(int32_t pumpID, int64_t tag) {
  return QStringLiteral(" --- Bomba ") + num(pumpID) + QStringLiteral("Autorizada com Cartao ") + num(tag);
}

QString cardReadNotDeletedLine(int32_t cardReadID) {
  return QStringLiteral("        *** Error: Cartao ") + num(cardReadID) +
         QStringLiteral(" continua na lista depois de apagado");
}

}  // namespace pomra::commands

using namespace pomra::commands;

namespace {

using PumpOperation = int32_t (*)(int32_t ID);

// Connection test, pump lookup by ordinal, the command, the confirmation line.
void pumpCommand(TPomraClient& lib, MessageLog& log, int32_t pumpOrdinal, PumpOperation command,
                 const QString& confirmation) {
  // Each failed step has already been logged by GoodResult when this returns, so the confirmation
  // appears only after the command itself gave 0.
  if (!GoodResult(lib, log, lib.TestConnection())) return;
  int32_t pumpID = 0;
  // The operator's selection is a position, but the command takes the library's pump ID, so the
  // ordinal must be translated first.
  if (!GoodResult(lib, log, lib.GetPumpByOrdinal(pumpOrdinal, &pumpID))) return;
  if (!GoodResult(lib, log, command(pumpID))) return;
  log.AddMessage(confirmation);
}

}  // namespace

// Without a bound library no slot may be called; the window decides what the
// operator is told.

void AuthorisePump(TPomraClient& lib, MessageLog& log, int32_t pumpOrdinal) {
  if (!lib.IsLoaded()) return;
  // The confirmation is built before the command runs, but pumpCommand drops it when a step fails.
  pumpCommand(lib, log, pumpOrdinal, lib.Authorise, authorisedLine(pumpOrdinal));
}

void StopPump(TPomraClient& lib, MessageLog& log, int32_t pumpOrdinal) {
  if (!lib.IsLoaded()) return;
  pumpCommand(lib, log, pumpOrdinal, lib.CancelAuthorise, deauthorisedLine(pumpOrdinal));
}

void SendPreset(TPomraClient& lib, MessageLog& log, const RegionalSettings& settings, int32_t pumpOrdinal,
                int32_t hoseNumber, int16_t limitType, const QString& presetText) {
  // The text is read first: a rejected one ends the click before any call.
  const double value = pomra::format::parseDecimal(presetText, settings);
  // Because parsing comes before this check, a text that is not a number throws even when no
  // library is bound.
  if (!lib.IsLoaded()) return;
  if (!GoodResult(lib, log, lib.TestConnection())) return;
  int32_t pumpID = 0;
  if (!GoodResult(lib, log, lib.GetPumpByOrdinal(pumpOrdinal, &pumpID))) return;
  // The hose travels as a bit mask, not as a number: hose 2 is sent as mask 2, hose 4 as mask 8.
  // With no hose selected the mask is 0 and the call is still made.
  if (!GoodResult(lib, log,
                  lib.LoadPreset(pumpID, limitType, value, presetHoseMask(hoseNumber), kPresetPriceLevel)))
    return;
  log.AddMessage(presetLine(pumpOrdinal, hoseNumber, limitType, value, settings));
}

void ChangeHosePrices(TPomraClient& lib, MessageLog& log, const RegionalSettings& settings, int32_t pumpNumber,
                      int32_t hoseNumber, const QString& price1Text, const QString& price2Text) {
  // Both texts are parsed before the hose search, so a bad second price cannot leave the first one
  // half applied.
  const double price1 = pomra::format::parseDecimal(price1Text, settings);
  const double price2 = pomra::format::parseDecimal(price2Text, settings);
  if (!lib.IsLoaded()) return;

  int32_t count = 0;
  if (!GoodResult(lib, log, lib.GetHosesCount(&count))) return;
  // The first hose, in ordinal order, with the selected pump and hose numbers.
  bool found = false;
  int32_t hoseID = 0;
  // The search stops as soon as a hose matches, before hoseID is overwritten by the next lookup,
  // so after the loop it still holds the match. A count of 0 skips the loop and leads to the
  // not-found line.
  for (int32_t ordinal = 1; ordinal <= count && !found; ++ordinal) {
    if (!GoodResult(lib, log, lib.GetHoseByOrdinal(ordinal, &hoseID))) return;
    HoseSummary summary;
    // An unreadable summary is logged and its hose passed over, so one bad record does not hide a
    // match further on. A failed ordinal lookup, by contrast, ends the command.
    if (!GoodResult(lib, log, fetchHoseSummary(lib, hoseID, summary))) continue;
    found = summary.pumpNumber == pumpNumber && summary.number == hoseNumber;
  }

  // This line records the request, not its success: it is written before the price is sent, and
  // also when no hose matched.
  log.AddMessage(priceRequestLine(pumpNumber, hoseNumber, price1, price2, settings));
  if (!found) {
    log.AddMessage(hoseNotFoundLine(pumpNumber, hoseNumber));
    return;
  }
  // The result needs no branch because nothing follows. A failure adds an error line below the
  // request line, and success adds nothing.
  GoodResult(lib, log, lib.SetHosePrices(hoseID, kPriceDurationType, kPricePriceType, price1, price2));
}

void ReadHoseTotals(TPomraClient& lib, MessageLog& log, const RegionalSettings& settings, int32_t pumpOrdinal,
                    int32_t hoseNumber) {
  if (!lib.IsLoaded()) return;
  if (!GoodResult(lib, log, lib.TestConnection())) return;
  int32_t pumpID = 0;
  if (!GoodResult(lib, log, lib.GetPumpByOrdinal(pumpOrdinal, &pumpID))) return;
  int32_t hoseID = 0;
  // The hose number is resolved within the pump just found, so pumpID has to be valid before this
  // call.
  if (!GoodResult(lib, log, lib.GetPumpHoseByNumber(pumpID, hoseNumber, &hoseID))) return;
  HoseProperties hose;
  if (!GoodResult(lib, log, fetchHose(lib, hoseID, hose))) return;
  log.AddMessage(totalsLine(pumpOrdinal, hoseNumber, hose, settings));
}

void ReadCardReads(TPomraClient& lib, MessageLog& log, const RegionalSettings& settings) {
  if (!lib.IsLoaded()) return;
  if (!GoodResult(lib, log, lib.TestConnection())) return;
  // The list is worked from its front: after a delete the next card read is at
  // ordinal 1, and a non-zero answer there is the list's normal end.
  bool anyDeleted = false;
  // Zero is not a marker here. anyDeleted tells whether a delete has happened, so a first card
  // read whose ID is 0 is still handled.
  int32_t lastDeleted = 0;
  for (;;) {
    int32_t cardReadID = 0;
    // This result bypasses GoodResult so that an empty list does not log an error. With reads 7
    // and 9 waiting, the first pass deletes 7, the second deletes 9, and the third ends here.
    if (lib.GetCardReadByOrdinal(1, &cardReadID) != 0) return;
    // A library that keeps offering the read just deleted would otherwise
    // authorise the pump again and again and never give the window back.
    if (anyDeleted && cardReadID == lastDeleted) {
      log.AddMessage(cardReadNotDeletedLine(cardReadID));
      return;
    }
    CardRead card;
    if (!GoodResult(lib, log, fetchCardRead(lib, cardReadID, card))) return;
    log.AddMessage(cardReadLine(cardReadID, card, settings));
    // The pump and tag come from the card record, not from the operator's selection, so each card
    // authorises the pump stored with it.
    if (!GoodResult(lib, log,
                    lib.TagAuthorise(card.pumpID, card.tag, kCardLimitType, kCardValue, kCardHoseMask,
                                     kCardPriceLevel)))
      return;
    log.AddMessage(cardAuthorisedLine(card.pumpID, card.tag));
    // Deleting comes after authorising, so a card whose fetch or authorisation failed stays in the
    // list for a later run. Returning when the delete fails keeps the loop from taking the same
    // card again.
    if (!GoodResult(lib, log, lib.DeleteCardRead(cardReadID))) return;
    anyDeleted = true;
    lastDeleted = cardReadID;
  }
}
