// pomra-server's network side: the calls and events acceptors, and the glue that
// hands each connection's lines to the endpoint and its logon to the sessions.
// The connections themselves are in Connection.h, the logons and the fan-out of
// events in Sessions.h; what a line means is the endpoint's business.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "Admission.h"
#include "Connection.h"
#include "Endpoint.h"
#include "Outbox.h"
#include "Sessions.h"

namespace pomra::server {

class Peer;

class Network : public Clients {
 public:
  struct Options {
    std::string listenAddress = "127.0.0.1";
    uint16_t callPort = Defaults::CallPort;
    uint16_t eventsPort = Defaults::EventsPort;
    size_t maxLineBytes = Defaults::MaxLineBytes;      // a line, newline included
    size_t maxQueuedBytes = 1 << 20;  // unsent output per connection before the client is dropped
    // Open at once on every port, the panel's included; a newcomer beyond them takes the place
    // of the connection least worth keeping (Admission), or gets one error line that says so
    // and is closed.
    size_t maxConnections = 512;
    size_t operatorReserve = 0;     // more, kept for connections that present the control token
    size_t panelConnections = 64;   // of them on the panel's port
    // A logged-on client that has made no call this long, and holds no lock and no events
    // connection, may be closed to make room for a newcomer when the server is full.
    std::chrono::milliseconds idleClientAfter{120000};
    // A connection must log on, subscribe or present the control token this soon after it opens...
    std::chrono::milliseconds identifyWithin{10000};
    // ...and a line must end this soon after its first byte arrives.
    std::chrono::milliseconds lineWithin{5000};
    // Output that has waited unsent this long (10 s by default) closes the connection: a peer
    // that reads too slowly to catch up, though under maxQueuedBytes, cannot hold a write open.
    std::chrono::milliseconds sendWithin{10000};
    bool ioUring = true;  // false: one send per connection even where io_uring is available
  };
  using LogSink = std::function<void(const std::string&)>;
  // What the sessions tell the rest of the server, on the io thread.
  using SessionHooks = Sessions::Hooks;
  // Whether a client holds a lock (a locked delivery), asked when the room runs out.
  using HoldsLocks = std::function<bool(int32_t clientId)>;

  // Binds both ports at once (throws std::system_error when it cannot). The
  // io_context must run on one thread only.
  Network(asio::io_context& io, Options options, LogSink log);
  ~Network() override;

  // Starts accepting; every line goes to the endpoint, and `hooks` hear of every logon,
  // subscription and logoff.
  void serve(Endpoint& endpoint, SessionHooks hooks, HoldsLocks holdsLocks = {});
  uint16_t callPort() const { return callPort_; }
  uint16_t eventsPort() const { return eventsPort_; }
  // Closes the ports and every connection.
  void stop();
  bool stopped() const { return stopped_; }
  // Hears every connection, line and event from now on; none: nobody records.
  void setTap(record::Tap* tap) {
    tap_ = tap;
    sessions_.setTap(tap);
  }

  // What waits for the state file: event records go out through it (to every events client
  // but `except`, and kept for those not yet subscribed), and a reply that names a commit is
  // held in it until that commit is durable; the connection reads its next line only after
  // that reply, so that its later replies keep their order.
  Outbox& outbox() { return outbox_; }

  int64_t eventsSent() const override { return sessions_.eventsSent(); }
  void setEventsSent(int64_t count) { sessions_.setEventsSent(count); }
  // Connections turned away because maxConnections were open, since the start.
  int64_t refusedConnections() const { return refused_; }
  // The room on every port; the panel's connections take their places here too.
  Admission& admission() { return admission_; }

  // ---- Clients
  std::optional<int32_t> clientOf(ConnectionId calls) const override;
  std::string logOn(ConnectionId calls, int32_t clientId, int16_t clientType) override;
  void logOff(ConnectionId calls) override;
  void subscribe(ConnectionId events, const std::string& session) override;
  std::vector<Info> list() const override;
  void closeConnections(std::optional<int32_t> client) override;
  void sendOnEvents(std::optional<int32_t> client, const std::string& line, int64_t count) override;
  void authorise(ConnectionId calls) override;
  bool authorised(ConnectionId calls) const override;

 private:
  friend class Peer;

  struct Acceptor {
    explicit Acceptor(asio::io_context& io) : socket(io), backOff(io) {}
    asio::ip::tcp::acceptor socket;
    asio::steady_timer backOff;  // waits before accepting again when descriptors run out
    std::chrono::milliseconds pause{0};
    bool calls = true;
  };
  void accept(Acceptor& acceptor);
  void turnAway(asio::ip::tcp::socket socket);
  void adopt(const std::shared_ptr<Peer>& connection, Admission::Room room);
  // Refuses what only the operator may do in the reserve, unless the ordinary room has a place again.
  void checkRoom(Peer& connection);
  // A line of a calls connection, and the Subscribe of an events connection, to the endpoint.
  Reply call(Peer& calls, std::string_view line);
  Reply subscribeLine(Peer& events, std::string_view line);
  void closed(Peer& connection);
  Peer* peer(ConnectionId id) const;
  void log(const std::string& line) const {
    if (log_) log_(line);
  }

  asio::io_context& io_;
  Options options_;
  LogSink log_;
  OutputBatch output_;
  Connection::Context context_;
  Sessions sessions_;
  Acceptor callAcceptor_;
  Acceptor eventsAcceptor_;
  uint16_t callPort_ = 0;
  uint16_t eventsPort_ = 0;
  Endpoint* endpoint_ = nullptr;
  HoldsLocks holdsLocks_;
  Admission admission_;  // before the connections, which leave it as they close
  ConnectionId nextConnectionId_ = 1;
  std::map<ConnectionId, std::shared_ptr<Peer>> connections_;
  Outbox outbox_{sessions_};  // after the connections: the replies it holds go before they do
  // The connection whose line the endpoint is serving: what the endpoint asks about it
  // (clientOf on every call) is answered without a look-up.
  Peer* serving_ = nullptr;
  bool stopped_ = false;
  record::Tap* tap_ = nullptr;
  bool inProcessAuthorised_ = false;  // the in-process peer (the panel) presented the token
  std::string fullLine_;  // the error line of a connection refused because the server is full
  int64_t refused_ = 0;   // since the start
  int64_t refusing_ = 0;  // since the server last accepted a connection
};

}  // namespace pomra::server
