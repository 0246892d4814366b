#include "Replay.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "ControlToken.h"
#include "LineClient.h"
#include "Recording.h"
#include "Server.h"
#include "StationFile.h"
#include "Tap.h"

namespace pomra::workbench {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace record = pomra::server::record;

// How long a line or a served request may take before the replay calls it missing.
constexpr std::chrono::seconds kWait{10};


// Hears the replayed server, so that each next step waits until the server has handled
// the one before: the recorded order is the order the server sees.
class Watcher final : public record::Tap {
 public:
  void opened(uint64_t connection, bool) override { change([&] { opened_.push_back(connection); }); }
  void closed(uint64_t connection) override { change([&] { closed_.insert(connection); }); }
  void request(uint64_t connection, std::string_view) override { change([&] { ++served_[connection]; }); }
  void reply(uint64_t, std::string_view) override {}
  void event(uint64_t, std::string_view) override {}
  void step(int64_t) override {}

  // The server's ID of the next connection it adopted.
  std::optional<uint64_t> nextOpened() {
    std::optional<uint64_t> id;
    wait([&] {
      if (opened_.empty()) return false;
      id = opened_.front();
      opened_.erase(opened_.begin());
      return true;
    });
    return id;
  }
  bool waitClosed(uint64_t connection) {
    return wait([&] { return closed_.count(connection) > 0; });
  }
  bool isClosed(uint64_t connection) {
    std::lock_guard lock(mutex_);
    return closed_.count(connection) > 0;
  }
  bool waitServed(uint64_t connection, int64_t count) {
    return wait([&] { return served_[connection] >= count; });
  }

 private:
  template <typename F>
  void change(F&& f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    changed_.notify_all();
  }
  template <typename P>
  bool wait(P&& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, Clock::now() + kWait, done);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint64_t> opened_;
  std::set<uint64_t> closed_;
  std::map<uint64_t, int64_t> served_;
};

// A line to the replayed server. One it cannot take (it has closed the connection) shows
// as a request it never served.
void send(pomra::workbench::LineClient& connection, const std::string& line) {
  try {
    connection.sendRaw(line + "\n");
  } catch (const std::system_error&) {
  }
}

struct Connection {
  std::unique_ptr<pomra::workbench::LineClient> line;  // none for the peer inside the process (connection 0)
  uint64_t serverId = 0;
  bool calls = true;
  int64_t ownLines = 0;  // lines of the replay's own served before the recorded ones
  int64_t requests = 0;  // recorded requests sent so far
  int64_t replies = 0;
  int64_t events = 0;
  std::string lastRequest;  // as sent, for the scrubber and the report
  std::optional<std::string> inProcessReply;
  bool skipReply = false;  // the recorded reply answers a line the replay does not send
};

// sim.Record starts and stops the recording itself and touches nothing of the station: a
// replay neither sends it (it would start a recording of its own) nor compares its answer.
bool aboutTheRecording(const std::string& line) {
  const json request = json::parse(line, nullptr, false);
  return request.is_object() && request.value("method", json()) == "sim.Record";
}

std::string describe(uint64_t id, const Connection& c) {
  if (id == 0) return "the panel (in-process control line)";
  return "connection " + std::to_string(id) + " (" + (c.calls ? "calls" : "events") + ")";
}

class Replay {
 public:
  Replay(std::string file, std::vector<std::string> lines, bool verbose)
      : file_(std::move(file)), lines_(std::move(lines)), verbose_(verbose) {}

  int run() {
    start();
    bool ended = false;
    std::string lastEntry = "the header";
    for (size_t i = 1; i < lines_.size(); ++i) {
      lineNo_ = i + 1;
      const json entry = json::parse(lines_[i], nullptr, false);
      const bool whole = !entry.is_discarded() && entry.is_object() && entry.contains("t");
      if (!whole && i + 1 == lines_.size()) break;  // the last entry was cut off as it was written
      if (!whole) throw Unplayable("line " + std::to_string(lineNo_) + " is not an entry of a recording");
      ms_ = entry.value("ms", int64_t{0});
      const std::string kind = entry["t"].get<std::string>();
      if (kind == "end") {
        endReason_ = entry.value("reason", std::string());
        ended = true;
        break;
      }
      lastEntry = "line " + std::to_string(lineNo_) + ", a " + kind + " entry at simulated time " +
                  std::to_string(ms_) + " ms";
      if (kind == "step") {
        onIo([&] { server_->step(entry.at("elapsed").get<int64_t>()); });
        continue;
      }
      const uint64_t id = entry.at("c").get<uint64_t>();
      if (kind == "open") {
        open(id, entry.at("port") == "calls");
      } else if (kind == "close") {
        close(id);
      } else if (kind == "request") {
        if (!request(id, entry.at("line").get<std::string>())) return 1;
      } else if (kind == "reply" || kind == "event") {
        if (!compare(id, kind == "reply", entry.at("line").get<std::string>())) return 1;
      } else {
        throw Unplayable("line " + std::to_string(lineNo_) + ": unknown entry " + kind);
      }
    }
    if (!ended) {
      // The server stopped (or the disk filled) before it wrote the end: what the rest of
      // the session held is unknown, so nothing after the last entry can be compared.
      stopServer();
      std::cerr << "pomra-replay: " << file_ << ": the recording was cut: it ends after " << lastEntry
                << ", without its end entry; every reply and event up to there matches\n";
      return 2;
    }
    if (endReason_.find("limit") == std::string::npos && !nothingMore()) return 1;
    stopServer();
    std::cout << "pomra-replay: " << file_ << ": " << requests_ << " requests, " << events_ << " events, "
              << connections_.size() << " connections, simulated time " << ms_ << " ms: every reply and event matches"
              << (endReason_.find("limit") != std::string::npos ? " (the recording stopped at its limit)" : "")
              << "\n";
    return 0;
  }

