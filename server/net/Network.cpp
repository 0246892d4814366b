/*
 * Accepts connections on a calls port and an events port, gives each a place or turns it away, and
 * carries its lines to the endpoint and the replies back. A line travels from Peer::onLine through
 * Network::call or subscribeLine into the endpoint, which may come back in during that call
 * through logOn, subscribe, authorise and the like, naming the connection by its id. Connections
 * are owned by connections_ from adopt until closed runs. Shared state carries no locks, so
 * everything relies on the io_context running on one thread, and serve must come before the first
 * accept because the endpoint is unset until then.
 */
#include "Network.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "JsonRpc.h"
#include "ListenAddress.h"
#include "Types.h"
#include "pomra_codes.h"

namespace pomra::server {

using asio::ip::tcp;

// A connection of this server: a calls connection hands its lines to the endpoint, an
// events connection its Subscribe, after which it only sends.
class Peer final : public Connection, public Admission::Member {
 public:
  // The base class and network_ both keep references into the Network, so it has to outlive every
  // Peer.
  Peer(tcp::socket socket, Network& network, ConnectionId id, bool calls)
      : Connection(std::move(socket), network.context_, id), calls(calls), network_(network) {}

  const bool calls;          // else an events connection
  // Set through Network::authorise. On a calls connection it ends the deadline to identify and
  // keeps the connection from being shed; checkRoom honours it too.
  bool authorised = false;  // presented the control token

  // The operator, events and locks are kept; a client that calls is kept for idleClientAfter.
  Admission::Worth worth(Admission::Clock::time_point now) const override {
    using Worth = Admission::Worth;
    // The order matters: the control token counts even without a logon, and a session that has
    // ended counts as none. After these two tests the session is live, so an events connection is
    // kept without a look at its activity.
    if (calls && authorised) return Worth::Kept;
    if (!session || session->ended) return Worth::Stranger;
    if (!calls || session->events) return Worth::Kept;
    if (network_.holdsLocks_ && network_.holdsLocks_(session->clientId)) return Worth::Kept;
    // With the default of 120000 ms, a client whose last line came 119 s ago is Kept, and from 120
    // s on it is Idle.
    return now - lastActive_ >= network_.options_.idleClientAfter ? Worth::Idle : Worth::Kept;
  }
  Admission::Clock::time_point lastActive() const override { return lastActive_; }
  void shed(const std::string& why) override {
    // The milliseconds are divided as integers, so 120000 gives "120 s" and 1500 would give "1 s".
    const std::string who =
        session ? "client " + std::to_string(session->clientId) + " made no call for " +
                      std::to_string(network_.options_.idleClientAfter.count() / 1000) +
                      " s and holds no lock and no events connection"
                : "this connection presented nothing";
    if (session) network_.log("closing " + who + ", to make room: " + why);
    // The id is null because this line answers no request. It has to be queued before
    // closeAfterSending, which lets out just the output queued so far.
    send(errorLine("null", code(Result::CallRefused),
                   std::string(resultText(code(Result::CallRefused))) + ": closed to make room: " + why + "; " + who) +
         "\n");
    closeAfterSending();
  }

 private:
  void onLine(std::string& line) override {
    // Taken before the line is looked at, so a blank line restarts the idle time as well.
    lastActive_ = Admission::Clock::now();
    if (!calls) {
      const Reply reply = network_.subscribeLine(*this, line);
      // Any reply line on an events connection is its last: answer closes once it is out. A
      // Subscribe that yields neither a line nor closeAfter leaves the connection open for
      // sending.
      if (reply.line || reply.closeAfter) return answer(reply, false);
      return ignoreInput();
    }
    if (line.find_first_not_of(" \t") == std::string::npos) return readNext();  // blank lines are ignored
    Reply reply = network_.call(*this, line);
    if (!reply.commit) return answer(std::move(reply), true);
    // Copied out first because the lambda moves reply away, and the order in which the arguments
    // are evaluated is not fixed. The lambda's shared_ptr keeps the Peer alive until the outcome
    // is known, and no further line is read until answer runs.
    const Outbox::Commit commit = reply.commit;
    // Should the commit fail, the server stops and closes the connection: nothing is sent.
    network_.outbox_.reply(commit, [self = std::static_pointer_cast<Peer>(shared_from_this()),
                                    reply = std::move(reply)](const std::optional<std::string>& failure) mutable {
      if (!failure) self->answer(std::move(reply), true);
    });
  }
  Reply lineTooLong() const override { return network_.endpoint_->lineTooLong(); }
  bool identified() const override { return session || (calls && authorised); }
  void onClosed() override { network_.closed(*this); }

