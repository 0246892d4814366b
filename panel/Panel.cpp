#include "Panel.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "ControlToken.h"
#include "HttpFront.h"
#include "ListenAddress.h"
#include "PanelAssets.h"
#include "StationDelta.h"

namespace pomra::server::panel {

using nlohmann::json;

namespace {

constexpr size_t kMaxMethodBytes = 64;

// Thrown from the parser's callback to stop at the first level too deep.
struct TooDeep {};

// What every answer carries: nothing cached, nothing sniffed, nothing loaded
// from elsewhere, never framed, no address leaked to another site.
HttpHeaders defaultHeaders() {
  return {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
  };
}

void sendError(HttpConnection& c, int status, const std::string& message, const HttpHeaders& headers = {}) {
  c.respond(status, "application/json", json{{"error", {{"code", status}, {"message", message}}}}.dump(), headers);
}

// How to get the control token, in the page's language: what a request without it,
// or with a wrong one, is told.
std::string whereToGetTheToken(const TokenWhereabouts& w) {
  std::string text = w.printed ? "Abra o endereço com o token que o pomra-server imprimiu ao iniciar "
                                 "(pomra-server panel http://…/#token=…) ou cole aqui o token"
                               : "Cole aqui o token";
  if (w.file.empty()) return text + ".";
  text += " do arquivo " + w.file;
  text += w.group.empty() ? ", que só o usuário do servidor pode ler"
                          : ", que os membros do grupo " + w.group + " podem ler (sudo adduser $USER " + w.group +
                                " e entre de novo na sessão)";
  text += w.kept ? "; o token fica o mesmo enquanto o arquivo existir." : "; o servidor cria um novo a cada início.";
  return text;
}

}  // namespace

struct Panel::Impl {
  // One live page: it is sent the whole station once, then what changed since its last push.
  struct Stream {
    explicit Stream(asio::io_context& io) : timer(io) {}
    std::weak_ptr<HttpConnection> connection;
    wire::StationDelta pending;
    std::chrono::steady_clock::time_point lastPush{};
    asio::steady_timer timer;  // the next push: changes, or a comment when there are none
  };

  Impl(asio::io_context& io, PanelOptions o, PanelSeam s, Admission& a)
      : io(io),
        options(std::move(o)),
        seam(std::move(s)),
        admission(a),
        front(io, options.listenAddress, options.port, options.http, defaultHeaders(), admission,
              [this](HttpConnection& c, const HttpRequest& r) { route(c, r); }, options.log) {
    if (options.token.empty()) throw std::invalid_argument("the panel needs the control token");
    front.start();
  }

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  void stop() {
    front.stop();
    for (const auto& stream : live) stream->timer.cancel();
    live.clear();
  }

  // As each change happens: every live page is sent it, merged, at its next push.
  void changed(const wire::StationDelta& delta) {
    for (const auto& stream : live) {
      const bool wasEmpty = stream->pending.empty();
      stream->pending.merge(delta);
      if (wasEmpty) schedule(stream);
    }
  }

  // ---------------------------------------------------------- the server's endpoint

  // What the panel does with the server's reply to a line it sent on behalf of a request.
  using Answer = std::function<void(HttpConnection&, std::optional<std::string> reply)>;

  // Presents the control token to the server's endpoint once, as every control client does,
  // then calls `method`; the request is answered once its reply comes (503 when the token
  // was refused). Nothing runs once the panel is gone.
  void call(HttpConnection& c, const std::string& method, const json& params, Answer answer) {
    c.respondLater();
    const std::string authentication =
        authenticated ? std::string() : requestLine("sim.Authenticate", {{"Token", options.token}});
    const std::string line = requestLine(method, params);
    const auto then = [alive = std::weak_ptr<bool>(alive), connection = c.shared_from_this(),
                       answer = std::move(answer)](std::optional<std::string> reply) {
      if (alive.lock()) answer(*connection, std::move(reply));
    };
    if (authenticated) return seam.call(line, then);
    seam.call(authentication,
              [this, alive = std::weak_ptr<bool>(alive), connection = c.shared_from_this(), line,
               then](std::optional<std::string> reply) {
                if (!alive.lock()) return;
                const json parsed = reply ? json::parse(*reply, nullptr, false) : json();
                authenticated = parsed.is_object() && parsed.contains("result");
                if (!authenticated) return sendError(*connection, 503, "The server refused the panel's control token.");
                seam.call(line, then);
              });
  }

