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

}  // namespace

struct Panel::Impl {
  struct Stream {
    uint64_t generation = 0;
    std::string lastSent;
    std::chrono::steady_clock::time_point lastPush{};
    bool sentAny = false;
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

  void changed() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++generation;
    }
    changedCv.notify_all();
  }

  bool isStopping() {
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
  }

  // ---------------------------------------------------------- the server's endpoint

  // Hands one line to the server's endpoint, having presented the control token
  // first, as every control client does.
  std::optional<std::string> callServer(std::string line) {
    if (!authenticated.load()) {
      const std::optional<std::string> reply = exchange(requestLine("sim.Authenticate", {{"Token", options.token}}));
      const json parsed = reply ? json::parse(*reply, nullptr, false) : json();
      if (!parsed.is_object() || !parsed.contains("result")) throw Unavailable{};
      authenticated = true;
    }
    return exchange(std::move(line));
  }

  // Hands one line to the server's endpoint on its own thread and waits for the reply.
  std::optional<std::string> exchange(std::string line) {
    auto reply = std::make_shared<std::promise<std::optional<std::string>>>();
    std::future<std::optional<std::string>> answer = reply->get_future();
    seam.runOnServerThread([reply, call = seam.call, line = std::move(line)] {
      try {
        reply->set_value(call(line));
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

  // The station as sim.State shows it, one JSON text; shared by the streams of one generation.
  std::string snapshot(uint64_t wanted) {
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      if (cachedGeneration >= wanted && !cachedState.empty()) return cachedState;
    }
    const std::optional<std::string> reply = callServer(requestLine("sim.State", json::object()));
    if (!reply) throw Unavailable{};
    const json parsed = json::parse(*reply, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("result")) throw Unavailable{};
    std::string state = parsed["result"].dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard<std::mutex> lock(stateMutex);
    if (wanted >= cachedGeneration) {
      cachedGeneration = wanted;
      cachedState = state;
    }
    return state;
  }

  // ---------------------------------------------------------- access

  // True when the request presents the control token; otherwise answers 401 or 403.
  bool authorised(const httplib::Request& req, httplib::Response& res) const {
    static const std::string kScheme = "Bearer ";
    const std::string header = req.get_header_value("Authorization");
    if (header.empty()) {
      res.set_header("WWW-Authenticate", "Bearer");
      sendError(res, 401, "This needs the control token: open the address that pomra-server printed at start-up.");
      return false;
    }
    if (header.rfind(kScheme, 0) != 0 || !token.matches(std::string_view(header).substr(kScheme.size()))) {
      sendError(res, 403, "Wrong control token: pomra-server makes a new one at every start.");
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

  // The live state as Server-Sent Events: one "state" event at once, then one whenever it changes.
  void events(const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    if (streams.fetch_add(1) >= options.maxStreams) {
      --streams;
      return sendError(res, 503, "Too many live panels are open; close one.");
    }
    auto stream = std::make_shared<Stream>();
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream](size_t, httplib::DataSink& sink) { return push(*stream, sink); },
        [this](bool) { --streams; });
  }

  bool push(Stream& stream, httplib::DataSink& sink) {
    uint64_t wanted = 0;
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (stream.sentAny) {
        changedCv.wait_until(lock, stream.lastPush + options.minPushInterval, [&] { return stopping; });
        const bool moved =
            changedCv.wait_for(lock, options.keepAlive, [&] { return stopping || generation != stream.generation; });
        if (stopping) return false;
        if (!moved) {
          lock.unlock();
          static const std::string kComment = ": still here\n\n";
          return sink.write(kComment.data(), kComment.size());
        }
      }
      if (stopping) return false;
      wanted = generation;
    }
    stream.generation = wanted;
    std::string state;
    try {
      state = snapshot(wanted);
    } catch (const Unavailable&) {
      return false;
    }
    stream.lastPush = std::chrono::steady_clock::now();
    if (stream.sentAny && state == stream.lastSent) return true;
    stream.sentAny = true;
    const std::string frame = "event: state\ndata: " + state + "\n\n";
    stream.lastSent = std::move(state);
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

  std::mutex mutex;  // guards generation and stopping
  std::condition_variable changedCv;
  uint64_t generation = 1;
  bool stopping = false;

  std::mutex stateMutex;  // guards the cached state
  uint64_t cachedGeneration = 0;
  std::string cachedState;
};

Panel::Panel(PanelOptions options, PanelSeam seam) : impl_(std::make_unique<Impl>(std::move(options), std::move(seam))) {}

Panel::~Panel() = default;

uint16_t Panel::port() const { return impl_->boundPort; }

std::string Panel::address() const {
  std::string host = impl_->options.listenAddress;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(impl_->boundPort) + "/#token=" + impl_->options.token;
}

void Panel::changed() { impl_->changed(); }

void Panel::stop() { impl_->stop(); }

}  // namespace pomra::server::panel
