/*
 * Writes the configuration lists and the stored deliveries to the log. The four Show functions
 * hand walkList their count and ordinal operations, a fetch function and a line builder; it turns
 * each ordinal into an ID, the ID into a record and the record into one line. ListDeliveries has
 * its own loop because it runs downward, logs the count and passes each delivery on for locking
 * and clearing. The line builders only format what they are given and make no library calls.
 */
#include "Listings.h"

#include "DeliveryRules.h"

using pomra::format::RegionalSettings;

namespace pomra::listings {
namespace {

using CountOperation = int32_t (*)(int32_t* pCount);
using OrdinalOperation = int32_t (*)(int32_t Index, int32_t* pID);

// Plain decimal without grouping, whatever the regional settings, so IDs and codes look the same
// under any locale.
QString num(int64_t value) { return pomra::format::integer(value); }

QString headerFor(const char* name) {
  return QLatin1Char('[') + QLatin1String(name) + QLatin1Char(']') + QString(51, QLatin1Char('-'));
}

// One list: header, count, then ordinals 1..count upward. A failed count or
// ordinal lookup ends the list; a failed property read skips that item.
// Without a bound library no slot may be called: the window decides what the
// operator is told.
template <class Record, class Fetch, class Line>
void walkList(TPomraClient& lib, MessageLog& log, const QString& header, CountOperation countOf,
              OrdinalOperation byOrdinal, Fetch fetch, Line line) {
  if (!lib.IsLoaded()) return;
  // Written before the count is known, so an empty list or a failed count still leaves its header
  // in the log.
  log.AddMessage(header);
  int32_t count = 0;
  if (!GoodResult(lib, log, countOf(&count))) return;
  // Ordinals start at 1 and include the count itself. A count of zero or less runs no pass.
  for (int32_t ordinal = 1; ordinal <= count; ++ordinal) {
    int32_t id = 0;
    // An ordinal is only a position in the list; the property read below needs the ID found here.
    if (!GoodResult(lib, log, byOrdinal(ordinal, &id))) return;
    // A new record for each pass, so no field can carry over from the item before.
    Record record;
    if (!GoodResult(lib, log, fetch(lib, id, record))) continue;
    log.AddMessage(line(record));
  }
}

}  // namespace

QString gradesHeader() { return headerFor("Produtos"); }
QString tanksHeader() { return headerFor("Tanques"); }
QString pumpsHeader() { return headerFor("Bombas"); }
QString hosesHeader() { return headerFor("Bicos"); }
QString deliveriesHeader() { return headerFor("Abastecimentos"); }

// Needs no regional settings, as it holds only whole numbers and text. Name, short name and code
// go in unquoted, so a comma inside a name looks like a field boundary to anything that splits the
// line.
QString gradeLine(const GradeProperties& g) {
  return QStringLiteral("      Grade: ") + num(g.number) + QStringLiteral(", Nome: ") + g.name +
         QStringLiteral(", Abreviado: ") + g.shortGradeName + QStringLiteral(", Codigo: ") + g.code +
         QStringLiteral(",   Tipo: ") + num(g.type);
}

QString tankLine(const TankProperties& t, const RegionalSettings& s) {
  using pomra::format::real;
  return QStringLiteral("     Tanque: ") + num(t.number) + QStringLiteral(", Nome: ") + t.name +
         QStringLiteral(", Produto: ") + num(t.gradeID) + QStringLiteral(", Tipo: ") + num(t.type) +
         QStringLiteral(", Capacidade: ") + real(t.capacity, s) + QStringLiteral(", Diametro: ") +
         real(t.diameter, s) + QStringLiteral(", TheoVolume: ") + real(t.theoVolume, s) +
         QStringLiteral(", GaugeVolume: ") + real(t.gaugeVolume, s) + QStringLiteral(", GaugeTCVolume: ") +
         real(t.gaugeTCVolume, s) + QStringLiteral(", GaugeUllage: ") + real(t.gaugeUllage, s) +
         QStringLiteral(", GaugeTemperature: ") + real(t.gaugeTemperature, s) + QStringLiteral(", GaugeLevel: ") +
         real(t.gaugeLevel, s) + QStringLiteral(", GaugeWaterVolume: ") + real(t.gaugeWaterVolume, s) +
         QStringLiteral(", GaugeWaterLevel: ") + real(t.gaugeWaterLevel, s) + QStringLiteral(", GaugeID: ") +
         num(t.gaugeID) + QStringLiteral(", ProbeNo: ") + num(t.probeNo) + QStringLiteral(", GaugeAlarmsMask: ") +
         num(t.gaugeAlarmsMask);
}

// The labels are output text and do not always match the field names: "PTipe" carries type and
// "AutoMode" carries authMode. Correcting a spelling here changes the log line.
QString pumpLine(const PumpProperties& p) {
  return QStringLiteral("            Bomba: ") + num(p.number) + QStringLiteral(", Nome: ") + p.name +
         QStringLiteral(", PhicalNumber: ") + num(p.physicalNumber) + QStringLiteral(", Side: ") + num(p.side) +
         QStringLiteral(", Address: ") + num(p.address) + QStringLiteral(", PriceLevel1: ") + num(p.priceLevel1) +
         QStringLiteral(", PriceLevel2: ") + num(p.priceLevel2) + QStringLiteral(", PriceDspFormat: ") +
         num(p.priceDspFormat) + QStringLiteral(", VolumeDspFormat: ") + num(p.volumeDspFormat) +
         QStringLiteral(", ValueDspFormat: ") + num(p.valueDspFormat) + QStringLiteral(", PTipe: ") + num(p.type) +
         QStringLiteral(", PortID: ") + num(p.portID) + QStringLiteral(", AttendantID: ") + num(p.attendantID) +
         QStringLiteral(", AutoMode: ") + num(p.authMode) + QStringLiteral(", StackMode: ") + num(p.stackMode) +
         QStringLiteral(", PrepayAllwed: ") + num(p.prepayAllowed) + QStringLiteral(", PreauthAllowed: ") +
         num(p.preauthAllowed) + QStringLiteral(", SlotZigBeeID: ") + num(p.slotZigBeeID) +
         QStringLiteral(", MuxSlotZigBeeID: ") + num(p.muxSlotZigBeeID) + QStringLiteral(", PriceControl: ") +
         num(p.priceControl) + QStringLiteral(", HasPreset: ") + num(p.hasPreset);
}

// Prices and meter readings use the general format, not a fixed number of decimals: with a comma
// separator, a price of 5.50 is written 5,5 and a price of 6 is written 6.
QString hoseLine(const HoseProperties& h, const RegionalSettings& s) {
  using pomra::format::real;
  return QStringLiteral("            Bico: ") + num(h.number) + QStringLiteral(", PumpID: ") + num(h.pumpID) +
         QStringLiteral(", TankID: ") + num(h.tankID) + QStringLiteral(", PhisicalNumber: ") +
         num(h.physicalNumber) + QStringLiteral(", MtrTheoValue: ") + real(h.mtrTheoValue, s) +
         QStringLiteral(", MtrTheoVolume: ") + real(h.mtrTheoVolume, s) + QStringLiteral(", MtrElecValue: ") +
         real(h.mtrElecValue, s) + QStringLiteral(", MtrElecVolume: ") + real(h.mtrElecVolume, s) +
         QStringLiteral(", UVEAntena: ") + num(h.uveAntenna) + QStringLiteral(", Price1: ") + real(h.price1, s) +
         QStringLiteral(", Price2: ") + real(h.price2, s) + QStringLiteral(", Enables: ") + num(h.enabled);
}

// Zero gets its line too: "Existem 0 na lista."
QString deliveryCountLine(int32_t count) {
  return QStringLiteral("      Existem ") + num(count) + QStringLiteral(" na lista.");
}

// The ID is a parameter because it comes from the ordinal lookup, not from the fetched properties.
// The two timestamps are OLE dates: under Brazilian settings 0 is written 30/12/1899 with no time,
// and 1.5 is written 31/12/1899 12:00:00. The "ClientID" label carries cardClientID, which is not
// the lockedBy value shown earlier in the line.
QString deliveryLine(int32_t id, const DeliveryProperties& d, const RegionalSettings& s) {
  using pomra::format::dateTime;
  using pomra::format::real;
  return QStringLiteral("      Abastecimento: ") + num(id) + QStringLiteral(", HoseID: ") + num(d.hoseID) +
         QStringLiteral(", State: ") + num(d.state) + QStringLiteral(", Type: ") + num(d.type) +
         QStringLiteral(", Volume: ") + real(d.volume, s) + QStringLiteral(", PriceLevel: ") + num(d.priceLevel) +
         QStringLiteral(", Price: ") + real(d.price, s) + QStringLiteral(", Value: ") + real(d.value, s) +
         QStringLiteral(", Volume2: ") + real(d.volume2, s) + QStringLiteral(", CompleteDT: ") +
         dateTime(d.completedDT, s) + QStringLiteral(", LockedBy: ") + num(d.lockedBy) +
         QStringLiteral(", ReservedBy: ") + num(d.reservedBy) + QStringLiteral(", AttendantID: ") +
         num(d.attendantID) + QStringLiteral(", Age: ") + num(d.age) + QStringLiteral(", ClearedDT: ") +
         dateTime(d.clearedDT, s) + QStringLiteral(", OldVolumeETot: ") + real(d.oldVolumeETot, s) +
         QStringLiteral(", OldVolume2ETot: ") + real(d.oldVolume2ETot, s) + QStringLiteral(", OldvalueETot: ") +
         real(d.oldValueETot, s) + QStringLiteral(", NewVolumeETot: ") + real(d.newVolumeETot, s) +
         QStringLiteral(", NewVolume2ETot: ") + real(d.newVolume2ETot, s) + QStringLiteral(", NewValueETot: ") +
         real(d.newValueETot, s) + QStringLiteral(", Tag: ") + num(d.tag) + QStringLiteral(", Duraction: ") +
         num(d.duration) + QStringLiteral(", ClientID: ") + num(d.cardClientID) +
         QStringLiteral(", PeakFlowRate: ") + real(d.peakFlowRate, s);
}

}  // namespace pomra::listings

