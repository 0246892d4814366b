/*
 * Runs two TCP listeners, one for calls and one for events, and ties them to the forecourt model.
 * A request line goes through handleLine and dispatch to the model, and its reply is queued on the
 * same connection; what the model reports comes back through fanOut to logged-on clients of type
 * 7. A Session joins both connections of a logon: ClientLogonEx creates it and returns a token,
 * which Subscribe presents on the events connection. Losing either connection ends the session and
 * releases its locks. All state is shared without mutexes, so one thread must run the io context.
 */
#include "Server.h"

#include <array>
#include <chrono>
#include <ctime>
#include <deque>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "Forecourt.h"
#include "Rpc.h"
#include "pomra_codes.h"

namespace pomra::server {

using asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr int16_t kEventClientType = 7;

// Compact output has no raw line breaks, since those inside strings are escaped, so a message is
// exactly one line. Invalid UTF-8 is replaced instead of making dump throw.
std::string toLine(const json& message) { return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

json errorReply(const json& id, int32_t code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

[[noreturn]] void refuse(Result result, const std::string& detail = {}) {
  std::string message = resultText(code(result));
  if (!detail.empty()) message += ": " + detail;
  throw RpcError{code(result), message};
}

std::string newSessionToken() {
  std::random_device device;
  static const char* digits = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 32; ++i) token += digits[device() & 15];
  return token;
}

}  // namespace

double localOleNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // Days from 30 December 1899 to the local calendar date, then the time of day.
  std::tm base{};
  // timegm reads these local calendar fields as if they were UTC, so the result counts calendar
  // days with no time zone in it. Noon on 1 January 2000 gives 946728000; divided by 86400 that is
  // 10957, and adding 25569 makes day 36526.
  base.tm_year = local.tm_year;
  base.tm_mon = local.tm_mon;
  base.tm_mday = local.tm_mday;
  base.tm_hour = 12;  // noon keeps daylight-saving shifts away from the date
  const std::time_t dayNoon = timegm(&base);
  const long days = static_cast<long>(dayNoon / 86400) + 25569;  // 1 January 1970 is day 25569
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + static_cast<double>(ms) / 1000.0;
  return static_cast<double>(days) + seconds / 86400.0;
}

// ============================================================== connections

struct Session;

// Socket, outgoing queue and close sequence common to both kinds of connection. The server's
// connections set and the handlers in flight own it through shared_ptr; the subclasses decide what
// is read and what a close means for the session.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Server::Impl& server);
  virtual ~Connection() = default;
  virtual void start() = 0;

  // Queues a line; a client whose unsent output passes the limit is dropped.
  void send(std::string line);
  void closeAfterSending();
  void close();
  bool isOpen() const { return !closed_; }

 protected:
  virtual void onClosed() = 0;
  void write();

  tcp::socket socket_;
  Server::Impl& server_;
  // Limited to maxLineBytes, which is what makes async_read_until report not_found for a line that
  // is too long.
  asio::streambuf buffer_;
  // While writing_ is true the front is the line on the wire. Appending to a deque does not move
  // its elements, so the buffer handed to the write stays valid.
  std::deque<std::string> queue_;
  size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool closeWhenDrained_ = false;
  bool closed_ = false;
};

// Serves one request at a time: the next line is read after the previous request has been
// answered, so replies keep the order of the requests.
class CallConnection : public Connection {
 public:
  using Connection::Connection;
  void start() override { readLine(); }
  std::shared_ptr<Session> session;

 private:
  void readLine();
  void onClosed() override;
  std::unique_ptr<asio::steady_timer> timer_;
  friend struct Server::Impl;
};

class EventsConnection : public Connection {
 public:
  using Connection::Connection;
  void start() override;
  std::shared_ptr<Session> session;

 private:
  void discardInput();
  void onClosed() override;
  std::array<char, 4096> scratch_{};
};

