// The station's configuration: grades, tanks, pumps and hoses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Units.h"

namespace pomra::server {

struct GradeConfig {
  int32_t id = 0;
  int32_t number = 0;
  std::string name;
  std::string shortName;
  std::string code;
  int16_t type = 1;
  PriceMilli price1 = 0;
  PriceMilli price2 = 0;
};

struct TankConfig {
  int32_t id = 0;
  int32_t number = 0;
  std::string name;
  // The grade is named by its number, so a hose reaches its grade in two steps: its tank's number,
  // then this one.
  int32_t gradeNumber = 0;
  int16_t type = 1;
  Millilitres capacity = 0;
  double diameter = 0;  // metres
  Millilitres volume = 0;
  Millilitres waterVolume = 0;
  double temperature = 25.0;  // degrees Celsius
  int32_t gaugeId = 0;
  int16_t probeNo = 0;
};

struct HoseConfig {
  int32_t id = 0;
  int32_t number = 0;  // on its pump, 1 to 4
  int32_t tankNumber = 0;
  int32_t physicalNumber = 0;
  PriceMilli price1 = 0;
  PriceMilli price2 = 0;
  Millilitres elecVolume = 0;
  Centavos elecValue = 0;
  int16_t uveAntenna = 0;
};

struct PumpConfig {
  int32_t id = 0;
  int32_t number = 0;
  std::string name;
  int16_t physicalNumber = 0;
  int16_t side = 1;
  int16_t address = 0;
  int16_t priceLevel1 = 1;
  int16_t priceLevel2 = 2;
  int16_t priceDspFormat = 3;
  int16_t volumeDspFormat = 2;
  int16_t valueDspFormat = 2;
  int16_t type = 1;
  int32_t portId = 1;
  int16_t authMode = 1;
  int16_t stackMode = 1;
  int16_t prepayAllowed = 1;
  int16_t preauthAllowed = 1;
  // RadioLinks skips a pump whose value is 0, and pumps that share a non-zero value get a single
  // status report between them.
  int32_t slotZigBeeId = 0;
  int32_t muxSlotZigBeeId = 0;
  int16_t priceControl = 1;
  int16_t hasPreset = 1;
  int32_t flowRate = 0;    // millilitres per minute
  int32_t stackLimit = 0;  // completed deliveries the pump keeps before it refuses to authorise
  std::vector<HoseConfig> hoses;
};

struct Station {
  std::string name;
  std::vector<GradeConfig> grades;
  std::vector<TankConfig> tanks;
  std::vector<PumpConfig> pumps;
};

// Identifiers given to the configured objects.
inline int32_t gradeIdOf(int32_t number) { return number; }
inline int32_t tankIdOf(int32_t number) { return 200 + number; }
// Pump and tank IDs stay apart only while pump numbers are below 100: pump 101 would get 201, as
// tank 1 does.
inline int32_t pumpIdOf(int32_t number) { return 100 + number; }
// Pump 3, hose 2 gives 1000 + 30 + 2 = 1032. The hose number fills the last digit, so it must stay
// below 10: hose 12 of pump 3 would get 1042, the same as hose 2 of pump 4.
inline int32_t hoseIdOf(int32_t pumpNumber, int32_t hoseNumber) { return 1000 + pumpNumber * 10 + hoseNumber; }

}  // namespace pomra::server