  Network& network_;
  Admission::Clock::time_point lastActive_ = Admission::Clock::now();
};

Network::Network(asio::io_context& io, Options options, LogSink log)
    : io_(io),
      options_(std::move(options)),
      log_(std::move(log)),
      output_(io, options_.ioUring),
      context_{io,
               {options_.maxLineBytes, options_.maxQueuedBytes, options_.identifyWithin, options_.lineWithin,
                options_.sendWithin},
               output_,
               [this](const std::string& line) { this->log(line); }},
      sessions_(io, output_, options_.maxQueuedBytes, [this](const std::string& line) { this->log(line); }),
      callAcceptor_(io),
      eventsAcceptor_(io),
      admission_({options_.maxConnections, options_.operatorReserve, options_.panelConnections}) {
  // An Acceptor starts out as one for calls, and accept passes this flag to each new Peer.
  eventsAcceptor_.calls = false;
  // CallRefused: the client library hands the code on as it stands, and its text (the
  // server refused the call) is what happened; LogonRefused would blame a ClientID in use.
  fullLine_ = errorLine("null", code(Result::CallRefused),
                        std::string(resultText(code(Result::CallRefused))) + ": " + admission_.fullText());
  // Opens, binds and listens, and returns the port really bound: asked for port 0, the system
  // picks one, and callPort_ or eventsPort_ then holds that choice. The bind alone reports through
  // an error code, so that a port in use can be told apart from other failures.
  auto listen = [&](tcp::acceptor& acceptor, uint16_t port) {
    const tcp::endpoint endpoint(asio::ip::make_address(options_.listenAddress), port);
    acceptor.open(endpoint.protocol());
    // Has to precede the bind. It lets a restarted server take its port again while old
    // connections linger in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    std::error_code ec;
    acceptor.bind(endpoint, ec);
    if (ec == asio::error::address_in_use) throw PortInUse(options_.listenAddress, port);
    if (ec) throw std::system_error(ec, "cannot listen on " + endpointText(options_.listenAddress, port));
    acceptor.listen();
    return acceptor.local_endpoint().port();
  };
  callPort_ = listen(callAcceptor_.socket, options_.callPort);
  eventsPort_ = listen(eventsAcceptor_.socket, options_.eventsPort);
}

Network::~Network() = default;

// Clients may connect as soon as the constructor listens, but they wait in the kernel's backlog
// until the accepts at the end. By then the endpoint and hooks that their handlers use are in
// place.
void Network::serve(Endpoint& endpoint, SessionHooks hooks, HoldsLocks holdsLocks) {
  endpoint_ = &endpoint;
  holdsLocks_ = std::move(holdsLocks);
  sessions_.setHooks(std::move(hooks));
  sessions_.setFaults(&endpoint.faults());
  log(output_.batched()    ? "output: one io_uring submission per batch of connections"
      : options_.ioUring   ? "output: one send per connection (the kernel refuses io_uring)"
                           : "output: one send per connection (io_uring switched off)");
  accept(callAcceptor_);
  accept(eventsAcceptor_);
}

// Keeps one accept pending per port: the handler starts the next one itself, at once or after the
// back-off timer. Returning without doing so ends the loop, as happens after stop.
void Network::accept(Acceptor& acceptor) {
  acceptor.socket.async_accept([this, &acceptor](std::error_code ec, tcp::socket socket) {
    if (stopped_ || !acceptor.socket.is_open()) return;
    if (ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
        ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
      // Accepting again at once would fail at once: wait, longer each time, until descriptors come back.
      if (acceptor.pause.count() == 0) log("cannot accept connections: " + ec.message() + "; waiting");
      // Successive failures wait 50, 100, 200, 400, 800 and then 1000 ms. The pause also serves as
      // the mark that the trouble has been logged, so one spell gives one log line.
      acceptor.pause = std::min(std::max(acceptor.pause * 2, std::chrono::milliseconds(50)), std::chrono::milliseconds(1000));
      acceptor.backOff.expires_after(acceptor.pause);
      acceptor.backOff.async_wait([this, &acceptor](std::error_code wait) {
        if (!wait && !stopped_) accept(acceptor);
      });
      return;
    }
    // Any other outcome ends the spell. An error that has nothing to do with resources, such as a
    // peer that gave up, just leads to the next accept.
    acceptor.pause = std::chrono::milliseconds(0);
    if (!ec) {
      const Admission::Room room = admission_.admit(false);
      if (room == Admission::Room::None) {
        turnAway(std::move(socket));
      } else {
        adopt(std::make_shared<Peer>(std::move(socket), *this, nextConnectionId_++, acceptor.calls), room);
      }
    }
    accept(acceptor);
  });
}

// A full server says so before it closes: one error line, sent only if the socket takes it
// at once. Refusals are counted, not logged one by one: a crowd at the door would flood the log.
void Network::turnAway(tcp::socket socket) {
  // Two counts: refused_ runs on since the start, while refusing_ covers the present spell and is
  // zeroed by adopt, so just the first refusal of a spell is logged.
  ++refused_;
  if (refusing_++ == 0) log("refusing connections: " + admission_.fullText() + ", and none may be closed to make room");
  std::error_code ignored;
  // Without this, a peer that does not read could block the one io thread in write_some. What the
  // socket does not take at once is dropped.
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(fullLine_), ignored);
  // Shut down before the close, as every connection's close does: the peer reads the end of
  // the stream after the line, where a bare close over its unread request would reset it.
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void Network::adopt(const std::shared_ptr<Peer>& connection, Admission::Room room) {
  if (refusing_ > 0) {
    log("accepting connections again; connections refused while full: " + std::to_string(refusing_));
    refusing_ = 0;
  }
  // Registered, announced to the tap and given its place before start, because reading can lead to
  // calls that look the connection up by id and to records that must follow its opening.
  connections_[connection->id()] = connection;
  if (tap_) tap_->opened(connection->id(), connection->calls);
  admission_.join(*connection, room);
  connection->start();
}

void Network::stop() {
  if (stopped_) return;
  // Set before the acceptors close, so that the accepts and timers this aborts find it and do not
  // start again. It also makes a second stop do nothing.
  stopped_ = true;
  log("stopping");
  if (refusing_ > 0) log("connections refused while full: " + std::to_string(refusing_));
  if (admission_.shedCount() > 0)
    log("connections closed to make room since the start: " + std::to_string(admission_.shedCount()));
  std::error_code ignored;
  for (Acceptor* a : {&callAcceptor_, &eventsAcceptor_}) {
    a->socket.close(ignored);
    a->backOff.cancel();
  }
  // The loop walks a copy, so it does not depend on connections_ staying unchanged while close
  // runs. The entries leave the map later, when each connection's onClosed handler runs.
  std::vector<std::shared_ptr<Peer>> open;
  for (const auto& [id, c] : connections_) open.push_back(c);
  for (const auto& c : open) c->close();
}

// ------------------------------------------------------------------ connections and the endpoint

namespace {

// Marks the connection being served for as long as the endpoint works on its line.
class Serving {
 public:
  Serving(Peer*& slot, Peer& connection) : slot_(slot) { slot_ = &connection; }
  // Clears the slot even when the endpoint throws. It sets null rather than an earlier value, so
  // two of these must not be nested.
  ~Serving() { slot_ = nullptr; }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

