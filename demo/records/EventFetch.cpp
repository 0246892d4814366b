#include "EventFetch.h"

#include "BStr.h"

namespace pomra::records {

// Every fetch fills a fresh record (zeros, empty texts) and hands it over only
// when the operation succeeded; the BStr variables release whatever texts the
// library stored, success or not.

int32_t fetchEvent(TPomraClient& lib, PumpEvent& event) {
  PumpEvent r;
  BStr gradeName, shortGradeName, pumpName, attendantName, cardClientName;
  const int32_t res = lib.GetNextPumpEventEx3(
      &r.PumpID, &r.PumpNumber, &r.State, &r.ReservedFor, &r.ReservedBy, &r.HoseID, &r.pHoseNumber,
      &r.pHosePhysicalNumber, &r.pGradeID, &r.pGradeNumber, gradeName.out(), shortGradeName.out(), &r.pPriceLevel,
      &r.Price, &r.Volume, &r.pValue, &r.pStackSize, pumpName.out(), &r.pPhysicalNumber, &r.pSide, &r.pAddress,
      &r.pPriceLevel1, &r.pPriceLevel2, &r.pPumpType, &r.pPortID, &r.pAuthMode, &r.pStackMode, &r.pPrepayAllowed,
      &r.pPreauthAllowed, &r.pPriceFormat, &r.pValueFormat, &r.pVolumeFormat, &r.pTag, &r.pAttendantID,
      &r.pAttendantNumber, attendantName.out(), &r.pAttendantTag, &r.pCardClientID, &r.pCardClientNumber,
      cardClientName.out(), &r.pCardClientTag, &r.pCurFlowRate, &r.pPeakFlowRate);
  if (res != 0) return res;
  r.pGradeName = gradeName.toQString();
  r.pShortGradeName = shortGradeName.toQString();
  r.pPumpName = pumpName.toQString();
  r.pAttendantName = attendantName.toQString();
  r.pCardClientName = cardClientName.toQString();
  event = std::move(r);
  return res;
}

int32_t fetchEvent(TPomraClient& lib, DeliveryEvent& event) {
  DeliveryEvent r;
  BStr pumpName, tankName, gradeName, gradeShortName, gradeCode, attendantName, cardClientName;
  const int32_t res = lib.GetNextDeliveryEventEx4(
      &r.pDeliveryID, &r.pHoseID, &r.pHoseNumber, &r.pHosePhysicalNumber, &r.pPumpID, &r.pPumpNumber,
      pumpName.out(), &r.pTankID, &r.pTankNumber, tankName.out(), &r.pGradeID, &r.pGradeNumber, gradeName.out(),
      gradeShortName.out(), gradeCode.out(), &r.pDeliveryState, &r.pDeliveryType, &r.pVolume, &r.pPriceLevel,
      &r.pPrice, &r.pValue, &r.pVolume2, &r.pCompletedDT, &r.pLockedBy, &r.pReservedBy, &r.pAttendantID, &r.pAge,
      &r.pClearedDT, &r.pOldVolumeETot, &r.pOldVolume2ETot, &r.pOldValueETot, &r.pNewVolumeETot,
      &r.pNewVolume2ETot, &r.pNewValueETot, &r.pTag, &r.pDuration, &r.pAttendantNumber, attendantName.out(),
      &r.pAttendantTag, &r.pCardClientID, &r.pCardClientNumber, cardClientName.out(), &r.pCardClientTag,
      &r.pPeakFlowRate);
  if (res != 0) return res;
  r.pPumpName = pumpName.toQString();
  r.pTankName = tankName.toQString();
  r.pGradeName = gradeName.toQString();
  r.pGradeShortName = gradeShortName.toQString();
  r.pGradeCode = gradeCode.toQString();
  r.pAttendantName = attendantName.toQString();
  r.pCardClientName = cardClientName.toQString();
  event = std::move(r);
  return res;
}

int32_t fetchEvent(TPomraClient& lib, CardReadEvent& event) {
  CardReadEvent r;
  BStr name;
  const int32_t res = lib.GetNextCardReadEvent(&r.pCardReadID, &r.pNumber, name.out(), &r.PumpID, &r.pCardType,
                                               &r.pParentID, &r.pTag, &r.pTimeStamp);
  if (res != 0) return res;
  r.pName = name.toQString();
  event = std::move(r);
  return res;
}

int32_t fetchEvent(TPomraClient& lib, HoseTotalsEvent& event) {
  HoseTotalsEvent r;
  BStr pumpName, tankName, gradeName;
  const int32_t res = lib.GetNextDBHoseETotalsEventEx(
      &r.pHoseID, &r.pVolume, &r.pValue, &r.pVolumeETot, &r.pValueETot, &r.pHoseNumber, &r.pHosePhysicalNumber,
      &r.pPumpID, &r.pPumpNumber, pumpName.out(), &r.pTankID, &r.pTankNumber, tankName.out(), &r.pGradeID,
      gradeName.out());
  if (res != 0) return res;
  r.pPumpName = pumpName.toQString();
  r.pTankName = tankName.toQString();
  r.pGradeName = gradeName.toQString();
  event = std::move(r);
  return res;
}

int32_t fetchEvent(TPomraClient& lib, ServerEvent& event) {
  ServerEvent r;
  BStr text;
  const int32_t res = lib.GetNextServerEvent(&r.pEventID, text.out());
  if (res != 0) return res;
  r.pEventText = text.toQString();
  event = std::move(r);
  return res;
}

int32_t fetchEvent(TPomraClient& lib, ClientEvent& event) {
  ClientEvent r;
  BStr text;
  const int32_t res = lib.GetNextClientEvent(&r.pClientID, &r.pEventID, text.out());
  if (res != 0) return res;
  r.pEventText = text.toQString();
  event = std::move(r);
  return res;
}

int32_t fetchEvent(TPomraClient& lib, ZigBeeEvent& event) {
  ZigBeeEvent r;
  const int32_t res = lib.GetNextZB2GStatusEvent(&r.pPortID, &r.pZBAddress, &r.pLQI, &r.pRSSI, &r.pParZBAddress,
                                                 &r.ZBChannel, &r.pMemBlocks, &r.pMemFree);
  if (res != 0) return res;
  event = r;
  return res;
}

int32_t fetchEvent(TPomraClient& lib, LogEvent& event) {
  LogEvent r;
  BStr deviceName, eventDesc;
  const int32_t res = lib.GetNextLogEventEvent(
      &r.pLogEventID, &r.pDeviceType, &r.pDeviceID, &r.pDeviceNumber, deviceName.out(), &r.pEventLevel,
      &r.pEventType, eventDesc.out(), &r.pGeneratedDT, &r.pClearedDT, &r.pClearedBy, &r.pAckedBy, &r.pVolume,
      &r.pValue, &r.pProductVolume, &r.pProductLevel, &r.pWaterLevel, &r.pTemperature);
  if (res != 0) return res;
  r.pDeviceName = deviceName.toQString();
  r.pEventDesc = eventDesc.toQString();
  event = std::move(r);
  return res;
}

int32_t fetchEvent(TPomraClient& lib, TankStatusEvent& event) {
  TankStatusEvent r;
  BStr tankName, gradeName, shortGradeName;
  const int32_t res = lib.GetNextDBTankStatusEventEx2(
      &r.pTankID, &r.pGaugeVolume, &r.pGaugeTCVolume, &r.pGaugeUllage, &r.pGaugeTemperature, &r.pGaugeLevel,
      &r.pGaugeWaterVolume, &r.pGaugeWaterLevel, &r.pTankNumber, tankName.out(), &r.pGradeID, gradeName.out(),
      shortGradeName.out(), &r.pCapacity, &r.pDiameter, &r.pGaugeID, &r.pProbeNo, &r.pState, &r.pAlarmsMask);
  if (res != 0) return res;
  r.pTankName = tankName.toQString();
  r.pGradeName = gradeName.toQString();
  r.pShortGradeName = shortGradeName.toQString();
  event = std::move(r);
  return res;
}

}  // namespace pomra::records