  ~Replay() { stopServer(); }

 private:
  void start() {
    const json header = json::parse(lines_.empty() ? std::string() : lines_[0], nullptr, false);
    if (header.is_discarded() || header.value("t", "") != "header")
      throw Unplayable("the first line is not a recording's header");
    if (header.value("format", 0) != record::kFormatVersion)
      throw Unplayable("format " + header.value("format", json()).dump() + ", this replay reads format " +
                       std::to_string(record::kFormatVersion));
    pomra::server::ServerOptions options;
    options.callPort = options.eventsPort = 0;
    options.traffic = header.at("traffic").get<bool>();
    options.customersPerMinute = header.at("rate").get<double>();
    options.seed = header.at("seed").get<uint32_t>();
    options.staff.cashierDelayMs = header.at("staff").at("cashierDelayMs").get<int64_t>();
    options.manualClock = header.at("manualClock").get<bool>();
    options.wallClock = false;  // the recorded steps move the clock
    options.startDateTime = header.at("startDateTime").get<double>();
    options.startFrom = record::savedFromJson(header.at("saved"));
    options.stationDescription = header.at("station");
    options.controlToken = pomra::server::ControlToken::generate().value();
    token_ = options.controlToken;
    if (verbose_) options.log = [](const std::string& line) { std::cerr << "pomra-server: " << line << "\n"; };
    pomra::server::Station station = pomra::server::stationFromJson(header.at("station"));
    server_ = std::make_unique<pomra::server::Server>(io_, options, std::move(station));
    thread_ = std::thread([this] { io_.run(); });
    // The panel's lines come in-process; it presented the token before the recording began, or
    // its presenting is in the recording.
    onIo([&] {
      server_->handleControlLine(R"({"jsonrpc":"2.0","id":0,"method":"sim.Authenticate","params":{"Token":)" +
                                     json(token_).dump() + "}}",
                                 [](std::optional<std::string>) {});
    });
    // A recording started while the server ran begins at that clock.
    for (int64_t left = header.at("clockMs").get<int64_t>(); left > 0; left -= 3600000)
      onIo([&] { server_->step(std::min<int64_t>(left, 3600000)); });
    onIo([&] {
      server_->setEventsSent(header.value("eventsSent", int64_t{0}));
      server_->watch(&watcher_);
    });
  }

  void stopServer() {
    if (!server_) return;
    onIo([&] {
      server_->watch(nullptr);
      server_->stop();
    });
    work_.reset();
    thread_.join();
    server_.reset();
  }

