// The logons of pomra-server: the client each calls connection carries, the events
// connection each logon subscribed, the events kept for a logon not yet subscribed,
// and the fan-out of every event to the events clients.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "Connection.h"
#include "Endpoint.h"
#include "Tap.h"

namespace pomra::server {

struct Session {
  int32_t clientId = 0;
  int16_t clientType = 0;
  std::string token;
  std::weak_ptr<Connection> calls;
  std::shared_ptr<Connection> events;
  int64_t seq = 0;
  uint64_t generation = 0;  // logons are numbered in the order they are made
  std::string pending;  // the lines of events that happened before the events connection subscribed
  bool ended = false;
  // The events of the burst under way that this logon takes: runs of burst entries, first
  // to last, with the Seq of the first (an event lost to a DropEvents fault ends a run).
  struct BurstRun {
    uint32_t first;
    uint32_t last;
    int64_t seq;
  };
  std::vector<BurstRun> burstRuns;
};

class Sessions {
 public:
  // What the sessions tell the rest of the server, on the io thread.
  struct Hooks {
    std::function<void(int32_t clientId, int16_t clientType)> loggedOn;
    std::function<void(int32_t clientId)> subscribed;
    std::function<void(int32_t clientId, const std::string& reason)> loggedOff;
  };
  using LogSink = std::function<void(const std::string&)>;

  // maxPendingBytes: the events kept for a logon not yet subscribed; past it the logon ends.
  // `log` takes one line per logon, subscription and logoff. The events fanned out
  // leave with the next batch of `output`.
  Sessions(asio::io_context& io, OutputBatch& output, size_t maxPendingBytes, LogSink log);

  void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  // Hears every event line queued on an events connection; none: nobody records.
  void setTap(record::Tap* tap) { tap_ = tap; }
  // The injected faults, whose DropEvents ones keep events from clients; none: no event is lost.
  void setFaults(Faults* faults) { faults_ = faults; }

  // The client logged on over this calls connection; none before a logon or after its end.
  static std::optional<int32_t> clientOf(const Connection& calls) {
    const Session* s = calls.session.get();
    return s && !s->ended ? std::optional<int32_t>(s->clientId) : std::nullopt;
  }
  // These throw a Refusal, as the Clients interface says.
  std::string logOn(const std::shared_ptr<Connection>& calls, int32_t clientId, int16_t clientType);
  void subscribe(const std::shared_ptr<Connection>& events, const std::string& token);
  void closeConnections(std::optional<int32_t> client);
  void sendOnEvents(std::optional<int32_t> client, const std::string& line, int64_t count);

  // Ends the logon of a calls connection, which goes on to send its reply and then closes.
  void logOff(const Connection& calls);
  // A connection has closed: the logon it carried ends.
  void closed(Connection& connection, const std::string& reason);
  std::vector<Clients::Info> list() const;

  // Sends an event's record to every events client but `except` (and keeps it for those not yet subscribed);
  // with `madeAt`, only to the logons up to that number: a record sent later than it was made
  // reaches exactly those that were logged on when it was made.
  void fanOut(int16_t type, std::string_view record, std::optional<int32_t> except,
              std::optional<uint64_t> madeAt = std::nullopt);
  int64_t eventsSent() const { return eventsSent_; }
  // A replay carries on the count of the run it plays.
  void setEventsSent(int64_t count) { eventsSent_ = count; }
  // The number of the newest logon.
  uint64_t generation() const { return generation_; }

 private:
  // Each of the lines, as sent to an events connection, to the tap.
  void tapLines(ConnectionId events, std::string_view lines);
  void postEnd(const std::shared_ptr<Session>& s, std::string reason);
  // closeCalls false: the caller still answers on the calls connection, then closes it.
  void end(const std::shared_ptr<Session>& s, const std::string& reason, bool closeCalls = true);
  std::vector<std::shared_ptr<Session>> sessionsFor(std::optional<int32_t> client) const;
  void sendSlices(std::weak_ptr<Connection> connection, std::shared_ptr<const std::string> line, int64_t left);
  // Writes the burst's lines of each events connection, one connection after the other.
  void sendBurst();
  std::string_view burstEntry(uint32_t k) const {
    const size_t begin = k == 0 ? 0 : burstEnds_[k - 1];
    return std::string_view(burst_).substr(begin, burstEnds_[k] - begin);
  }

  asio::io_context& io_;
  size_t maxPendingBytes_;
  LogSink log_;
  Hooks hooks_;
  record::Tap* tap_ = nullptr;
  Faults* faults_ = nullptr;
  std::vector<std::shared_ptr<Session>> sessions_;
  int64_t eventsSent_ = 0;
  // The events fanned out since the last batch: each line's rest (appendEventRest), made
  // once, one after another. Each events connection gets its own lines (its own Seq in
  // front of each rest) when the batch goes: one connection's lines are made and sent
  // while they are still in the processor's cache, and the rests are read from one
  // place for all of them, where a line copied into each connection's output as it
  // happens would be written out to memory once for every connection.
  std::string burst_;
  std::vector<size_t> burstEnds_;                   // where each entry of burst_ ends
  std::vector<std::shared_ptr<Session>> burstTo_;   // the logons with lines in the burst
  std::string burstLines_;                          // one connection's lines; keeps its capacity
  OutputBatch& output_;
  uint64_t generation_ = 0;
};

}  // namespace pomra::server