  std::string requestLine(const std::string& method, const json& params) {
    return json{{"jsonrpc", "2.0"}, {"id", nextId++}, {"method", method}, {"params", params}}.dump(
               -1, ' ', false, json::error_handler_t::replace) +
           "\n";
  }

  // ---------------------------------------------------------- access

  bool presentsToken(const HttpRequest& req) const {
    static const std::string kScheme = "Bearer ";
    return req.authorization.rfind(kScheme, 0) == 0 &&
           token.matches(std::string_view(req.authorization).substr(kScheme.size()));
  }

  // True when the request presents the control token; otherwise answers 401 or 403.
  bool authorised(HttpConnection& c, const HttpRequest& req) const {
    if (req.authorization.empty()) {
      sendError(c, 401, "Este painel precisa do token de controle. " + whereToGetTheToken(options.tokenWhereabouts),
                {{"WWW-Authenticate", "Bearer"}});
      return false;
    }
    if (!presentsToken(req)) {
      sendError(c, 403, "Token de controle errado. " + whereToGetTheToken(options.tokenWhereabouts));
      return false;
    }
    c.authorised();
    return true;
  }

  // A connection that took the operator's room is served only with the token, until the
  // ordinary room has a place for it again.
  bool roomFor(HttpConnection& c, const HttpRequest& req) const {
    if (!c.reserve) return true;
    if (admission.fitsOrdinary()) {
      c.reserve = false;
      return true;
    }
    if (presentsToken(req)) return true;
    sendError(c, 503, admission.fullText() + "; the room left is kept for the control token.");
    return false;
  }

  // ---------------------------------------------------------- routes

  void route(HttpConnection& c, const HttpRequest& req) {
    if (!roomFor(c, req)) return;
    if (req.method == "GET") {
      for (const Asset& asset : panelAssets()) {
        std::string path = "/";
        if (asset.path != "index.html") path += asset.path;
        if (req.path == path) return c.respond(200, std::string(asset.contentType), std::string(asset.body));
      }
      if (req.path == "/api/events") return events(c, req);
    } else if (req.method == "POST" && req.path == "/api/call") {
      return action(c, req);
    }
    sendError(c, 404, "No such page.");
  }

  // One control method, from a body {"method": "sim.X", "params": {...}}; the answer is the server's reply.
  void action(HttpConnection& c, const HttpRequest& req) {
    if (!authorised(c, req)) return;
    json body;
    try {
      body = json::parse(req.body, [this](int depth, json::parse_event_t, json&) {
        if (static_cast<size_t>(depth) > options.maxJsonDepth) throw TooDeep{};
        return true;
      });
    } catch (const TooDeep&) {
      return sendError(c, 400, "The body nests deeper than " + std::to_string(options.maxJsonDepth) + " levels.");
    } catch (const json::exception&) {
      return sendError(c, 400, "The body is not JSON.");
    }
    if (!body.is_object() || !body.contains("method") || !body["method"].is_string())
      return sendError(c, 400, "The body names a method: {\"method\": \"sim....\", \"params\": {...}}.");
    const std::string method = body["method"].get<std::string>();
    if (method.rfind("sim.", 0) != 0 || method.size() > kMaxMethodBytes)
      return sendError(c, 400, "The panel calls control methods (sim.) only.");
    const json params = body.contains("params") ? body["params"] : json::object();
    if (!params.is_object()) return sendError(c, 400, "params is an object.");
    call(c, method, params, [](HttpConnection& c, std::optional<std::string> reply) {
      if (!reply) return sendError(c, 502, "The server gave no reply.");
      c.respond(200, "application/json", std::move(*reply));
    });
  }