using namespace pomra::listings;

// The settings parameter is unnamed because gradeLine has no use for it; it keeps the signature
// the same as that of the other lists. The count and ordinal operations are only passed as
// pointers here, and walkList calls them after its IsLoaded check.
void ShowGrades(TPomraClient& lib, MessageLog& log, const RegionalSettings&) {
  walkList<GradeProperties>(lib, log, gradesHeader(), lib.GetGradesCount, lib.GetGradeByOrdinal, fetchGrade,
                            [](const GradeProperties& g) { return gradeLine(g); });
}

void ShowTanks(TPomraClient& lib, MessageLog& log, const RegionalSettings& settings) {
  // The line builder holds the settings by reference, which is sound because walkList uses it only
  // before returning.
  walkList<TankProperties>(lib, log, tanksHeader(), lib.GetTanksCount, lib.GetTankByOrdinal, fetchTank,
                           [&](const TankProperties& t) { return tankLine(t, settings); });
}

// The settings go unused here as well: pumpLine writes no real numbers or dates.
void ShowPumps(TPomraClient& lib, MessageLog& log, const RegionalSettings&) {
  walkList<PumpProperties>(lib, log, pumpsHeader(), lib.GetPumpsCount, lib.GetPumpByOrdinal, fetchPump,
                           [](const PumpProperties& p) { return pumpLine(p); });
}

