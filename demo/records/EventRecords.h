// The records of the nine event kinds that events mode reports, as plain
// values: each field is named and typed like the fetch operation's output, and
// texts are already copied out of the library's strings. A record starts empty
// (zero, empty text).
#pragma once

#include <cstdint>

#include <QString>

#include "pomra_codes.h"

namespace pomra::records {

// Event kinds, by the low-order byte of GetNextEventType's code.
enum EventKind : uint8_t {
  kNoEvent = 0,
  kPumpEvent = 1,
  kDeliveryEvent = 2,
  kServerEvent = 3,
  kClientEvent = 4,
  kHoseTotalsEvent = 9,
  kTankStatusEvent = 13,
  kCardReadEvent = 22,
  kZigBeeEvent = 23,
  kLogEvent = 24,
};
static_assert(kPumpEvent == EventType::Pump && kDeliveryEvent == EventType::Delivery &&
                  kServerEvent == EventType::Server && kClientEvent == EventType::Client &&
                  kHoseTotalsEvent == EventType::HoseTotals && kTankStatusEvent == EventType::TankStatus &&
                  kCardReadEvent == EventType::CardRead && kZigBeeEvent == EventType::ZigBeeStatus &&
                  kLogEvent == EventType::LogEvent,
              "the event kinds are the interface's event types");

// GetNextPumpEventEx3
struct PumpEvent {
  int32_t PumpID = 0;
  int32_t PumpNumber = 0;
  int16_t State = 0;
  int16_t ReservedFor = 0;
  int32_t ReservedBy = 0;
  int32_t HoseID = 0;
  int32_t pHoseNumber = 0;
  int32_t pHosePhysicalNumber = 0;
  int32_t pGradeID = 0;
  int32_t pGradeNumber = 0;
  QString pGradeName;
  QString pShortGradeName;
  int16_t pPriceLevel = 0;
  double Price = 0;
  double Volume = 0;
  double pValue = 0;
  int16_t pStackSize = 0;
  QString pPumpName;
  int32_t pPhysicalNumber = 0;
  int16_t pSide = 0;
  int16_t pAddress = 0;
  int16_t pPriceLevel1 = 0;
  int16_t pPriceLevel2 = 0;
  int16_t pPumpType = 0;
  int32_t pPortID = 0;
  int16_t pAuthMode = 0;
  int16_t pStackMode = 0;
  int16_t pPrepayAllowed = 0;
  int16_t pPreauthAllowed = 0;
  int16_t pPriceFormat = 0;
  int16_t pValueFormat = 0;
  int16_t pVolumeFormat = 0;
  int64_t pTag = 0;
  int32_t pAttendantID = 0;
  int32_t pAttendantNumber = 0;
  QString pAttendantName;
  int64_t pAttendantTag = 0;
  int32_t pCardClientID = 0;
  int32_t pCardClientNumber = 0;
  QString pCardClientName;
  int64_t pCardClientTag = 0;
  double pCurFlowRate = 0;
  double pPeakFlowRate = 0;
};

// GetNextDeliveryEventEx4
struct DeliveryEvent {
  int32_t pDeliveryID = 0;
  int32_t pHoseID = 0;
  int32_t pHoseNumber = 0;
  int32_t pHosePhysicalNumber = 0;
  int32_t pPumpID = 0;
  int32_t pPumpNumber = 0;
  QString pPumpName;
  int32_t pTankID = 0;
  int32_t pTankNumber = 0;
  QString pTankName;
  int32_t pGradeID = 0;
  int32_t pGradeNumber = 0;
  QString pGradeName;
  QString pGradeShortName;
  QString pGradeCode;
  int16_t pDeliveryState = 0;
  int16_t pDeliveryType = 0;
  double pVolume = 0;
  int16_t pPriceLevel = 0;
  double pPrice = 0;
  double pValue = 0;
  double pVolume2 = 0;
  double pCompletedDT = 0;
  int32_t pLockedBy = 0;
  int32_t pReservedBy = 0;
  int32_t pAttendantID = 0;
  int32_t pAge = 0;
  double pClearedDT = 0;
  double pOldVolumeETot = 0;
  double pOldVolume2ETot = 0;
  double pOldValueETot = 0;
  double pNewVolumeETot = 0;
  double pNewVolume2ETot = 0;
  double pNewValueETot = 0;
  int64_t pTag = 0;
  int32_t pDuration = 0;
  int32_t pAttendantNumber = 0;
  QString pAttendantName;
  int64_t pAttendantTag = 0;
  int32_t pCardClientID = 0;
  int32_t pCardClientNumber = 0;
  QString pCardClientName;
  int64_t pCardClientTag = 0;
  double pPeakFlowRate = 0;
};

// GetNextCardReadEvent
struct CardReadEvent {
  int32_t pCardReadID = 0;
  int32_t pNumber = 0;
  QString pName;
  int32_t PumpID = 0;
  int16_t pCardType = 0;
  int32_t pParentID = 0;
  int64_t pTag = 0;
  double pTimeStamp = 0;
};

// GetNextDBHoseETotalsEventEx
struct HoseTotalsEvent {
  int32_t pHoseID = 0;
  double pVolume = 0;
  double pValue = 0;
  double pVolumeETot = 0;
  double pValueETot = 0;
  int32_t pHoseNumber = 0;
  int32_t pHosePhysicalNumber = 0;
  int32_t pPumpID = 0;
  int32_t pPumpNumber = 0;
  QString pPumpName;
  int32_t pTankID = 0;
  int32_t pTankNumber = 0;
  QString pTankName;
  int32_t pGradeID = 0;
  QString pGradeName;
};

// GetNextServerEvent
struct ServerEvent {
  int32_t pEventID = 0;
  QString pEventText;
};

// GetNextClientEvent
struct ClientEvent {
  int32_t pClientID = 0;
  int32_t pEventID = 0;
  QString pEventText;
};

// GetNextZB2GStatusEvent
struct ZigBeeEvent {
  int32_t pPortID = 0;
  int64_t pZBAddress = 0;
  int16_t pLQI = 0;
  int16_t pRSSI = 0;
  int64_t pParZBAddress = 0;
  int16_t ZBChannel = 0;
  int16_t pMemBlocks = 0;
  int16_t pMemFree = 0;
};

// GetNextLogEventEvent
struct LogEvent {
  int32_t pLogEventID = 0;
  int16_t pDeviceType = 0;
  int32_t pDeviceID = 0;
  int32_t pDeviceNumber = 0;
  QString pDeviceName;
  int16_t pEventLevel = 0;
  int16_t pEventType = 0;
  QString pEventDesc;
  double pGeneratedDT = 0;
  double pClearedDT = 0;
  int32_t pClearedBy = 0;
  int32_t pAckedBy = 0;
  double pVolume = 0;
  double pValue = 0;
  double pProductVolume = 0;
  double pProductLevel = 0;
  double pWaterLevel = 0;
  double pTemperature = 0;
};

// GetNextDBTankStatusEventEx2
struct TankStatusEvent {
  int32_t pTankID = 0;
  double pGaugeVolume = 0;
  double pGaugeTCVolume = 0;
  double pGaugeUllage = 0;
  double pGaugeTemperature = 0;
  double pGaugeLevel = 0;
  double pGaugeWaterVolume = 0;
  double pGaugeWaterLevel = 0;
  int32_t pTankNumber = 0;
  QString pTankName;
  int32_t pGradeID = 0;
  QString pGradeName;
  QString pShortGradeName;
  double pCapacity = 0;
  double pDiameter = 0;
  int32_t pGaugeID = 0;
  int16_t pProbeNo = 0;
  int16_t pState = 0;
  int32_t pAlarmsMask = 0;
};

}  // namespace pomra::records
