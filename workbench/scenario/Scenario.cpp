/*
 * Turns the JSON text of a scenario or exam into a Scenario of clients and timed steps, and throws
 * a ScenarioError naming the place at the first mistake. parseScenario reads the top level and the
 * clients, then walks the steps in file order, wrapping each in an Object that tracks which
 * members were read and passing it to one Reading shared by all steps. That Reading carries what
 * earlier steps established, the saved names and the check names, so a step can refer back but not
 * ahead. Pumps, hoses, tanks and event types are checked here against the station and the event
 * records, before anything is run. After a step is read, done() must be called on its Object,
 * since that is what catches misspelt members.
 */
#include "Scenario.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <set>

#include "EventRecords.h"

namespace pomra::server::scenario {

using nlohmann::json;

namespace {

// Being noreturn lets lookups such as hose() and tank() end in a call to it without returning a
// value.
[[noreturn]] void fail(const std::string& place, const std::string& what) { throw ScenarioError(place + ": " + what); }

// One JSON object of the file, read member by member; any member left unread is an error.
class Object {
 public:
  // Keeps a reference to the value, not a copy, so the parsed document must outlive the Object.
  // The place is a path such as scenario.steps[3], which at() extends with a member's name for
  // error messages.
  Object(const json& value, std::string place) : value_(value), place_(std::move(place)) {
    if (!value_.is_object()) fail(place_, "expected an object");
  }

  const std::string& place() const { return place_; }
  std::string at(const std::string& member) const { return place_ + "." + member; }
  // Asking does not count as reading: a member that is only tested with has() is still reported by
  // done(). This is how a member that is valid for one action is refused on another.
  bool has(const std::string& member) const { return value_.contains(member); }

  // The typed readers below all come through here, so each of them marks its member as used and
  // fails on a missing one. Optional members therefore need a has() first.
  const json& raw(const std::string& member) {
    used_.insert(member);
    if (!value_.contains(member)) fail(at(member), "missing");
    return value_.at(member);
  }

