// What a station owes from an earlier run, to carry on from where it stopped.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Types.h"
#include "Units.h"

namespace pomra::server {

struct SavedStation {
  struct Hose {
    int32_t id = 0;
    PriceMilli price1 = 0, price2 = 0;
    Millilitres elecVolume = 0, theoVolume = 0;
    Centavos elecValue = 0, theoValue = 0;
  };
  struct CompletedDelivery {
    int32_t pumpNumber = 0, hoseNumber = 0;
    Delivery delivery;  // its indices and clock fields are set on restore
    int64_t durationMs = 0;
  };
  struct StoredRead {
    int32_t pumpNumber = 0;
    CardRead read;  // its pump index is set on restore
  };
  int32_t nextDeliveryId = 1;
  int32_t nextCardReadId = 1;
  std::vector<Hose> hoses;
  std::map<int32_t, Millilitres> tankVolumes;  // by tank number
  std::vector<CompletedDelivery> deliveries;
  std::vector<StoredRead> cardReads;
  std::vector<StoredRead> knownTags;  // the last read of every tag
};

// A saved station that names something this station does not have.
[[noreturn]] inline void savedMismatch(const std::string& what) {
  throw std::runtime_error(what + ", which this station does not have (was it saved for another station?)");
}

}  // namespace pomra::server
