#include "PropertyRecords.h"

#include <utility>

#include "BStr.h"

namespace pomra::records {

int32_t fetchGrade(TPomraClient& lib, int32_t id, GradeProperties& record) {
  GradeProperties r;
  BStr name, shortName, code;
  const int32_t res = lib.GetGradePropertiesEx(id, &r.number, name.out(), shortName.out(), code.out(), &r.type);
  if (res != 0) return res;
  r.name = name.toQString();
  r.shortGradeName = shortName.toQString();
  r.code = code.toQString();
  record = std::move(r);
  return 0;
}

int32_t fetchTank(TPomraClient& lib, int32_t id, TankProperties& record) {
  TankProperties r;
  BStr name;
  const int32_t res = lib.GetTankPropertiesEx(
      id, &r.number, name.out(), &r.gradeID, &r.type, &r.capacity, &r.diameter, &r.theoVolume, &r.gaugeVolume,
      &r.gaugeTCVolume, &r.gaugeUllage, &r.gaugeTemperature, &r.gaugeLevel, &r.gaugeWaterVolume,
      &r.gaugeWaterLevel, &r.gaugeID, &r.probeNo, &r.gaugeAlarmsMask);
  if (res != 0) return res;
  r.name = name.toQString();
  record = std::move(r);
  return 0;
}

int32_t fetchPump(TPomraClient& lib, int32_t id, PumpProperties& record) {
  PumpProperties r;
  BStr name;
  const int32_t res = lib.GetPumpPropertiesEx(
      id, &r.number, name.out(), &r.physicalNumber, &r.side, &r.address, &r.priceLevel1, &r.priceLevel2,
      &r.priceDspFormat, &r.volumeDspFormat, &r.valueDspFormat, &r.type, &r.portID, &r.attendantID,
      &r.authMode, &r.stackMode, &r.prepayAllowed, &r.preauthAllowed, &r.slotZigBeeID, &r.muxSlotZigBeeID,
      &r.priceControl, &r.hasPreset);
  if (res != 0) return res;
  r.name = name.toQString();
  record = std::move(r);
  return 0;
}

int32_t fetchHose(TPomraClient& lib, int32_t id, HoseProperties& record) {
  HoseProperties r;
  const int32_t res =
      lib.GetHosePropertiesEx2(id, &r.number, &r.pumpID, &r.tankID, &r.physicalNumber, &r.mtrTheoValue,
                               &r.mtrTheoVolume, &r.mtrElecValue, &r.mtrElecVolume, &r.uveAntenna, &r.price1,
                               &r.price2, &r.enabled);
  if (res != 0) return res;
  record = r;
  return 0;
}

int32_t fetchDelivery(TPomraClient& lib, int32_t id, DeliveryProperties& record) {
  DeliveryProperties r;
  const int32_t res = lib.GetDeliveryPropertiesEx4(
      id, &r.hoseID, &r.state, &r.type, &r.volume, &r.priceLevel, &r.price, &r.value, &r.volume2, &r.completedDT,
      &r.lockedBy, &r.reservedBy, &r.attendantID, &r.age, &r.clearedDT, &r.oldVolumeETot, &r.oldVolume2ETot,
      &r.oldValueETot, &r.newVolumeETot, &r.newVolume2ETot, &r.newValueETot, &r.tag, &r.duration,
      &r.cardClientID, &r.peakFlowRate);
  if (res != 0) return res;
  record = r;
  return 0;
}

int32_t fetchHoseSummary(TPomraClient& lib, int32_t id, HoseSummary& record) {
  HoseSummary r;
  BStr pumpName, tankName, gradeName, gradeShortName, gradeCode;
  const int32_t res = lib.GetHoseSummaryEx(
      id, &r.number, &r.physicalNumber, &r.pumpID, &r.pumpNumber, pumpName.out(), &r.tankID, &r.tankNumber,
      tankName.out(), &r.gradeID, &r.gradeNumber, gradeName.out(), gradeShortName.out(), gradeCode.out(),
      &r.mtrTheoValue, &r.mtrTheoVolume, &r.mtrElecValue, &r.mtrElecVolume, &r.price1, &r.price2, &r.enabled);
  if (res != 0) return res;
  r.pumpName = pumpName.toQString();
  r.tankName = tankName.toQString();
  r.gradeName = gradeName.toQString();
  r.gradeShortName = gradeShortName.toQString();
  r.gradeCode = gradeCode.toQString();
  record = std::move(r);
  return 0;
}

int32_t fetchCardRead(TPomraClient& lib, int32_t id, CardRead& record) {
  CardRead r;
  BStr name;
  const int32_t res =
      lib.GetCardReadProperties(id, &r.number, name.out(), &r.pumpID, &r.cardType, &r.parentID, &r.tag, &r.timeStamp);
  if (res != 0) return res;
  r.name = name.toQString();
  record = std::move(r);
  return 0;
}

}  // namespace pomra::records
