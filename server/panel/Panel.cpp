#include "Panel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "ControlToken.h"
#include "StationDelta.h"
#include "PanelAssets.h"

namespace pomra::server::panel {

using nlohmann::json;

namespace {

constexpr size_t kMaxMethodBytes = 64;
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// The server's thread did not answer in time, or the panel is stopping.
struct Unavailable {};

// Thrown from the parser's callback to stop at the first level too deep.
struct TooDeep {};

void sendError(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(json{{"error", {{"code", status}, {"message", message}}}}.dump(), "application/json");
}

// What every answer carries: nothing cached, nothing sniffed, nothing loaded
// from elsewhere, never framed, no address leaked to another site.
const httplib::Headers& defaultHeaders() {
  static const httplib::Headers headers = {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
  };
  return headers;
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
    bool synced = false;         // has the station; the changes since then wait in `pending`
    wire::StationDelta pending;  // guarded by the mutex
    std::chrono::steady_clock::time_point lastPush{};
  };

  Impl(PanelOptions o, PanelSeam s) : options(std::move(o)), seam(std::move(s)) {
    if (options.token.empty()) throw std::invalid_argument("the panel needs the control token");
    http.new_task_queue = [threads = options.threads] { return new httplib::ThreadPool(threads); };
    http.set_default_headers(defaultHeaders());
    http.set_payload_max_length(options.maxBodyBytes);
    http.set_read_timeout(5, 0);
    http.set_write_timeout(5, 0);
    http.set_keep_alive_timeout(5);
    http.set_tcp_nodelay(true);
    http.set_error_handler([this](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return;
      const int status = res.status;
      if (status == 413)
        sendError(res, status, "A request carries at most " + std::to_string(options.maxBodyBytes) + " bytes.");
      else if (status == 404)
        sendError(res, status, "No such page.");
      else
        sendError(res, status, "Request refused (HTTP " + std::to_string(status) + ").");
    });
    http.set_exception_handler([this](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      log("panel: a request failed inside the panel");
      sendError(res, 500, "Internal error");
    });
    routes();
    const int bound = options.port == 0 ? http.bind_to_any_port(options.listenAddress)
                                        : (http.bind_to_port(options.listenAddress, options.port) ? options.port : -1);
    if (bound <= 0)
      throw std::runtime_error("panel: cannot listen on " + options.listenAddress + " port " +
                               std::to_string(options.port));
    boundPort = static_cast<uint16_t>(bound);
    thread = std::thread([this] { http.listen_after_bind(); });
    // stop() only takes effect once the loop runs, so the constructor returns when it does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!http.is_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~Impl() {
    stop();
    if (thread.joinable()) thread.join();
  }

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changedCv.notify_all();
    http.stop();
  }