  // Runs `f` on the io thread and waits for it.
  void onIo(const std::function<void()>& f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  void open(uint64_t id, bool calls) {
    Connection c;
    c.calls = calls;
    c.line = std::make_unique<pomra::workbench::LineClient>(calls ? server_->callPort() : server_->eventsPort());
    const auto serverId = watcher_.nextOpened();
    if (!serverId) throw Unplayable("the replayed server did not take connection " + std::to_string(id));
    c.serverId = *serverId;
    connections_[id] = std::move(c);
  }

  // A calls connection that was open before the recording began (it started it): opened
  // now, with the control token, which it must have presented to start a recording.
  Connection& connection(uint64_t id) {
    if (auto it = connections_.find(id); it != connections_.end()) return it->second;
    if (id == 0) return connections_[0];
    open(id, true);
    Connection& c = connections_[id];
    send(*c.line, R"({"jsonrpc":"2.0","id":0,"method":"sim.Authenticate","params":{"Token":)" + json(token_).dump() +
                 "}}");
    if (!c.line->readLine(kWait) || !watcher_.waitServed(c.serverId, 1))
      throw Unplayable("connection " + std::to_string(id) + " could not present the control token");
    c.ownLines = 1;
    return c;
  }

  void close(uint64_t id) {
    const auto it = connections_.find(id);
    if (it == connections_.end() || id == 0) return;
    Connection& c = it->second;
    // The server closed it (a logoff, a fault) or the client did: either way the replayed
    // server has closed it before the next step.
    if (!watcher_.isClosed(c.serverId)) c.line->shutdownWrite();
    if (!watcher_.waitClosed(c.serverId))
      throw Unplayable("line " + std::to_string(lineNo_) + ": the replayed server did not close " + describe(id, c));
  }

  // The recorded request with the replay's own secrets in place of the placeholders.
  std::string withSecrets(std::string line) const {
    const auto replace = [&](const std::string& placeholder, const std::string& value) {
      const std::string quoted = json(placeholder).dump();
      for (size_t at = line.find(quoted); at != std::string::npos; at = line.find(quoted, at + 1))
        line.replace(at, quoted.size(), json(value).dump());
    };
    replace(std::string(record::kSecret), token_);
    for (const auto& [id, c] : connections_)
      if (const auto session = scrubber_.session(id)) replace(record::sessionOf(id), *session);
    return line;
  }

  bool request(uint64_t id, const std::string& recorded) {
    Connection& c = connection(id);
    ++requests_;
    if (aboutTheRecording(recorded)) {
      c.skipReply = true;
      return true;
    }
    const std::string line = withSecrets(recorded);
    c.lastRequest = line;
    if (id == 0) {
      // The reply comes on the io thread once what the line changed is on the disk.
      auto reply = std::make_shared<std::promise<std::optional<std::string>>>();
      auto replied = reply->get_future();
      onIo([&] {
        server_->handleControlLine(line, [reply](std::optional<std::string> text) { reply->set_value(std::move(text)); });
      });
      ++c.requests;
      if (replied.wait_for(kWait) != std::future_status::ready) {
        report(id, c, "request " + std::to_string(c.requests) + " was never answered", recorded, std::nullopt);
        return false;
      }
      c.inProcessReply = replied.get();
      return true;
    }
    send(*c.line, line);
    if (!watcher_.waitServed(c.serverId, c.ownLines + ++c.requests)) {
      report(id, c, "request " + std::to_string(c.requests) + " was never served", recorded, std::nullopt);
      return false;
    }
    return true;
  }

  bool compare(uint64_t id, bool isReply, const std::string& expected) {
    const auto it = connections_.find(id);
    if (it == connections_.end())
      throw Unplayable("line " + std::to_string(lineNo_) + ": connection " + std::to_string(id) + " was never opened");
    Connection& c = it->second;
    if (isReply && c.skipReply) {
      c.skipReply = false;
      return true;
    }
    std::optional<std::string> got;
    if (id == 0) {
      got = std::move(c.inProcessReply);
      c.inProcessReply.reset();
      if (got && !got->empty() && got->back() == '\n') got->pop_back();
    } else {
      got = c.line->readLine(kWait);
    }
    std::string what;
    if (isReply) {
      ++c.replies;
      what = "the reply to request " + std::to_string(c.requests);
    } else {
      ++c.events;
      ++events_;
      what = "event line " + std::to_string(c.events);
    }
    if (got) got = isReply ? scrubber_.reply(id, c.lastRequest, *got) : scrubber_.other(*got);
    if (got && *got == expected) return true;
    report(id, c, what + " differs", expected, got);
    return false;
  }

  // After the last entry, no connection may hold a line the recording lacks.
  bool nothingMore() {
    onIo([] {});
    onIo([] {});  // the output queued by the last handlers has left in the batch before this
    for (auto& [id, c] : connections_) {
      if (!c.line || c.line->closed()) continue;
      if (auto extra = c.line->readLine(std::chrono::milliseconds(0))) {
        report(id, c, "a line the recording does not have", "", extra);
        return false;
      }
    }
    return true;
  }

  void report(uint64_t id, const Connection& c, const std::string& what, const std::string& expected,
              const std::optional<std::string>& got) {
    std::cout << "pomra-replay: " << file_ << " line " << lineNo_ << " (simulated time " << ms_
              << " ms): " << describe(id, c) << ": " << what << "\n";
    if (!c.lastRequest.empty()) std::cout << "  request:  " << c.lastRequest << "\n";
    std::cout << "  expected: " << (expected.empty() ? std::string("nothing") : expected) << "\n";
    std::cout << "  got:      "
              << (got ? *got
                      : "nothing within " + std::to_string(kWait.count()) + " s" +
                            (c.line && c.line->closed() ? " (the server closed the connection)" : ""))
              << "\n";
    if (got && !expected.empty()) std::cout << "  member:   " << record::difference(expected, *got) << "\n";
  }

  std::string file_;
  std::vector<std::string> lines_;
  bool verbose_;
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  std::thread thread_;
  std::unique_ptr<pomra::server::Server> server_;
  Watcher watcher_;
  record::Scrubber scrubber_;
  std::string token_;
  std::map<uint64_t, Connection> connections_;
  size_t lineNo_ = 1;
  int64_t ms_ = 0;
  int64_t requests_ = 0;
  int64_t events_ = 0;
  std::string endReason_;
};

}  // namespace

int replayRecording(const std::string& file, std::vector<std::string> lines, bool verbose) {
  Replay replay(file, std::move(lines), verbose);
  return replay.run();
}

}  // namespace pomra::workbench
