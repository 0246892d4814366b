// pomra-server's network side: the calls and events acceptors, the connections
// and the logons tied to them, and the fan-out of events to subscribed clients.
// What a line means is the endpoint's business.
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

#include "Endpoint.h"
#include "Records.h"
#include "SendBatch.h"

namespace pomra::server {

class Connection;
class CallConnection;
class EventsConnection;
struct Session;

class Network : public Clients {
 public:
  struct Options {
    std::string listenAddress = "127.0.0.1";
    uint16_t callPort = Defaults::CallPort;
    uint16_t eventsPort = Defaults::EventsPort;
    size_t maxLineBytes = Defaults::MaxLineBytes;      // a line, newline included
    size_t maxQueuedBytes = 1 << 20;  // unsent output per connection before the client is dropped
    size_t maxConnections = 512;      // open at once; more are closed as soon as they are accepted
    // A connection must log on, subscribe or present the control token this soon after it opens...
    std::chrono::milliseconds identifyWithin{10000};
    // ...and a line must end this soon after its first byte arrives.
    std::chrono::milliseconds lineWithin{5000};
    bool ioUring = true;  // false: one send per connection even where io_uring is available
  };
  using LogSink = std::function<void(const std::string&)>;
  // What the sessions tell the rest of the server, on the io thread.
  struct SessionHooks {
    std::function<void(int32_t clientId, int16_t clientType)> loggedOn;
    std::function<void(int32_t clientId)> subscribed;
    std::function<void(int32_t clientId, const std::string& reason)> loggedOff;
  };

  // Binds both ports at once (throws std::system_error when it cannot). The
  // io_context must run on one thread only.
  Network(asio::io_context& io, Options options, LogSink log);
  ~Network() override;

  // Starts accepting; every line goes to the endpoint, and `hooks` hear of every logon,
  // subscription and logoff.
  void serve(Endpoint& endpoint, SessionHooks hooks);
  uint16_t callPort() const { return callPort_; }
  uint16_t eventsPort() const { return eventsPort_; }
  // Closes the ports and every connection.
  void stop();
  bool stopped() const { return stopped_; }

  // Sends an event's record to every events client but `except` (and keeps it for those not yet subscribed).
  void fanOut(int16_t type, std::string_view record, std::optional<int32_t> except = std::nullopt);
  int64_t eventsSent() const override { return eventsSent_; }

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
  friend class Connection;
  friend class CallConnection;
  friend class EventsConnection;

  struct Acceptor {
    explicit Acceptor(asio::io_context& io) : socket(io), backOff(io) {}
    asio::ip::tcp::acceptor socket;
    asio::steady_timer backOff;  // waits before accepting again when descriptors run out
    std::chrono::milliseconds pause{0};
    bool calls = true;
  };
  void accept(Acceptor& acceptor);
  void sendSlices(std::weak_ptr<Connection> connection, std::shared_ptr<const std::string> line, int64_t left);
  void adopt(const std::shared_ptr<Connection>& connection);
  // Output waiting on `connection` leaves with the next batch, after the handlers ready now.
  void flushSoon(std::shared_ptr<Connection> connection);
  void flushDue();
  void postEndSession(const std::shared_ptr<Session>& s, std::string reason);
  // closeCalls false: the caller still answers on the calls connection, then closes it.
  void endSession(const std::shared_ptr<Session>& s, const std::string& reason, bool closeCalls = true);
  std::shared_ptr<Session> sessionOf(ConnectionId calls) const;
  std::vector<std::shared_ptr<Session>> sessionsFor(std::optional<int32_t> client) const;
  void log(const std::string& line) const {
    if (log_) log_(line);
  }

  asio::io_context& io_;
  Options options_;
  LogSink log_;
  Acceptor callAcceptor_;
  Acceptor eventsAcceptor_;
  uint16_t callPort_ = 0;
  uint16_t eventsPort_ = 0;
  Endpoint* endpoint_ = nullptr;
  SessionHooks hooks_;
  ConnectionId nextConnectionId_ = 1;
  std::map<ConnectionId, std::shared_ptr<Connection>> connections_;
  std::vector<std::shared_ptr<Session>> sessions_;
  bool stopped_ = false;
  int64_t eventsSent_ = 0;
  bool inProcessAuthorised_ = false;  // the in-process peer (the panel) presented the token
  SendBatch sendBatch_{options_.ioUring};
  std::vector<std::shared_ptr<Connection>> due_;       // have output for the next batch
  std::vector<std::shared_ptr<Connection>> flushing_;  // the batch being sent
  std::vector<SendBatch::Item> items_;
  std::vector<Connection*> sendingTo_;  // the connection of each item
  bool flushPosted_ = false;
};

}  // namespace pomra::server
