/*
 * Collects changes until toJson() writes them out. A record is held either as put or as dropped,
 * never both: put() and drop() each take the key out of the other map, and merge() replays a later
 * delta through them.
 */
#include "StationDelta.h"

namespace pomra::server::wire {

using nlohmann::json;

const json& StationDelta::keys() {
  static const json kKeys = {{"Pumps", "ID"},      {"Hoses", "ID"},     {"Tanks", "ID"},
                             {"Deliveries", "ID"}, {"CardReads", "ID"}, {"Clients", "ClientID"}};
  return kKeys;
}

void StationDelta::put(const std::string& list, json record) {
  // Both at() calls throw for an unknown list or a record without its key member, before anything
  // has changed.
  const int64_t key = record.at(keys().at(list).get_ref<const std::string&>()).get<int64_t>();
  // An emptied list goes too, or toJson() would send it with no keys.
  if (auto it = drop_.find(list); it != drop_.end() && it->second.erase(key) && it->second.empty()) drop_.erase(it);
  put_[list][key] = std::move(record);
}

void StationDelta::drop(const std::string& list, int64_t key) {
  if (auto it = put_.find(list); it != put_.end() && it->second.erase(key) && it->second.empty()) put_.erase(it);
  drop_[list].insert(key);
}

void StationDelta::merge(const StationDelta& later) {
  for (const auto& [member, value] : later.set_.items()) set_[member] = value;
  for (const auto& [list, keys] : later.drop_)
    for (int64_t key : keys) drop(list, key);
  for (const auto& [list, records] : later.put_)
    for (const auto& [key, record] : records) put(list, record);
}

json StationDelta::toJson() const {
  json out = json::object();
  if (!set_.empty()) out["Set"] = set_;
  for (const auto& [list, records] : put_) {
    json& into = out["Put"][list] = json::array();
    for (const auto& [key, record] : records) into.push_back(record);
  }
  for (const auto& [list, keys] : drop_) out["Drop"][list] = keys;
  return out;
}

}  // namespace pomra::server::wire
