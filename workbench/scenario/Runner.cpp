/*
 * Plays scripted steps against a running server and writes a transcript, in two modes that share
 * the same step code. A scenario moves the server's manual clock through control requests, queues
 * the events its clients receive and stops at the first failed step. An exam lets real time pass,
 * follows a program under test through the station's state and the call log, and goes on after a
 * failed check to fill a report. In both modes a step first brings the clock to its time and then
 * runs, and what it saves can be used by later steps as "$name".
 */
#include "Runner.h"

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <thread>

#include "CallLog.h"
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
// Bounds each single read while settling, and the whole of the wait in awaitClient.
constexpr auto kSettleWait = 10s;
constexpr int64_t kStepMs = 100;           // the clock's step: an expectation looks after each
constexpr size_t kCallsShown = 12;         // a failed check shows at most this many of the program's calls

using Clock = std::chrono::steady_clock;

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

// `line` must hold no line break of its own, since the newline added here is what ends the
// request; JSON dumped without indentation meets this.
void write(workbench::LineClient& connection, const std::string& line) {
  try {
    connection.sendRaw(line + "\n");
  } catch (const std::exception& e) {
    throw Failure{std::string("the connection was closed: ") + e.what()};
  }
}

// A reply to a call: none, a line that is not JSON, an error with its code, or a result.
struct Outcome {
  // Read the members in this order: `malformed` says something only when `replied` is set, and
  // `code` 0 means success only for a reply that came and was JSON.
  bool replied = false;
  bool malformed = false;
  int32_t code = 0;
  std::string message;
  json result;
};

// The parse is told not to throw, so a broken line becomes a malformed outcome that a step can
// expect, and JSON that is not an object, such as `[]`, counts as malformed too. An error without
// a code gets -1, which keeps it apart from the 0 of a success. A reply with neither error nor
// result gives an empty object.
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
  // The three dots count towards the limit: with 160, a text of 200 bytes keeps its first 157.
  // `bytes` must be at least 3, or the subtraction wraps around.
  if (text.size() > bytes) text = text.substr(0, bytes - 3) + "...";
  return text;
}

std::string describe(const Outcome& o) {
  if (!o.replied) return "no reply";
  if (o.malformed) return "a reply that is not JSON";
  if (o.code) return "error " + std::to_string(o.code) + " (" + o.message + ")";
  return "ok " + clip(o.result.dump(), 160);
}

// Words what was expected in the same terms as the outcome above, so that both halves of a failure
// message read alike. `result` is passed apart from the check because its "$name" values are
// already replaced in it.
std::string describe(const ReplyCheck& c, const json& result) {
  if (!c.reply) return "no reply";
  if (c.malformed) return "a reply that is not JSON";
  if (c.code) return "error " + std::to_string(c.code);
  return result.empty() ? "ok" : "ok with " + result.dump();
}

// Whether `record` has the member `key` with the value `value` (numbers compared as numbers).
bool holdsMember(const json& record, const std::string& key, const json& value) {
  // A member that is absent does not match, not even an expected null.
  if (!record.is_object() || !record.contains(key)) return false;
  const json& got = record.at(key);
  if (value.is_number() && got.is_number()) return value.get<double>() == got.get<double>();
  // An object matches by its members too: a pump's {"Authorisation": {"LimitType": 3}}.
  if (value.is_object() && got.is_object()) {
    // Only the wanted inner members are compared, at any depth: {"A": {"B": 3}} matches a record
    // whose A also holds C, and a wanted empty object matches any object. Arrays get no such
    // treatment and must be equal as a whole.
    for (const auto& [inner, innerValue] : value.items())
      if (!holdsMember(got, inner, innerValue)) return false;
    return true;
  }
  return got == value;
}

// Whether `record` holds every member of `wanted` with its value.
bool holds(const json& record, const json& wanted) {
  // An empty or null `wanted` holds for every record, since there is nothing to compare; a step
  // without fields therefore matches an event by its type alone.
  for (const auto& [key, value] : wanted.items())
    if (!holdsMember(record, key, value)) return false;
  return true;
}

// An event as one client got it. `atMs` is the run's clock when the runner read the line, not when
// the server sent it: after one advance from 0 to 5000, everything that arrived on the way is
// marked 5000.
struct Seen {
  int64_t atMs;
  int16_t type;
  json record;
};

// `calls` being set is what counts as logged on here; `events` is set only for a client scripted
// to subscribe. `nextId` goes on counting over a later logon, so a client's request ids do not
// repeat within a run.
struct LiveClient {
  const Client* scripted = nullptr;
  std::unique_ptr<workbench::LineClient> calls;
  std::unique_ptr<workbench::LineClient> events;
  std::deque<Seen> seen;  // events not yet matched by an expectation, in order
  int64_t nextId = 1;
  bool eventsClosed = false;
};