// One logon. The calls connection is held weakly and owns a share of the session; the events
// connection and the session own each other until endSession breaks the loop.
struct Session {
  int32_t clientId = 0;
  int16_t clientType = 0;
  std::string token;
  std::weak_ptr<CallConnection> calls;
  std::shared_ptr<EventsConnection> events;
  int64_t seq = 0;
  std::deque<std::string> pending;  // events that happened before the events connection subscribed
  size_t pendingBytes = 0;
  bool ended = false;
};

// The order matters: state() uses the value as an index into its list of names.
enum class FaultKind { DelayReplies, DropReplies, RefuseCalls, MalformedReply, OversizedReply };

struct Fault {
  FaultKind kind;
  std::optional<int32_t> client;  // none: every client
  int64_t remaining = 1;          // 0: until cleared
  int64_t milliseconds = 0;
};

// What became of one request line.
struct Outcome {
  std::optional<std::string> reply;
  int64_t delayMs = 0;
  bool closeAfterReply = false;
};

// ============================================================== the server

struct Server::Impl {
  // Members are built in the order they are declared, so options is ready for forecourt. The
  // initialisers say this->options because the parameter of that name has been moved from. A
  // startDateTime of 0 means the local time now.
  Impl(asio::io_context& io, ServerOptions options, Station station)
      : io(io),
        options(std::move(options)),
        callAcceptor(io),
        eventsAcceptor(io),
        ticker(io),
        forecourt(std::move(station),
                  Forecourt::Options{this->options.startDateTime ? this->options.startDateTime : localOleNow(),
                                     this->options.traffic, this->options.customersPerMinute, this->options.seed},
                  [this](int16_t type, const json& record) { fanOut(type, record, nullptr); },
                  [this](const std::string& line) { log(line); }) {}

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  // Failures throw, since no error_code is passed. reuse_address has to be set before bind; it
  // lets a restarted server take the port while old connections are still in TIME_WAIT.
  void listen(tcp::acceptor& acceptor, uint16_t port) {
    const tcp::endpoint endpoint(asio::ip::make_address(options.listenAddress), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  }

  void start() {
    listen(callAcceptor, options.callPort);
    listen(eventsAcceptor, options.eventsPort);
    // Read back from the sockets because a configured port of 0 lets the system choose one.
    boundCallPort = callAcceptor.local_endpoint().port();
    boundEventsPort = eventsAcceptor.local_endpoint().port();
    acceptCalls();
    acceptEvents();
    // With a manual clock there is no ticker, and the model is advanced by sim.Advance alone.
    if (!options.manualClock) {
      lastTick = std::chrono::steady_clock::now();
      tick();
    }
    forecourt.serverEvent(1, "Servidor iniciado");
  }

  void acceptCalls() {
    callAcceptor.async_accept([this](std::error_code ec, tcp::socket socket) {
      if (stopped || !callAcceptor.is_open()) return;
      if (!ec) adopt(std::make_shared<CallConnection>(std::move(socket), *this));
      acceptCalls();
    });
  }

  void acceptEvents() {
    eventsAcceptor.async_accept([this](std::error_code ec, tcp::socket socket) {
      if (stopped || !eventsAcceptor.is_open()) return;
      if (!ec) adopt(std::make_shared<EventsConnection>(std::move(socket), *this));
      acceptEvents();
    });
  }

  void adopt(const std::shared_ptr<Connection>& connection) {
    connections.insert(connection);
    connection->start();
  }

  // The real clock: the model follows the wall clock in steps.
  void tick() {
    ticker.expires_after(std::chrono::milliseconds(Forecourt::kStepMs));
    ticker.async_wait([this](std::error_code ec) {
      if (ec || stopped) return;
      const auto now = std::chrono::steady_clock::now();
      // The elapsed time is measured, so a late wake-up is made good. Whole milliseconds are
      // handed on and lastTick moves by exactly that much: after 100.7 ms the model advances 100,
      // and the 0.7 counts towards the next tick instead of being lost.
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastTick);
      lastTick += elapsed;
      forecourt.advance(elapsed.count());
      tick();
    });
  }

