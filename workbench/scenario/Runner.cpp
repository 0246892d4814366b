#include "Runner.h"

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <thread>

#include "LineClient.h"
#include "Server.h"

namespace pomra::server::scenario {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// How long the runner waits, in wall time, for what the server owes it at once: a reply
// (an injected DelayReplies fault may hold one back), the marker on an events connection,
// a logon or a drop to show in the station.
constexpr auto kReplyWait = 30s;
constexpr auto kSettleWait = 10s;
constexpr int64_t kStepMs = 100;           // the clock's step: an expectation looks after each

// A failed check: what was expected and what came.
struct Failure {
  std::string message;
};

// A scripted client's connection, through the one line client; what fails on it fails the step.
std::unique_ptr<workbench::LineClient> connect(const std::string& host, uint16_t port) {
  try {
    return std::make_unique<workbench::LineClient>(host, port);
  } catch (const std::exception& e) {
    throw Failure{std::string("cannot connect to the server: ") + e.what()};
  }
}

void write(workbench::LineClient& connection, const std::string& line) {
  try {
    connection.sendRaw(line + "\n");
  } catch (const std::exception& e) {
    throw Failure{std::string("the connection was closed: ") + e.what()};
  }
}

// A reply to a call: none, a line that is not JSON, an error with its code, or a result.
struct Outcome {
  bool replied = false;
  bool malformed = false;
  int32_t code = 0;
  std::string message;
  json result;
};

Outcome outcomeOf(const std::optional<std::string>& line) {
  Outcome o;
  if (!line) return o;
  o.replied = true;
  const json reply = json::parse(*line, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    o.malformed = true;
  } else if (reply.contains("error")) {
    o.code = reply["error"].value("code", -1);
    o.message = reply["error"].value("message", "");
  } else {
    o.result = reply.value("result", json::object());
  }
  return o;
}

// A long text cut to `bytes`, for failure messages that show what came.
std::string clip(std::string text, size_t bytes) {
  if (text.size() > bytes) text = text.substr(0, bytes - 3) + "...";
  return text;
}

std::string describe(const Outcome& o) {
  if (!o.replied) return "no reply";
  if (o.malformed) return "a reply that is not JSON";
  if (o.code) return "error " + std::to_string(o.code) + " (" + o.message + ")";
  return "ok " + clip(o.result.dump(), 160);
}

std::string describe(const ReplyCheck& c, const json& result) {
  if (!c.reply) return "no reply";
  if (c.malformed) return "a reply that is not JSON";
  if (c.code) return "error " + std::to_string(c.code);
  return result.empty() ? "ok" : "ok with " + result.dump();
}

// Whether `record` has the member `key` with the value `value` (numbers compared as numbers).
bool holdsMember(const json& record, const std::string& key, const json& value) {
  if (!record.is_object() || !record.contains(key)) return false;
  const json& got = record.at(key);
  if (value.is_number() && got.is_number()) return value.get<double>() == got.get<double>();
  return got == value;
}

// Whether `record` holds every member of `wanted` with its value.
bool holds(const json& record, const json& wanted) {
  for (const auto& [key, value] : wanted.items())
    if (!holdsMember(record, key, value)) return false;
  return true;
}

struct Seen {
  int64_t atMs;
  int16_t type;
  json record;
};

struct LiveClient {
  const Client* scripted = nullptr;
  std::unique_ptr<workbench::LineClient> calls;
  std::unique_ptr<workbench::LineClient> events;
  std::deque<Seen> seen;  // events not yet matched by an expectation, in order
  int64_t nextId = 1;
  bool eventsClosed = false;
};

class Run {
 public:
  Run(const Scenario& s, const RunOptions& o, std::ostream& out) : scenario_(s), options_(o), out_(out) {
    for (const auto& c : s.clients) clients_[c.name].scripted = &c;
  }

