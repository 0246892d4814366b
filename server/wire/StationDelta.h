// What changed in the station, as the panel is sent it: members of sim.State set
// anew, and records of its lists put (added or replaced) or dropped by their key.
// Deltas merge, so that a watcher that looks less often than the station changes
// is sent each part once, as it stands.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace pomra::server::wire {

class StationDelta {
 public:
  // The member that keys the records of each list of sim.State.
  static const nlohmann::json& keys();

  void set(const std::string& member, nlohmann::json value) { set_[member] = std::move(value); }
  void put(const std::string& list, nlohmann::json record);
  void drop(const std::string& list, int64_t key);
  // Takes in a later delta: what it says of a member or record replaces what this one said.
  void merge(const StationDelta& later);
  bool empty() const { return set_.empty() && put_.empty() && drop_.empty(); }
  // {"Set": {member: value}, "Put": {list: [record, ...]}, "Drop": {list: [key, ...]}}
  nlohmann::json toJson() const;

 private:
  nlohmann::json set_ = nlohmann::json::object();
  std::map<std::string, std::map<int64_t, nlohmann::json>> put_;
  std::map<std::string, std::set<int64_t>> drop_;
};

}  // namespace pomra::server::wire