  void stop() {
    if (stopped) return;
    // Set before anything closes: the accept and tick handlers see it and do not re-arm, and
    // endSession sends no client events.
    stopped = true;
    log("stopping");
    std::error_code ignored;
    callAcceptor.close(ignored);
    eventsAcceptor.close(ignored);
    ticker.cancel();
    // close() posts its last part, so the sessions end and their locks are released when io runs
    // those handlers after this call.
    for (const auto& c : std::vector<std::shared_ptr<Connection>>(connections.begin(), connections.end())) c->close();
  }

  // ---------------------------------------------------------- events

  void fanOut(int16_t type, const json& record, const Session* exclude) {
    // Serialised once for all receivers; Seq is what differs between them, so the line is put
    // together by hand around this text.
    const std::string body = record.dump(-1, ' ', false, json::error_handler_t::replace);
    for (const auto& s : std::vector<std::shared_ptr<Session>>(sessions)) {
      if (s->ended || s->clientType != kEventClientType || s.get() == exclude) continue;
      // Seq goes up for held events too, so they keep their place in the numbering when the client
      // subscribes later.
      std::string line = R"({"jsonrpc":"2.0","method":"Event","params":{"Seq":)" + std::to_string(++s->seq) +
                         R"(,"Type":)" + std::to_string(type) + R"(,"Record":)" + body + "}}\n";
      if (s->events) {
        s->events->send(std::move(line));
      } else {
        s->pendingBytes += line.size();
        s->pending.push_back(std::move(line));
        // The byte count is left above the limit, so further events are dropped as well until the
        // posted handler ends the session; a second such handler finds ended set and returns.
        if (s->pendingBytes > options.maxQueuedBytes) {
          s->pending.clear();
          postEndSession(s, "events never collected");
        }
      }
    }
  }

  void clientEvent(const Session& s, int32_t eventId, const std::string& text) {
    fanOut(EventType::Client, {{"pClientID", s.clientId}, {"pEventID", eventId}, {"pEventText", text}}, &s);
  }

  // Ends a logon from a handler of its own, never from inside another operation.
  void postEndSession(const std::shared_ptr<Session>& s, std::string reason) {
    // fanOut can be running inside a model operation, and endSession calls back into the model
    // with releaseLocks. The lambda holds its own reference to the session.
    asio::post(io, [this, s, reason = std::move(reason)] { endSession(s, reason); });
  }

  // closeCalls false: the caller still answers on the calls connection, then closes it.
  void endSession(const std::shared_ptr<Session>& s, const std::string& reason, bool closeCalls = true) {
    if (s->ended) return;
    s->ended = true;
    // s must not refer to an element of sessions, because erasing shifts the elements; the callers
    // pass a pointer kept elsewhere. The session leaves the list before releaseLocks, so events
    // that follow no longer reach it.
    sessions.erase(std::remove(sessions.begin(), sessions.end(), s), sessions.end());
    forecourt.releaseLocks(s->clientId);
    log("logoff: client " + std::to_string(s->clientId) + " (" + reason + ")");
    if (!stopped) clientEvent(*s, 2, "Cliente " + std::to_string(s->clientId) + " desconectado");
    // The session and its events connection point at each other: let go of both sides.
    if (auto events = std::move(s->events)) {
      // Reset first: the onClosed that close() posts then finds no session and does not try to end
      // it again.
      events->session.reset();
      events->close();
    }
    // Replies already queued still go out. When the calls connection itself has just closed,
    // closeAfterSending returns at once.
    if (closeCalls)
      if (auto calls = s->calls.lock()) calls->closeAfterSending();
  }

  // ---------------------------------------------------------- calls