// Serves one run: the clock, the saved values and the counters are not reset. It refers to the
// scenario, the options and the stream without copying them, so they must outlive it. `exam_`
// being set is what tells the two modes apart.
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
        // A step's time is relative to where the step before left the clock, or fixed. With the
        // clock at 1500, an `afterMs` of 200 gives 1700, while an `atMs` of 1000 has passed
        // already and the step runs at once.
        const int64_t at = step.afterMs ? now_ + *step.afterMs : step.atMs;
        // The advance comes before the clearing below: events that arrive on the way to an acting
        // step are dropped with the older ones, while those that arrive on the way to an
        // expectation stay for it to match.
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
  // Returns false so that run() can hand it straight on. The connections are closed here because a
  // failure leaves the loop before the normal closing is reached.
  bool failed(const Step& step, const std::string& message) {
    line(step, what(step), "FAILED: " + message);
    out_ << "FAILED at " << step.place << " (" << step.action << ", " << formatTime(now_) << "): " << message
         << std::endl;
    closeAll();
    return false;
  }

  // Each line goes out whole at once, so that a program watching the transcript sees it as it happens.
  void line(const Step& step, const std::string& what, const std::string& outcome) {
    // The place is shown without its leading "scenario."; it must be at least that long, or substr
    // throws.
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
        std::string summary = step.summary + (step.toProgram ? " on the program under test" : "");
        // The summary is plain text, so names are replaced inside it, unlike in substituted(),
        // which replaces whole values. With x saved as 7, "set $x" reads "set 7"; a saved string
        // shows with its JSON quotes.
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
      case Step::Kind::ExpectCall:
      case Step::Kind::ExpectNoCall:
      case Step::Kind::ExpectState:
        // Without a check name the step is a wait for a state of the station, so it is described
        // by the pump or delivery it waits for; a named check has its own statement.
        if (step.check.empty())
          return "the station shows " + std::string(step.delivery.is_null() ? "pump " + std::to_string(step.pump.value_or(0)) + " with " + substituted(step.fields).dump() : "a delivery with " + substituted(step.delivery).dump());
        return "check " + step.check + ": " + step.statement;
      case Step::Kind::Restart:
        return "the server stops and starts again on its state file";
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

  // For requests the runner itself depends on: anything but a result fails the step. Scripted
  // control steps go through controlLine instead, because for them an error or a missing reply may
  // be exactly what is expected.
  json control(const std::string& method, const json& params) {
    const Outcome o = outcomeOf(controlLine(method, params));
    if (!o.replied || o.malformed || o.code) throw Failure{method + " answered " + describe(o)};
    return o.result;
  }

  // Moves the manual clock to `t`, at the scenario's speed, and takes in what the clients were sent.
  void advanceTo(int64_t t) {
    // In an exam the clock is the real one and cannot be pushed, so the runner can only wait for
    // it.
    if (exam_) return waitUntil(t);
    while (now_ < t) {
      // With a speed set, the clock moves in steps of at most 100 ms so that it can be paced;
      // without one, it moves in the largest chunks that the limit allows and does not sleep.
      const int64_t chunk = std::min(t - now_, options_.speed > 0 ? kStepMs : Limits::kMaxWithinMs);
      // The wall time of a chunk is counted from the start of the run, not from the chunk before,
      // so small delays do not add up. At speed 2, the moment 1000 ms is due 500 ms after
      // wallStart_; when the run is behind, the sleep returns at once.
      if (options_.speed > 0)
        std::this_thread::sleep_until(wallStart_ +
                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double, std::milli>((now_ + chunk) / options_.speed)));
      control("sim.Advance", {{"Milliseconds", chunk}});
      // control() throws when the advance is refused, so `now_` counts only time that the server
      // has accepted.
      now_ += chunk;
    }
    settle();
  }

  // Every event the server sent before now reaches the clients that subscribed: a marker
  // (a server notice) goes out after them, and each client reads up to it.
  void settle() {
    bool any = false;
    // With no open events connection nobody could read the marker, so none is sent.
    for (auto& [name, c] : clients_) any = any || (c.events && !c.eventsClosed);
    if (!any) return;
    // The number makes each marker's text new, so the reading below cannot stop at one left from
    // an earlier settling.
    const std::string marker = "scenario sync " + std::to_string(++markers_);
    control("sim.ServerEvent", {{"Text", marker}});
    for (auto& [name, c] : clients_) {
      if (!c.events || c.eventsClosed) continue;
      for (;;) {
        const auto text = c.events->readLine(kSettleWait);
        // No line within the wait is treated like a closed connection. The client is left out of
        // later settling, so that not every step waits for it again, and an expectation on it
        // fails as soon as its queued events do not match.
        if (!text) {
          c.eventsClosed = true;
          break;
        }
        const json message = json::parse(*text, nullptr, false);
        if (message.is_discarded() || !message.is_object() || !message.contains("params")) continue;
        const json& p = message["params"];
        const auto type = static_cast<int16_t>(p.value("Type", 0));
        const json record = p.value("Record", json::object());
        // The marker ends the reading before it is queued, so no expectation can match it. Other
        // events of type 3 are kept like the rest.
        if (type == 3 && record.value("pEventText", "") == marker) break;
        if (c.scripted->echo) echo(name + " event " + std::to_string(type) + " " + record.dump());
        c.seen.push_back({now_, type, record});
      }
    }
  }

  // Waits (in wall time, bounded) until the station lists the client as `want` says.
  void awaitClient(int32_t clientId, bool present, bool subscribed) {
    // The deadline is in wall time because the server learns of a closed or new connection in real
    // time, while the manual clock stands still during this wait.
    const auto deadline = std::chrono::steady_clock::now() + kSettleWait;
    for (;;) {
      const json state = control("sim.State", json::object());
      bool found = false, isSubscribed = false;
      for (const auto& c : state.value("Clients", json::array()))
        if (c.value("ClientID", 0) == clientId) {
          found = true;
          isSubscribed = c.value("Subscribed", false);
        }
      // The subscription matters only when both presence and subscription are asked for. With (5,
      // true, true) client 5 must be listed as subscribed; with (5, false, false) it only has to
      // be gone from the list.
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
      // Only a string that is a "$name" from its first character to its last is replaced, and the
      // saved value keeps its type: with id saved as 7, "$id" becomes the number 7, while "pump
      // $id" stays as written.
      if (!s.empty() && s[0] == '$' && saved_.contains(s.substr(1))) return saved_.at(s.substr(1));
      return value;
    }
    // Works on a copy and goes down through arrays and objects, so the scenario keeps its names.
    // The same step can be described before and after a value is saved and show the difference.
    json copy = value;
    if (value.is_object() || value.is_array())
      for (auto& item : copy) item = substituted(item);
    return copy;
  }

  void save(const Step& step, const json& from) {
    for (const auto& [name, member] : step.save) {
      // A missing member fails the step, though members listed before it are stored by then.
      // Saving under a name in use replaces the old value.
      if (!from.is_object() || !from.contains(member)) throw Failure{"no member " + member + " to save as $" + name};
      saved_[name] = from.at(member);
    }
  }

  // ---------------------------------------------------------------- steps

  LiveClient& live(const Step& step) {
    // A name that is not among the scenario's clients makes at() throw, which fails the step
    // through the general handler.
    LiveClient& c = clients_.at(step.client);
    if (!c.calls && step.kind != Step::Kind::Logon) throw Failure{step.client + " is not logged on"};
    return c;
  }

  void check(const Step& step, const std::string& what, const Outcome& got, const ReplyCheck& want) {
    ++checks_;
    const json result = substituted(want.result);
    bool ok;
    // The three cases exclude each other. For a JSON reply the code must be equal, and the result
    // is looked at only when success is expected: wanting {"A": 1} passes on {"A": 1, "B": 2}, but
    // not on an error.
    if (!want.reply)
      ok = !got.replied;
    else if (want.malformed)
      ok = got.malformed;
    else
      ok = got.replied && !got.malformed && got.code == want.code && (want.code || holds(got.result, result));
    if (!ok) throw Failure{"expected " + describe(want, result) + ", got " + describe(got)};
    // Values are saved only where a success was expected, as only then is there a result to take
    // them from. This comes before the transcript line, which shows the saved values.
    if (want.code == 0 && want.reply && !want.malformed) save(step, got.result);
    const bool succeeded = got.replied && !got.malformed && !got.code;
    // A success is shown by the members that were checked, so other members of the result do not
    // appear; anything else is shown as it came.
    std::string outcome = succeeded ? describe(want, result) : describe(got);  // "ok", or the members it checked
    if (succeeded && !step.save.empty()) outcome += ", saved " + savedNames(step);
    line(step, what, outcome);
  }

  std::string savedNames(const Step& step) const {
    std::string names;
    // Call it after save(): at() throws for a name that has not been stored.
    for (const auto& [name, member] : step.save)
      names += (names.empty() ? "$" : ", $") + name + " = " + saved_.at(name).dump();
    return names;
  }

  void closeClient(LiveClient& c) {
    // Both connections are shut down before they are destroyed. On a client that is not logged on
    // this only empties the queue, so closeAll() can run over everyone. Resetting `eventsClosed`
    // lets a later logon be settled again.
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
      // If the call had id 5 and the probe 6, a first line with id 6 means that 5 got no reply.
      // Otherwise that line is taken as the call's reply, and the probe's own is read off as well,
      // or the next call would find it and take it for its own. When nothing comes at all, the
      // outcome is again no reply.
      if (reply.is_object() && reply.value("id", json()) == json(probe)) return Outcome{};
      c.calls->readLine(kReplyWait);  // the probe's
      return outcomeOf(first);
    }
    // The next line is taken as the reply without comparing ids. That works because a connection
    // has one call under way at a time and its reply is read before the next is written.
    return outcomeOf(c.calls->readLine(kReplyWait));
  }

  void runStep(const Step& step) {
    switch (step.kind) {
      case Step::Kind::Wait:
        line(step, what(step), "ok");
        return;
      case Step::Kind::Control: {
        json params = substituted(step.params);
        // The program's id is known only once it has logged on, so it is filled in when the step
        // runs and not in the script.
        if (step.toProgram) params["Client"] = program_;
        const Outcome got = outcomeOf(controlLine(step.method, params));
        check(step, what(step), got, step.reply);
        // The runner must drop its own ends of the closed connections and see the clients gone
        // before it settles, or settle() would still look for its marker on them.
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
        // The client's side is closed before the wait, so the station can let go of it. Settling
        // comes last and goes to the clients that remain, which take in what the logoff caused.
        closeClient(c);
        awaitClient(c.scripted->id, false, false);
        settle();
        return;
      }
      case Step::Kind::Disconnect: {
        LiveClient& c = live(step);
        // No ClientLogoff is sent: the server has to notice the closed connections by itself, and
        // the wait checks that it does.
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
        // Takes in the events that the call caused while the clock still stands, so a following
        // expectation can match them even with no time allowed.
        settle();
        return;
      }
      case Step::Kind::Expect:
        return expect(step);
      case Step::Kind::ExpectNone:
        return expectNone(step);
      case Step::Kind::ExpectCall:
      case Step::Kind::ExpectNoCall:
      case Step::Kind::ExpectState:
        return observe(step);
      case Step::Kind::Restart:
        // A `restart` that is not set counts as one that failed.
        if (!options_.restart || !options_.restart()) throw Failure{"the server did not start again"};
        line(step, what(step), "listening again");
        return;
    }
  }

  // A CloseConnection fault closed the named client's connections, or every client's.
  void dropped(const Step& step) {
    for (auto& [name, c] : clients_) {
      // Clients that are not logged on are passed over, as there is nothing to close or wait for.
      if (!c.calls || (!step.client.empty() && name != step.client)) continue;
      closeClient(c);
      awaitClient(c.scripted->id, false, false);
    }
  }

  void logon(const Step& step) {
    LiveClient& c = clients_.at(step.client);
    if (c.calls) throw Failure{step.client + " is logged on already"};
    // Once this is set the client counts as logged on, even if the logon is then refused; the
    // Failure thrown below ends the run, which closes the connection.
    c.calls = connect(options_.host, options_.callPort);
    const Outcome got =
        call(c, "ClientLogonEx", {{"ClientID", c.scripted->id}, {"ClientType", c.scripted->type}}, true);
    ++checks_;
    if (!got.replied || got.malformed || got.code || !got.result.contains("Session"))
      throw Failure{"expected a session, got " + describe(got)};
    if (c.scripted->events) {
      // The events connection has to come second, since it is tied to the logon by the session in
      // the reply. Subscribe is sent without an id and no reply to it is read; the station's
      // client list tells when it has taken effect. Without that wait, the next step's events
      // could go out before the client is subscribed.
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
    // Takes the oldest match out of the queue, so one event meets one expectation: two equal
    // expectations need two such events. Events passed over stay queued, so expectations may name
    // them in another order than they came.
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
      // The queue is looked at before the clock moves, so an event that came with its cause is
      // found even when `withinMs` is 0. It is also looked at before the closed connection is, so
      // events received before the close still count.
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
      // The last step is cut to the deadline: with 250 ms allowed, the looks come after 0, 100,
      // 200 and 250 ms.
      advanceTo(std::min(deadline, now_ + kStepMs));
    }
  }

  void expectNone(const Step& step) {
    LiveClient& c = live(step);
    ++checks_;
    // The whole time passes before the one look. Events already queued when the step begins count
    // too, so the span it covers starts at the last acting step and not at this one.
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
      // The `>=` lets a later event win a tie: with 1, 2 and 2 members equal, the third is chosen.
      // The first event of the type is taken even with none equal, so that there is something to
      // show.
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

  // ---------------------------------------------------------------- an exam

 public:
  ExamReport examine() {
    ExamReport report{scenario_.name, scenario_.description};
    // From here on advanceTo() follows the real clock. The pointer leads to this function's local
    // report, so it holds only until the function returns; finish() returns a copy of it.
    exam_ = &report;
    examStart_ = Clock::now();
    out_ << "exam " << scenario_.name << ": " << scenario_.description << std::endl;
    std::vector<int32_t> scripted;
    for (const auto& c : scenario_.clients) scripted.push_back(c.id);
    const auto deadline = examStart_ + options_.logonWait;
    std::optional<int32_t> program;
    while (!program && Clock::now() < deadline && !noteEnded()) {
      // The wait is cut into slices of at most 200 ms, so that a program that has ended is noticed
      // between two of them and not only after the full `logonWait`.
      const auto slice = std::min(deadline, Clock::now() + 200ms);
      program = options_.calls->awaitProgram(scripted, options_.examClient, slice);
    }
    if (!program) {
      const std::string why = "the program under test did not log on and subscribe to events within " +
                              formatTime(std::chrono::duration_cast<std::chrono::milliseconds>(options_.logonWait).count());
      out_ << why << std::endl;
      skipFrom(0, why);
      report.tookMs = sinceMs(examStart_);
      return report;
    }
    program_ = *program;
    out_ << "the program under test is client " << program_ << "; the exam's clock starts" << std::endl;
    // The exam's 0 ms is here, after the logon, so the program's start-up does not use up the time
    // of the first steps. Checks that come before any move look back to this moment.
    wallStart_ = cause_ = Clock::now();
    // The first look fills the pump ids, without which no call could be matched to a pump.
    poll();
    for (size_t i = 0; i < scenario_.steps.size(); ++i) {
      const Step& step = scenario_.steps[i];
      try {
        const int64_t at = step.afterMs ? now_ + *step.afterMs : step.atMs;
        if (at > now_) advanceTo(at);
        if (!observation(step)) {
          // Set before the move runs, so calls that the program makes while the move is still
          // under way count as answers to it. Observations leave it alone, so several checks in a
          // row all look back to the same move.
          cause_ = Clock::now();
          causeMs_ = now_;
          for (auto& [name, c] : clients_) c.seen.clear();
        }
        runStep(step);
      } catch (const Failure& f) {
        return moveFailed(i, f.message);
      } catch (const std::exception& e) {  // a socket that could not be opened, say
        return moveFailed(i, e.what());
      }
    }
    return finish();
  }

 private:
  // A move that failed ends the exam: the checks from there on are not reached.
  ExamReport moveFailed(size_t i, const std::string& message) {
    const Step& step = scenario_.steps[i];
    line(step, what(step), "FAILED: " + message);
    // The list starts with the failed step itself: a named check that broke off before its verdict
    // is then reported as not reached and does not go missing.
    skipFrom(i, "not reached: " + step.place + " (" + step.action + ") failed: " + message);
    return finish();
  }

  ExamReport finish() {
    ExamReport& report = *exam_;
    closeAll();
    size_t failed = 0, skipped = 0;
    std::string names;
    for (const auto& c : report.checks) {
      if (c.result == CheckOutcome::Result::Passed) continue;
      // A check that was not reached counts against the exam like a failed one: the status is 0
      // only if no check is left in either group. Both kinds are named in the last line.
      ++(c.result == CheckOutcome::Result::Failed ? failed : skipped);
      names += (names.empty() ? "" : ", ") + c.name;
    }
    report.status = failed + skipped ? 1 : 0;
    report.tookMs = sinceMs(examStart_);
    if (report.status == 0)
      out_ << "passed: " << report.checks.size() << " checks in " << formatTime(now_) << std::endl;
    else
      out_ << "FAILED: " << failed << " of " << report.checks.size() << " checks failed, " << skipped
           << " not reached (" << names << ")" << std::endl;
    return report;
  }

  static bool observation(const Step& step) {
    return step.kind == Step::Kind::ExpectCall || step.kind == Step::Kind::ExpectNoCall ||
           step.kind == Step::Kind::ExpectState;
  }

  static int64_t sinceMs(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  }

  // Every check from step `from` on is reported as not reached, for `why`.
  void skipFrom(size_t from, const std::string& why) {
    // Observations without a name are waits, so they get no entry in the report.
    for (size_t i = from; i < scenario_.steps.size(); ++i)
      if (observation(scenario_.steps[i]) && !scenario_.steps[i].check.empty())
        exam_->checks.push_back({scenario_.steps[i].check, scenario_.steps[i].statement,
                                 CheckOutcome::Result::Skipped, why, 0});
  }

  // Once the program under test has ended, the transcript says so (once); true from then on.
  bool noteEnded() {
    // The status is kept once known, so the callback is not asked again and the line is written a
    // single time. Before the logon `program_` is still 0 and the exam's clock has not started, so
    // the line carries no time.
    if (endedStatus_) return true;
    if (!options_.programEnded) return false;
    endedStatus_ = options_.programEnded();
    if (endedStatus_)
      out_ << (program_ ? stamp() + "  " : std::string()) << "the program under test ended with status "
           << *endedStatus_ << std::endl;
    return endedStatus_.has_value();
  }

  // The real clock: waits until `t`, looking at the station after each step of the clock.
  void waitUntil(int64_t t) {
    for (;;) {
      poll();
      // The clock is read and not counted, so it can end past the target: a wait until 500 may
      // stop at 503, and a step relative to it starts from there. The station is polled at least
      // once, even when `t` has passed.
      now_ = sinceMs(wallStart_);
      if (now_ >= t) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kStepMs, t - now_)));
    }
    settle();
  }

  // What the station shows now; every delivery it ever showed is remembered as last seen.
  void poll() {
    station_ = control("sim.State", json::object());
    // What the station's watcher was told is the latest word on a delivery, one that came
    // and went between two looks included; the look finds those a restart brought back.
    deliveries_ = options_.calls->deliveries();
    // The station's list only adds deliveries that the log does not have; an entry from the log is
    // not overwritten by it.
    for (const auto& d : station_.value("Deliveries", json::array()))
      if (!deliveries_.contains(d.value("ID", 0))) deliveries_[d.value("ID", 0)] = {d, true};
    // The map is not emptied first, so a pump missing from one look keeps the ID it had.
    for (const auto& p : station_.value("Pumps", json::array())) pumpIds_[p.value("Number", 0)] = p.value("ID", 0);
    noteEnded();
  }

  int64_t msOf(Clock::time_point t) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - wallStart_).count();
  }

  bool matches(const Step& step, const workbench::CallLog::Call& call) const {
    if (std::find(step.methods.begin(), step.methods.end(), call.method) == step.methods.end()) return false;
    // The script names a pump by its number while calls carry its ID, so the number is looked up
    // first. A pump the station has not listed yet matches no call.
    if (step.pump && (!pumpIds_.contains(*step.pump) || !call.params.is_object() ||
                      call.params.value("ID", json()) != json(pumpIds_.at(*step.pump))))
      return false;
    if (!holds(call.params, substituted(step.params))) return false;
    // Without an expected code, a call that is still unanswered matches as well; with one, it
    // matches only once its reply has come with that code.
    return !step.code || (call.replied && call.code == *step.code);
  }

  std::vector<workbench::CallLog::Call> matching(const Step& step) const {
    std::vector<workbench::CallLog::Call> found;
    for (auto& call : options_.calls->callsOf(program_, cause_))
      if (matches(step, call)) found.push_back(std::move(call));
    return found;
  }

  static std::string replyOf(const workbench::CallLog::Call& call) {
    return !call.replied ? "no reply" : call.code ? "error " + std::to_string(call.code) : "ok";
  }

  // The program's calls since the cause of a check, a run of like calls in one entry.
  std::string callsSince() const {
    const auto calls = options_.calls->callsOf(program_, cause_);
    if (calls.empty()) return "it made no call since " + formatTime(causeMs_);
    // Points into `calls`, which therefore has to stay unchanged until the text is built.
    struct Run {
      const workbench::CallLog::Call* first;
      const workbench::CallLog::Call* last;
      size_t count;
    };
    std::vector<Run> runs;
    for (const auto& c : calls) {
      // Only neighbours with the same method, parameters and reply are joined: three equal calls
      // in a row make one entry with "x3", and a different call between them splits it in two.
      if (!runs.empty() && runs.back().last->method == c.method && runs.back().last->params == c.params &&
          replyOf(*runs.back().last) == replyOf(c)) {
        runs.back().last = &c;
        ++runs.back().count;
      } else {
        runs.push_back({&c, &c, 1});
      }
    }
    std::string text = "its calls since " + formatTime(causeMs_) + ":";
    // The latest entries are kept: with 15 runs and a limit of 12, the first 3 are left out and
    // their number is given.
    const size_t from = runs.size() > kCallsShown ? runs.size() - kCallsShown : 0;
    if (from) text += " (" + std::to_string(from) + " earlier kinds of call left out)";
    for (size_t i = from; i < runs.size(); ++i) {
      const Run& r = runs[i];
      text += "\n      " + formatTime(msOf(r.first->at)) + " " + r.first->method + " " + clip(r.first->params.dump(), 100) +
              " -> " + replyOf(*r.first);
      if (r.count > 1) text += " (x" + std::to_string(r.count) + " to " + formatTime(msOf(r.last->at)) + ")";
    }
    return text;
  }

  std::string methodsText(const Step& step) const {
    // Puts into words the conditions that matches() tests, so a new condition there needs its
    // words here.
    std::string text;
    for (const auto& m : step.methods) text += (text.empty() ? "" : " or ") + m;
    if (step.pump) text += " for pump " + std::to_string(*step.pump);
    const json params = substituted(step.params);
    if (!params.empty()) text += " with " + params.dump();
    if (step.code) text += " answered " + std::to_string(*step.code);
    return text;
  }

  // The deliveries the program has cleared since the exam began, by its own ClearDelivery.
  std::set<json> clearedByProgram() const {
    // Counts from the start of the exam and not from the last move, because the program may have
    // settled a delivery before that move. A call that was refused or not answered does not count.
    std::set<json> cleared;
    for (const auto& call : options_.calls->callsOf(program_, wallStart_))
      if (call.method == "ClearDelivery" && call.replied && call.code == 0) cleared.insert(call.params.value("ID", json()));
    return cleared;
  }

  static std::string deliveryText(const json& d) {
    char text[160];
    // Volumes come in millilitres and values in hundredths: 20500 and 12345 print as 20.500 L and
    // R$ 123.45.
    std::snprintf(text, sizeof text, "delivery %d (pump %d, %.3f L, R$ %.2f)", d.value("ID", 0), d.value("Pump", 0),
                  d.value("VolumeMl", 0) / 1000.0, d.value("ValueCentavos", 0) / 100.0);
    return text;
  }

  // Why the station is not yet as the check expects; none when it is.
  std::optional<std::string> stateMisses(const Step& step) {
    if (!step.fields.empty()) {
      // Stays null when the station does not list the pump; every wanted member is then reported
      // as missing. A step with `fields` must also have its pump set.
      json pump;
      for (const auto& p : station_.value("Pumps", json::array()))
        if (p.value("Number", 0) == *step.pump) pump = p;
      const json wanted = substituted(step.fields);
      if (!holds(pump, wanted))
        return "pump " + std::to_string(*step.pump) + " shows " + clip(differences(pump, wanted), 300);
    }
    if (!step.delivery.is_null()) {
      json wanted = substituted(step.delivery);
      if (step.pump) wanted["Pump"] = *step.pump;
      const json* last = nullptr;
      // Goes from the highest ID down, so of several matches the one with the highest ID is saved.
      // Deliveries that have gone from the station are still searched. `last` keeps the first one
      // met at the right pump, for the message when none matches.
      for (auto it = deliveries_.rbegin(); it != deliveries_.rend(); ++it) {
        if (holds(it->second.record, wanted)) {
          save(step, it->second.record);
          return std::nullopt;
        }
        const bool samePump = !wanted.contains("Pump") || it->second.record.value("Pump", json()) == wanted["Pump"];
        if (!last && samePump) last = &it->second.record;
      }
      const std::string where = wanted.contains("Pump") ? " at pump " + wanted["Pump"].dump() : "";
      return "no delivery with " + wanted.dump() +
             (last ? "; the latest" + where + " has " + clip(differences(*last, wanted), 300) : "; none came" + where);
    }
    if (step.paid) {
      const std::set<json> cleared = clearedByProgram();
      bool any = false;
      for (const auto& [id, d] : deliveries_) {
        if (!step.pump || d.record.value("Pump", 0) == *step.pump) any = true;
        const json& r = d.record;
        if (step.pump && r.value("Pump", 0) != *step.pump) continue;
        // A delivery still present must have reached state 2 before the question of payment comes
        // up, whoever holds it.
        if (d.present && r.value("State", 0) != 2) return deliveryText(r) + " is still running";
        const int32_t lockedBy = r.value("LockedBy", -1);
        if (lockedBy != -1 && lockedBy != program_) continue;  // another's to settle
        // Being gone is not enough: the ID must be among those that the program itself cleared. A
        // delivery locked by nobody, with -1, is also the program's to settle.
        if (!cleared.contains(json(id)))
          return deliveryText(r) + (d.present ? " is still owed" : " went, but not by the program's ClearDelivery");
      }
      // Without this the check would pass at once, before anything had been delivered.
      if (!any) return "no delivery was made" + (step.pump ? " at pump " + std::to_string(*step.pump) : std::string());
    }
    return std::nullopt;
  }

  // The members of `wanted` that `record` has otherwise, with what it has.
  static std::string differences(const json& record, const json& wanted) {
    std::string text;
    for (const auto& [key, value] : wanted.items()) {
      // Each member is tested as an object of its own, so the list follows the same rules of
      // comparison as the match that failed.
      if (holds(record, json{{key, value}})) continue;
      text += (text.empty() ? "" : ", ") + key + " " +
              (record.is_object() && record.contains(key) ? record.at(key).dump() : std::string("missing")) +
              " (expected " + value.dump() + ")";
    }
    return text;
  }

  // An observation: its verdict goes to the report and the transcript; the exam goes on.
  void observe(const Step& step) {
    // Relies on exam mode, as it reads the call log and writes named verdicts to the report. Times
    // are taken from the clock as the step finds it, while calls are counted from the last move.
    const int64_t startedMs = now_;
    const int64_t deadline = now_ + step.withinMs;
    std::optional<std::string> failure;
    std::string passed = "passed";
    switch (step.kind) {
      case Step::Kind::ExpectCall:
        for (;;) {
          // The look comes before the wait, so a call made between the last move and this step
          // passes at once. After the last wait there is one more look before the deadline is
          // judged.
          if (const auto found = matching(step); !found.empty()) {
            passed += ": " + found.front().method + " at " + formatTime(msOf(found.front().at));
            break;
          }
          if (now_ >= deadline) {
            failure = "no " + methodsText(step) + " within " + formatTime(step.withinMs) + "; " + callsSince();
            break;
          }
          advanceTo(std::min(deadline, now_ + kStepMs));
        }
        break;
      case Step::Kind::ExpectNoCall:
        // The full time has to pass before counting, as a further call could come until the end.
        // With `most` at 2, a third matching call since the last move fails the check.
        advanceTo(deadline);
        if (const auto found = matching(step); found.size() > static_cast<size_t>(step.most))
          failure = std::to_string(found.size()) + " calls of " + methodsText(step) + " (at most " +
                    std::to_string(step.most) + " expected); " + callsSince();
        break;
      default:
        for (;;) {
          // The first look needs a fresh state, since the clock may not have been moved for this
          // step; waiting would renew it only afterwards.
          poll();
          const auto misses = stateMisses(step);
          if (!misses) break;
          if (now_ >= deadline) {
            failure = *misses + " after " + formatTime(step.withinMs) + "; " + callsSince();
            break;
          }
          advanceTo(std::min(deadline, now_ + kStepMs));
        }
        if (!failure && !step.save.empty()) passed += ", saved " + savedNames(step);
    }
    if (step.check.empty()) {  // a state the exam waits for, not a check of the program
      // Later steps build on the state waited for, so a miss is thrown and ends the exam. A named
      // check only records its verdict, and the exam goes on.
      if (failure) throw Failure{*failure};
      line(step, what(step), passed);
      return;
    }
    exam_->checks.push_back({step.check, step.statement,
                             failure ? CheckOutcome::Result::Failed : CheckOutcome::Result::Passed,
                             failure.value_or(""), now_ - startedMs});
    line(step, what(step), failure ? "FAILED: " + *failure : passed);
  }


  const Scenario& scenario_;
  const RunOptions& options_;
  std::ostream& out_;
  ExamReport* exam_ = nullptr;  // none: a scenario
  Clock::time_point examStart_;
  // 0 until the program has logged on; noteEnded() relies on that.
  int32_t program_ = 0;
  Clock::time_point cause_;  // when the last move began: what a check looks at starts there
  // The same moment as `cause_` on the run's own clock, for use in messages.
  int64_t causeMs_ = 0;
  json station_;
  std::map<int32_t, workbench::CallLog::Delivery> deliveries_;
  std::map<int32_t, int32_t> pumpIds_;  // pump number -> ID
  std::optional<int> endedStatus_;
  std::map<std::string, LiveClient> clients_;
  std::map<std::string, json> saved_;
  // The run's clock in milliseconds: added up by the advances in a scenario, read from the wall
  // clock in an exam.
  int64_t now_ = 0;
  int64_t controlId_ = 0;
  int64_t markers_ = 0;
  int64_t checks_ = 0;
  // The wall time of the run's 0 ms; a scenario's pacing and an exam's clock both count from it.
  std::chrono::steady_clock::time_point wallStart_;
};

}  // namespace