  // The live state as Server-Sent Events: one "state" event with the whole station at
  // once, then a "change" event with what changed, at most every minPushInterval.
  void events(HttpConnection& c, const HttpRequest& req) {
    if (!authorised(c, req)) return;
    if (live.size() >= options.maxStreams)
      return sendError(c, 503, "Too many live panels are open (" + std::to_string(options.maxStreams) + "); close one.");
    call(c, "sim.State", json::object(), [this](HttpConnection& c, std::optional<std::string> reply) {
      openStream(c, reply ? json::parse(*reply, nullptr, false) : json());
    });
  }

  // A live stream that starts with the station as sim.State's reply shows it.
  void openStream(HttpConnection& c, json parsed) {
    if (c.closed()) return;
    if (!parsed.is_object() || !parsed.contains("result")) return sendError(c, 503, "The server has stopped.");
    // From this moment on the stream collects every change: none falls between.
    auto stream = std::make_shared<Stream>(io);
    stream->connection = c.weak_from_this();
    stream->lastPush = std::chrono::steady_clock::now();
    live.push_back(stream);
    c.beginStream("text/event-stream", [this, stream] {
      stream->timer.cancel();
      live.erase(std::remove(live.begin(), live.end(), stream), live.end());
    });
    c.streamSend("event: state\ndata: " +
                 json{{"Station", std::move(parsed["result"])}, {"Keys", wire::StationDelta::keys()}}.dump(
                     -1, ' ', false, json::error_handler_t::replace) +
                 "\n\n");
    schedule(stream);
  }

  // The next push: pending changes once minPushInterval has passed since the last, else a
  // comment after keepAlive.
  void schedule(const std::shared_ptr<Stream>& stream) {
    stream->timer.expires_at(stream->lastPush +
                             (stream->pending.empty() ? options.keepAlive : options.minPushInterval));
    stream->timer.async_wait([this, weak = std::weak_ptr<Stream>(stream)](std::error_code ec) {
      const auto s = weak.lock();
      if (ec || !s) return;
      push(s);
    });
  }

  void push(const std::shared_ptr<Stream>& stream) {
    const auto c = stream->connection.lock();
    if (!c || c->closed()) return;
    stream->lastPush = std::chrono::steady_clock::now();
    if (stream->pending.empty()) {
      c->streamSend(": still here\n\n");
    } else {
      wire::StationDelta delta;
      std::swap(delta, stream->pending);
      c->streamSend("event: change\ndata: " + delta.toJson().dump(-1, ' ', false, json::error_handler_t::replace) +
                    "\n\n");
    }
    if (!c->closed()) schedule(stream);
  }

  asio::io_context& io;
  PanelOptions options;
  ControlToken token{options.token};
  PanelSeam seam;
  Admission& admission;
  HttpFront front;
  int64_t nextId = 1;
  bool authenticated = false;
  std::vector<std::shared_ptr<Stream>> live;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);  // what the server hands back later checks it
};

Panel::Panel(asio::io_context& io, PanelOptions options, PanelSeam seam, Admission& admission)
    : impl_(std::make_unique<Impl>(io, std::move(options), std::move(seam), admission)) {}

Panel::~Panel() = default;

uint16_t Panel::port() const { return impl_->front.port(); }

std::string Panel::address() const {
  return "http://" + endpointText(browsableAddress(impl_->options.listenAddress), impl_->front.port()) +
         "/#token=" + impl_->options.token;
}

void Panel::changed(const wire::StationDelta& delta) { impl_->changed(delta); }

bool Panel::watched() const { return !impl_->live.empty(); }

void Panel::stop() { impl_->stop(); }

}  // namespace pomra::server::panel
