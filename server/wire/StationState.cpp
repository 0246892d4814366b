/*
 * Writes the forecourt out as JSON, whole or in parts. state() builds its lists with the same
 * functions that give a single part, so a part has the same shape alone as in the whole. The
 * station's figures are read at the time of the call, and nothing is kept or changed here. Pumps,
 * hoses and tanks are picked by position from zero, while the output names them by their
 * configured number.
 */
#include "StationState.h"

namespace pomra::server::wire {

using nlohmann::json;
using Pump = Forecourt::Pump;
using Hose = Forecourt::Hose;
using Tank = Forecourt::Tank;

json pumpState(const Forecourt& f, int32_t pumpIndex) {
  // The caller must pass an index from 0 to pumpCount() - 1; it is a position, not a pump number.
  const Pump& p = f.pumps()[static_cast<size_t>(pumpIndex)];
  // Stays null while the pump has no authorisation, so the Authorisation member is present in each
  // record.
  json auth = nullptr;
  if (p.auth)
    auth = {{"DeliveryType", p.auth->deliveryType}, {"LimitType", p.auth->limitType},
            {"MoneyLimitCentavos", p.auth->moneyLimit}, {"VolumeLimitMl", p.auth->volumeLimit},
            {"HoseMask", p.auth->hoseMask}, {"PriceLevel", p.auth->priceLevel}, {"Tag", p.auth->tag},
            {"ByClient", p.auth->byClient}};
  json faults = json::array();
  for (PumpFault kind : f.pumpFaults(pumpIndex)) faults.push_back(nameOf(kind));
  // liftedHose counts from one and is 0 when no hose is lifted, so it is turned into the
  // configured number: with hoses 1 and 3, a liftedHose of 2 reads index 1 and gives 3.
  return {{"Number", p.cfg.number}, {"ID", p.cfg.id}, {"Name", p.cfg.name}, {"State", p.state},
          {"Online", p.online}, {"LiftedHose", p.liftedHose ? p.hoses[p.liftedHose - 1].cfg.number : 0},
          {"CurrentHose", p.currentHose}, {"Stack", p.stack}, {"StackFull", f.pumpStackFull(pumpIndex)},
          {"Authorisation", auth}, {"ActiveDelivery", p.activeDelivery}, {"DeviceFaults", faults},
          {"AuthorisationTimeoutMs", p.authTimeoutMs}};
}

json hoseState(const Forecourt& f, int32_t pumpIndex, int32_t hoseIndex) {
  const Pump& p = f.pumps()[static_cast<size_t>(pumpIndex)];
  const Hose& h = p.hoses[static_cast<size_t>(hoseIndex)];
  // Prices and meter totals are read from the hose itself, not from its cfg. The grade is found
  // through the hose's tank.
  return {{"ID", h.cfg.id},
          {"Pump", p.cfg.number},
          {"Number", h.cfg.number},
          {"Tank", h.cfg.tankNumber},
          {"Grade", f.gradeOfTank(f.tankOfHose(h)).shortName},
          {"Price1Milli", h.price1},
          {"Price2Milli", h.price2},
          {"ElecVolumeMl", h.elecVolume},
          {"ElecValueCentavos", h.elecValue},
          {"TheoVolumeMl", h.theoVolume},
          {"TheoValueCentavos", h.theoValue}};
}

json tankState(const Forecourt& f, int32_t tankIndex) {
  const Tank& t = f.tanks()[static_cast<size_t>(tankIndex)];
  // The volume is the tank's own running figure, but water and capacity come from its
  // configuration.
  return {{"Number", t.cfg.number}, {"ID", t.cfg.id}, {"Name", t.cfg.name}, {"Grade", f.gradeOfTank(t).shortName},
          {"VolumeMl", t.volume},   {"WaterMl", t.cfg.waterVolume},       {"CapacityMl", t.cfg.capacity},
          {"AlarmsMask", t.alarms}};
}

json deliveryState(const Forecourt& f, const Delivery& d) {
  const Pump& p = f.pumps()[static_cast<size_t>(d.pumpIndex)];
  return {{"ID", d.id},
          {"Pump", p.cfg.number},
          {"Hose", p.hoses[static_cast<size_t>(d.hoseIndex)].cfg.number},
          {"State", d.state},
          {"Type", d.type},
          {"VolumeMl", d.volume},
          {"ValueCentavos", d.value},
          {"PriceMilli", d.price},
          {"PriceLevel", d.auth.priceLevel},
          {"LockedBy", d.lockedBy},
          {"Tag", d.auth.tag},
          {"FlowMlPerMin", d.state == DeliveryState::InProgress ? d.flowRate : 0},  // nothing flows once it completed
          {"PeakFlowMlPerMin", d.peakFlowRate},
          {"CompletedMs", d.completedMs},
          {"CompletedDT", d.completedDT}};
}

json cardReadState(const Forecourt& f, const CardRead& r) {
  return {{"ID", r.id},         {"Pump", f.pumps()[static_cast<size_t>(r.pumpIndex)].cfg.number},
          {"CardType", r.cardType}, {"Tag", r.tag}, {"Name", r.name}, {"Number", r.number}};
}

// Takes its figures as arguments; state() does not include them.
json traffic(bool on, double customersPerMinute) {
  return {{"On", on}, {"CustomersPerMinute", customersPerMinute}};
}

json state(const Forecourt& f) {
  json pumps = json::array(), hoses = json::array(), tanks = json::array(), deliveries = json::array(),
       reads = json::array();
  for (int32_t pi = 0; pi < f.pumpCount(); ++pi) {
    pumps.push_back(pumpState(f, pi));
    // Hoses go into one flat list, not under their pump; each record carries the pump's number to
    // link them.
    for (size_t hi = 0; hi < f.pumps()[static_cast<size_t>(pi)].hoses.size(); ++hi)
      hoses.push_back(hoseState(f, pi, static_cast<int32_t>(hi)));
  }
  for (size_t ti = 0; ti < f.tanks().size(); ++ti) tanks.push_back(tankState(f, static_cast<int32_t>(ti)));
  for (const auto& [id, d] : f.deliveries()) deliveries.push_back(deliveryState(f, d));
  for (const auto& [id, r] : f.cardReads()) reads.push_back(cardReadState(f, r));
  return {{"StationName", f.station().name}, {"ClockMs", f.nowMs()}, {"DateTime", f.now()}, {"Pumps", pumps}, {"Hoses", hoses}, {"Tanks", tanks},
          {"Deliveries", deliveries}, {"CardReads", reads}, {"NextDeliveryID", f.nextDeliveryId()},
          {"NextCardReadID", f.nextCardReadId()}};
}

}  // namespace pomra::server::wire
