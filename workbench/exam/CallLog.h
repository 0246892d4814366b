// What the clients of a server call, as the server hears it: a tap on every connection
// that pairs each request with its reply and knows which client a connection belongs to;
// and every delivery the station showed, as its watcher is told, however briefly. An exam
// reads it to judge the program under test. The server's io thread writes it; the exam's
// thread reads it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tap.h"

namespace pomra::workbench {

class CallLog final : public server::record::Tap {
 public:
  using Clock = std::chrono::steady_clock;

  // One call, with its reply once it came.
  struct Call {
    Clock::time_point at;
    int32_t client = 0;  // 0: before a logon on that connection
    std::string method;
    nlohmann::json params;
    bool replied = false;
    int32_t code = 0;  // 0: a result; else the error's code
  };
  // A delivery as the station showed it last (a sim.State record), and whether it still does.
  struct Delivery {
    nlohmann::json record;
    bool present = true;
  };
  // At most this many calls are kept, the oldest dropped first.
  static constexpr size_t kMaxCalls = 100000;

  // The station changed: a delta as its watcher is told (wire::StationDelta::toJson).
  void stationChanged(const nlohmann::json& delta);
  std::map<int32_t, Delivery> deliveries() const;

  // Calls of `client` from `since` on, in the order they came.
  std::vector<Call> callsOf(int32_t client, Clock::time_point since) const;
  // The first client that logged on and subscribed to events, but none of `others`; waits
  // until one has or `deadline` passes. `only`: that client and no other.
  std::optional<int32_t> awaitProgram(const std::vector<int32_t>& others, std::optional<int32_t> only,
                                      Clock::time_point deadline) const;
  // The server behind the tap starts again: its connections are new ones.
  void restarted();

  void opened(uint64_t connection, bool calls) override;
  void closed(uint64_t connection) override;
  void request(uint64_t connection, std::string_view line) override;
  void reply(uint64_t connection, std::string_view line) override;
  void event(uint64_t, std::string_view) override {}
  void step(int64_t) override {}

 private:
  struct Connection {
    int32_t client = 0;
    std::map<std::string, size_t> pending;  // a request's id (as JSON text) -> its call's place in calls_
    std::optional<std::string> session;      // the session a logon on it was given
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<uint64_t, Connection> connections_;
  std::map<std::string, int32_t> sessions_;  // a logon's session -> its client
  std::vector<int32_t> subscribed_;          // clients in the order they subscribed
  std::deque<Call> calls_;
  std::map<int32_t, Delivery> deliveries_;
  size_t dropped_ = 0;  // calls dropped from the front
};

}  // namespace pomra::workbench
