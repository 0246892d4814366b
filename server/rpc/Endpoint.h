// The JSON-RPC endpoint, free of any transport: one line (a request or a batch of
// them) in, zero or one reply line out. Every line, on the calls port or the events port's Subscribe,
// is parsed and checked by the same request parser; logons, subscriptions and
// connection faults are asked of the connections through the Clients interface.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ControlToken.h"
#include "Forecourt.h"
#include "JsonRpc.h"
#include "Simulation.h"

namespace pomra::server {

using ConnectionId = uint64_t;
// The peer inside the process (the panel); no network connection has this ID.
constexpr ConnectionId kInProcess = 0;

// What the endpoint needs of the connections; the network layer provides it.
class Clients {
 public:
  struct Info {
    int32_t clientId;
    int16_t clientType;
    bool subscribed;
  };
  virtual ~Clients() = default;

  // The client logged on over this calls connection; none before a logon or after its end.
  virtual std::optional<int32_t> clientOf(ConnectionId calls) const = 0;
  // Ties a logon to a calls connection and returns its session token; throws a Refusal.
  virtual std::string logOn(ConnectionId calls, int32_t clientId, int16_t clientType) = 0;
  // Ends the logon of a calls connection; the connection closes once the reply is out.
  virtual void logOff(ConnectionId calls) = 0;
  // A calls connection that presented the control token may use the control methods (sim.).
  virtual void authorise(ConnectionId calls) = 0;
  virtual bool authorised(ConnectionId calls) const = 0;
  // Ties an events connection to the logon holding the session token; throws a Refusal.
  virtual void subscribe(ConnectionId events, const std::string& session) = 0;
  virtual std::vector<Info> list() const = 0;
  // Closes both connections of one logged-on client, or of every one; throws a Refusal
  // when the named client is not logged on.
  virtual void closeConnections(std::optional<int32_t> client) = 0;
  // Sends a raw line `count` times on the events connection of one client or of every one.
  virtual void sendOnEvents(std::optional<int32_t> client, const std::string& line, int64_t count) = 0;
  // Events given out since the start, whoever received them.
  virtual int64_t eventsSent() const = 0;
};

// What became of one line.
struct Reply {
  std::optional<std::string> line;
  int64_t delayMs = 0;      // hold the reply back this long
  bool closeAfter = false;  // close the connection once the reply is out
};

class Endpoint {
 public:
  struct Options {
    bool manualClock = false;
    size_t maxLineBytes = Defaults::MaxLineBytes;  // for the oversized lines of the fault injection
  };
  // Faults that may wait at once: each is checked on every reply.
  static constexpr size_t kMaxFaults = 64;
  using LogSink = std::function<void(const std::string&)>;

  // The control methods (sim.) answer only connections that presented `token`.
  Endpoint(Forecourt& forecourt, Simulation& simulation, Clients& clients, const ControlToken& token, Options options,
           LogSink log);

  // A line from a calls connection.
  Reply call(ConnectionId connection, std::string_view line);
  // The first line of an events connection: a Subscribe. A refusal is answered and closes it.
  Reply subscribe(ConnectionId connection, std::string_view line);

  // The reply to a line longer than the limit, after which the connection closes.
  Reply lineTooLong() const;

 private:
  enum class FaultKind { DelayReplies, DropReplies, RefuseCalls, MalformedReply, OversizedReply };
  struct Fault {
    FaultKind kind;
    std::optional<int32_t> client;  // none: every client
    int64_t remaining = 1;          // 0: until cleared
    int64_t milliseconds = 0;
  };

  // One request; its reply text, none for a notification.
  std::optional<std::string> serve(ConnectionId connection, Request& request, bool& closeAfter);
  void applyReplyFaults(Reply& reply, std::optional<int32_t> client, const std::string& id);
  // `client`: the connection's logon, if any.
  nlohmann::json dispatch(ConnectionId connection, std::optional<int32_t> client, const std::string& method,
                          const Params& params);
  nlohmann::json logOn(ConnectionId connection, const Params& params);
  nlohmann::json state() const;
  nlohmann::json injectFault(const Params& params);
  const Fault* findFault(FaultKind kind, std::optional<int32_t> client) const;
  bool takeFault(FaultKind kind, std::optional<int32_t> client);
  std::string oversizedLine() const;
  void log(const std::string& line) const {
    if (log_) log_(line);
  }

  Forecourt& forecourt_;
  Simulation& simulation_;
  Clients& clients_;
  const ControlToken& token_;
  Options options_;
  LogSink log_;
  std::vector<Fault> faults_;
};

}  // namespace pomra::server