  int64_t integer(const std::string& member, int64_t min, int64_t max) {
    const json& v = raw(member);
    // The type is tested before the value is fetched. A number written with a fraction, such as
    // 5.0, is a floating-point value in JSON for this library and is refused even though it is
    // whole.
    if (!v.is_number_integer() || v.get<int64_t>() < min || v.get<int64_t>() > max)
      fail(at(member), "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    return v.get<int64_t>();
  }

  double real(const std::string& member, double min, double max) {
    const json& v = raw(member);
    if (!v.is_number() || v.get<double>() < min || v.get<double>() > max)
      fail(at(member), "expected a number from " + trim(min) + " to " + trim(max));
    return v.get<double>();
  }

  bool boolean(const std::string& member) {
    const json& v = raw(member);
    if (!v.is_boolean()) fail(at(member), "expected true or false");
    return v.get<bool>();
  }

  std::string text(const std::string& member, size_t maxBytes) {
    const json& v = raw(member);
    // The limit counts bytes, not characters, so an accented letter in UTF-8 uses two of them.
    // Empty text is refused too, so a caller never gets an empty string back.
    if (!v.is_string() || v.get<std::string>().empty() || v.get<std::string>().size() > maxBytes)
      fail(at(member), "expected a text of 1 to " + std::to_string(maxBytes) + " bytes");
    const std::string s = v.get<std::string>();
    // The unsigned char parameter matters: with a signed char the bytes of UTF-8 letters would be
    // negative, fall below 0x20 and be refused as control characters.
    if (std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
      fail(at(member), "control characters are not allowed");
    return s;
  }

  int64_t duration(const std::string& member, int64_t max) {
    const auto ms = parseDuration(raw(member));
    if (!ms) fail(at(member), "expected a time such as \"12.5s\", \"500ms\", \"2min\" or whole milliseconds");
    if (*ms > max) fail(at(member), "at most " + formatTime(max));
    return *ms;
  }

  // Every member was read: a misspelt one is an error, not a silent default.
  void done() const {
    // Must run after all reads of this object, or members not yet read would be reported as
    // unknown. It looks at this level only; a nested object needs an Object and a done() of its
    // own.
    for (const auto& [key, value] : value_.items())
      if (!used_.contains(key)) fail(at(key), "unknown member");
  }

 private:
  // Prints limits in their short form for messages: 0.001 stays 0.001 and 200 has no trailing
  // zeros, where std::to_string would give 200.000000.
  static std::string trim(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", v);
    return buffer;
  }

  const json& value_;
  std::string place_;
  std::set<std::string> used_;
};

// Days from 30 December 1899 (the OLE epoch) to a civil date.
int64_t oleDays(int64_t y, int64_t m, int64_t d) {
  // Howard Hinnant's days_from_civil, then moved from 1970 to 1899.
  y -= m <= 2;
  // Years are counted from March, so a leap day falls at the end of its year; January and February
  // belong to the year before. An era is 400 years, or 146097 days.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves the count to 1970 and 25569 moves it on to 1899. For 2025-01-01: y is 2024, era
  // 5, yoe 24, doy 306, doe 9072, so 730485 + 9072 - 719468 + 25569 = 45658.
  return era * 146097 + doe - 719468 + 25569;
}

// Gives an OLE date: whole days, plus the time of day as a fraction. 2025-01-01T08:00:00 becomes
// 45658 + 28800 / 86400, about 45658.333.
double parseStart(const std::string& place, const json& value) {
  static const std::regex form(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2}))");
  std::smatch m;
  // A value that is not a string becomes empty text, which the pattern refuses, so both mistakes
  // get the same message.
  const std::string text = value.is_string() ? value.get<std::string>() : std::string();
  if (!std::regex_match(text, m, form)) fail(place, "expected a date-time such as \"2025-01-01T08:00:00\"");
  const int y = std::stoi(m[1]), mo = std::stoi(m[2]), d = std::stoi(m[3]);
  const int h = std::stoi(m[4]), mi = std::stoi(m[5]), s = std::stoi(m[6]);
  // February is listed with 29 days; the separate leap test below refuses the 29th in other years.
  // The month's range is tested before it is used as an index here.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (y < 1990 || y > 2099 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) ||
      h > 23 || mi > 59 || s > 59)
    fail(place, "no such date-time from 1990 to 2099: " + text);
  return static_cast<double>(oleDays(y, mo, d)) + (h * 3600 + mi * 60 + s) / 86400.0;
}

// The control methods a step may name through its "do", with the members it takes.
struct Reading {
  // Station and clients are held by reference, so both must outlive the Reading, and the clients
  // must all be in the map before the first step is read.
  const Station& station;
  const std::map<std::string, Client>& clients;
  std::set<std::string> saved;  // names of values saved by the steps so far
  bool exam = false;
  std::set<std::string> checks;  // the names of the exam's checks so far

  int32_t pump(Object& o) {
    const auto n = static_cast<int32_t>(o.integer("pump", 1, 50));
    if (std::none_of(station.pumps.begin(), station.pumps.end(), [&](const PumpConfig& p) { return p.number == n; }))
      fail(o.at("pump"), "no such pump");
    return n;
  }

  // The pump number must already have passed pump(). An unknown pump would be reported here as a
  // missing hose.
  int32_t hose(Object& o, int32_t pumpNumber) {
    const auto n = static_cast<int32_t>(o.integer("hose", 1, 4));
    for (const auto& p : station.pumps)
      if (p.number == pumpNumber &&
          std::any_of(p.hoses.begin(), p.hoses.end(), [&](const HoseConfig& h) { return h.number == n; }))
        return n;
    fail(o.at("hose"), "no such hose on pump " + std::to_string(pumpNumber));
  }

  // Returns a reference into the station, so callers can use the tank's capacity and water volume
  // without a second lookup.
  const TankConfig& tank(Object& o) {
    const auto n = static_cast<int32_t>(o.integer("tank", 1, 99));
    for (const auto& t : station.tanks)
      if (t.number == n) return t;
    fail(o.at("tank"), "no such tank");
  }