  Outcome handleLine(CallConnection& connection, const std::string& line) {
    Outcome outcome;
    json request = json::parse(line, nullptr, false);
    if (request.is_discarded()) {
      outcome.reply = toLine(errorReply(nullptr, JsonRpc::ParseError, "Parse error"));
      return outcome;
    }
    json id = nullptr;
    if (request.is_object() && request.contains("id")) {
      // An id of a valid kind is kept even if the rest of the request is wrong, so that the
      // refusal can be matched to its call; otherwise it is null.
      const json& candidate = request["id"];
      if (candidate.is_string() || candidate.is_number() || candidate.is_null()) id = candidate;
    }
    // is_object comes first because value() throws on anything but an object. A missing jsonrpc
    // reads as null, which is not "2.0".
    if (!request.is_object() || request.value("jsonrpc", json()) != "2.0" || !request.contains("method") ||
        !request["method"].is_string() ||
        (request.contains("id") && !(request["id"].is_string() || request["id"].is_number() || request["id"].is_null()))) {
      outcome.reply = toLine(errorReply(id, JsonRpc::InvalidRequest, "Invalid Request"));
      return outcome;
    }
    const bool notification = !request.contains("id");
    const std::string method = request["method"].get<std::string>();
    // Calls starting with "sim." escape injected faults, so a test can still clear a fault that
    // refuses every call.
    const bool simulation = method.rfind("sim.", 0) == 0;
    // This copy must outlive the Params made from it, which keeps a reference.
    const json params = request.contains("params") ? request["params"] : json::object();
    // Taken before dispatch, so a first ClientLogonEx counts as a caller without a number and
    // meets just the faults set for every client.
    const std::optional<int32_t> client =
        connection.session ? std::optional<int32_t>(connection.session->clientId) : std::nullopt;

    json result;
    try {
      // Refused before dispatch, so the command is not carried out. DropReplies acts afterwards:
      // there the command takes effect and the client does not hear of it.
      if (!simulation && takeFault(FaultKind::RefuseCalls, client)) refuse(Result::CallRefused, "fault injected");
      result = dispatch(connection, method, Params(params));
      if (!isQuery(method)) log(who(connection) + method + " " + brief(params) + " -> ok");
    } catch (const RpcError& e) {
      if (!isQuery(method)) log(who(connection) + method + " " + brief(params) + " -> error " + std::to_string(e.code));
      if (!notification) outcome.reply = toLine(errorReply(id, e.code, e.message));
      result = nullptr;
    } catch (const std::exception& e) {
      // A fault of the server's own must not end it for every client.
      log(who(connection) + method + ": internal error: " + e.what());
      if (!notification) outcome.reply = toLine(errorReply(id, JsonRpc::InternalError, "Internal error"));
      result = nullptr;
    }
    // The catch blocks set result to null, so a refused ClientLogoff leaves the connection open.
    outcome.closeAfterReply = method == "ClientLogoff" && result.is_object();
    if (notification) {
      outcome.reply.reset();
      return outcome;
    }
    if (!outcome.reply) outcome.reply = toLine({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
    if (!simulation) {
      if (takeFault(FaultKind::DropReplies, client)) {
        outcome.reply.reset();
        return outcome;
      }
      // Ends in a newline but stops inside a member name, so the client reads a complete line that
      // is not JSON.
      if (takeFault(FaultKind::MalformedReply, client)) outcome.reply = "{\"jsonrpc\":\"2.0\",\"id\":" + id.dump() + ",\"resu\n";
      if (takeFault(FaultKind::OversizedReply, client)) outcome.reply = oversizedLine();
      // The delay is read before takeFault, which may erase the entry the pointer refers to. Both
      // search from the front and so meet the same one.
      if (const Fault* delay = findFault(FaultKind::DelayReplies, client)) {
        outcome.delayMs = delay->milliseconds;
        takeFault(FaultKind::DelayReplies, client);
      }
    }
    return outcome;
  }

  static std::string brief(const json& params) {
    std::string text = params.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > 200) text = text.substr(0, 200) + "...";
    return text;
  }

  std::string who(const CallConnection& c) const {
    return c.session ? "client " + std::to_string(c.session->clientId) + ": " : std::string("sim: ");
  }

  std::string oversizedLine() const {
    // The padding alone is 16 bytes longer than maxLineBytes, while the line remains valid JSON.
    return std::string(R"({"jsonrpc":"2.0","method":"Event","params":{"Padding":")") +
           std::string(options.maxLineBytes + 16, 'x') + "\"}}\n";
  }

  json dispatch(CallConnection& connection, const std::string& method, const Params& params) {
    // The order decides the error: "sim." methods need no logon, an unknown name gets
    // MethodNotFound even without one, and after that a session is required.
    if (method == "ClientLogonEx") return logon(connection, params);
    if (method == "sim.Advance") {
      if (!options.manualClock) refuse(Result::NotSupported, "the server runs on the real clock");
      const int64_t ms = params.integer("Milliseconds", 0, 3600000);
      forecourt.advance(ms);
      return {{"ClockMs", forecourt.nowMs()}};
    }
    if (method == "sim.State") return state();
    if (method == "sim.Fault") return injectFault(params);
    if (method.rfind("sim.", 0) == 0) return callForecourt(forecourt, method, params, -1);
    if (method != "ClientLogoff" && method != "TestConnection" && !isForecourtMethod(method))
      throw RpcError{JsonRpc::MethodNotFound, "Method not found: " + method};
    if (!connection.session || connection.session->ended) refuse(Result::NotConnected, "log on with ClientLogonEx first");
    if (method == "ClientLogoff") {
      // false keeps this connection open for the reply; closeAfterReply closes it once that is
      // sent.
      endSession(connection.session, "logged off", false);
      return json::object();
    }
    if (method == "TestConnection") return json::object();
    return callForecourt(forecourt, method, params, connection.session->clientId);
  }

  json logon(CallConnection& connection, const Params& params) {
    // A calls connection carries one logon: a logoff does not clear the pointer, so logging on
    // again takes a new connection.
    if (connection.session) refuse(Result::AlreadyConnected);
    const auto clientId = static_cast<int32_t>(params.integer("ClientID", 1, std::numeric_limits<int32_t>::max()));
    const auto clientType = static_cast<int16_t>(params.integer("ClientType", 1, 32767));
    for (const auto& s : sessions)
      if (s->clientId == clientId) refuse(Result::LogonRefused, "client " + std::to_string(clientId));
    auto s = std::make_shared<Session>();
    s->clientId = clientId;
    s->clientType = clientType;
    s->token = newSessionToken();
    s->calls = std::static_pointer_cast<CallConnection>(connection.shared_from_this());
    connection.session = s;
    // From here on events are held for a type 7 client, so those between this reply and its
    // Subscribe are not missed, as long as they fit in maxQueuedBytes.
    sessions.push_back(s);
    log("logon: client " + std::to_string(clientId) + " type " + std::to_string(clientType));
    clientEvent(*s, 1, "Cliente " + std::to_string(clientId) + " conectado");
    return {{"Session", s->token}};
  }

  json state() const {
    json s = forecourt.state();
    json clients = json::array();
    for (const auto& session : sessions)
      clients.push_back({{"ClientID", session->clientId},
                         {"ClientType", session->clientType},
                         {"Subscribed", session->events != nullptr}});
    s["Clients"] = clients;
    json pending = json::array();
    // In the order of FaultKind. The last two are the names that sim.Fault takes, not those of the
    // enum.
    static const char* names[] = {"DelayReplies", "DropReplies", "RefuseCalls", "MalformedLine", "OversizedLine"};
    for (const auto& f : faults)
      pending.push_back({{"Kind", names[static_cast<int>(f.kind)]},
                         {"Client", f.client ? json(*f.client) : json(nullptr)},
                         {"Remaining", f.remaining},
                         {"Milliseconds", f.milliseconds}});
    s["Faults"] = pending;
    return s;
  }

  // ---------------------------------------------------------- faults

  const Fault* findFault(FaultKind kind, std::optional<int32_t> client) const {
    for (const auto& f : faults)
      if (f.kind == kind && (!f.client || f.client == client)) return &f;
    return nullptr;
  }

  bool takeFault(FaultKind kind, std::optional<int32_t> client) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->kind != kind || (it->client && it->client != client)) continue;
      // A fault with 0 lasts until cleared and is not counted down. With Count 2, the first use
      // leaves 1 and the second reaches 0 and removes the entry; the iterator is not used after
      // that.
      if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
      return true;
    }
    return false;
  }

  std::vector<std::shared_ptr<Session>> sessionsFor(std::optional<int32_t> client) const {
    std::vector<std::shared_ptr<Session>> found;
    for (const auto& s : sessions)
      if (!client || s->clientId == *client) found.push_back(s);
    if (client && found.empty()) refuse(Result::NotFound, "no client " + std::to_string(*client) + " is logged on");
    return found;
  }

  json injectFault(const Params& params) {
    const std::string kind = params.text("Kind", 32);
    std::optional<int32_t> client;
    if (params.has("Client")) client = static_cast<int32_t>(params.integer("Client", 1, std::numeric_limits<int32_t>::max()));
    const int64_t count = params.has("Count") ? params.integer("Count", 0, 1000000) : 1;
    std::string channel = params.has("Channel") ? params.text("Channel", 8) : std::string("calls");
    if (channel != "calls" && channel != "events")
      throw RpcError{JsonRpc::InvalidParams, "Invalid params: Channel: expected \"calls\" or \"events\""};
    const std::string target = client ? "client " + std::to_string(*client) : std::string("every client");

    if (kind == "Clear") {
      faults.clear();
    } else if (kind == "DelayReplies") {
      const int64_t ms = params.integer("Milliseconds", 1, 600000);
      faults.push_back({FaultKind::DelayReplies, client, count, ms});
    } else if (kind == "DropReplies") {
      faults.push_back({FaultKind::DropReplies, client, count, 0});
    } else if (kind == "RefuseCalls") {
      faults.push_back({FaultKind::RefuseCalls, client, count, 0});
    } else if (kind == "CloseConnection") {
      // Happens at once and stores no fault. Queued lines are given up, and the sessions end when
      // the posted onClosed handlers run.
      for (const auto& s : sessionsFor(client)) {
        if (s->events) s->events->close();
        if (auto calls = s->calls.lock()) calls->close();
      }
    } else if (kind == "MalformedLine" || kind == "OversizedLine") {
      const bool malformed = kind == "MalformedLine";
      if (channel == "calls") {
        faults.push_back({malformed ? FaultKind::MalformedReply : FaultKind::OversizedReply, client, count, 0});
      } else {
        const auto targets = sessionsFor(client);
        for (const auto& s : targets) {
          if (!s->events) continue;
          // Lines on the events channel are sent now and nothing stays armed, so a Count of 0
          // sends one line.
          for (int64_t i = 0; i < std::max<int64_t>(count, 1); ++i)
            s->events->send(malformed ? std::string("{\"jsonrpc\":\"2.0\",\"method\":\"Event\",\"params\":{\"Seq\":\n")
                                      : oversizedLine());
        }
      }
    } else {
      throw RpcError{JsonRpc::InvalidParams, "Invalid params: Kind: unknown fault " + kind};
    }
    log("fault injected: " + kind + " for " + target);
    return json::object();
  }

  // ---------------------------------------------------------- events connections

  void subscribe(EventsConnection& connection, const std::string& line) {
    auto fail = [&](int32_t code, const std::string& message) {
      connection.send(toLine(errorReply(nullptr, code, message)));
      connection.closeAfterSending();
    };
    json request = json::parse(line, nullptr, false);
    if (request.is_discarded()) return fail(JsonRpc::ParseError, "Parse error");
    if (!request.is_object() || request.value("jsonrpc", json()) != "2.0" || request.value("method", json()) != "Subscribe" ||
        !request.contains("params") || !request["params"].is_object() || !request["params"].contains("Session") ||
        !request["params"]["Session"].is_string())
      return fail(JsonRpc::InvalidRequest, "Invalid Request: expected Subscribe with a Session");
    const std::string token = request["params"]["Session"].get<std::string>();
    std::shared_ptr<Session> session;
    for (const auto& s : sessions)
      if (!s->ended && s->token == token) session = s;
    if (!session) return fail(code(Result::NotConnected), std::string(resultText(code(Result::NotConnected))) + ": unknown session");
    if (session->clientType != kEventClientType)
      return fail(code(Result::InvalidParameter), "only clients of type 7 receive events");
    if (session->events) return fail(code(Result::AlreadyConnected), "this logon already has an events connection");
    session->events = std::static_pointer_cast<EventsConnection>(connection.shared_from_this());
    connection.session = session;
    // Held events go out before any new one, which keeps Seq rising on the wire. Together they fit
    // in maxQueuedBytes, so this alone cannot trip the limit in send(). A successful Subscribe
    // gets no reply of its own.
    for (auto& pending : session->pending) connection.send(std::move(pending));
    session->pending.clear();
    session->pendingBytes = 0;
    log("events: client " + std::to_string(session->clientId) + " subscribed");
  }

  asio::io_context& io;
  ServerOptions options;
  tcp::acceptor callAcceptor;
  tcp::acceptor eventsAcceptor;
  asio::steady_timer ticker;
  std::chrono::steady_clock::time_point lastTick;
  Forecourt forecourt;
  std::vector<std::shared_ptr<Session>> sessions;
  // Keeps a connection alive from adopt() until the handler posted by close() takes it out.
  std::set<std::shared_ptr<Connection>> connections;
  std::vector<Fault> faults;
  bool stopped = false;
  uint16_t boundCallPort = 0;
  uint16_t boundEventsPort = 0;
};

