// The property records that the listings and the commands read, as plain
// values, and the fetches that fill them. Each fetch owns the texts the library
// hands out and releases them on every path, so a record never holds a library
// text.
#pragma once

#include <cstdint>

#include <QString>

#include "PomraClient.h"

namespace pomra::records {

// GetGradePropertiesEx
struct GradeProperties {
  // The id given to fetchGrade is not stored in the record, so a caller that needs it later must
  // keep it. The initialisers make a fresh record read as zeros and empty texts until a fetch
  // succeeds.
  int32_t number = 0;
  QString name;
  QString shortGradeName;
  QString code;
  // The integer widths are fixed by the library call, which receives the field's address: an
  // int16_t field cannot be widened to int32_t without breaking that call.
  int16_t type = 0;
};

// GetTankPropertiesEx
struct TankProperties {
  int32_t number = 0;
  QString name;
  int32_t gradeID = 0;
  int16_t type = 0;
  double capacity = 0;
  double diameter = 0;
  double theoVolume = 0;
  double gaugeVolume = 0;
  double gaugeTCVolume = 0;
  double gaugeUllage = 0;
  double gaugeTemperature = 0;
  double gaugeLevel = 0;
  double gaugeWaterVolume = 0;
  double gaugeWaterLevel = 0;
  int32_t gaugeID = 0;
  int16_t probeNo = 0;
  // Kept as one whole number; splitting it into bits is left to the reader of the record.
  int32_t gaugeAlarmsMask = 0;
};

// GetPumpPropertiesEx
struct PumpProperties {
  int32_t number = 0;
  QString name;
  // 16 bits wide here, while the hose records hold their physicalNumber in 32.
  int16_t physicalNumber = 0;
  int16_t side = 0;
  int16_t address = 0;
  int16_t priceLevel1 = 0;
  int16_t priceLevel2 = 0;
  int16_t priceDspFormat = 0;
  int16_t volumeDspFormat = 0;
  int16_t valueDspFormat = 0;
  int16_t type = 0;
  int32_t portID = 0;
  int32_t attendantID = 0;
  int16_t authMode = 0;
  int16_t stackMode = 0;
  // Flags such as this one stay int16_t rather than bool, since the library writes through a
  // pointer to the field.
  int16_t prepayAllowed = 0;
  int16_t preauthAllowed = 0;
  int32_t slotZigBeeID = 0;
  int32_t muxSlotZigBeeID = 0;
  int16_t priceControl = 0;
  int16_t hasPreset = 0;
};

// GetHosePropertiesEx2
struct HoseProperties {
  int32_t number = 0;
  int32_t pumpID = 0;
  int32_t tankID = 0;
  int32_t physicalNumber = 0;
  // The meter fields run value first, then volume, the reverse of the totals in
  // DeliveryProperties.
  double mtrTheoValue = 0;
  double mtrTheoVolume = 0;
  double mtrElecValue = 0;
  double mtrElecVolume = 0;
  int16_t uveAntenna = 0;
  double price1 = 0;
  double price2 = 0;
  int16_t enabled = 0;
};

// GetDeliveryPropertiesEx4
struct DeliveryProperties {
  int32_t hoseID = 0;
  int16_t state = 0;
  int16_t type = 0;
  double volume = 0;
  int16_t priceLevel = 0;
  double price = 0;
  double value = 0;
  double volume2 = 0;
  // Held as the raw double that the library returns, like clearedDT; no conversion to a date type
  // happens in the fetch.
  double completedDT = 0;
  int32_t lockedBy = 0;
  int32_t reservedBy = 0;
  int32_t attendantID = 0;
  int32_t age = 0;
  double clearedDT = 0;
  // The old and new totals form two matching triples, so new minus old can be taken field by
  // field.
  double oldVolumeETot = 0;
  double oldVolume2ETot = 0;
  double oldValueETot = 0;
  double newVolumeETot = 0;
  double newVolume2ETot = 0;
  double newValueETot = 0;
  // The only 64-bit integer in this record; storing it in an int32_t on the way to a listing could
  // cut it off.
  int64_t tag = 0;
  int32_t duration = 0;
  int32_t cardClientID = 0;
  double peakFlowRate = 0;
};

// GetHoseSummaryEx
struct HoseSummary {
  // Describes the hose itself; the pump, tank and grade numbers below have their own prefixed
  // fields.
  int32_t number = 0;
  int32_t physicalNumber = 0;
  int32_t pumpID = 0;
  int32_t pumpNumber = 0;
  QString pumpName;
  int32_t tankID = 0;
  int32_t tankNumber = 0;
  QString tankName;
  int32_t gradeID = 0;
  int32_t gradeNumber = 0;
  QString gradeName;
  QString gradeShortName;
  QString gradeCode;
  // From here to the end the fields match those of HoseProperties, without uveAntenna.
  double mtrTheoValue = 0;
  double mtrTheoVolume = 0;
  double mtrElecValue = 0;
  double mtrElecVolume = 0;
  double price1 = 0;
  double price2 = 0;
  int16_t enabled = 0;
};

// GetCardReadProperties
struct CardRead {
  int32_t number = 0;
  QString name;
  int32_t pumpID = 0;
  int16_t cardType = 0;
  int32_t parentID = 0;
  int64_t tag = 0;
  double timeStamp = 0;
};

// Each returns the library's result code; the record is filled only on 0.
int32_t fetchGrade(TPomraClient& lib, int32_t id, GradeProperties& record);
int32_t fetchTank(TPomraClient& lib, int32_t id, TankProperties& record);
int32_t fetchPump(TPomraClient& lib, int32_t id, PumpProperties& record);
int32_t fetchHose(TPomraClient& lib, int32_t id, HoseProperties& record);
int32_t fetchDelivery(TPomraClient& lib, int32_t id, DeliveryProperties& record);
// One call brings the hose together with the names of its pump, tank and grade, which fetchHose
// leaves out.
int32_t fetchHoseSummary(TPomraClient& lib, int32_t id, HoseSummary& record);
int32_t fetchCardRead(TPomraClient& lib, int32_t id, CardRead& record);

}  // namespace pomra::records
