#include "EventFetch.h"

#include "FetchRecord.h"

namespace pomra::records {

int32_t fetchEvent(TPomraClient& lib, PumpEvent& event) {
  return fetchRecord(event, [&](PumpEvent& r, TextOutputs& texts) {
    return lib.GetNextPumpEventEx3(
        &r.PumpID, &r.PumpNumber, &r.State, &r.ReservedFor, &r.ReservedBy, &r.HoseID, &r.pHoseNumber,
        &r.pHosePhysicalNumber, &r.pGradeID, &r.pGradeNumber, texts.into(r.pGradeName), texts.into(r.pShortGradeName),
        &r.pPriceLevel, &r.Price, &r.Volume, &r.pValue, &r.pStackSize, texts.into(r.pPumpName), &r.pPhysicalNumber,
        &r.pSide, &r.pAddress, &r.pPriceLevel1, &r.pPriceLevel2, &r.pPumpType, &r.pPortID, &r.pAuthMode, &r.pStackMode,
        &r.pPrepayAllowed, &r.pPreauthAllowed, &r.pPriceFormat, &r.pValueFormat, &r.pVolumeFormat, &r.pTag,
        &r.pAttendantID, &r.pAttendantNumber, texts.into(r.pAttendantName), &r.pAttendantTag, &r.pCardClientID,
        &r.pCardClientNumber, texts.into(r.pCardClientName), &r.pCardClientTag, &r.pCurFlowRate, &r.pPeakFlowRate);
  });
}

int32_t fetchEvent(TPomraClient& lib, DeliveryEvent& event) {
  return fetchRecord(event, [&](DeliveryEvent& r, TextOutputs& texts) {
    return lib.GetNextDeliveryEventEx4(
        &r.pDeliveryID, &r.pHoseID, &r.pHoseNumber, &r.pHosePhysicalNumber, &r.pPumpID, &r.pPumpNumber,
        texts.into(r.pPumpName), &r.pTankID, &r.pTankNumber, texts.into(r.pTankName), &r.pGradeID, &r.pGradeNumber,
        texts.into(r.pGradeName), texts.into(r.pGradeShortName), texts.into(r.pGradeCode), &r.pDeliveryState,
        &r.pDeliveryType, &r.pVolume, &r.pPriceLevel, &r.pPrice, &r.pValue, &r.pVolume2, &r.pCompletedDT, &r.pLockedBy,
        &r.pReservedBy, &r.pAttendantID, &r.pAge, &r.pClearedDT, &r.pOldVolumeETot, &r.pOldVolume2ETot,
        &r.pOldValueETot, &r.pNewVolumeETot, &r.pNewVolume2ETot, &r.pNewValueETot, &r.pTag, &r.pDuration,
        &r.pAttendantNumber, texts.into(r.pAttendantName), &r.pAttendantTag, &r.pCardClientID, &r.pCardClientNumber,
        texts.into(r.pCardClientName), &r.pCardClientTag, &r.pPeakFlowRate);
  });
}

int32_t fetchEvent(TPomraClient& lib, CardReadEvent& event) {
  return fetchRecord(event, [&](CardReadEvent& r, TextOutputs& texts) {
    return lib.GetNextCardReadEvent(&r.pCardReadID, &r.pNumber, texts.into(r.pName), &r.PumpID, &r.pCardType,
                                    &r.pParentID, &r.pTag, &r.pTimeStamp);
  });
}

int32_t fetchEvent(TPomraClient& lib, HoseTotalsEvent& event) {
  return fetchRecord(event, [&](HoseTotalsEvent& r, TextOutputs& texts) {
    return lib.GetNextDBHoseETotalsEventEx(&r.pHoseID, &r.pVolume, &r.pValue, &r.pVolumeETot, &r.pValueETot,
                                           &r.pHoseNumber, &r.pHosePhysicalNumber, &r.pPumpID, &r.pPumpNumber,
                                           texts.into(r.pPumpName), &r.pTankID, &r.pTankNumber, texts.into(r.pTankName),
                                           &r.pGradeID, texts.into(r.pGradeName));
  });
}

int32_t fetchEvent(TPomraClient& lib, ServerEvent& event) {
  return fetchRecord(event, [&](ServerEvent& r, TextOutputs& texts) {
    return lib.GetNextServerEvent(&r.pEventID, texts.into(r.pEventText));
  });
}

int32_t fetchEvent(TPomraClient& lib, ClientEvent& event) {
  return fetchRecord(event, [&](ClientEvent& r, TextOutputs& texts) {
    return lib.GetNextClientEvent(&r.pClientID, &r.pEventID, texts.into(r.pEventText));
  });
}

int32_t fetchEvent(TPomraClient& lib, ZigBeeEvent& event) {
  return fetchRecord(event, [&](ZigBeeEvent& r, TextOutputs&) {
    return lib.GetNextZB2GStatusEvent(&r.pPortID, &r.pZBAddress, &r.pLQI, &r.pRSSI, &r.pParZBAddress, &r.ZBChannel,
                                      &r.pMemBlocks, &r.pMemFree);
  });
}

int32_t fetchEvent(TPomraClient& lib, LogEvent& event) {
  return fetchRecord(event, [&](LogEvent& r, TextOutputs& texts) {
    return lib.GetNextLogEventEvent(&r.pLogEventID, &r.pDeviceType, &r.pDeviceID, &r.pDeviceNumber,
                                    texts.into(r.pDeviceName), &r.pEventLevel, &r.pEventType, texts.into(r.pEventDesc),
                                    &r.pGeneratedDT, &r.pClearedDT, &r.pClearedBy, &r.pAckedBy, &r.pVolume, &r.pValue,
                                    &r.pProductVolume, &r.pProductLevel, &r.pWaterLevel, &r.pTemperature);
  });
}

int32_t fetchEvent(TPomraClient& lib, TankStatusEvent& event) {
  return fetchRecord(event, [&](TankStatusEvent& r, TextOutputs& texts) {
    return lib.GetNextDBTankStatusEventEx2(&r.pTankID, &r.pGaugeVolume, &r.pGaugeTCVolume, &r.pGaugeUllage,
                                           &r.pGaugeTemperature, &r.pGaugeLevel, &r.pGaugeWaterVolume,
                                           &r.pGaugeWaterLevel, &r.pTankNumber, texts.into(r.pTankName), &r.pGradeID,
                                           texts.into(r.pGradeName), texts.into(r.pShortGradeName), &r.pCapacity,
                                           &r.pDiameter, &r.pGaugeID, &r.pProbeNo, &r.pState, &r.pAlarmsMask);
  });
}

}  // namespace pomra::records