  bool run() {
    out_ << "scenario " << scenario_.name << ": " << scenario_.steps.size() << " steps, seed " << scenario_.seed
         << std::endl;
    wallStart_ = std::chrono::steady_clock::now();
    for (const Step& step : scenario_.steps) {
      try {
        const int64_t at = step.afterMs ? now_ + *step.afterMs : step.atMs;
        if (at > now_) advanceTo(at);
        // An expectation looks at what came since the last step that was not one: its cause.
        if (step.kind != Step::Kind::Expect && step.kind != Step::Kind::ExpectNone)
          for (auto& [name, c] : clients_) c.seen.clear();
        runStep(step);
      } catch (const Failure& f) {
        return failed(step, f.message);
      } catch (const std::exception& e) {  // a socket that could not be opened, say
        return failed(step, e.what());
      }
    }
    closeAll();
    out_ << "passed: " << scenario_.steps.size() << " steps, " << checks_ << " checks, " << formatTime(now_)
         << " simulated" << std::endl;
    return true;
  }

 private:
  bool failed(const Step& step, const std::string& message) {
    line(step, what(step), "FAILED: " + message);
    out_ << "FAILED at " << step.place << " (" << step.action << ", " << formatTime(now_) << "): " << message
         << std::endl;
    closeAll();
    return false;
  }

  // Each line goes out whole at once, so that a program watching the transcript sees it as it happens.
  void line(const Step& step, const std::string& what, const std::string& outcome) {
    out_ << stamp() << "  " << step.place.substr(std::string("scenario.").size()) << " " << what << ": " << outcome
         << std::endl;
  }

  std::string stamp() const {
    char time[24];
    std::snprintf(time, sizeof time, "%11s", formatTime(now_).c_str());
    return time;
  }

  // What a step does, as the transcript says it.
  std::string what(const Step& step) const {
    switch (step.kind) {
      case Step::Kind::Wait:
        return "wait";
      case Step::Kind::Control: {
        std::string summary = step.summary;
        for (const auto& [name, value] : saved_)
          for (size_t at; (at = summary.find("$" + name)) != std::string::npos;)
            summary.replace(at, name.size() + 1, value.dump());
        return summary;
      }
      case Step::Kind::Logon:
        return step.client + " logs on as client " + std::to_string(clients_.at(step.client).scripted->id) +
               (clients_.at(step.client).scripted->events ? " and subscribes to events" : "");
      case Step::Kind::Logoff:
        return step.client + " logs off";
      case Step::Kind::Disconnect:
        return step.client + " drops its connections";
      case Step::Kind::Call:
        return step.client + " " + step.method + " " + substituted(step.params).dump();
      case Step::Kind::Expect:
        return step.client + " expects " + wanted(step) + (step.withinMs ? " within " + formatTime(step.withinMs) : "");
      case Step::Kind::ExpectNone:
        return step.client + " expects no " + wanted(step) + " within " + formatTime(step.withinMs);
    }
    return step.action;
  }

  // A line of what a client was sent, under the step that caused it.
  void echo(const std::string& text) { out_ << stamp() << "    " << text << std::endl; }

  // ---------------------------------------------------------------- the server

  std::optional<std::string> controlLine(const std::string& method, const json& params) {
    const json request{{"jsonrpc", "2.0"}, {"id", ++controlId_}, {"method", method}, {"params", params}};
    return options_.control(request.dump());
  }

  json control(const std::string& method, const json& params) {
    const Outcome o = outcomeOf(controlLine(method, params));
    if (!o.replied || o.malformed || o.code) throw Failure{method + " answered " + describe(o)};
    return o.result;
  }

  // Moves the manual clock to `t`, at the scenario's speed, and takes in what the clients were sent.
  void advanceTo(int64_t t) {
    while (now_ < t) {
      const int64_t chunk = std::min(t - now_, options_.speed > 0 ? kStepMs : Limits::kMaxWithinMs);
      if (options_.speed > 0)
        std::this_thread::sleep_until(wallStart_ +
                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double, std::milli>((now_ + chunk) / options_.speed)));
      control("sim.Advance", {{"Milliseconds", chunk}});
      now_ += chunk;
    }
    settle();
  }

