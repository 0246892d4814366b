// Lets the scripted library deliver event records: each queued ScriptedEvent
// may carry a record of pomra::records (EventRecords.h) as its payload, and
// the fetch operations write that record's fields to their outputs, in the
// operation's parameter order, then return the event's result. Texts are
// stored even when the result is a failure, as a careless library might, so
// that the sanitizer build shows whether every text is released.
#pragma once

#include <any>
#include <tuple>
#include <utility>

#include "EventRecords.h"
#include "ScriptedLibrary.h"

namespace pomra::monitor::testing {

// The record's fields in the order of the fetch operation's parameters.
inline auto fieldsOf(PumpEvent& e) {
  return std::tie(e.PumpID, e.PumpNumber, e.State, e.ReservedFor, e.ReservedBy, e.HoseID, e.pHoseNumber,
                  e.pHosePhysicalNumber, e.pGradeID, e.pGradeNumber, e.pGradeName, e.pShortGradeName, e.pPriceLevel,
                  e.Price, e.Volume, e.pValue, e.pStackSize, e.pPumpName, e.pPhysicalNumber, e.pSide, e.pAddress,
                  e.pPriceLevel1, e.pPriceLevel2, e.pPumpType, e.pPortID, e.pAuthMode, e.pStackMode,
                  e.pPrepayAllowed, e.pPreauthAllowed, e.pPriceFormat, e.pValueFormat, e.pVolumeFormat, e.pTag,
                  e.pAttendantID, e.pAttendantNumber, e.pAttendantName, e.pAttendantTag, e.pCardClientID,
                  e.pCardClientNumber, e.pCardClientName, e.pCardClientTag, e.pCurFlowRate, e.pPeakFlowRate);
}
inline auto fieldsOf(DeliveryEvent& e) {
  return std::tie(e.pDeliveryID, e.pHoseID, e.pHoseNumber, e.pHosePhysicalNumber, e.pPumpID, e.pPumpNumber,
                  e.pPumpName, e.pTankID, e.pTankNumber, e.pTankName, e.pGradeID, e.pGradeNumber, e.pGradeName,
                  e.pGradeShortName, e.pGradeCode, e.pDeliveryState, e.pDeliveryType, e.pVolume, e.pPriceLevel,
                  e.pPrice, e.pValue, e.pVolume2, e.pCompletedDT, e.pLockedBy, e.pReservedBy, e.pAttendantID,
                  e.pAge, e.pClearedDT, e.pOldVolumeETot, e.pOldVolume2ETot, e.pOldValueETot, e.pNewVolumeETot,
                  e.pNewVolume2ETot, e.pNewValueETot, e.pTag, e.pDuration, e.pAttendantNumber, e.pAttendantName,
                  e.pAttendantTag, e.pCardClientID, e.pCardClientNumber, e.pCardClientName, e.pCardClientTag,
                  e.pPeakFlowRate);
}
inline auto fieldsOf(CardReadEvent& e) {
  return std::tie(e.pCardReadID, e.pNumber, e.pName, e.PumpID, e.pCardType, e.pParentID, e.pTag, e.pTimeStamp);
}
inline auto fieldsOf(HoseTotalsEvent& e) {
  return std::tie(e.pHoseID, e.pVolume, e.pValue, e.pVolumeETot, e.pValueETot, e.pHoseNumber, e.pHosePhysicalNumber,
                  e.pPumpID, e.pPumpNumber, e.pPumpName, e.pTankID, e.pTankNumber, e.pTankName, e.pGradeID,
                  e.pGradeName);
}
inline auto fieldsOf(ServerEvent& e) { return std::tie(e.pEventID, e.pEventText); }
inline auto fieldsOf(ClientEvent& e) { return std::tie(e.pClientID, e.pEventID, e.pEventText); }
inline auto fieldsOf(ZigBeeEvent& e) {
  return std::tie(e.pPortID, e.pZBAddress, e.pLQI, e.pRSSI, e.pParZBAddress, e.ZBChannel, e.pMemBlocks, e.pMemFree);
}
inline auto fieldsOf(LogEvent& e) {
  return std::tie(e.pLogEventID, e.pDeviceType, e.pDeviceID, e.pDeviceNumber, e.pDeviceName, e.pEventLevel,
                  e.pEventType, e.pEventDesc, e.pGeneratedDT, e.pClearedDT, e.pClearedBy, e.pAckedBy, e.pVolume,
                  e.pValue, e.pProductVolume, e.pProductLevel, e.pWaterLevel, e.pTemperature);
}
inline auto fieldsOf(TankStatusEvent& e) {
  return std::tie(e.pTankID, e.pGaugeVolume, e.pGaugeTCVolume, e.pGaugeUllage, e.pGaugeTemperature, e.pGaugeLevel,
                  e.pGaugeWaterVolume, e.pGaugeWaterLevel, e.pTankNumber, e.pTankName, e.pGradeID, e.pGradeName,
                  e.pShortGradeName, e.pCapacity, e.pDiameter, e.pGaugeID, e.pProbeNo, e.pState, e.pAlarmsMask);
}

inline void put(BSTR* out, const QString& value) { pomra::testing::putText(out, value); }
template <class T>
void put(T* out, const T& value) {
  *out = value;
}

// Writes the head event's record (a default one when it carries none) to the
// outputs and returns the head event's result.
template <class Record, class... Out>
int32_t deliverHead(pomra::testing::ScriptedLibrary& fake, Out*... out) {
  const pomra::testing::ScriptedEvent& head = fake.head();
  Record record = head.payload.has_value() ? std::any_cast<Record>(head.payload) : Record{};
  auto values = fieldsOf(record);
  static_assert(std::tuple_size_v<decltype(values)> == sizeof...(Out), "one field per output");
  auto outputs = std::tuple<Out*...>(out...);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (put(std::get<I>(outputs), std::get<I>(values)), ...);
  }(std::make_index_sequence<sizeof...(Out)>{});
  return head.result;
}

