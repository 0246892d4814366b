// Load for tests and benchmarks: batches of events of mixed kinds drawn from
// the station as it stands, each ended by a marker.
#pragma once

#include <cstdint>
#include <string>

#include "CardReads.h"
#include "ModelClock.h"
#include "Pumps.h"
#include "Reports.h"
#include "Tanks.h"

namespace pomra::server {

class LoadGenerator {
 public:
  LoadGenerator(const ModelClock& clock, Reports& reports, const Pumps& pumps, const Tanks& tanks,
                CardReads& cardReads)
      : clock_(clock), reports_(reports), pumps_(pumps), tanks_(tanks), cardReads_(cardReads) {}

  // `count` events (pump, tank, ZigBee, log, client and card read events, and a kind
  // the demo discards), then one server event whose text, returned here, marks the
  // end of the batch. The card reads are stored like any other.
  std::string emit(int32_t count);

 private:
  const ModelClock& clock_;
  Reports& reports_;
  const Pumps& pumps_;
  const Tanks& tanks_;
  CardReads& cardReads_;
  int32_t batches_ = 0;
};

}  // namespace pomra::server
