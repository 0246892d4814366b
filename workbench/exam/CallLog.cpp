/*
 * Turns the JSON lines passing over tapped connections into a list of calls, each filled in with
 * its reply and attributed to a client. A request is appended at once and its place noted under
 * its JSON id; the reply looks that place up. A successful logon binds its session to a client,
 * and a later Subscribe presenting that session carries the client over to its own connection and
 * wakes awaitProgram. One mutex guards all of this state, and the readers return copies.
 */
#include "CallLog.h"

#include <algorithm>

namespace pomra::workbench {

using nlohmann::json;

std::vector<CallLog::Call> CallLog::callsOf(int32_t client, Clock::time_point since) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> found;
  for (const Call& c : calls_)
    if (c.client == client && c.at >= since) found.push_back(c);
  return found;
}

// Looks before it waits, so a client that subscribed earlier is found at once, and again after
// each wake-up, since a notification may concern a client that is excluded. A client in both
// `only` and `others` is not returned.
std::optional<int32_t> CallLog::awaitProgram(const std::vector<int32_t>& others, std::optional<int32_t> only,
                                             Clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  for (;;) {
    for (int32_t client : subscribed_)
      if ((!only || client == *only) && std::find(others.begin(), others.end(), client) == others.end())
        return client;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline)
      return std::nullopt;
  }
}

void CallLog::stationChanged(const json& delta) {
  const json put = delta.value("Put", json::object()).value("Deliveries", json::array());
  const json dropped = delta.value("Drop", json::object()).value("Deliveries", json::array());
  if (put.empty() && dropped.empty()) return;
  std::lock_guard lock(mutex_);
  // Puts go before drops, so an ID in both ends as not present. A drop clears only the flag and
  // keeps the last record.
  for (const json& record : put) deliveries_[record.value("ID", 0)] = {record, true};
  for (const json& id : dropped)
    if (id.is_number_integer()) deliveries_[id.get<int32_t>()].present = false;
}

std::map<int32_t, CallLog::Delivery> CallLog::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

// Calls, subscribers and deliveries survive a restart; only what is tied to the old connections
// goes.
void CallLog::restarted() {
  std::lock_guard lock(mutex_);
  connections_.clear();
  sessions_.clear();
}

void CallLog::opened(uint64_t connection, bool) {
  std::lock_guard lock(mutex_);
  connections_[connection] = Connection{};
}

void CallLog::closed(uint64_t connection) {
  std::lock_guard lock(mutex_);
  connections_.erase(connection);
}

void CallLog::request(uint64_t connection, std::string_view line) {
  const json message = json::parse(line, nullptr, false);
  // Parsing without exceptions turns malformed text into a value that is no object, so it is
  // ignored here.
  if (!message.is_object() || !message.contains("method") || !message["method"].is_string()) return;
  std::lock_guard lock(mutex_);
  Connection& from = connections_[connection];
  Call call{Clock::now(), from.client, message["method"].get<std::string>(),
            message.value("params", json::object()), false, 0};
  if (call.method == "ClientLogonEx" && call.params.contains("ClientID") && call.params["ClientID"].is_number_integer())
    call.client = call.params["ClientID"].get<int32_t>();  // its own, until the reply says whether it holds
  if (call.method == "Subscribe") {
    // An events connection belongs to the client whose session it presents.
    const auto session = call.params.value("Session", json()).dump();
    if (const auto it = sessions_.find(session); it != sessions_.end()) {
      from.client = call.client = it->second;
      if (std::find(subscribed_.begin(), subscribed_.end(), it->second) == subscribed_.end())
        subscribed_.push_back(it->second);
      changed_.notify_all();
    }
  }
  // Places count from the first call ever logged, so they stay valid as the front is dropped. With
  // 5 dropped and 100000 kept, this call gets place 100005; after the pop and push below it sits
  // at index 100005 - 6 = 99999.
  if (message.contains("id")) from.pending[message["id"].dump()] = dropped_ + calls_.size();
  if (calls_.size() == kMaxCalls) {
    calls_.pop_front();
    ++dropped_;
  }
  calls_.push_back(std::move(call));
}

void CallLog::reply(uint64_t connection, std::string_view line) {
  const json message = json::parse(line, nullptr, false);
  if (!message.is_object()) return;
  std::lock_guard lock(mutex_);
  Connection& on = connections_[connection];
  const auto it = on.pending.find(message.value("id", json()).dump());
  if (it == on.pending.end()) return;
  const size_t place = it->second;
  on.pending.erase(it);
  // The call has already been dropped from the front, so there is no entry to complete.
  if (place < dropped_) return;
  Call& call = calls_[place - dropped_];
  call.replied = true;
  if (message.contains("error")) {
    call.code = message["error"].value("code", -1);
  } else if (call.method == "ClientLogonEx") {
    // Only a logon that succeeded changes the connection's client; a refused one leaves it as it
    // was.
    on.client = call.client;
    sessions_[message["result"].value("Session", json()).dump()] = call.client;
  } else if (call.method == "ClientLogoff") {
    on.client = 0;
  }
}

}  // namespace pomra::workbench