void ShowHoses(TPomraClient& lib, MessageLog& log, const RegionalSettings& settings) {
  walkList<HoseProperties>(lib, log, hosesHeader(), lib.GetHosesCount, lib.GetHoseByOrdinal, fetchHose,
                           [&](const HoseProperties& h) { return hoseLine(h, settings); });
}

// Unlike the Show functions, this does more than read: each delivery that could be fetched is also
// offered for locking and clearing. Should a clear remove an entry and close the gap, the downward
// order means that only positions already visited move. With a count of 3 the order is 3, 2, 1,
// and losing 3 leaves 2 and 1 in place, while an upward walk would step over an entry.
void ListDeliveries(TPomraClient& lib, MessageLog& log, const RegionalSettings& settings) {
  // Without a bound library no slot may be called.
  if (!lib.IsLoaded()) return;
  log.AddMessage(deliveriesHeader());
  // Read once, before the first clear; the loop does not follow changes to the list made while it
  // runs.
  int32_t count = 0;
  if (!GoodResult(lib, log, lib.GetDeliveriesCount(&count))) return;
  log.AddMessage(deliveryCountLine(count));
  // Newest ordinal first; a failed lookup ends the listing, a failed property
  // read, lock or clear only ends the handling of that one delivery.
  for (int32_t ordinal = count; ordinal >= 1; --ordinal) {
    int32_t id = 0;
    if (!GoodResult(lib, log, lib.GetDeliveryByOrdinal(ordinal, &id))) return;
    DeliveryProperties delivery;
    // Skipping here also keeps an unread delivery away from the lock and clear step, which would
    // otherwise act on fields that were not properly filled.
    if (!GoodResult(lib, log, fetchDelivery(lib, id, delivery))) continue;
    // Logged before the next call, so the line is in the log even when locking or clearing fails.
    log.AddMessage(deliveryLine(id, delivery, settings));
    // Works from the lockedBy, state and type fetched above, the same values the line shows; they
    // are not read again in this loop.
    lockAndClearDelivery(lib, log, id, delivery.lockedBy, delivery.state, delivery.type);
  }
}
