#include "Network.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <utility>

#include "JsonRpc.h"
#include "pomra_codes.h"

namespace pomra::server {

using asio::ip::tcp;

namespace {

// What one connection gets in a row before the others' turn: 128 KiB read, or 1024 lines served.
constexpr int kReadsPerTurn = 8;
constexpr int kLinesPerTurn = 1024;

std::string newSessionToken() {
  std::random_device device;
  static const char* digits = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 32; ++i) token += digits[device() & 15];
  return token;
}

}  // namespace

// ============================================================== connections

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Network& network, ConnectionId id)
      : socket_(std::move(socket)), network_(network), id_(id), deadline_(network.io_) {
    std::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);  // writes try the socket at once and never wait on it
  }
  virtual ~Connection() = default;
  virtual void start() = 0;

  ConnectionId id() const { return id_; }
  bool authorised = false;  // presented the control token

  // Queues a line (or several); a client whose unsent output passes the limit is dropped.
  void send(std::string_view lines) {
    if (!accepting()) return;
    const size_t before = queued_.size();
    queued_ += lines;
    queued(before);
  }

  // Queues the line of one event, written straight into the output.
  void sendEvent(int64_t seq, int16_t type, std::string_view record) {
    if (!accepting()) return;
    const size_t before = queued_.size();
    appendEventLine(queued_, seq, type, record);
    queued(before);
  }

  void closeAfterSending() {
    if (closed_) return;
    closeWhenDrained_ = true;
    if (!writing_ && !flushDue_) close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    deadline_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);  // a write in flight still owns the front of the queue until its handler runs
    // The rest runs as a handler of its own, so that no caller finds its session gone under it.
    asio::post(network_.io_, [self = shared_from_this()] {
      self->onClosed();
      self->network_.connections_.erase(self->id_);
    });
  }

  bool isClosed() const { return closed_; }

 protected:
  friend class Network;  // sends the output of many connections in one batch
  virtual void onClosed() = 0;
  // Goes on reading after a batch has sent this connection's output.
  virtual void resume() {}
  // True once the connection has a logon, a subscription or the control token: no deadline to identify.
  virtual bool identified() const = 0;

  // The next line, handed to `handle`. A line over the limit gets the endpoint's answer and
  // a close; a connection that stays silent or stops mid-line is closed at its deadline.
  // A handler that asks for the next line from inside `handle` gets it from the loop here,
  // not from a nested call: one read may bring thousands of short lines.
  template <class Handle>
  void readLine(Handle handle) {
    if (inReadLoop_) {
      readAgain_ = true;
      return;
    }
    inReadLoop_ = true;
    do {
      readAgain_ = false;
      readOneLine(handle);
    } while (readAgain_);
    inReadLoop_ = false;
  }

  template <class Handle>
  void readOneLine(Handle handle) {
    if (closed_ || closeWhenDrained_ || network_.stopped_) return;
    const size_t newline = input_.find('\n', served_);
    const size_t limit = network_.options_.maxLineBytes;
    if ((newline == std::string::npos && input_.size() - served_ >= limit) ||
        (newline != std::string::npos && newline - served_ >= limit))
      return finish(network_.endpoint_->lineTooLong(), [] {});
    if (newline == std::string::npos) {
      input_.erase(0, served_);  // what is left begins the next line
      served_ = 0;
      // The socket is tried at once: a client on this machine has often answered by now.
      // A peer that keeps it full gets other connections served in between.
      if (++readsInTurn_ > kReadsPerTurn) return yieldTurn(handle);
      std::error_code ec;
      const size_t n = socket_.read_some(asio::buffer(chunk_), ec);
      if (!ec) {
        input_.append(chunk_.data(), n);
        readAgain_ = true;
        return;
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) return close();
      // Empty now: the wait below sees the next bytes, which wake it even though epoll
      // reports only changes (edge-triggered).
      newTurn();
      if (!input_.empty() && !partialSince_) partialSince_ = std::chrono::steady_clock::now();
      armDeadline();
      socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), handle](std::error_code ec) {
        if (self->closed_ || self->closeWhenDrained_ || self->network_.stopped_) return;
        if (ec) return self->close();
        self->readLine(handle);
      });
      return;
    }
    if (++linesInTurn_ > kLinesPerTurn) return yieldTurn(handle);
    std::string line = input_.substr(served_, newline - served_);
    served_ = newline + 1;
    partialSince_.reset();
    if (served_ < input_.size()) partialSince_ = std::chrono::steady_clock::now();  // the next line has begun
    if (!line.empty() && line.back() == '\r') line.pop_back();
    handle(line);
  }

  // Called whenever the other connections get in: waiting on the socket, a yield, a batch sent.
  void newTurn() { readsInTurn_ = linesInTurn_ = 0; }

  // Lets the other connections in, then goes on reading where this one stopped.
  template <class Handle>
  void yieldTurn(Handle handle) {
    newTurn();
    asio::post(network_.io_, [self = shared_from_this(), handle] { self->readLine(handle); });
  }

  // Sends a reply (after its delay), then closes or goes on with `next`.
  template <class Next>
  void finish(Reply reply, Next next) {
    const int64_t delayMs = reply.delayMs;
    auto done = [self = shared_from_this(), reply = std::move(reply), next]() {
      if (self->closed_) return;
      if (reply.line) self->send(*reply.line);
      if (reply.closeAfter) return self->closeAfterSending();
      next();
    };
    if (delayMs <= 0) return done();
    timer_ = std::make_unique<asio::steady_timer>(network_.io_);
    timer_->expires_after(std::chrono::milliseconds(delayMs));
    timer_->async_wait([done = std::move(done)](std::error_code wait) {
      if (!wait) done();
    });
  }

  // One timer for both deadlines: identifying after connecting, and ending a line once begun.
  void armDeadline() {
    std::optional<std::chrono::steady_clock::time_point> due;
    if (!identified()) due = opened_ + network_.options_.identifyWithin;
    if (partialSince_) {
      const auto lineDue = *partialSince_ + network_.options_.lineWithin;
      if (!due || lineDue < *due) due = lineDue;
    }
    if (!due) return (void)deadline_.cancel();
    deadline_.expires_at(*due);
    deadline_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (ec || self->closed_) return;
      const auto now = std::chrono::steady_clock::now();
      if (self->partialSince_ && now >= *self->partialSince_ + self->network_.options_.lineWithin) {
        self->network_.log("closing a connection that stopped in the middle of a line");
        return self->close();
      }
      if (!self->identified() && now >= self->opened_ + self->network_.options_.identifyWithin) {
        self->network_.log("closing a connection that did not log on in time");
        return self->close();
      }
      self->armDeadline();
    });
  }

  bool accepting() const { return !closed_ && !closeWhenDrained_; }

  // Output leaves once the handlers that are ready now have run: the replies and events
  // of a burst go out together, in one system call for all connections where the kernel allows.
  void queued(size_t before) {
    if (before == 0) queuedFirstLine_ = queued_.size();
    // What waits behind the line being written counts; one large reply on its own does not.
    const size_t waiting =
        writing_ ? inFlight_.size() - inFlightFirstLine_ + queued_.size() : queued_.size() - queuedFirstLine_;
    if (waiting > network_.options_.maxQueuedBytes) {
      network_.log("dropping a client that does not read: " + std::to_string(inFlight_.size() + queued_.size()) +
                   " bytes unsent");
      close();
      return;
    }
    if (writing_ || flushDue_) return;
    flushDue_ = true;
    network_.flushSoon(shared_from_this());
  }

  void flush() {
    if (closed_) return;
    if (queued_.empty()) {
      if (closeWhenDrained_) close();
      return;
    }
    std::error_code ec;
    const size_t sent = socket_.write_some(asio::buffer(queued_), ec);
    afterSend(ec ? -ec.value() : static_cast<ssize_t>(sent));
  }

  // `result`: bytes the socket took, or -errno. Output that fitted costs no handler.
  void afterSend(ssize_t result) {
    if (closed_) return;
    if (result < 0 && result != -EAGAIN && result != -EWOULDBLOCK) return close();
    const size_t sent = result < 0 ? 0 : static_cast<size_t>(result);
    if (sent == queued_.size()) {
      queued_.clear();
      if (closeWhenDrained_) close();
      return;
    }
    // The rest waits for the socket. The buffers swap roles, so both keep their capacity.
    std::swap(queued_, inFlight_);
    inFlightFirstLine_ = queuedFirstLine_;
    writing_ = true;
    asio::async_write(socket_, asio::buffer(inFlight_) + sent, [self = shared_from_this()](std::error_code ec, size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->inFlight_.clear();
      self->writing_ = false;
      self->flush();
    });
  }

  tcp::socket socket_;
  Network& network_;
  ConnectionId id_;
  std::string input_;  // bytes read; those from served_ on are not yet served
  size_t served_ = 0;  // served lines are dropped from the front at the next read, all at once
  std::array<char, 16384> chunk_{};
  const std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> partialSince_;  // when the unfinished line began
  asio::steady_timer deadline_;
  std::string queued_;    // output not yet handed to a write
  std::string inFlight_;  // output of the write under way
  size_t queuedFirstLine_ = 0;
  size_t inFlightFirstLine_ = 0;
  bool writing_ = false;
  bool flushDue_ = false;  // waits in the network's next batch
  bool resumeAfterFlush_ = false;  // reads again once that batch has been sent
  bool closeWhenDrained_ = false;
  bool closed_ = false;
  bool inReadLoop_ = false;  // readLine is handing out a line
  bool readAgain_ = false;   // and was asked for the next one meanwhile
  int readsInTurn_ = 0;      // reads from the socket in a row without letting others in
  int linesInTurn_ = 0;      // and lines served
  std::unique_ptr<asio::steady_timer> timer_;
};

