// Cards and tags read at the pumps: the reads stored until a client deletes
// them, and the last read of every tag, remembered for TagAuthorise after
// its read is deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ModelClock.h"
#include "Reports.h"
#include "SavedStation.h"
#include "Types.h"

namespace pomra::server {

class CardReads {
 public:
  // Card reads stored at once, and tags whose last read is remembered.
  static constexpr size_t kMaxReads = 10000;
  static constexpr size_t kMaxKnownTags = 10000;

  CardReads(const ModelClock& clock, Reports& reports) : clock_(clock), reports_(reports) {}
  // `pumpIndexOf` turns a saved pump number into this station's pump index.
  void restore(const SavedStation& saved, const std::function<int32_t(int32_t)>& pumpIndexOf);

  const std::map<int32_t, CardRead>& all() const { return reads_; }
  const std::map<int64_t, CardRead>& knownTags() const { return knownTags_; }
  int32_t nextId() const { return nextId_; }
  const CardRead& byId(int32_t id) const;  // a Refusal for an unknown ID
  int32_t idByOrdinal(int32_t index) const;
  const CardRead* knownTag(int64_t tag) const;  // nullptr: never read

  // Stores a read at the pump; answers its ID.
  int32_t read(int32_t pumpIndex, int16_t cardType, int64_t tag, const std::string& name, int32_t number);
  void remove(int32_t id);
  // Deletes every stored read; answers how many there were.
  int32_t clear();

 private:
  void removeAll(std::vector<int32_t> ids);

  const ModelClock& clock_;
  Reports& reports_;
  std::map<int32_t, CardRead> reads_;
  std::map<int64_t, CardRead> knownTags_;  // the last read of every tag, kept after the read is deleted
  int32_t nextId_ = 1;
};

}  // namespace pomra::server