  // Every event the server sent before now reaches the clients that subscribed: a marker
  // (a server notice) goes out after them, and each client reads up to it.
  void settle() {
    bool any = false;
    for (auto& [name, c] : clients_) any = any || (c.events && !c.eventsClosed);
    if (!any) return;
    const std::string marker = "scenario sync " + std::to_string(++markers_);
    control("sim.ServerEvent", {{"Text", marker}});
    for (auto& [name, c] : clients_) {
      if (!c.events || c.eventsClosed) continue;
      for (;;) {
        const auto text = c.events->readLine(kSettleWait);
        if (!text) {
          c.eventsClosed = true;
          break;
        }
        const json message = json::parse(*text, nullptr, false);
        if (message.is_discarded() || !message.is_object() || !message.contains("params")) continue;
        const json& p = message["params"];
        const auto type = static_cast<int16_t>(p.value("Type", 0));
        const json record = p.value("Record", json::object());
        if (type == 3 && record.value("pEventText", "") == marker) break;
        if (c.scripted->echo) echo(name + " event " + std::to_string(type) + " " + record.dump());
        c.seen.push_back({now_, type, record});
      }
    }
  }

  // Waits (in wall time, bounded) until the station lists the client as `want` says.
  void awaitClient(int32_t clientId, bool present, bool subscribed) {
    const auto deadline = std::chrono::steady_clock::now() + kSettleWait;
    for (;;) {
      const json state = control("sim.State", json::object());
      bool found = false, isSubscribed = false;
      for (const auto& c : state.value("Clients", json::array()))
        if (c.value("ClientID", 0) == clientId) {
          found = true;
          isSubscribed = c.value("Subscribed", false);
        }
      if (found == present && (!present || !subscribed || isSubscribed)) return;
      if (std::chrono::steady_clock::now() > deadline)
        throw Failure{"client " + std::to_string(clientId) +
                      (present ? " did not show as logged on" : " stayed logged on")};
      std::this_thread::sleep_for(1ms);  // the server's thread takes the connection's news
    }
  }

  // ---------------------------------------------------------------- values saved by steps

  // "$name" values replaced by what earlier steps saved; a name not saved yet (in the
  // transcript of a step that failed before saving) stays as written.
  json substituted(const json& value) const {
    if (value.is_string()) {
      const auto& s = value.get_ref<const std::string&>();
      if (!s.empty() && s[0] == '$' && saved_.contains(s.substr(1))) return saved_.at(s.substr(1));
      return value;
    }
    json copy = value;
    if (value.is_object() || value.is_array())
      for (auto& item : copy) item = substituted(item);
    return copy;
  }

  void save(const Step& step, const json& from) {
    for (const auto& [name, member] : step.save) {
      if (!from.is_object() || !from.contains(member)) throw Failure{"no member " + member + " to save as $" + name};
      saved_[name] = from.at(member);
    }
  }

  // ---------------------------------------------------------------- steps

  LiveClient& live(const Step& step) {
    LiveClient& c = clients_.at(step.client);
    if (!c.calls && step.kind != Step::Kind::Logon) throw Failure{step.client + " is not logged on"};
    return c;
  }

  void check(const Step& step, const std::string& what, const Outcome& got, const ReplyCheck& want) {
    ++checks_;
    const json result = substituted(want.result);
    bool ok;
    if (!want.reply)
      ok = !got.replied;
    else if (want.malformed)
      ok = got.malformed;
    else
      ok = got.replied && !got.malformed && got.code == want.code && (want.code || holds(got.result, result));
    if (!ok) throw Failure{"expected " + describe(want, result) + ", got " + describe(got)};
    if (want.code == 0 && want.reply && !want.malformed) save(step, got.result);
    const bool succeeded = got.replied && !got.malformed && !got.code;
    std::string outcome = succeeded ? describe(want, result) : describe(got);  // "ok", or the members it checked
    if (succeeded && !step.save.empty()) outcome += ", saved " + savedNames(step);
    line(step, what, outcome);
  }

  std::string savedNames(const Step& step) const {
    std::string names;
    for (const auto& [name, member] : step.save)
      names += (names.empty() ? "$" : ", $") + name + " = " + saved_.at(name).dump();
    return names;
  }

  void closeClient(LiveClient& c) {
    if (c.calls) c.calls->shutdown();
    if (c.events) c.events->shutdown();
    c.calls.reset();
    c.events.reset();
    c.seen.clear();
    c.eventsClosed = false;
  }