struct Session {
  int32_t clientId = 0;
  int16_t clientType = 0;
  std::string token;
  std::weak_ptr<Connection> calls;
  std::shared_ptr<Connection> events;
  int64_t seq = 0;
  std::string pending;  // the lines of events that happened before the events connection subscribed
  bool ended = false;
};

class CallConnection : public Connection {
 public:
  using Connection::Connection;
  void start() override { next(); }
  std::shared_ptr<Session> session;

 private:
  bool identified() const override { return authorised || session; }
  void next() {
    readLine([this](const std::string& line) {
      auto self = std::static_pointer_cast<CallConnection>(shared_from_this());
      if (line.find_first_not_of(" \t") == std::string::npos) return next();  // blank lines are ignored
      finish(network_.endpoint_->call(id_, line), [self] { self->readAfterReply(); });
    });
  }
  // The next request is read once the reply has gone out: the client can only have sent
  // it after that, and a read tried earlier finds nothing and costs a wait on the socket.
  // Requests already read are served at once, their replies leaving together.
  void readAfterReply() {
    if (!flushDue_ || input_.find('\n', served_) != std::string::npos) return next();
    resumeAfterFlush_ = true;
  }
  void resume() override {
    newTurn();
    next();
  }
  void onClosed() override {
    if (timer_) timer_->cancel();
    if (auto s = std::move(session)) network_.endSession(s, "calls connection closed");
  }
};