// ============================================================== connection bodies

Connection::Connection(tcp::socket socket, Server::Impl& server)
    : socket_(std::move(socket)), server_(server), buffer_(server.options.maxLineBytes) {
  std::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
}

void Connection::send(std::string line) {
  if (closed_ || closeWhenDrained_) return;
  queuedBytes_ += line.size();
  queue_.push_back(std::move(line));
  // What waits behind the line being written counts; one large reply on its own does not.
  const size_t inFlight = writing_ ? queue_.front().size() : 0;
  // With a limit of 1000, a 5000-byte reply in flight and 900 bytes waiting are allowed, since
  // 5900 - 5000 is 900; another 200 bytes make 1100 and drop the client. The size test lets a lone
  // line through whatever its length.
  if (queuedBytes_ - inFlight > server_.options.maxQueuedBytes && queue_.size() > 1) {
    server_.log("dropping a client that does not read: " + std::to_string(queuedBytes_) + " bytes unsent");
    close();
    return;
  }
  if (!writing_) write();
}

void Connection::write() {
  if (queue_.empty()) {
    writing_ = false;
    if (closeWhenDrained_) close();
    return;
  }
  writing_ = true;
  // One write at a time, since overlapping writes on a socket could mix their bytes. self keeps
  // the connection, and with it the queued string, alive until the handler runs.
  asio::async_write(socket_, asio::buffer(queue_.front()), [self = shared_from_this()](std::error_code ec, size_t) {
    if (self->closed_) return;
    if (ec) return self->close();
    // Removed after the write has finished, because until then the socket reads from this string.
    self->queuedBytes_ -= self->queue_.front().size();
    self->queue_.pop_front();
    self->write();
  });
}

