#include "Records.h"

#include <cmath>

namespace pomra::server::wire {

using nlohmann::json;
using Pump = Forecourt::Pump;
using Hose = Forecourt::Hose;
using Tank = Forecourt::Tank;

namespace {

// Level of a horizontal cylinder holding a fraction of its volume, as a fraction of its diameter.
double cylinderLevelFraction(double volumeFraction) {
  if (volumeFraction <= 0) return 0;
  if (volumeFraction >= 1) return 1;
  double lo = 0, hi = 2 * M_PI;  // the angle the liquid surface subtends at the axis
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2;
    if ((mid - std::sin(mid)) / (2 * M_PI) < volumeFraction) lo = mid; else hi = mid;
  }
  return (1 - std::cos(lo / 2)) / 2;
}

double round1(double v) { return std::round(v * 10.0) / 10.0; }

json tankFigures(const Tank& t) {
  const double capacity = litres(t.cfg.capacity);
  const double volume = litres(t.volume);
  const double diameterMm = t.cfg.diameter * 1000.0;
  // Volume corrected to 15 degrees with the expansion of a light fuel.
  const double tcVolume = std::round(volume * (1.0 - 0.00095 * (t.cfg.temperature - 15.0)) * 1000.0) / 1000.0;
  const double productLevel = round1(diameterMm * cylinderLevelFraction(static_cast<double>(t.volume + t.cfg.waterVolume) /
                                                                         static_cast<double>(t.cfg.capacity)));
  const double waterLevel =
      round1(diameterMm * cylinderLevelFraction(static_cast<double>(t.cfg.waterVolume) / static_cast<double>(t.cfg.capacity)));
  return {{"pGaugeVolume", volume},
          {"pGaugeTCVolume", tcVolume},
          {"pGaugeUllage", litres(t.cfg.capacity - t.volume - t.cfg.waterVolume)},
          {"pGaugeTemperature", t.cfg.temperature},
          {"pGaugeLevel", productLevel},
          {"pGaugeWaterVolume", litres(t.cfg.waterVolume)},
          {"pGaugeWaterLevel", waterLevel},
          {"pCapacity", capacity},
          {"pDiameter", diameterMm}};
}

json pumpRecord(const Forecourt& f, int32_t pi) {
  const Pump& p = f.pumps()[pi];
  json e = {{"PumpID", p.cfg.id}, {"PumpNumber", p.cfg.number}, {"State", p.state}, {"ReservedFor", 0},
            {"ReservedBy", -1}};
  const Hose* hose = nullptr;
  for (const auto& h : p.hoses)
    if (h.cfg.number == p.currentHose) hose = &h;
  const Delivery* d = nullptr;
  if (auto it = f.deliveries().find(p.shownDelivery); p.shownDelivery && it != f.deliveries().end()) d = &it->second;
  if (hose) {
    const GradeConfig& g = f.gradeOfTank(f.tankOfHose(*hose));
    const int16_t level = p.auth ? p.auth->priceLevel : int16_t{1};
    e.update({{"HoseID", hose->cfg.id}, {"pHoseNumber", hose->cfg.number},
              {"pHosePhysicalNumber", hose->cfg.physicalNumber}, {"pGradeID", g.id}, {"pGradeNumber", g.number},
              {"pGradeName", g.name}, {"pShortGradeName", g.shortName},
              {"pPriceLevel", d ? d->auth.priceLevel : level},
              {"Price", pricePerLitre(d ? d->price : (level == 2 ? hose->price2 : hose->price1))}});
  } else {
    e.update({{"HoseID", 0}, {"pHoseNumber", 0}, {"pHosePhysicalNumber", 0}, {"pGradeID", 0}, {"pGradeNumber", 0},
              {"pGradeName", ""}, {"pShortGradeName", ""}, {"pPriceLevel", 0}, {"Price", 0.0}});
  }
  const Authorisation* auth = d ? &d->auth : (p.auth ? &*p.auth : nullptr);
  const bool flowing = p.state == PumpState::Delivering || p.state == PumpState::Finishing;
  e.update({{"Volume", d ? litres(d->volume) : 0.0},
            {"pValue", d ? reais(d->value) : 0.0},
            {"pStackSize", static_cast<int16_t>(p.stack.size())},
            {"pPumpName", p.cfg.name},
            {"pPhysicalNumber", p.cfg.physicalNumber},
            {"pSide", p.cfg.side},
            {"pAddress", p.cfg.address},
            {"pPriceLevel1", p.cfg.priceLevel1},
            {"pPriceLevel2", p.cfg.priceLevel2},
            {"pPumpType", p.cfg.type},
            {"pPortID", p.cfg.portId},
            {"pAuthMode", p.cfg.authMode},
            {"pStackMode", p.cfg.stackMode},
            {"pPrepayAllowed", p.cfg.prepayAllowed},
            {"pPreauthAllowed", p.cfg.preauthAllowed},
            {"pPriceFormat", p.cfg.priceDspFormat},
            {"pValueFormat", p.cfg.valueDspFormat},
            {"pVolumeFormat", p.cfg.volumeDspFormat},
            {"pTag", auth ? auth->tag : 0},
            {"pAttendantID", auth && auth->attendant ? auth->attendant->id : 0},
            {"pAttendantNumber", auth && auth->attendant ? auth->attendant->number : 0},
            {"pAttendantName", auth && auth->attendant ? auth->attendant->name : ""},
            {"pAttendantTag", auth && auth->attendant ? auth->attendant->tag : 0},
            {"pCardClientID", auth && auth->cardClient ? auth->cardClient->id : 0},
            {"pCardClientNumber", auth && auth->cardClient ? auth->cardClient->number : 0},
            {"pCardClientName", auth && auth->cardClient ? auth->cardClient->name : ""},
            {"pCardClientTag", auth && auth->cardClient ? auth->cardClient->tag : 0},
            {"pCurFlowRate", flowing ? p.cfg.flowRate / 1000.0 : 0.0},
            {"pPeakFlowRate", d ? p.cfg.flowRate / 1000.0 : 0.0}});
  return e;
}

json deliveryRecord(const Forecourt& f, const Delivery& d) {
  const Pump& p = f.pumps()[d.pumpIndex];
  const Hose& h = p.hoses[d.hoseIndex];
  const Tank& t = f.tankOfHose(h);
  const GradeConfig& g = f.gradeOfTank(t);
  const bool done = d.state == DeliveryState::Completed;
  const auto& a = d.auth;
  return {{"pDeliveryID", d.id},
          {"pHoseID", h.cfg.id},
          {"pHoseNumber", h.cfg.number},
          {"pHosePhysicalNumber", h.cfg.physicalNumber},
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
          {"pDeliveryState", d.state},
          {"pDeliveryType", d.type},
          {"pVolume", litres(d.volume)},
          {"pPriceLevel", a.priceLevel},
          {"pPrice", pricePerLitre(d.price)},
          {"pValue", reais(d.value)},
          {"pVolume2", 0.0},
          {"pCompletedDT", done ? d.completedDT : 0.0},
          {"pLockedBy", d.lockedBy},
          {"pReservedBy", -1},
          {"pAttendantID", a.attendant ? a.attendant->id : 0},
          {"pAge", done ? static_cast<int32_t>((f.nowMs() - d.completedMs) / 1000) : 0},
          {"pClearedDT", 0.0},
          {"pOldVolumeETot", litres(d.oldVolumeETot)},
          {"pOldVolume2ETot", 0.0},
          {"pOldValueETot", reais(d.oldValueETot)},
          {"pNewVolumeETot", litres(d.newVolumeETot)},
          {"pNewVolume2ETot", 0.0},
          {"pNewValueETot", reais(d.newValueETot)},
          {"pTag", a.tag},
          {"pDuration", static_cast<int32_t>(((done ? d.completedMs : f.nowMs()) - d.flowStartMs + 500) / 1000)},
          {"pAttendantNumber", a.attendant ? a.attendant->number : 0},
          {"pAttendantName", a.attendant ? a.attendant->name : ""},
          {"pAttendantTag", a.attendant ? a.attendant->tag : 0},
          {"pCardClientID", a.cardClient ? a.cardClient->id : 0},
          {"pCardClientNumber", a.cardClient ? a.cardClient->number : 0},
          {"pCardClientName", a.cardClient ? a.cardClient->name : ""},
          {"pCardClientTag", a.cardClient ? a.cardClient->tag : 0},
          {"pPeakFlowRate", d.peakFlowRate / 1000.0}};
}

json tankStatusRecord(const Forecourt& f, const Tank& t) {
  json e = tankFigures(t);
  const GradeConfig& g = f.gradeOfTank(t);
  e.update({{"pTankID", t.cfg.id},
            {"pTankNumber", t.cfg.number},
            {"pTankName", t.cfg.name},
            {"pGradeID", g.id},
            {"pGradeName", g.name},
            {"pShortGradeName", g.shortName},
            {"pGaugeID", t.cfg.gaugeId},
            {"pProbeNo", t.cfg.probeNo},
            {"pState", static_cast<int16_t>(t.alarms ? 2 : 1)},
            {"pAlarmsMask", t.alarms}});
  return e;
}

json hoseTotalsRecord(const Forecourt& f, const Delivery& d) {
  const Pump& p = f.pumps()[d.pumpIndex];
  const Hose& h = p.hoses[d.hoseIndex];
  const Tank& t = f.tankOfHose(h);
  const GradeConfig& g = f.gradeOfTank(t);
  return {{"pHoseID", h.cfg.id},          {"pVolume", litres(d.volume)},
          {"pValue", reais(d.value)},     {"pVolumeETot", litres(h.elecVolume)},
          {"pValueETot", reais(h.elecValue)}, {"pHoseNumber", h.cfg.number},
          {"pHosePhysicalNumber", h.cfg.physicalNumber}, {"pPumpID", p.cfg.id},
          {"pPumpNumber", p.cfg.number},  {"pPumpName", p.cfg.name},
          {"pTankID", t.cfg.id},          {"pTankNumber", t.cfg.number},
          {"pTankName", t.cfg.name},      {"pGradeID", g.id},
          {"pGradeName", g.name}};
}

json logRecord(const Forecourt& f, const event::LogEntry& e) {
  const Tank* tank = e.tankIndex ? &f.tanks()[static_cast<size_t>(*e.tankIndex)] : nullptr;
  json figures = tank ? tankFigures(*tank) : json::object();
  return {{"pLogEventID", e.id},
          {"pDeviceType", e.deviceType},
          {"pDeviceID", e.deviceId},
          {"pDeviceNumber", e.deviceNumber},
          {"pDeviceName", e.deviceName},
          {"pEventLevel", e.level},
          {"pEventType", e.type},
          {"pEventDesc", e.description},
          {"pGeneratedDT", e.generatedDT},
          {"pClearedDT", 0.0},
          {"pClearedBy", 0},
          {"pAckedBy", 0},
          {"pVolume", 0.0},
          {"pValue", 0.0},
          {"pProductVolume", tank ? figures["pGaugeVolume"] : json(0.0)},
          {"pProductLevel", tank ? figures["pGaugeLevel"] : json(0.0)},
          {"pWaterLevel", tank ? figures["pGaugeWaterLevel"] : json(0.0)},
          {"pTemperature", tank ? tank->cfg.temperature : 0.0}};
}

constexpr int64_t kZigBeeNetwork = 0x0013A20040A10000;  // the coordinator; devices add their slot number

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::vector<Record> records(const Event& happening, const Forecourt& f) {
  return std::visit(
      Overloaded{
          [&](const event::PumpChanged& e) -> std::vector<Record> {
            return {{EventType::Pump, pumpRecord(f, e.pumpIndex)}};
          },
          [&](const event::DeliveryStarted&) -> std::vector<Record> { return {}; },
          [&](const event::DeliveryCompleted& e) -> std::vector<Record> {
            const Delivery& d = f.deliveryById(e.deliveryId);
            return {{EventType::Delivery, deliveryRecord(f, d)}, {EventType::HoseTotals, hoseTotalsRecord(f, d)}};
          },
          [&](const event::DeliveryCleared& e) -> std::vector<Record> {
            return {{EventType::DeliveryCleared,
                     {{"pDeliveryID", e.deliveryId}, {"pClearedBy", e.clearedBy}, {"pClearedDT", e.clearedDT}}}};
          },
          [&](const event::TankChanged& e) -> std::vector<Record> {
            return {{EventType::TankStatus, tankStatusRecord(f, f.tanks()[static_cast<size_t>(e.tankIndex)])}};
          },
          [&](const event::PricesChanged&) -> std::vector<Record> { return {}; },
          [&](const event::CardReadStored& e) -> std::vector<Record> {
            const CardRead& r = e.read;
            return {{EventType::CardRead,
                     {{"pCardReadID", r.id},
                      {"pNumber", r.number},
                      {"pName", r.name},
                      {"PumpID", f.pumps()[static_cast<size_t>(r.pumpIndex)].cfg.id},
                      {"pCardType", r.cardType},
                      {"pParentID", r.parentId},
                      {"pTag", r.tag},
                      {"pTimeStamp", r.timeStamp}}}};
          },
          [&](const event::CardReadsDeleted&) -> std::vector<Record> { return {}; },
          [&](const event::LogEntry& e) -> std::vector<Record> { return {{EventType::LogEvent, logRecord(f, e)}}; },
          [&](const event::ServerNotice& e) -> std::vector<Record> {
            return {{EventType::Server, {{"pEventID", e.eventId}, {"pEventText", e.text}}}};
          },
          [&](const event::ClientNotice& e) -> std::vector<Record> { return {clientRecord(e)}; },
          [&](const event::ZigBeeStatus& e) -> std::vector<Record> {
            return {{EventType::ZigBeeStatus, {{"pPortID", e.portId},
                                               {"pZBAddress", kZigBeeNetwork + e.address},
                                               {"pLQI", e.lqi},
                                               {"pRSSI", e.rssi},
                                               {"pParZBAddress", kZigBeeNetwork},
                                               {"ZBChannel", int16_t{15}},
                                               {"pMemBlocks", int16_t{0}},
                                               {"pMemFree", e.memFree}}}};
          },
      },
      happening);
}

Record clientRecord(const event::ClientNotice& e) {
  return {EventType::Client, {{"pClientID", e.clientId}, {"pEventID", e.eventId}, {"pEventText", e.text}}};
}

json gradeProperties(const Forecourt& f, int32_t id) {
  const GradeConfig& g = f.gradeById(id);
  return {{"pNumber", g.number}, {"pName", g.name}, {"pShortGradeName", g.shortName}, {"pCode", g.code},
          {"pType", g.type}};
}

json tankProperties(const Forecourt& f, int32_t id) {
  {
    const Tank& t = f.tankById(id);
    json r = tankFigures(t);
    r["pNumber"] = t.cfg.number;
    r["pName"] = t.cfg.name;
    r["pGradeID"] = gradeIdOf(t.cfg.gradeNumber);
    r["pType"] = t.cfg.type;
    r["pTheoVolume"] = litres(t.volume);
    r["pGaugeID"] = t.cfg.gaugeId;
    r["pProbeNo"] = t.cfg.probeNo;
    r["pGaugeAlarmsMask"] = t.alarms;
    return r;
  }
}

json pumpProperties(const Forecourt& f, int32_t id) {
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

json allPumpStatuses(const Forecourt& f) {
  std::string states, hoses, counts;
  for (const auto& p : f.pumps()) {
    states += static_cast<char>(48 + p.state);
    hoses += static_cast<char>(48 + p.currentHose);
    counts += static_cast<char>(48 + static_cast<int>(p.stack.size()));
  }
  return {{"pStates", states}, {"pCurrentHoses", hoses}, {"pDeliveriesCount", counts}};
}

json deliveryProperties(const Forecourt& f, int32_t id) {
  json e = deliveryRecord(f, f.deliveryById(id));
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
  const CardRead& r = f.cardReadById(id);
  return {{"pNumber", r.number},       {"pName", r.name}, {"PumpID", f.pumps()[r.pumpIndex].cfg.id},
          {"pCardType", r.cardType},   {"ParentID", r.parentId}, {"pTag", r.tag},
          {"pTimeStamp", r.timeStamp}};
}

// ---------------------------------------------------------------- events

json state(const Forecourt& f) {
  json pumps = json::array(), hoses = json::array(), tanks = json::array(), deliveries = json::array(),
       reads = json::array();
  for (const auto& p : f.pumps()) {
    json auth = nullptr;
    if (p.auth)
      auth = {{"DeliveryType", p.auth->deliveryType}, {"LimitType", p.auth->limitType},
              {"MoneyLimitCentavos", p.auth->moneyLimit}, {"VolumeLimitMl", p.auth->volumeLimit},
              {"HoseMask", p.auth->hoseMask}, {"PriceLevel", p.auth->priceLevel}, {"Tag", p.auth->tag},
              {"ByClient", p.auth->byClient}};
    pumps.push_back({{"Number", p.cfg.number}, {"ID", p.cfg.id}, {"Name", p.cfg.name}, {"State", p.state},
                     {"Online", p.online},
                     {"LiftedHose", p.liftedHose ? p.hoses[p.liftedHose - 1].cfg.number : 0},
                     {"CurrentHose", p.currentHose}, {"Stack", p.stack}, {"Authorisation", auth},
                     {"ActiveDelivery", p.activeDelivery}});
    for (const auto& h : p.hoses)
      hoses.push_back({{"ID", h.cfg.id}, {"Pump", p.cfg.number}, {"Number", h.cfg.number},
                       {"Tank", h.cfg.tankNumber}, {"Grade", f.gradeOfTank(f.tankOfHose(h)).shortName},
                       {"Price1Milli", h.price1}, {"Price2Milli", h.price2},
                       {"ElecVolumeMl", h.elecVolume}, {"ElecValueCentavos", h.elecValue},
                       {"TheoVolumeMl", h.theoVolume}, {"TheoValueCentavos", h.theoValue}});
  }
  for (const auto& t : f.tanks())
    tanks.push_back({{"Number", t.cfg.number}, {"ID", t.cfg.id}, {"Name", t.cfg.name},
                     {"Grade", f.gradeOfTank(t).shortName}, {"VolumeMl", t.volume}, {"WaterMl", t.cfg.waterVolume},
                     {"CapacityMl", t.cfg.capacity}, {"AlarmsMask", t.alarms}});
  for (const auto& [id, d] : f.deliveries())
    deliveries.push_back({{"ID", id}, {"Pump", f.pumps()[d.pumpIndex].cfg.number},
                          {"Hose", f.pumps()[d.pumpIndex].hoses[d.hoseIndex].cfg.number}, {"State", d.state},
                          {"Type", d.type}, {"VolumeMl", d.volume}, {"ValueCentavos", d.value},
                          {"PriceMilli", d.price}, {"PriceLevel", d.auth.priceLevel}, {"LockedBy", d.lockedBy},
                          {"Tag", d.auth.tag}, {"CompletedMs", d.completedMs}, {"CompletedDT", d.completedDT}});
  for (const auto& [id, r] : f.cardReads())
    reads.push_back({{"ID", id}, {"Pump", f.pumps()[r.pumpIndex].cfg.number}, {"CardType", r.cardType},
                     {"Tag", r.tag}, {"Name", r.name}, {"Number", r.number}});
  return {{"ClockMs", f.nowMs()}, {"DateTime", f.now()}, {"Pumps", pumps}, {"Hoses", hoses}, {"Tanks", tanks},
          {"Deliveries", deliveries}, {"CardReads", reads}, {"NextDeliveryID", f.nextDeliveryId()},
          {"NextCardReadID", f.nextCardReadId()}};
}

}  // namespace pomra::server::wire