class EventsConnection : public Connection {
 public:
  using Connection::Connection;
  void start() override {
    readLine([this](const std::string& line) {
      const Reply reply = network_.endpoint_->subscribe(id_, line);
      if (reply.line || reply.closeAfter) return finish(reply, [] {});
      deadline_.cancel();
      discardInput();
    });
  }
  std::shared_ptr<Session> session;

 private:
  bool identified() const override { return session != nullptr; }
  void discardInput() {
    // Only the server writes here after the subscription; reading just notices the close.
    socket_.async_read_some(asio::buffer(scratch_), [self = std::static_pointer_cast<EventsConnection>(shared_from_this())](
                                                        std::error_code ec, size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->discardInput();
    });
  }
  void onClosed() override {
    if (auto s = std::move(session)) network_.endSession(s, "events connection closed");
  }
  std::array<char, 4096> scratch_{};
};

// ============================================================== the network

Network::Network(asio::io_context& io, Options options, LogSink log)
    : io_(io), options_(std::move(options)), log_(std::move(log)), callAcceptor_(io), eventsAcceptor_(io) {
  eventsAcceptor_.calls = false;
  auto listen = [&](tcp::acceptor& acceptor, uint16_t port) {
    const tcp::endpoint endpoint(asio::ip::make_address(options_.listenAddress), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    return acceptor.local_endpoint().port();
  };
  callPort_ = listen(callAcceptor_.socket, options_.callPort);
  eventsPort_ = listen(eventsAcceptor_.socket, options_.eventsPort);
}

Network::~Network() = default;

void Network::flushSoon(std::shared_ptr<Connection> connection) {
  due_.push_back(std::move(connection));
  if (flushPosted_) return;
  flushPosted_ = true;
  asio::post(io_, [this] { flushDue(); });
}

void Network::flushDue() {
  flushPosted_ = false;
  std::swap(due_, flushing_);  // what a send queues meanwhile waits for the next batch
  items_.clear();
  sendingTo_.clear();
  for (const auto& c : flushing_) {
    c->flushDue_ = false;
    if (c->closed_ || c->writing_) continue;  // a write under way sends the rest when it ends
    const std::string_view output = c->queued_;
    if (output.empty()) {
      c->flush();  // closes one that was waiting to drain
      continue;
    }
    items_.push_back({c->socket_.native_handle(), output.data(), output.size()});
    sendingTo_.push_back(c.get());
  }
  sendBatch_.send(items_);
  for (size_t i = 0; i < items_.size(); ++i) sendingTo_[i]->afterSend(items_[i].result);
  for (const auto& c : flushing_)
    if (std::exchange(c->resumeAfterFlush_, false) && !c->closed_) c->resume();
  flushing_.clear();
}

void Network::serve(Endpoint& endpoint, SessionHooks hooks) {
  endpoint_ = &endpoint;
  hooks_ = std::move(hooks);
  log(sendBatch_.batched()   ? "output: one io_uring submission per batch of connections"
      : options_.ioUring     ? "output: one send per connection (the kernel refuses io_uring)"
                             : "output: one send per connection (io_uring switched off)");
  accept(callAcceptor_);
  accept(eventsAcceptor_);
}

void Network::accept(Acceptor& acceptor) {
  acceptor.socket.async_accept([this, &acceptor](std::error_code ec, tcp::socket socket) {
    if (stopped_ || !acceptor.socket.is_open()) return;
    if (ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
        ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
      // Accepting again at once would fail at once: wait, longer each time, until descriptors come back.
      if (acceptor.pause.count() == 0) log("cannot accept connections: " + ec.message() + "; waiting");
      acceptor.pause = std::min(std::max(acceptor.pause * 2, std::chrono::milliseconds(50)), std::chrono::milliseconds(1000));
      acceptor.backOff.expires_after(acceptor.pause);
      acceptor.backOff.async_wait([this, &acceptor](std::error_code wait) {
        if (!wait && !stopped_) accept(acceptor);
      });
      return;
    }
    acceptor.pause = std::chrono::milliseconds(0);
    if (!ec && connections_.size() >= options_.maxConnections) {
      log("refusing a connection: " + std::to_string(connections_.size()) + " are open");
      std::error_code ignored;
      socket.close(ignored);
    } else if (!ec) {
      const ConnectionId id = nextConnectionId_++;
      if (acceptor.calls) {
        adopt(std::make_shared<CallConnection>(std::move(socket), *this, id));
      } else {
        adopt(std::make_shared<EventsConnection>(std::move(socket), *this, id));
      }
    }
    accept(acceptor);
  });
}

void Network::adopt(const std::shared_ptr<Connection>& connection) {
  connections_[connection->id()] = connection;
  connection->start();
}

void Network::stop() {
  if (stopped_) return;
  stopped_ = true;
  log("stopping");
  std::error_code ignored;
  for (Acceptor* a : {&callAcceptor_, &eventsAcceptor_}) {
    a->socket.close(ignored);
    a->backOff.cancel();
  }
  std::vector<std::shared_ptr<Connection>> open;
  for (const auto& [id, c] : connections_) open.push_back(c);
  for (const auto& c : open) c->close();
}

// ------------------------------------------------------------------ events

void Network::fanOut(int16_t type, std::string_view record, std::optional<int32_t> except) {
  ++eventsSent_;
  // Sending never ends a session on the spot (that is posted), so the list holds still.
  for (const auto& s : sessions_) {
    if (s->ended || s->clientType != ClientType::Events || s->clientId == except) continue;
    if (s->events) {
      s->events->sendEvent(++s->seq, type, record);
    } else {
      appendEventLine(s->pending, ++s->seq, type, record);
      if (s->pending.size() > options_.maxQueuedBytes) {
        s->pending.clear();
        postEndSession(s, "events never collected");
      }
    }
  }
}

// ------------------------------------------------------------------ logons

void Network::postEndSession(const std::shared_ptr<Session>& s, std::string reason) {
  // Ends a logon from a handler of its own, never from inside another operation.
  asio::post(io_, [this, s, reason = std::move(reason)] { endSession(s, reason); });
}

void Network::endSession(const std::shared_ptr<Session>& s, const std::string& reason, bool closeCalls) {
  if (s->ended) return;
  s->ended = true;
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), s), sessions_.end());
  log("logoff: client " + std::to_string(s->clientId) + " (" + reason + ")");
  if (hooks_.loggedOff) hooks_.loggedOff(s->clientId, reason);
  // The session and its events connection point at each other: let go of both sides.
  if (auto events = std::move(s->events)) {
    std::static_pointer_cast<EventsConnection>(events)->session.reset();
    events->close();
  }
  if (closeCalls)
    if (auto calls = s->calls.lock()) calls->closeAfterSending();
}