  std::string client(Object& o) {
    const std::string name = o.text("client", 40);
    if (!clients.contains(name)) fail(o.at("client"), "no such client: " + name);
    return name;
  }

  // A value that may be "$name", saved by an earlier step.
  void checkSaved(const std::string& place, const json& value) const {
    // Walks objects and lists to any depth and extends the place on the way, so an error points at
    // the exact value. Only a leading $ makes a reference: "$sale" must have been saved, while "R$
    // 5" is plain text.
    if (value.is_string()) {
      const auto& s = value.get_ref<const std::string&>();
      if (!s.empty() && s[0] == '$' && !saved.contains(s.substr(1)))
        fail(place, s + " is not saved by an earlier step");
    } else if (value.is_object()) {
      for (const auto& [k, v] : value.items()) checkSaved(place + "." + k, v);
    } else if (value.is_array()) {
      for (size_t i = 0; i < value.size(); ++i) checkSaved(place + "[" + std::to_string(i) + "]", value[i]);
    }
  }

  // A missing member gives an empty object, not null. The references in it are checked but left as
  // they are, so the returned copy still holds "$name" where the step used one.
  json fieldsObject(Object& o, const std::string& member) {
    if (!o.has(member)) return json::object();
    const json& v = o.raw(member);
    if (!v.is_object()) fail(o.at(member), "expected an object of members and their values");
    checkSaved(o.at(member), v);
    return v;
  }

  // An event type that the server sends.
  static int16_t eventType(Object& o) {
    const auto type = static_cast<int16_t>(o.integer("event", 1, 32767));
    if (!wire::recordMembers(type)) fail(o.at("event"), "the server sends no event " + std::to_string(type));
    return type;
  }

  // An expectation names only members that the record of its event type has: a misspelt
  // one would never match, and the step would fail with no word of why.
  static void checkMembers(Object& o, int16_t type, const json& fields) {
    // Dereferenced without a test, so the type must have come from eventType(), which refuses
    // types that have no record.
    const std::vector<std::string>& members = *wire::recordMembers(type);
    for (const auto& [name, value] : fields.items())
      if (std::find(members.begin(), members.end(), name) == members.end())
        fail(o.at("fields") + "." + name, "event " + std::to_string(type) + " has no member " + name);
  }

  // Reads a map from the name to save under to the member whose value is saved. It has to run
  // after the step's other members: its names join `saved` here, and a step could otherwise refer
  // to a value that it has yet to produce itself.
  void readSave(Object& o, Step& step) {
    if (!o.has("save")) return;
    Object save(o.raw("save"), o.at("save"));
    for (const auto& [name, member] : o.raw("save").items()) {
      static const std::regex word(R"([A-Za-z][A-Za-z0-9_]{0,31})");
      if (!std::regex_match(name, word)) fail(save.at(name), "a name is a letter, then letters, digits or _");
      step.save[name] = save.text(name, 64);
      saved.insert(name);
    }
    save.done();
  }

  ReplyCheck readReply(Object& o) {
    ReplyCheck check;
    if (!o.has("expect")) return check;
    Object e(o.raw("expect"), o.at("expect"));
    if (e.has("code")) check.code = static_cast<int32_t>(e.integer("code", -32768, 32767));
    check.result = fieldsObject(e, "result");
    if (e.has("reply")) check.reply = e.boolean("reply");
    if (e.has("malformed")) check.malformed = e.boolean("malformed");
    // Tests whether the members are present, not their values, so even a code of 0 is refused
    // beside "reply": false. With no readable reply such a check could not be made.
    if ((!check.reply || check.malformed) && (e.has("code") || e.has("result")))
      fail(e.place(), "a dropped or malformed reply has no code or result to check");
    if (check.code != 0 && e.has("result")) fail(e.at("result"), "a refused call has no result");
    e.done();
    return check;
  }

