// The JSON-RPC endpoint, free of any transport: one line (a request or a batch of
// them) in, zero or one reply line out. Every line, on the calls port or the events
// port's Subscribe, is parsed and checked by the same request parser and dispatched
// through the one method table; logons, subscriptions and connection faults are
// asked of the connections through the Clients interface.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Change.h"
#include "Clients.h"
#include "ControlToken.h"
#include "Faults.h"
#include "Forecourt.h"
#include "JsonRpc.h"
#include "Methods.h"
#include "Simulation.h"

namespace pomra::server {

// What became of one line.
struct Reply {
  std::optional<std::string> line;
  int64_t delayMs = 0;      // hold the reply back this long
  bool closeAfter = false;  // close the connection once the reply is out
  // The state file's commit that keeps what the line changed: the reply goes only once it
  // is durable. 0: the line changed nothing kept, and its reply may go at once.
  uint64_t commit = 0;
};

class Endpoint {
 public:
  struct Options {
    bool manualClock = false;
    size_t maxLineBytes = Defaults::MaxLineBytes;  // for the oversized lines of the fault injection
    ScenarioHooks scenarios = {};
  };
  using LogSink = std::function<void(const std::string&)>;
  // Hears of the changes that the forecourt does not report itself (traffic, faults).
  using Report = std::function<void(const Change&)>;

  // The control methods (sim.) answer only connections that presented `token`.
  Endpoint(Forecourt& forecourt, Simulation& simulation, Clients& clients, const ControlToken& token, Options options,
           LogSink log, Report report = {});

  // A line from a calls connection.
  Reply call(ConnectionId connection, std::string_view line);
  // The first line of an events connection: a Subscribe. A refusal is answered and closes it.
  Reply subscribe(ConnectionId connection, std::string_view line);

  // The reply to a line longer than the limit, after which the connection closes.
  Reply lineTooLong() const;

  // A change made while a line is served is kept by `commit` of the state file: that
  // line's reply names it. Outside a line (the clock, a logoff) it concerns no reply.
  void kept(uint64_t commit) {
    if (serving_) serving_->commit = std::max(serving_->commit, commit);
  }

  const Faults& faults() const { return faults_; }
  Faults& faults() { return faults_; }
  // Who starts and stops recordings for sim.Record; none: it is refused.
  void setRecordings(Recordings* recordings) { recordings_ = recordings; }

 private:
  // One request and its row (none for an unknown method); its reply text, none for a notification.
  std::optional<std::string> serve(ConnectionId connection, const Method* method, Request& request, bool& closeAfter);
  nlohmann::json dispatch(const Method* method, const std::string& name, Call& call, const Params& params);
  void applyReplyFaults(Reply& reply, std::optional<int32_t> client, const std::string& id);
  // Who made a call, as the log names it.
  std::string caller(ConnectionId connection, std::optional<int32_t> client) const;
  void log(const std::string& line) const {
    if (log_) log_(line);
  }

  Forecourt& forecourt_;
  Simulation& simulation_;
  Clients& clients_;
  const ControlToken& token_;
  Options options_;
  LogSink log_;
  Report report_;
  Faults faults_;
  Recordings* recordings_ = nullptr;
  Reply* serving_ = nullptr;  // the reply of the line being served
};

}  // namespace pomra::server