std::shared_ptr<Session> Network::sessionOf(ConnectionId calls) const {
  auto it = connections_.find(calls);
  if (it == connections_.end()) return nullptr;
  auto* connection = dynamic_cast<CallConnection*>(it->second.get());
  if (!connection || !connection->session || connection->session->ended) return nullptr;
  return connection->session;
}

std::optional<int32_t> Network::clientOf(ConnectionId calls) const {
  if (auto s = sessionOf(calls)) return s->clientId;
  return std::nullopt;
}

std::string Network::logOn(ConnectionId calls, int32_t clientId, int16_t clientType) {
  auto it = connections_.find(calls);
  auto connection = it == connections_.end() ? nullptr : std::dynamic_pointer_cast<CallConnection>(it->second);
  if (!connection) refuse(Result::NotConnected);
  if (connection->session) refuse(Result::AlreadyConnected);
  for (const auto& s : sessions_)
    if (s->clientId == clientId) refuse(Result::LogonRefused, "client " + std::to_string(clientId));
  auto s = std::make_shared<Session>();
  s->clientId = clientId;
  s->clientType = clientType;
  s->token = newSessionToken();
  s->calls = connection;
  connection->session = s;
  sessions_.push_back(s);
  log("logon: client " + std::to_string(clientId) + " type " + std::to_string(clientType));
  if (hooks_.loggedOn) hooks_.loggedOn(clientId, clientType);
  return s->token;
}