  // Fills in a step that is sent as one control line. Setting the kind here is also what makes
  // read() go on to accept "expect" and "save" for it.
  void control(Step& step, std::string method, json params, std::string summary) {
    step.kind = Step::Kind::Control;
    step.method = std::move(method);
    step.params = std::move(params);
    step.summary = std::move(summary);
  }

  // Chooses by the step's action, reads that action's members and fills in the step. Members
  // shared by several actions (expect, save, program) are read after the chain, and whatever is
  // still unread is left for the caller's done() to refuse.
  void read(Object& o, Step& step) {
    const std::string& a = step.action;
    const auto num = [](int64_t v) { return std::to_string(v); };
    if (a == "lift") {
      const int32_t p = pump(o);
      const int32_t h = hose(o, p);
      control(step, "sim.LiftNozzle", {{"Pump", p}, {"Hose", h}}, "lift pump " + num(p) + " hose " + num(h));
    } else if (a == "hang") {
      const int32_t p = pump(o);
      control(step, "sim.HangNozzle", {{"Pump", p}}, "hang pump " + num(p));
    } else if (a == "authorise") {
      const int32_t p = pump(o);
      control(step, "sim.StartFlow", {{"Pump", p}}, "authorise pump " + num(p) + " at the pump");
    } else if (a == "stop") {
      const int32_t p = pump(o);
      control(step, "sim.StopFlow", {{"Pump", p}}, "stop pump " + num(p) + " at the pump");
    } else if (a == "preset") {
      const int32_t p = pump(o);
      // Equal answers mean that both or neither were given, and either is an error, so below
      // `volume` alone tells which one is there.
      if (o.has("litres") == o.has("reais")) fail(o.place(), "give either litres or reais");
      const bool volume = o.has("litres");
      const double value = volume ? o.real("litres", 0.001, 99999) : o.real("reais", 0.01, 99999);
      json params{{"Pump", p}, {"LimitType", volume ? 3 : 2}, {"Value", value}};
      // The preset takes hoses as a bit mask, unlike the lift, which takes the hose's number: hose
      // 1 is 1, hose 3 is 1 << 2 = 4.
      if (o.has("hose")) params["Hose"] = 1 << (hose(o, p) - 1);
      control(step, "sim.LoadPreset", params,
              "preset pump " + num(p) + " to " + json(value).dump() + (volume ? " L" : " R$"));
    } else if (a == "flowRate") {
      const int32_t p = pump(o);
      const double lpm = o.real("litresPerMinute", 0.001, 200);
      // Rounded rather than cut off, since a decimal rate times 1000 may land just below the whole
      // number. 35.5 L/min gives 35500; the range read above gives 1 to 200000, which fits 32
      // bits.
      const auto ml = static_cast<int32_t>(std::llround(lpm * 1000));
      control(step, "sim.SetFlowRate", {{"Pump", p}, {"FlowMlPerMin", ml}},
              "pump " + num(p) + " flows at " + json(lpm).dump() + " L/min");
    } else if (a == "card") {
      const int32_t p = pump(o);
      const auto cardType = o.integer("cardType", 0, 32767);
      const auto tag = o.integer("tag", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
      json params{{"Pump", p}, {"CardType", cardType}, {"Tag", tag}};
      if (o.has("name")) params["Name"] = o.text("name", 40);
      if (o.has("number")) params["Number"] = o.integer("number", 0, 999999);
      control(step, "sim.ReadCard", params,
              "card type " + num(cardType) + " tag " + num(tag) + " read at pump " + num(p));
    } else if (a == "offline" || a == "online") {
      const int32_t p = pump(o);
      control(step, "sim.SetPumpOnline", {{"Pump", p}, {"Online", a == "online"}},
              "pump " + num(p) + (a == "online" ? " comes back on line" : " stops responding"));
    } else if (a == "pumpFault") {
      const int32_t p = pump(o);
      const std::string kind = o.text("kind", 32);  // the server names a kind it does not know
      json params{{"Pump", p}, {"Kind", kind}};
      if (o.has("milliseconds")) params["Milliseconds"] = o.integer("milliseconds", 1, 3600000);
      control(step, "sim.PumpFault", params, "pump " + num(p) + " fault " + kind);
    } else if (a == "tankAlarm") {
      const auto& t = tank(o);
      const auto mask = o.integer("mask", 0, 15);
      control(step, "sim.RaiseTankAlarm", {{"Tank", t.number}, {"Mask", mask}},
              "tank " + num(t.number) + " alarms " + num(mask));
    } else if (a == "refill") {
      const auto& t = tank(o);
      control(step, "sim.RefillTank", {{"Tank", t.number}}, "tanker refills tank " + num(t.number));
    } else if (a == "tankLevel") {
      const auto& t = tank(o);
      // The station's volumes are in millilitres and the step's in litres. Water takes up part of
      // the tank: a capacity of 30000000 with 50000 of water allows at most 29950 L.
      const double max = static_cast<double>(t.capacity - t.waterVolume) / 1000.0;
      const double litres = o.real("litres", 0, max);
      control(step, "sim.SetTankLevel", {{"Tank", t.number}, {"VolumeMl", std::llround(litres * 1000)}},
              "tank " + num(t.number) + " gauged at " + json(litres).dump() + " L");
    } else if (a == "traffic") {
      const bool on = o.boolean("on");
      json params{{"On", on}};
      if (o.has("rate")) params["Rate"] = o.real("rate", 0.001, 600);
      control(step, "sim.SetTraffic", params, std::string("traffic ") + (on ? "on" : "off"));
    } else if (a == "pay" || a == "cashierLock") {
      const json& id = o.raw("delivery");
      // The ID of a delivery made during the run is not known yet, so a "$name" is accepted and
      // goes into the params and the summary unresolved.
      if (!id.is_number_integer() && !id.is_string()) fail(o.at("delivery"), "expected a delivery ID or a $name");
      checkSaved(o.at("delivery"), id);
      control(step, a == "pay" ? "sim.PayDelivery" : "sim.LockDelivery", {{"ID", id}},
              std::string(a == "pay" ? "cashier takes payment for" : "cashier locks") + " delivery " +
                  (id.is_string() ? id.get<std::string>() : id.dump()));
    } else if (a == "fault") {
      static const std::set<std::string> kinds{"DelayReplies",  "DropReplies",   "RefuseCalls", "CloseConnection",
                                               "MalformedLine", "OversizedLine", "DropEvents",  "Clear"};
      const std::string kind = o.text("kind", 32);
      if (!kinds.contains(kind)) fail(o.at("kind"), "no such fault: " + kind);
      json params{{"Kind", kind}};
      std::string summary = "fault " + kind;
      if (o.has("client")) {
        step.client = client(o);
        // The scenario names its clients, but the control line carries the ClientID, so the name
        // is translated here. It is also kept in the step, where the exam's "program" check below
        // looks for it.
        params["Client"] = clients.at(step.client).id;
        summary += " on " + step.client;
      }
      if (o.has("count")) params["Count"] = o.integer("count", 0, 1000000);
      if (o.has("milliseconds")) params["Milliseconds"] = o.integer("milliseconds", 1, 600000);
      if (o.has("channel")) {
        const std::string channel = o.text("channel", 8);
        if (channel != "calls" && channel != "events") fail(o.at("channel"), "expected \"calls\" or \"events\"");
        params["Channel"] = channel;
      }
      if (o.has("event")) {
        params["Event"] = eventType(o);
        summary += " of event " + params["Event"].dump();
      }
      control(step, "sim.Fault", params, summary);
    } else if (a == "logon" || a == "logoff" || a == "disconnect") {
      step.client = client(o);
      // These kinds read no "expect" or "save", so either one on such a step is refused as an
      // unknown member.
      step.kind = a == "logon" ? Step::Kind::Logon : a == "logoff" ? Step::Kind::Logoff : Step::Kind::Disconnect;
    } else if (a == "call") {
      step.kind = Step::Kind::Call;
      step.client = client(o);
      step.method = o.text("method", 64);
      // Calls that have steps of their own are refused as plain calls, as are control and rpc
      // methods, so a "call" step cannot bypass the steps meant for them.
      static const std::set<std::string> kOwnSteps{"ClientLogonEx", "ClientLogoff", "Subscribe"};
      if (kOwnSteps.contains(step.method) || step.method.starts_with("sim.") || step.method.starts_with("rpc."))
        fail(o.at("method"), step.method + " is not a client call here (use the logon, logoff or forecourt steps)");
      step.params = fieldsObject(o, "params");
    } else if (a == "expect" || a == "expectNone") {
      step.kind = a == "expect" ? Step::Kind::Expect : Step::Kind::ExpectNone;
      step.client = client(o);
      if (!clients.at(step.client).events) fail(o.at("client"), step.client + " does not take events");
      step.eventType = eventType(o);
      step.fields = fieldsObject(o, "fields");
      checkMembers(o, step.eventType, step.fields);
      step.withinMs = o.has("within") ? o.duration("within", Limits::kMaxWithinMs) : 0;
      // An explicit "within" of 0 is refused just like a missing one, because both leave withinMs
      // at 0. A plain "expect" may leave it out.
      if (step.kind == Step::Kind::ExpectNone && step.withinMs == 0) fail(o.at("within"), "missing");
    } else if (a == "wait") {
      step.kind = Step::Kind::Wait;
    } else if (exam && (a == "expectCall" || a == "expectNoCall" || a == "expectState")) {
      // Outside an exam the exam's actions fall through to the last branch and are reported as
      // unknown.
      observation(o, step);
    } else if (exam && a == "restart") {
      step.kind = Step::Kind::Restart;
    } else {
      fail(o.at("do"), "no such action: " + a);
    }
    if (step.kind == Step::Kind::Control || step.kind == Step::Kind::Call) step.reply = readReply(o);
    // Comes after the reply and the params are read, so a value saved by this step can be used
    // from the next step on, but not in this one.
    if (step.kind == Step::Kind::Control || step.kind == Step::Kind::Call || step.kind == Step::Kind::Expect ||
        step.kind == Step::Kind::ExpectState)
      readSave(o, step);
    // An exam aims a fault at the program under test, whose ClientID it learns at its logon.
    if (exam && step.method == "sim.Fault" && o.has("program")) {
      // Tests that "program" is present, whatever its value, so "program": false beside a client
      // is refused too.
      if (!step.client.empty()) fail(o.at("program"), "a fault goes to a client or to the program, not both");
      step.toProgram = o.boolean("program");
    }
  }


  // An exam's look at what the program under test did: a named check with its statement.
  void observation(Object& o, Step& step) {
    static const std::regex name(R"([a-z][a-z0-9-]{0,47})");
    // A call observation must be a named check. An expectState may go without a name, for instance
    // only to save a value, but then it cannot have a statement either, which would be left
    // unread.
    if (o.has("check") || step.action != "expectState") {
      step.check = o.text("check", 48);
      if (!std::regex_match(step.check, name)) fail(o.at("check"), "a check's name is a-z, 0-9 and -, from a letter");
      // The set makes names unique across the whole exam, and parseScenario later uses it to see
      // that the exam has at least one check.
      if (!checks.insert(step.check).second) fail(o.at("check"), "a second check named " + step.check);
      step.statement = o.text("statement", 200);
    }
    step.withinMs = o.duration("within", Limits::kMaxWithinMs);
    if (o.has("pump")) step.pump = pump(o);
    if (step.action == "expectState") {
      step.kind = Step::Kind::ExpectState;
      if (o.has("paid")) step.paid = o.boolean("paid");
      step.fields = fieldsObject(o, "match");
      if (o.has("delivery")) step.delivery = fieldsObject(o, "delivery");
      // An empty "match" counts as not given, but an empty "delivery" counts as given, since
      // fieldsObject() returns an object for it and not null.
      if (!step.paid && step.fields.empty() && step.delivery.is_null())
        fail(o.place(), "an expectState needs paid, match or delivery");
      if (!step.fields.empty() && !step.pump) fail(o.at("match"), "the pump whose state to match is missing");
      return;
    }
    step.kind = step.action == "expectCall" ? Step::Kind::ExpectCall : Step::Kind::ExpectNoCall;
    const json& methods = o.raw("method");
    // A single name is wrapped in a list of one, so both forms go through the same loop. The list
    // is a temporary that lives until the loop ends.
    for (const json& m : methods.is_array() ? methods : json::array({methods})) {
      if (!m.is_string() || m.get<std::string>().empty() || m.get<std::string>().size() > 64)
        fail(o.at("method"), "expected a method's name or a list of them");
      step.methods.push_back(m.get<std::string>());
    }
    // An empty list passes through the loop above without an error, so it is caught here.
    if (step.methods.empty()) fail(o.at("method"), "expected a method's name or a list of them");
    step.params = fieldsObject(o, "params");
    // "code" belongs to expectCall and "most" to expectNoCall. Given on the other kind, each stays
    // unread and is refused.
    if (step.kind == Step::Kind::ExpectCall && o.has("code"))
      step.code = static_cast<int32_t>(o.integer("code", -32768, 32767));
    if (step.kind == Step::Kind::ExpectNoCall && o.has("most")) step.most = o.integer("most", 0, 1000);
  }
};

}  // namespace

// Returns milliseconds, or nothing for a value it cannot read, so that the caller can name the
// place in its error. A bare number is already in milliseconds; a negative one is refused.
std::optional<int64_t> parseDuration(const json& value) {
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0))
    return value.get<int64_t>();
  if (!value.is_string()) return std::nullopt;
  // The digit limits also rule out overflow: 999999999 hours is about 3.6e15 ms, well within 64
  // bits.
  static const std::regex form(R"((\d{1,9})(?:\.(\d{1,3}))?(ms|s|min|h))");
  std::smatch m;
  const std::string text = value.get<std::string>();
  if (!std::regex_match(text, m, form)) return std::nullopt;
  const std::string unit = m[3];
  const int64_t scale = unit == "ms" ? 1 : unit == "s" ? 1000 : unit == "min" ? 60000 : 3600000;
  std::string fraction = m[2];
  if (!fraction.empty() && unit == "ms") return std::nullopt;  // no fractions of a millisecond
  // Padding to three digits makes the fraction thousandths of the unit: in "12.5s" the 5 becomes
  // 500, giving 12000 + 500 * 1000 / 1000 = 12500. "1.25min" gives 60000 + 250 * 60000 / 1000 =
  // 75000. Multiplying before dividing keeps this exact.
  fraction.resize(3, '0');
  return std::stoll(m[1]) * scale + std::stoll(fraction) * scale / 1000;
}

