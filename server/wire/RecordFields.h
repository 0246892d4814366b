// The members that the event records and the property records share, written
// into a JsonWriter (events) or an ObjectBuilder (the calls' documents).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Forecourt.h"
#include "TankGauge.h"

namespace pomra::server::wire::fields {

using Pump = Forecourt::Pump;
using Hose = Forecourt::Hose;
using Tank = Forecourt::Tank;

// Builds a document member by member, for the records that the calls return as
// documents; the events write the same members as text with a JsonWriter.
struct ObjectBuilder {
  nlohmann::json object = nlohmann::json::object();
  template <class T>
  ObjectBuilder& field(std::string_view name, const T& v) {
    object[std::string(name)] = v;
    return *this;
  }
};

template <class Out>
void writeTankFigures(Out& out, const TankGauge& t) {
  out.field("pGaugeVolume", t.volume)
      .field("pGaugeTCVolume", t.tcVolume)
      .field("pGaugeUllage", t.ullage)
      .field("pGaugeTemperature", t.temperature)
      .field("pGaugeLevel", t.productLevel)
      .field("pGaugeWaterVolume", t.waterVolume)
      .field("pGaugeWaterLevel", t.waterLevel)
      .field("pCapacity", t.capacity)
      .field("pDiameter", t.diameterMm);
}

// The attendant's and the card client's members, zero or empty where there is none.
template <class Out>
void writeCardHolders(Out& out, const CardHolder* attendant, const CardHolder* cardClient) {
  out.field("pAttendantNumber", attendant ? attendant->number : 0)
      .field("pAttendantName", attendant ? std::string_view(attendant->name) : std::string_view())
      .field("pAttendantTag", attendant ? attendant->tag : 0)
      .field("pCardClientID", cardClient ? cardClient->id : 0)
      .field("pCardClientNumber", cardClient ? cardClient->number : 0)
      .field("pCardClientName", cardClient ? std::string_view(cardClient->name) : std::string_view())
      .field("pCardClientTag", cardClient ? cardClient->tag : 0);
}

// The hose a delivery came from, with its pump, tank and grade.
struct PlaceOfDelivery {
  const Pump& pump;
  const Hose& hose;
  const Tank& tank;
  const GradeConfig& grade;
};

inline PlaceOfDelivery placeOf(const Forecourt& f, const Delivery& d) {
  const Pump& p = f.pumps()[d.pumpIndex];
  const Hose& h = p.hoses[d.hoseIndex];
  const Tank& t = f.tankOfHose(h);
  return {p, h, t, f.gradeOfTank(t)};
}

// The members that name the hose and where it stands, from its number to its grade's ID.
template <class Out>
void writePlace(Out& out, const PlaceOfDelivery& at) {
  out.field("pHoseNumber", at.hose.cfg.number)
      .field("pHosePhysicalNumber", at.hose.cfg.physicalNumber)
      .field("pPumpID", at.pump.cfg.id)
      .field("pPumpNumber", at.pump.cfg.number)
      .field("pPumpName", at.pump.cfg.name)
      .field("pTankID", at.tank.cfg.id)
      .field("pTankNumber", at.tank.cfg.number)
      .field("pTankName", at.tank.cfg.name)
      .field("pGradeID", at.grade.id);
}

template <class Out>
void deliveryRecord(Out& out, const Forecourt& f, const Delivery& d) {
  const PlaceOfDelivery at = placeOf(f, d);
  const GradeConfig& g = at.grade;
  const bool done = d.state == DeliveryState::Completed;
  const auto& a = d.auth;
  const auto* attendant = a.attendant ? &*a.attendant : nullptr;
  const auto* cardClient = a.cardClient ? &*a.cardClient : nullptr;
  out.field("pDeliveryID", d.id).field("pHoseID", at.hose.cfg.id);
  writePlace(out, at);
  out.field("pGradeNumber", g.number)
      .field("pGradeName", g.name)
      .field("pGradeShortName", g.shortName)
      .field("pGradeCode", g.code)
      .field("pDeliveryState", d.state)
      .field("pDeliveryType", d.type)
      .field("pVolume", litres(d.volume))
      .field("pPriceLevel", a.priceLevel)
      .field("pPrice", pricePerLitre(d.price))
      .field("pValue", reais(d.value))
      .field("pVolume2", 0.0)
      .field("pCompletedDT", done ? d.completedDT : 0.0)
      .field("pLockedBy", d.lockedBy)
      .field("pReservedBy", -1)
      .field("pAttendantID", attendant ? attendant->id : 0)
      .field("pAge", done ? static_cast<int32_t>((f.nowMs() - d.completedMs) / 1000) : 0)
      .field("pClearedDT", 0.0)
      .field("pOldVolumeETot", litres(d.oldVolumeETot))
      .field("pOldVolume2ETot", 0.0)
      .field("pOldValueETot", reais(d.oldValueETot))
      .field("pNewVolumeETot", litres(d.newVolumeETot))
      .field("pNewVolume2ETot", 0.0)
      .field("pNewValueETot", reais(d.newValueETot))
      .field("pTag", a.tag)
      .field("pDuration", static_cast<int32_t>(((done ? d.completedMs : f.nowMs()) - d.flowStartMs + 500) / 1000))
;
  writeCardHolders(out, attendant, cardClient);
  out.field("pPeakFlowRate", d.peakFlowRate / 1000.0);
}

}  // namespace pomra::server::wire::fields