// Makes the nine event fetches of `fake` deliver their records.
inline void scriptEventFetches(pomra::testing::ScriptedLibrary& fake) {
  auto& on = fake.on;
  on.GetNextPumpEventEx3 = [&fake](auto*... out) { return deliverHead<PumpEvent>(fake, out...); };
  on.GetNextDeliveryEventEx4 = [&fake](auto*... out) { return deliverHead<DeliveryEvent>(fake, out...); };
  on.GetNextCardReadEvent = [&fake](auto*... out) { return deliverHead<CardReadEvent>(fake, out...); };
  on.GetNextDBHoseETotalsEventEx = [&fake](auto*... out) { return deliverHead<HoseTotalsEvent>(fake, out...); };
  on.GetNextServerEvent = [&fake](auto*... out) { return deliverHead<ServerEvent>(fake, out...); };
  on.GetNextClientEvent = [&fake](auto*... out) { return deliverHead<ClientEvent>(fake, out...); };
  on.GetNextZB2GStatusEvent = [&fake](auto*... out) { return deliverHead<ZigBeeEvent>(fake, out...); };
  on.GetNextLogEventEvent = [&fake](auto*... out) { return deliverHead<LogEvent>(fake, out...); };
  on.GetNextDBTankStatusEventEx2 = [&fake](auto*... out) { return deliverHead<TankStatusEvent>(fake, out...); };
}

// An event without a record: of a kind that is discarded, or whose fetch fails.
inline pomra::testing::ScriptedEvent bare(int16_t type, int32_t result = 0) {
  pomra::testing::ScriptedEvent event;
  event.type = type;
  event.result = result;
  return event;
}

template <class Record>
pomra::testing::ScriptedEvent queued(int16_t type, Record record, int32_t result = 0) {
  return {type, result, std::any(std::move(record))};
}

}  // namespace pomra::monitor::testing
