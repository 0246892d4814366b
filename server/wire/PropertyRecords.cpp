/*
 * Turns the configuration and live state held by a Forecourt into the JSON documents that calls
 * return. Apart from the status of all pumps, each function resolves an ID through the Forecourt,
 * reads the record it finds and builds a new document, changing nothing in the Forecourt. Volumes,
 * money and prices pass through the shared unit helpers, and tanks and deliveries reuse the
 * writers that also serve the events, through an ObjectBuilder. The lookups come first, so an
 * unknown ID is refused before any member is built.
 */
#include "PropertyRecords.h"

#include "RecordFields.h"

namespace pomra::server::wire {

using namespace fields;
using nlohmann::json;

json gradeProperties(const Forecourt& f, int32_t id) {
  const GradeConfig& g = f.gradeById(id);
  // The braces become an object only because every element is a pair that starts with a string;
  // one element of another shape would turn the whole list into an array. The same holds for the
  // other lists here.
  return {{"pNumber", g.number}, {"pName", g.name}, {"pShortGradeName", g.shortName}, {"pCode", g.code},
          {"pType", g.type}};
}

json tankProperties(const Forecourt& f, int32_t id) {
  {
    const Tank& t = f.tankById(id);
    ObjectBuilder figures;
    writeTankFigures(figures, gaugeOf(t));
    // The gauge figures must be written before this move, which empties the builder; the tank's
    // own members are then added to the same object, and a repeated name would overwrite its
    // figure.
    json r = std::move(figures.object);
    r["pNumber"] = t.cfg.number;
    r["pName"] = t.cfg.name;
    // The tank's configuration refers to its grade by number, while the protocol wants an ID, so
    // the number is converted.
    r["pGradeID"] = gradeIdOf(t.cfg.gradeNumber);
    r["pType"] = t.cfg.type;
    // This volume comes from the tank's own state; the gauge's reading is the separate
    // pGaugeVolume.
    r["pTheoVolume"] = litres(t.volume);
    r["pGaugeID"] = t.cfg.gaugeId;
    r["pProbeNo"] = t.cfg.probeNo;
    r["pGaugeAlarmsMask"] = t.alarms;
    return r;
  }
}

json pumpProperties(const Forecourt& f, int32_t id) {
  // The lookup yields a position in pumps(), which is neither the pump's ID nor its number.
  const PumpConfig& c = f.pumps()[f.pumpIndexById(id)].cfg;
  return {{"pNumber", c.number},
          {"pName", c.name},
          {"pPhysicalNumber", c.physicalNumber},
          {"pSide", c.side},
          {"pAddress", c.address},
          {"pPriceLevel1", c.priceLevel1},
          {"pPriceLevel2", c.priceLevel2},
          {"pPriceDspFormat", c.priceDspFormat},
          {"pVolumeDspFormat", c.volumeDspFormat},
          {"pValueDspFormat", c.valueDspFormat},
          {"pType", c.type},
          {"pPortID", c.portId},
          {"pAttendantID", 0},
          {"pAuthMode", c.authMode},
          {"pStackMode", c.stackMode},
          {"pPrepayAllowed", c.prepayAllowed},
          {"pPreauthAllowed", c.preauthAllowed},
          {"pSlotZigBeeID", c.slotZigBeeId},
          {"pMuxSlotZigBeeID", c.muxSlotZigBeeId},
          {"pPriceControl", c.priceControl},
          {"pHasPreset", c.hasPreset}};
}

json hoseProperties(const Forecourt& f, int32_t id) {
  // Two positions come back: the pump within pumps(), then the hose within that pump.
  const auto [pi, hi] = f.hoseIndexById(id);
  const Hose& h = f.pumps()[pi].hoses[hi];
  return {{"pNumber", h.cfg.number},
          {"pPumpID", f.pumps()[pi].cfg.id},
          {"pTankID", tankIdOf(h.cfg.tankNumber)},
          {"pPhysicalNumber", h.cfg.physicalNumber},
          {"pMtrTheoValue", reais(h.theoValue)},
          {"pMtrTheoVolume", litres(h.theoVolume)},
          {"pMtrElecValue", reais(h.elecValue)},
          {"pMtrElecVolume", litres(h.elecVolume)},
          {"pUVEAntenna", h.cfg.uveAntenna},
          {"pPrice1", pricePerLitre(h.price1)},
          {"pPrice2", pricePerLitre(h.price2)},
          {"pEnabled", 1}};
}

json hoseSummary(const Forecourt& f, int32_t id) {
  const auto [pi, hi] = f.hoseIndexById(id);
  const Pump& p = f.pumps()[pi];
  const Hose& h = p.hoses[hi];
  // Tank and grade are followed from the hose, so their IDs, numbers and names below come from the
  // records themselves, where hoseProperties only converts the tank number.
  const Tank& t = f.tankOfHose(h);
  const GradeConfig& g = f.gradeOfTank(t);
  return {{"pNumber", h.cfg.number},
          {"pPhysicalNumber", h.cfg.physicalNumber},
          {"pPumpID", p.cfg.id},
          {"pPumpNumber", p.cfg.number},
          {"pPumpName", p.cfg.name},
          {"pTankID", t.cfg.id},
          {"pTankNumber", t.cfg.number},
          {"pTankName", t.cfg.name},
          {"pGradeID", g.id},
          {"pGradeNumber", g.number},
          {"pGradeName", g.name},
          {"pGradeShortName", g.shortName},
          {"pGradeCode", g.code},
          {"pMtrTheoValue", reais(h.theoValue)},
          {"pMtrTheoVolume", litres(h.theoVolume)},
          {"pMtrElecValue", reais(h.elecValue)},
          {"pMtrElecVolume", litres(h.elecVolume)},
          {"pPrice1", pricePerLitre(h.price1)},
          {"pPrice2", pricePerLitre(h.price2)},
          {"pEnabled", 1}};
}

// Three parallel strings with one character per pump, in the order of pumps(), so position i in
// each describes the same pump; with no pumps all three are empty.
json allPumpStatuses(const Forecourt& f) {
  std::string states, hoses, counts;
  for (const auto& p : f.pumps()) {
    // 48 is ASCII '0': state 3 gives "3". Each value must stay a single character to keep the
    // positions aligned, so 10 gives ':' and not two digits.
    states += static_cast<char>(48 + p.state);
    hoses += static_cast<char>(48 + p.currentHose);
    counts += static_cast<char>(48 + static_cast<int>(p.stack.size()));
  }
  return {{"pStates", states}, {"pCurrentHoses", hoses}, {"pDeliveriesCount", counts}};
}

// Builds the full event record, then copies out a subset, some under other names, so both report
// the same figures. Until the delivery completes, pCompletedDT and pAge are 0 and pDuration runs
// to the present. Age drops the fraction while duration rounds: 2600 ms gives 2 and 3.
json deliveryProperties(const Forecourt& f, int32_t id) {
  ObjectBuilder record;
  deliveryRecord(record, f, f.deliveryById(id));
  // Reading through a const reference cannot add a missing member, and looking one up is
  // undefined, so every name read below must be one that deliveryRecord writes.
  const json& e = record.object;
  return {{"pHoseID", e["pHoseID"]},
          {"pState", e["pDeliveryState"]},
          {"pType", e["pDeliveryType"]},
          {"pVolume", e["pVolume"]},
          {"pPriceLevel", e["pPriceLevel"]},
          {"pPrice", e["pPrice"]},
          {"pValue", e["pValue"]},
          {"pVolume2", e["pVolume2"]},
          {"pCompletedDT", e["pCompletedDT"]},
          {"pLockedBy", e["pLockedBy"]},
          {"pReservedBy", e["pReservedBy"]},
          {"pAttendantID", e["pAttendantID"]},
          {"pAge", e["pAge"]},
          {"pClearedDT", e["pClearedDT"]},
          {"pOldVolumeETot", e["pOldVolumeETot"]},
          {"pOldVolume2ETot", e["pOldVolume2ETot"]},
          {"pOldValueETot", e["pOldValueETot"]},
          {"pNewVolumeETot", e["pNewVolumeETot"]},
          {"pNewVolume2ETot", e["pNewVolume2ETot"]},
          {"pNewValueETot", e["pNewValueETot"]},
          {"pTag", e["pTag"]},
          {"pDuration", e["pDuration"]},
          {"CardClientID", e["pCardClientID"]},
          {"pPeakFlowRate", e["pPeakFlowRate"]}};
}

json cardReadProperties(const Forecourt& f, int32_t id) {
  // The read keeps its pump as a position, converted to the pump's ID below. PumpID and ParentID
  // go out without the leading p of the other names.
  const CardRead& r = f.cardReadById(id);
  return {{"pNumber", r.number},       {"pName", r.name}, {"PumpID", f.pumps()[r.pumpIndex].cfg.id},
          {"pCardType", r.cardType},   {"ParentID", r.parentId}, {"pTag", r.tag},
          {"pTimeStamp", r.timeStamp}};
}

}  // namespace pomra::server::wire
