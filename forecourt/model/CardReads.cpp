/*
 * Keeps each read in one map by its ID and in another by its tag, where a newer read of the same
 * tag replaces the older. Deleting touches only the first map, so a tag can still be looked up
 * afterwards. A full read store refuses new reads, while a full tag store drops an entry to take a
 * new tag. New reads and deletions are emitted as events; restoring emits none.
 */
#include "CardReads.h"

#include <algorithm>
#include <optional>

#include "pomra_codes.h"

namespace pomra::server {

void CardReads::restore(const SavedStation& saved, const std::function<int32_t(int32_t)>& pumpIndexOf) {
  for (const auto& stored : saved.cardReads) {
    CardRead r = stored.read;
    r.pumpIndex = pumpIndexOf(stored.pumpNumber);
    reads_[r.id] = r;
  }
  for (const auto& stored : saved.knownTags) {
    CardRead r = stored.read;
    r.pumpIndex = pumpIndexOf(stored.pumpNumber);
    knownTags_[r.tag] = r;
  }
  // Carries on the saved numbering: a reused ID would overwrite a stored read and upset the age
  // order that read() takes from IDs.
  nextId_ = saved.nextCardReadId;
}

const CardRead& CardReads::byId(int32_t id) const {
  auto it = reads_.find(id);
  if (it == reads_.end()) refuse(Result::NotFound, "no card read with ID " + std::to_string(id));
  return it->second;
}

// Ordinals start at 1 and follow ascending ID: with reads 4, 7 and 9 stored, ordinal 2 is 7, but 9
// once read 4 is deleted.
int32_t CardReads::idByOrdinal(int32_t index) const {
  int32_t n = 0;
  for (const auto& [id, r] : reads_)
    if (++n == index) return id;
  refuse(Result::NotFound, "no card read at ordinal " + std::to_string(index));
}

const CardRead* CardReads::knownTag(int64_t tag) const {
  auto it = knownTags_.find(tag);
  return it == knownTags_.end() ? nullptr : &it->second;
}

int32_t CardReads::read(int32_t pumpIndex, int16_t cardType, int64_t tag, const std::string& name, int32_t number) {
  if (reads_.size() >= kMaxReads)
    refuse(Result::CallRefused, std::to_string(kMaxReads) + " card reads are stored; delete some first");
  // The tag read longest ago is forgotten to make room for a new one.
  std::optional<int64_t> forgotten;
  if (!knownTags_.count(tag) && knownTags_.size() >= kMaxKnownTags) {
    // IDs grow with each read, so the lowest marks the oldest. If two tags hold reads 7 and 9 and
    // the first is read again as 10, the second goes first.
    auto oldest = std::min_element(knownTags_.begin(), knownTags_.end(),
                                   [](const auto& a, const auto& b) { return a.second.id < b.second.id; });
    forgotten = oldest->first;
    knownTags_.erase(oldest);
  }
  CardRead r;
  r.id = nextId_++;
  r.number = number;
  r.name = name;
  r.pumpIndex = pumpIndex;
  r.cardType = cardType;
  r.tag = tag;
  r.timeStamp = clock_.now();
  // Attendants and card clients are known by number; the read's parent is the holder.
  if (cardType >= CardType::Attendant && cardType <= CardType::WrongShiftAttendant) r.parentId = 3000 + number;
  if (cardType == CardType::Client || cardType == CardType::BlockedClient) r.parentId = 4000 + number;
  reads_[r.id] = r;
  knownTags_[tag] = r;
  reports_.emit(event::CardReadStored{r, forgotten});
  return r.id;
}

void CardReads::remove(int32_t id) {
  if (!reads_.count(id)) refuse(Result::NotFound, "no card read with ID " + std::to_string(id));
  removeAll({id});
}

int32_t CardReads::clear() {
  std::vector<int32_t> ids;
  for (const auto& [id, read] : reads_) ids.push_back(id);
  // Counted before the move, which may leave ids empty.
  const auto count = static_cast<int32_t>(ids.size());
  removeAll(std::move(ids));
  return count;
}

void CardReads::removeAll(std::vector<int32_t> ids) {
  if (ids.empty()) return;
  for (int32_t id : ids) reads_.erase(id);
  reports_.emit(event::CardReadsDeleted{std::move(ids)});
}

}  // namespace pomra::server
