/*
 * Reads one property record by id through the client library. Each fetch hands fetchRecord the
 * caller's record and a lambda that makes a single library call: plain fields go in by address,
 * and QString fields go through TextOutputs, whose into() supplies the output argument for a text.
 * The arguments are matched by position alone, so the order in each call is the contract with the
 * library; two neighbours of the same type can be swapped without a compile error.
 */
#include "PropertyRecords.h"

#include "FetchRecord.h"

namespace pomra::records {

int32_t fetchGrade(TPomraClient& lib, int32_t id, GradeProperties& record) {
  return fetchRecord(record, [&](GradeProperties& r, TextOutputs& texts) {
    // Three text outputs stand side by side here, so the compiler would accept name, short name
    // and code in any order.
    return lib.GetGradePropertiesEx(id, &r.number, texts.into(r.name), texts.into(r.shortGradeName), texts.into(r.code),
                                    &r.type);
  });
}

int32_t fetchTank(TPomraClient& lib, int32_t id, TankProperties& record) {
  return fetchRecord(record, [&](TankProperties& r, TextOutputs& texts) {
    // From capacity to gaugeWaterLevel, ten double outputs follow one another; a new or moved
    // field there must be checked against the library's signature by hand.
    return lib.GetTankPropertiesEx(id, &r.number, texts.into(r.name), &r.gradeID, &r.type, &r.capacity, &r.diameter,
                                   &r.theoVolume, &r.gaugeVolume, &r.gaugeTCVolume, &r.gaugeUllage, &r.gaugeTemperature,
                                   &r.gaugeLevel, &r.gaugeWaterVolume, &r.gaugeWaterLevel, &r.gaugeID, &r.probeNo,
                                   &r.gaugeAlarmsMask);
  });
}

int32_t fetchPump(TPomraClient& lib, int32_t id, PumpProperties& record) {
  return fetchRecord(record, [&](PumpProperties& r, TextOutputs& texts) {
    // The nine outputs from physicalNumber to type are all int16_t, so their order is unchecked
    // too.
    return lib.GetPumpPropertiesEx(id, &r.number, texts.into(r.name), &r.physicalNumber, &r.side, &r.address,
                                   &r.priceLevel1, &r.priceLevel2, &r.priceDspFormat, &r.volumeDspFormat,
                                   &r.valueDspFormat, &r.type, &r.portID, &r.attendantID, &r.authMode, &r.stackMode,
                                   &r.prepayAllowed, &r.preauthAllowed, &r.slotZigBeeID, &r.muxSlotZigBeeID,
                                   &r.priceControl, &r.hasPreset);
  });
}

int32_t fetchHose(TPomraClient& lib, int32_t id, HoseProperties& record) {
  // TextOutputs stays unnamed because a hose record has no text field; the parameter remains so
  // that the lambda has the same shape as the others.
  return fetchRecord(record, [&](HoseProperties& r, TextOutputs&) {
    return lib.GetHosePropertiesEx2(id, &r.number, &r.pumpID, &r.tankID, &r.physicalNumber, &r.mtrTheoValue,
                                    &r.mtrTheoVolume, &r.mtrElecValue, &r.mtrElecVolume, &r.uveAntenna, &r.price1,
                                    &r.price2, &r.enabled);
  });
}

int32_t fetchDelivery(TPomraClient& lib, int32_t id, DeliveryProperties& record) {
  return fetchRecord(record, [&](DeliveryProperties& r, TextOutputs&) {
    // Volume comes before value here, and the old totals before the new ones, each as volume,
    // volume2, value.
    return lib.GetDeliveryPropertiesEx4(id, &r.hoseID, &r.state, &r.type, &r.volume, &r.priceLevel, &r.price, &r.value,
                                        &r.volume2, &r.completedDT, &r.lockedBy, &r.reservedBy, &r.attendantID, &r.age,
                                        &r.clearedDT, &r.oldVolumeETot, &r.oldVolume2ETot, &r.oldValueETot,
                                        &r.newVolumeETot, &r.newVolume2ETot, &r.newValueETot, &r.tag, &r.duration,
                                        &r.cardClientID, &r.peakFlowRate);
  });
}

int32_t fetchHoseSummary(TPomraClient& lib, int32_t id, HoseSummary& record) {
  return fetchRecord(record, [&](HoseSummary& r, TextOutputs& texts) {
    // Texts are interleaved with numbers: pump, tank and grade each give id, number, then their
    // names.
    return lib.GetHoseSummaryEx(id, &r.number, &r.physicalNumber, &r.pumpID, &r.pumpNumber, texts.into(r.pumpName),
                                &r.tankID, &r.tankNumber, texts.into(r.tankName), &r.gradeID, &r.gradeNumber,
                                texts.into(r.gradeName), texts.into(r.gradeShortName), texts.into(r.gradeCode),
                                &r.mtrTheoValue, &r.mtrTheoVolume, &r.mtrElecValue, &r.mtrElecVolume, &r.price1,
                                &r.price2, &r.enabled);
  });
}

int32_t fetchCardRead(TPomraClient& lib, int32_t id, CardRead& record) {
  return fetchRecord(record, [&](CardRead& r, TextOutputs& texts) {
    return lib.GetCardReadProperties(id, &r.number, texts.into(r.name), &r.pumpID, &r.cardType, &r.parentID, &r.tag,
                                     &r.timeStamp);
  });
}

}  // namespace pomra::records