void Connection::closeAfterSending() {
  if (closed_) return;
  closeWhenDrained_ = true;
  // send() starts a write whenever none is running, so with writing_ false the queue is empty.
  if (!writing_) close();
}

void Connection::close() {
  if (closed_) return;
  // Set first, so that handlers still pending return without touching the queue, and a second
  // close() does nothing.
  closed_ = true;
  std::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);  // a write in flight still owns the front of the queue until its handler runs
  // The rest runs as a handler of its own, so that no caller finds its session gone under it.
  asio::post(server_.io, [self = shared_from_this()] {
    self->onClosed();
    self->server_.connections.erase(self);
  });
}

void CallConnection::readLine() {
  asio::async_read_until(socket_, buffer_, '\n', [self = std::static_pointer_cast<CallConnection>(shared_from_this())](
                                                      std::error_code ec, size_t length) {
    // A connection on its way out carries out nothing more.
    if (self->closed_ || self->closeWhenDrained_ || self->server_.stopped) return;
    if (ec == asio::error::not_found) {
      // A line longer than the limit: answer once, then hang up.
      self->send(toLine(errorReply(nullptr, JsonRpc::InvalidRequest, "Invalid Request: line longer than " +
                                                                        std::to_string(self->server_.options.maxLineBytes) +
                                                                        " bytes")));
      self->closeAfterSending();
      return;
    }
    if (ec) return self->close();
    // The buffer may already hold part of the lines that follow, so exactly length bytes, newline
    // included, are copied and consumed.
    std::string line(asio::buffers_begin(self->buffer_.data()), asio::buffers_begin(self->buffer_.data()) + length);
    self->buffer_.consume(length);
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) return self->readLine();  // blank lines are ignored

    Outcome outcome = self->server_.handleLine(*self, line);
    // Reading resumes in here, so a delayed reply also holds back the requests behind it.
    auto finish = [self, outcome]() {
      if (self->closed_) return;
      if (outcome.reply) self->send(*outcome.reply);
      if (outcome.closeAfterReply) return self->closeAfterSending();
      self->readLine();
    };
    if (outcome.delayMs > 0) {
      self->timer_ = std::make_unique<asio::steady_timer>(self->server_.io);
      self->timer_->expires_after(std::chrono::milliseconds(outcome.delayMs));
      // A wait cancelled by onClosed comes with an error, and the reply is then given up.
      self->timer_->async_wait([self, finish](std::error_code wait) {
        if (!wait) finish();
      });
    } else {
      finish();
    }
  });
}