bool runScenario(const Scenario& scenario, const RunOptions& options, std::ostream& transcript) {
  // A new Run for each call, so no saved values or connections carry over from one scenario to the
  // next.
  return Run(scenario, options, transcript).run();
}

ExamReport runExam(const Scenario& exam, const RunOptions& options, std::ostream& transcript) {
  return Run(exam, options, transcript).examine();
}

std::function<std::optional<std::string>(const std::string&)> controlOn(asio::io_context& io, Server& server,
                                                                        std::string token,
                                                                        const std::atomic<bool>& stopped) {
  // For a server that stays the same object. It is held by reference, so it must outlive the
  // returned function.
  return controlOn(io, [&server]() -> Server& { return server; }, std::move(token), stopped);
}

std::function<std::optional<std::string>(const std::string&)> controlOn(asio::io_context& io,
                                                                        std::function<Server&()> server,
                                                                        std::string token,
                                                                        const std::atomic<bool>& stopped) {
  // The server that has seen the token; touched on the io thread only.
  auto authenticated = std::make_shared<Server*>(nullptr);
  // The returned function blocks until the io thread has done the work, so it must be called from
  // another thread; on the io thread it would wait for itself.
  return [&io, server = std::move(server), token = std::move(token), authenticated,
          &stopped](const std::string& line) -> std::optional<std::string> {
    // Shared because the caller may leave early when `stopped` is set, while the posted work still
    // has a reply to store.
    auto reply = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = reply->get_future();
    asio::post(io, [reply, server, line, authenticated, &token] {
      Server& serving = server();
      // The server is asked for again with each line, since a restart can put another object in
      // its place. When the address differs from the last one, the token is sent ahead of the
      // line; the answer to it is dropped, so a refusal shows only in the reply to the line
      // itself.
      if (*authenticated != &serving) {
        *authenticated = &serving;
        serving.handleControlLine(
            json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "sim.Authenticate"}, {"params", {{"Token", token}}}}.dump(),
            [](std::optional<std::string>) {});
      }
      serving.handleControlLine(line, [reply](std::optional<std::string> text) { reply->set_value(std::move(text)); });
    });
    // Wakes every 100 ms to look at `stopped`, so that a server that no longer answers does not
    // hold the caller for good. The caller then gets none, which it treats as no reply.
    while (future.wait_for(100ms) != std::future_status::ready)
      if (stopped) return std::nullopt;
    return future.get();
  };
}

}  // namespace pomra::server::scenario