  void closeAll() {
    for (auto& [name, c] : clients_) closeClient(c);
  }

  Outcome call(LiveClient& c, const std::string& method, const json& params, bool expectsReply) {
    const int64_t id = c.nextId++;
    write(*c.calls, json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    if (!expectsReply) {
      // Whether a reply came is told by the one to a second call: it is the next line unless
      // the first one's came after all.
      const int64_t probe = c.nextId++;
      write(*c.calls, json{{"jsonrpc", "2.0"}, {"id", probe}, {"method", "TestConnection"}}.dump());
      const auto first = c.calls->readLine(kReplyWait);
      const json reply = first ? json::parse(*first, nullptr, false) : json();
      if (reply.is_object() && reply.value("id", json()) == json(probe)) return Outcome{};
      c.calls->readLine(kReplyWait);  // the probe's
      return outcomeOf(first);
    }
    return outcomeOf(c.calls->readLine(kReplyWait));
  }

  void runStep(const Step& step) {
    switch (step.kind) {
      case Step::Kind::Wait:
        line(step, what(step), "ok");
        return;
      case Step::Kind::Control: {
        const Outcome got = outcomeOf(controlLine(step.method, substituted(step.params)));
        check(step, what(step), got, step.reply);
        if (step.method == "sim.Fault" && step.params.value("Kind", "") == "CloseConnection") dropped(step);
        settle();
        return;
      }
      case Step::Kind::Logon:
        return logon(step);
      case Step::Kind::Logoff: {
        LiveClient& c = live(step);
        const Outcome got = call(c, "ClientLogoff", json::object(), true);
        check(step, what(step), got, ReplyCheck{});
        closeClient(c);
        awaitClient(c.scripted->id, false, false);
        settle();
        return;
      }
      case Step::Kind::Disconnect: {
        LiveClient& c = live(step);
        closeClient(c);
        awaitClient(c.scripted->id, false, false);
        ++checks_;
        line(step, what(step), "gone from the station");
        settle();
        return;
      }
      case Step::Kind::Call: {
        LiveClient& c = live(step);
        const json params = substituted(step.params);
        const Outcome got = call(c, step.method, params, step.reply.reply);
        check(step, what(step), got, step.reply);
        if (c.scripted->echo && got.replied && !got.malformed && !got.code)
          echo(step.client + " reply " + got.result.dump());
        settle();
        return;
      }
      case Step::Kind::Expect:
        return expect(step);
      case Step::Kind::ExpectNone:
        return expectNone(step);
    }
  }

  // A CloseConnection fault closed the named client's connections, or every client's.
  void dropped(const Step& step) {
    for (auto& [name, c] : clients_) {
      if (!c.calls || (!step.client.empty() && name != step.client)) continue;
      closeClient(c);
      awaitClient(c.scripted->id, false, false);
    }
  }

  void logon(const Step& step) {
    LiveClient& c = clients_.at(step.client);
    if (c.calls) throw Failure{step.client + " is logged on already"};
    c.calls = connect(options_.host, options_.callPort);
    const Outcome got =
        call(c, "ClientLogonEx", {{"ClientID", c.scripted->id}, {"ClientType", c.scripted->type}}, true);
    ++checks_;
    if (!got.replied || got.malformed || got.code || !got.result.contains("Session"))
      throw Failure{"expected a session, got " + describe(got)};
    if (c.scripted->events) {
      c.events = connect(options_.host, options_.eventsPort);
      write(*c.events,
          json{{"jsonrpc", "2.0"}, {"method", "Subscribe"}, {"params", {{"Session", got.result["Session"]}}}}.dump());
      awaitClient(c.scripted->id, true, true);
    }
    // The session is a secret of the logon's: the transcript never shows it.
    line(step, what(step), "ok, session <session>");
    settle();
  }

  std::string wanted(const Step& step) const {
    const json fields = substituted(step.fields);
    return "event " + std::to_string(step.eventType) + (fields.empty() ? "" : " with " + fields.dump());
  }

  std::optional<Seen> take(LiveClient& c, const Step& step) {
    const json fields = substituted(step.fields);
    for (size_t i = 0; i < c.seen.size(); ++i)
      if (c.seen[i].type == step.eventType && holds(c.seen[i].record, fields)) {
        Seen found = c.seen[i];
        c.seen.erase(c.seen.begin() + static_cast<std::ptrdiff_t>(i));
        return found;
      }
    return std::nullopt;
  }

  void expect(const Step& step) {
    LiveClient& c = live(step);
    ++checks_;
    const int64_t deadline = now_ + step.withinMs;
    for (;;) {
      if (const auto found = take(c, step)) {
        save(step, found->record);
        line(step, what(step),
             "seen at " + formatTime(found->atMs) + (step.save.empty() ? "" : ", saved " + savedNames(step)));
        return;
      }
      if (c.eventsClosed) throw Failure{"expected " + wanted(step) + ", but its events connection was closed"};
      if (now_ >= deadline)
        throw Failure{"expected " + wanted(step) + " within " + formatTime(step.withinMs) + ", none came; " +
                      nearest(c, step)};
      advanceTo(std::min(deadline, now_ + kStepMs));
    }
  }

  void expectNone(const Step& step) {
    LiveClient& c = live(step);
    ++checks_;
    advanceTo(now_ + step.withinMs);
    if (const auto found = take(c, step))
      throw Failure{"expected no " + wanted(step) + " within " + formatTime(step.withinMs) + ", got one at " +
                    formatTime(found->atMs) + ": " + clip(found->record.dump(), 300)};
    line(step, what(step), "none came");
  }

  // The unmatched event of the expected type that came nearest to matching: the most
  // members equal, of those the latest; with the members that differ.
  std::string nearest(const LiveClient& c, const Step& step) const {
    const json fields = substituted(step.fields);
    const Seen* best = nullptr;
    size_t bestEqual = 0;
    for (const Seen& seen : c.seen) {
      if (seen.type != step.eventType) continue;
      size_t equal = 0;
      for (const auto& [key, value] : fields.items()) equal += holdsMember(seen.record, key, value);
      if (!best || equal >= bestEqual) {
        best = &seen;
        bestEqual = equal;
      }
    }
    const std::string event = "event " + std::to_string(step.eventType);
    if (!best) return "no " + event + " came";
    std::string differences;
    for (const auto& [key, value] : fields.items()) {
      if (holdsMember(best->record, key, value)) continue;
      const std::string got = best->record.contains(key) ? clip(best->record.at(key).dump(), 80) : "missing";
      differences += (differences.empty() ? " with " : ", ") + key + " " + got + " (expected " + value.dump() + ")";
    }
    return "nearest: " + event + " at " + formatTime(best->atMs) + differences;
  }

  const Scenario& scenario_;
  const RunOptions& options_;
  std::ostream& out_;
  std::map<std::string, LiveClient> clients_;
  std::map<std::string, json> saved_;
  int64_t now_ = 0;
  int64_t controlId_ = 0;
  int64_t markers_ = 0;
  int64_t checks_ = 0;
  std::chrono::steady_clock::time_point wallStart_;
};

}  // namespace

bool runScenario(const Scenario& scenario, const RunOptions& options, std::ostream& transcript) {
  return Run(scenario, options, transcript).run();
}

std::function<std::optional<std::string>(const std::string&)> controlOn(asio::io_context& io, Server& server,
                                                                        std::string token,
                                                                        const std::atomic<bool>& stopped) {
  auto authenticated = std::make_shared<bool>(false);
  return [&io, &server, token = std::move(token), authenticated,
          &stopped](const std::string& line) -> std::optional<std::string> {
    auto reply = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = reply->get_future();
    const bool first = !*authenticated;
    *authenticated = true;
    asio::post(io, [reply, &server, line, first, &token] {
      if (first)
        server.handleControlLine(
            json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "sim.Authenticate"}, {"params", {{"Token", token}}}}.dump(),
            [](std::optional<std::string>) {});
      server.handleControlLine(line, [reply](std::optional<std::string> text) { reply->set_value(std::move(text)); });
    });
    while (future.wait_for(100ms) != std::future_status::ready)
      if (stopped) return std::nullopt;
    return future.get();
  };
}

}  // namespace pomra::server::scenario