void CallConnection::onClosed() {
  if (timer_) timer_->cancel();
  if (auto s = std::move(session)) server_.endSession(s, "calls connection closed");
}

void EventsConnection::start() {
  asio::async_read_until(socket_, buffer_, '\n', [self = std::static_pointer_cast<EventsConnection>(shared_from_this())](
                                                      std::error_code ec, size_t length) {
    if (self->closed_ || self->server_.stopped) return;
    if (ec == asio::error::not_found) {
      self->send(toLine(errorReply(nullptr, JsonRpc::InvalidRequest, "Invalid Request: line too long")));
      return self->closeAfterSending();
    }
    if (ec) return self->close();
    std::string line(asio::buffers_begin(self->buffer_.data()), asio::buffers_begin(self->buffer_.data()) + length);
    self->buffer_.consume(length);
    self->server_.subscribe(*self, line);
    if (self->session) self->discardInput();
  });
}

void EventsConnection::discardInput() {
  // Only the server writes here after the subscription; reading just notices the close.
  socket_.async_read_some(asio::buffer(scratch_), [self = std::static_pointer_cast<EventsConnection>(shared_from_this())](
                                                      std::error_code ec, size_t) {
    if (self->closed_) return;
    if (ec) return self->close();
    self->discardInput();
  });
}

void EventsConnection::onClosed() {
  // A lost events connection ends the whole logon: endSession closes the calls connection too.
  // When endSession itself closed this side, session is already null and nothing more happens.
  if (auto s = std::move(session)) server_.endSession(s, "events connection closed");
}

// ============================================================== Server

Server::Server(asio::io_context& io, ServerOptions options, Station station)
    : impl_(std::make_shared<Impl>(io, std::move(options), std::move(station))) {
  // Throws when the address or a port cannot be used, so a constructed Server is already
  // listening.
  impl_->start();
}

Server::~Server() = default;

uint16_t Server::callPort() const { return impl_->boundCallPort; }
uint16_t Server::eventsPort() const { return impl_->boundEventsPort; }
void Server::stop() { impl_->stop(); }

}  // namespace pomra::server