void Network::logOff(ConnectionId calls) {
  if (auto s = sessionOf(calls)) endSession(s, "logged off", false);
}

void Network::subscribe(ConnectionId events, const std::string& token) {
  auto it = connections_.find(events);
  auto connection = it == connections_.end() ? nullptr : std::dynamic_pointer_cast<EventsConnection>(it->second);
  if (!connection) refuse(Result::NotConnected);
  std::shared_ptr<Session> session;
  for (const auto& s : sessions_)
    if (!s->ended && s->token == token) session = s;
  if (!session) refuse(Result::NotConnected, "unknown session");
  if (session->clientType != ClientType::Events)
    throw Refusal{code(Result::InvalidParameter), "only clients of type 7 receive events"};
  if (session->events) refuse(Result::AlreadyConnected, "this logon already has an events connection");
  session->events = connection;
  connection->session = session;
  connection->send(session->pending);
  session->pending.clear();
  session->pending.shrink_to_fit();
  log("events: client " + std::to_string(session->clientId) + " subscribed");
  if (hooks_.subscribed) hooks_.subscribed(session->clientId);
}

std::vector<Clients::Info> Network::list() const {
  std::vector<Info> clients;
  for (const auto& s : sessions_) clients.push_back({s->clientId, s->clientType, s->events != nullptr});
  return clients;
}

std::vector<std::shared_ptr<Session>> Network::sessionsFor(std::optional<int32_t> client) const {
  std::vector<std::shared_ptr<Session>> found;
  for (const auto& s : sessions_)
    if (!client || s->clientId == *client) found.push_back(s);
  if (client && found.empty()) refuse(Result::NotFound, "no client " + std::to_string(*client) + " is logged on");
  return found;
}

void Network::closeConnections(std::optional<int32_t> client) {
  for (const auto& s : sessionsFor(client)) {
    if (s->events) s->events->close();
    if (auto calls = s->calls.lock()) calls->close();
  }
}

void Network::sendOnEvents(std::optional<int32_t> client, const std::string& line, int64_t count) {
  const auto shared = std::make_shared<const std::string>(line);
  for (const auto& s : sessionsFor(client))
    if (s->events) sendSlices(s->events, shared, count);
}

// A few lines now, the rest in later handlers, so that other connections are served in between.
void Network::sendSlices(std::weak_ptr<Connection> connection, std::shared_ptr<const std::string> line, int64_t left) {
  constexpr int64_t kLinesPerSlice = 8;
  auto c = connection.lock();
  if (!c || c->isClosed() || stopped_) return;
  const int64_t now = std::min(left, kLinesPerSlice);
  for (int64_t i = 0; i < now; ++i) c->send(*line);
  if (left > now)
    asio::post(io_, [this, connection, line, left, now] { sendSlices(connection, line, left - now); });
}

void Network::authorise(ConnectionId calls) {
  if (calls == kInProcess) inProcessAuthorised_ = true;
  if (auto it = connections_.find(calls); it != connections_.end()) it->second->authorised = true;
}

bool Network::authorised(ConnectionId calls) const {
  if (calls == kInProcess) return inProcessAuthorised_;
  auto it = connections_.find(calls);
  return it != connections_.end() && it->second->authorised;
}

}  // namespace pomra::server