// Expects a time that is not negative, as the parser's are. 12500 gives "12.500s" and 7 gives
// "0.007s".
std::string formatTime(int64_t ms) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%lld.%03llds", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return buffer;
}

Scenario parseScenario(const std::string& text, const Station& station, bool exam) {
  // Checked before parsing, so that an oversized text costs no parsing. loadScenarioFile relies on
  // this check for files that are too large.
  if (text.size() > Limits::kMaxFileBytes)
    fail("scenario", "larger than " + std::to_string(Limits::kMaxFileBytes) + " bytes");
  json document;
  try {
    document = json::parse(text);
  } catch (const json::parse_error& e) {
    fail("scenario", std::string("not JSON: ") + e.what());
  }
  Object top(document, "scenario");
  Scenario s;
  s.exam = exam;
  s.name = top.text("name", 60);
  // An exam's description is its purpose, in one line (--exam-list shows it).
  if (top.has("description") || exam) s.description = top.text("description", exam ? 160 : 400);
  if (top.has("seed")) s.seed = static_cast<uint32_t>(top.integer("seed", 0, 4294967295LL));
  if (top.has("start")) s.startDateTime = parseStart(top.at("start"), top.raw("start"));

  // Looks clients up by name for the steps; s.clients keeps the same clients in file order.
  std::map<std::string, Client> clients;
  if (top.has("clients")) {
    const json& list = top.raw("clients");
    if (!list.is_array() || list.size() > Limits::kMaxClients)
      fail(top.at("clients"), "expected a list of at most " + std::to_string(Limits::kMaxClients) + " clients");
    std::set<int32_t> ids;
    for (size_t i = 0; i < list.size(); ++i) {
      Object o(list[i], top.at("clients") + "[" + std::to_string(i) + "]");
      Client c;
      c.name = o.text("name", 40);
      c.id = static_cast<int32_t>(o.integer("id", 1, std::numeric_limits<int32_t>::max()));
      if (o.has("type")) c.type = static_cast<int16_t>(o.integer("type", 1, 32767));
      if (o.has("events")) c.events = o.boolean("events");
      if (o.has("echo")) c.echo = o.boolean("echo");
      // Tested after "type" and "events" are both read, so their order in the file makes no
      // difference.
      if (c.events && c.type != 7) fail(o.at("events"), "only a client of type 7 takes events");
      if (clients.contains(c.name)) fail(o.at("name"), "a second client named " + c.name);
      if (!ids.insert(c.id).second) fail(o.at("id"), "a second client with ClientID " + std::to_string(c.id));
      o.done();
      clients[c.name] = c;
      s.clients.push_back(c);
    }
  }

  const json& steps = top.raw("steps");
  if (!steps.is_array() || steps.empty() || steps.size() > Limits::kMaxSteps)
    fail(top.at("steps"), "expected a list of 1 to " + std::to_string(Limits::kMaxSteps) + " steps");
  Reading reading{station, clients, {}, exam, {}};
  // The running time of the steps. "at" sets it, "after" adds to it, and a step with neither
  // shares the previous step's time: "at" 10s, then "after" 5s gives 15000, and a following "at"
  // of 12s is refused. An equal time is allowed.
  int64_t time = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    Object o(steps[i], top.at("steps") + "[" + std::to_string(i) + "]");
    Step step;
    step.place = o.place();
    if (o.has("at") && o.has("after")) fail(o.place(), "give either at or after");
    if (o.has("at")) {
      const int64_t at = o.duration("at", Limits::kMaxDurationMs);
      if (at < time) fail(o.at("at"), formatTime(at) + " is before the previous step's time, " + formatTime(time));
      time = at;
    } else if (o.has("after")) {
      step.afterMs = o.duration("after", Limits::kMaxDurationMs);
      time += *step.afterMs;
    }
    // Each "after" is within the limit by itself, but their sum may pass it. Testing at every step
    // also keeps the sum from growing without bound.
    if (time > Limits::kMaxDurationMs)
      fail(o.place(), "past " + formatTime(Limits::kMaxDurationMs) + " of simulated time");
    step.atMs = time;
    step.action = o.text("do", 32);
    reading.read(o, step);
    o.done();
    s.steps.push_back(std::move(step));
  }
  // Comes last because the steps are read from the top-level object too; any earlier and they
  // would be reported as unknown.
  top.done();
  if (exam && reading.checks.empty()) fail(top.at("steps"), "an exam makes at least one check");
  return s;
}

Scenario loadScenarioFile(const std::string& path, const Station& station, bool exam) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError(path + ": cannot open it");
  std::string text;
  // Reads one byte more than the limit at most. That extra byte is enough for parseScenario to
  // refuse a file that is too large, without loading the rest of it.
  text.resize(Limits::kMaxFileBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A shorter file ends the read early, so the text is cut to the bytes that arrived; the zero
  // bytes left behind them would not parse as JSON.
  text.resize(static_cast<size_t>(in.gcount()));
  try {
    return parseScenario(text, station, exam);
  } catch (const ScenarioError& e) {
    // Puts the file in front of the place, as in "x.json: scenario.steps[3].pump: no such pump".
    throw ScenarioError(path + ": " + e.what());
  }
}

}  // namespace pomra::server::scenario