 private:
  Peer*& slot_;
};

}  // namespace

Reply Network::call(Peer& calls, std::string_view line) {
  const Serving serving(serving_, calls);
  // The tap is remembered because the endpoint may change tap_ during the call. A recording that
  // begins within this call gets neither its request nor its reply, so no reply is recorded
  // without its request.
  record::Tap* tap = tap_;
  if (!tap) return endpoint_->call(calls.id(), line);
  tap->request(calls.id(), line);
  Reply reply = endpoint_->call(calls.id(), line);
  // A call that stopped the recording (sim.Record) leaves its reply out of it.
  if (reply.line && tap_ == tap) tap->reply(calls.id(), *reply.line);
  return reply;
}

Reply Network::subscribeLine(Peer& events, std::string_view line) {
  const Serving serving(serving_, events);
  if (!tap_) return endpoint_->subscribe(events.id(), line);
  tap_->request(events.id(), line);
  Reply reply = endpoint_->subscribe(events.id(), line);
  if (reply.line && tap_) tap_->reply(events.id(), *reply.line);
  return reply;
}

void Network::closed(Peer& connection) {
  if (tap_) tap_->closed(connection.id());
  admission_.leave(connection);
  sessions_.closed(connection, connection.calls ? "calls connection closed" : "events connection closed");
  // Comes last because it may drop the last owner of the Peer that `connection` refers to.
  connections_.erase(connection.id());
}

// The result is a bare pointer, null for an id that is not open, and holds good only while the
// connection stays registered; callers use it at once and do not store it.
Peer* Network::peer(ConnectionId id) const {
  if (serving_ && serving_->id() == id) return serving_;
  if (id == kInProcess) return nullptr;
  const auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second.get();
}

// ------------------------------------------------------------------ Clients

std::optional<int32_t> Network::clientOf(ConnectionId calls) const {
  const Peer* connection = peer(calls);
  if (!connection || !connection->calls) return std::nullopt;
  return Sessions::clientOf(*connection);
}

std::string Network::logOn(ConnectionId calls, int32_t clientId, int16_t clientType) {
  Peer* connection = peer(calls);
  // The lines below dereference the pointer, so they count on refuse not returning. Room is
  // checked before the sessions are touched, so a refused logon leaves them as they were.
  if (!connection || !connection->calls) refuse(Result::NotConnected);
  checkRoom(*connection);
  return sessions_.logOn(connection->shared_from_this(), clientId, clientType);
}

void Network::logOff(ConnectionId calls) {
  // An unknown id or an events connection is passed over silently, unlike in logOn.
  if (const Peer* connection = peer(calls); connection && connection->calls) sessions_.logOff(*connection);
}

void Network::subscribe(ConnectionId events, const std::string& token) {
  Peer* connection = peer(events);
  if (!connection || connection->calls) refuse(Result::NotConnected);
  checkRoom(*connection);
  sessions_.subscribe(connection->shared_from_this(), token);
}

void Network::checkRoom(Peer& connection) {
  if (!connection.reserve || connection.authorised) return;
  // A connection let in on the reserve moves to an ordinary place if one has come free since.
  // Clearing the flag makes later checks pass at the first test.
  if (admission_.fitsOrdinary()) {
    connection.reserve = false;
    return;
  }
  refuse(Result::CallRefused, admission_.fullText() + "; the room left is kept for the control token");
}

std::vector<Clients::Info> Network::list() const { return sessions_.list(); }

void Network::closeConnections(std::optional<int32_t> client) { sessions_.closeConnections(client); }

void Network::sendOnEvents(std::optional<int32_t> client, const std::string& line, int64_t count) {
  sessions_.sendOnEvents(client, line, count);
}

void Network::authorise(ConnectionId calls) {
  // The in-process caller has no Peer to carry the mark, so it gets a flag of its own. Neither
  // mark is taken back later: a Peer's goes with its connection, this one lasts as long as the
  // Network.
  if (calls == kInProcess) inProcessAuthorised_ = true;
  if (Peer* connection = peer(calls)) connection->authorised = true;
}

bool Network::authorised(ConnectionId calls) const {
  if (calls == kInProcess) return inProcessAuthorised_;
  const Peer* connection = peer(calls);
  return connection && connection->authorised;
}

}  // namespace pomra::server