  // On the server's thread, as each change happens.
  void changed(const wire::StationDelta& delta) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& stream : live)
        if (stream->synced) stream->pending.merge(delta);
    }
    changedCv.notify_all();
  }

  bool isStopping() {
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
  }

  // ---------------------------------------------------------- the server's endpoint

  // Presents the control token to the server's endpoint once, as every control client does.
  void authenticate() {
    if (authenticated.load()) return;
    const std::optional<std::string> reply = exchange(requestLine("sim.Authenticate", {{"Token", options.token}}));
    const json parsed = reply ? json::parse(*reply, nullptr, false) : json();
    if (!parsed.is_object() || !parsed.contains("result")) throw Unavailable{};
    authenticated = true;
  }

  std::optional<std::string> callServer(std::string line) {
    authenticate();
    return exchange(std::move(line));
  }

  // Hands one line to the server's endpoint on its own thread and waits for the reply;
  // `then` runs on that thread right after the call, before any other change can happen,
  // and before the reply is handed back.
  std::optional<std::string> exchange(std::string line, std::function<void()> then = {}) {
    auto reply = std::make_shared<std::promise<std::optional<std::string>>>();
    std::future<std::optional<std::string>> answer = reply->get_future();
    seam.runOnServerThread([reply, call = seam.call, line = std::move(line), then = std::move(then)] {
      try {
        std::optional<std::string> answer = call(line);
        if (then) then();
        reply->set_value(std::move(answer));
      } catch (...) {
        reply->set_exception(std::current_exception());
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + options.callDeadline;
    while (answer.wait_for(kWaitSlice) != std::future_status::ready)
      if (isStopping() || std::chrono::steady_clock::now() >= deadline) throw Unavailable{};
    return answer.get();
  }

  std::string requestLine(const std::string& method, const json& params) {
    return json{{"jsonrpc", "2.0"}, {"id", nextId++}, {"method", method}, {"params", params}}.dump(
               -1, ' ', false, json::error_handler_t::replace) +
           "\n";
  }

  // The station as sim.State shows it, with the key of each of its lists; from the
  // moment it is read, the stream collects every change, so that none falls between.
  std::string sync(const std::shared_ptr<Stream>& stream) {
    authenticate();
    const std::optional<std::string> reply = exchange(requestLine("sim.State", json::object()), [this, stream] {
      std::lock_guard<std::mutex> lock(mutex);
      if (std::find(live.begin(), live.end(), stream) == live.end()) return;  // gone already
      stream->pending = {};
      stream->synced = true;
      ++synced;
    });
    if (!reply) throw Unavailable{};
    json parsed = json::parse(*reply, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("result")) throw Unavailable{};
    return json{{"Station", std::move(parsed["result"])}, {"Keys", wire::StationDelta::keys()}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
  }

  // ---------------------------------------------------------- access

  // True when the request presents the control token; otherwise answers 401 or 403.
  bool authorised(const httplib::Request& req, httplib::Response& res) const {
    static const std::string kScheme = "Bearer ";
    const std::string header = req.get_header_value("Authorization");
    if (header.empty()) {
      res.set_header("WWW-Authenticate", "Bearer");
      sendError(res, 401, "Este painel precisa do token de controle. " + whereToGetTheToken(options.tokenWhereabouts));
      return false;
    }
    if (header.rfind(kScheme, 0) != 0 || !token.matches(std::string_view(header).substr(kScheme.size()))) {
      sendError(res, 403, "Token de controle errado. " + whereToGetTheToken(options.tokenWhereabouts));
      return false;
    }
    return true;
  }

  // ---------------------------------------------------------- routes

  void routes() {
    for (const Asset& asset : panelAssets()) {
      const std::string path = asset.path == "index.html" ? "/" : "/" + std::string(asset.path);
      http.Get(path, [asset](const httplib::Request&, httplib::Response& res) {
        res.set_content(asset.body.data(), asset.body.size(), std::string(asset.contentType).c_str());
      });
    }
    http.Post("/api/call", [this](const httplib::Request& req, httplib::Response& res) { action(req, res); });
    http.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
  }

  // One control method, from a body {"method": "sim.X", "params": {...}}; the answer is the server's reply.
  void action(const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    json body;
    try {
      body = json::parse(req.body, [this](int depth, json::parse_event_t, json&) {
        if (static_cast<size_t>(depth) > options.maxJsonDepth) throw TooDeep{};
        return true;
      });
    } catch (const TooDeep&) {
      return sendError(res, 400, "The body nests deeper than " + std::to_string(options.maxJsonDepth) + " levels.");
    } catch (const json::exception&) {
      return sendError(res, 400, "The body is not JSON.");
    }
    if (!body.is_object() || !body.contains("method") || !body["method"].is_string())
      return sendError(res, 400, "The body names a method: {\"method\": \"sim....\", \"params\": {...}}.");
    const std::string method = body["method"].get<std::string>();
    if (method.rfind("sim.", 0) != 0 || method.size() > kMaxMethodBytes)
      return sendError(res, 400, "The panel calls control methods (sim.) only.");
    const json params = body.contains("params") ? body["params"] : json::object();
    if (!params.is_object()) return sendError(res, 400, "params is an object.");
    std::optional<std::string> reply;
    try {
      reply = callServer(requestLine(method, params));
    } catch (const Unavailable&) {
      return sendError(res, 503, "The server did not answer in time.");
    }
    if (!reply) return sendError(res, 502, "The server gave no reply.");
    res.set_content(*reply, "application/json");
  }

  // The live state as Server-Sent Events: one "state" event with the whole station at
  // once, then a "change" event with what changed, at most every minPushInterval.
  void events(const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    if (streams.fetch_add(1) >= options.maxStreams) {
      --streams;
      return sendError(res, 503, "Too many live panels are open; close one.");
    }
    auto stream = std::make_shared<Stream>();
    {
      std::lock_guard<std::mutex> lock(mutex);
      live.push_back(stream);
    }
    res.set_chunked_content_provider(
        "text/event-stream", [this, stream](size_t, httplib::DataSink& sink) { return push(stream, sink); },
        [this, stream](bool) {
          std::lock_guard<std::mutex> lock(mutex);
          live.erase(std::remove(live.begin(), live.end(), stream), live.end());
          if (stream->synced) --synced;
          --streams;
        });
  }

  bool push(const std::shared_ptr<Stream>& stream, httplib::DataSink& sink) {
    if (!stream->synced) {
      std::string station;
      try {
        station = sync(stream);
      } catch (const Unavailable&) {
        return false;
      }
      stream->lastPush = std::chrono::steady_clock::now();
      const std::string frame = "event: state\ndata: " + station + "\n\n";
      return sink.write(frame.data(), frame.size());
    }
    wire::StationDelta delta;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changedCv.wait_until(lock, stream->lastPush + options.minPushInterval, [&] { return stopping; });
      const bool moved =
          changedCv.wait_for(lock, options.keepAlive, [&] { return stopping || !stream->pending.empty(); });
      if (stopping) return false;
      if (!moved) {
        lock.unlock();
        static const std::string kComment = ": still here\n\n";
        return sink.write(kComment.data(), kComment.size());
      }
      std::swap(delta, stream->pending);
    }
    stream->lastPush = std::chrono::steady_clock::now();
    const std::string frame =
        "event: change\ndata: " + delta.toJson().dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
    return sink.write(frame.data(), frame.size());
  }

  PanelOptions options;
  ControlToken token{options.token};
  PanelSeam seam;
  httplib::Server http;
  std::thread thread;
  uint16_t boundPort = 0;
  std::atomic<int64_t> nextId{1};
  std::atomic<size_t> streams{0};
  std::atomic<bool> authenticated{false};

  std::mutex mutex;  // guards the live streams, their pending changes and stopping
  std::condition_variable changedCv;
  std::vector<std::shared_ptr<Stream>> live;
  std::atomic<size_t> synced{0};  // live streams that have the station
  bool stopping = false;
};

Panel::Panel(PanelOptions options, PanelSeam seam) : impl_(std::make_unique<Impl>(std::move(options), std::move(seam))) {}

Panel::~Panel() = default;

uint16_t Panel::port() const { return impl_->boundPort; }

std::string Panel::address() const {
  std::string host = impl_->options.listenAddress;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(impl_->boundPort) + "/#token=" + impl_->options.token;
}

void Panel::changed(const wire::StationDelta& delta) { impl_->changed(delta); }

bool Panel::watched() const { return impl_->synced.load() > 0; }

void Panel::stop() { impl_->stop(); }

}  // namespace pomra::server::panel
