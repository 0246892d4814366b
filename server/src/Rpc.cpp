/*
 * Turns a JSON method name and its params into a call on the Forecourt model, and the answer into
 * a result object. A static table maps method names to small handlers, which read their arguments
 * through Params and pass them on; commands with nothing to report answer with an empty object.
 * Params checks type and range before narrowing, so a malformed argument throws RpcError before
 * the model is called. Refusals from Params, the handlers and the model all travel up as RpcError,
 * and nothing here catches them.
 */
#include "Rpc.h"

#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>

#include "pomra_codes.h"

namespace pomra::server {

using nlohmann::json;

namespace {
// Static because Params keeps a reference to what this returns: a temporary would be gone by the
// first lookup.
const json& emptyObject() {
  static const json empty = json::object();
  return empty;
}
}  // namespace

// Both branches are lvalues of one type, so params_ binds to the caller's object without a copy,
// and the caller must keep that object alive as long as the Params. A null counts as no
// parameters; an array, the by-position form, is refused.
Params::Params(const json& params) : params_(params.is_null() ? emptyObject() : params) {
  if (!params_.is_object()) throw RpcError{JsonRpc::InvalidParams, "params must be an object"};
}

const json& Params::get(const char* name) const {
  auto it = params_.find(name);
  if (it == params_.end()) invalid(name, "missing");
  return *it;
}

void Params::invalid(const char* name, const std::string& what) {
  throw RpcError{JsonRpc::InvalidParams, std::string("Invalid params: ") + name + ": " + what};
}

int64_t Params::integer(const char* name, int64_t min, int64_t max) const {
  const json& v = get(name);
  if (!v.is_number_integer()) invalid(name, "expected an integer");
  const std::string range = "expected " + std::to_string(min) + " to " + std::to_string(max);
  // The parser stores non-negative integers as unsigned 64-bit. Without this test
  // 18446744073709551615 would convert to -1 below and pass any range that includes -1.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    invalid(name, range);
  const int64_t n = v.get<int64_t>();
  if (n < min || n > max) invalid(name, range);
  return n;
}

int32_t Params::int32(const char* name) const {
  return static_cast<int32_t>(integer(name, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int16_t Params::int16(const char* name) const {
  return static_cast<int16_t>(integer(name, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
}

int64_t Params::int64(const char* name) const {
  return integer(name, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

// Whole numbers are accepted too. NaN has to be stopped here, because every ordered comparison
// with it is false and a range test written as "too low or too high" would let it through.
double Params::real(const char* name) const {
  const json& v = get(name);
  if (!v.is_number()) invalid(name, "expected a number");
  const double d = v.get<double>();
  if (!std::isfinite(d)) invalid(name, "expected a finite number");
  return d;
}

bool Params::boolean(const char* name) const {
  const json& v = get(name);
  if (!v.is_boolean()) invalid(name, "expected true or false");
  return v.get<bool>();
}

std::string Params::text(const char* name, size_t maxBytes) const {
  const json& v = get(name);
  if (!v.is_string()) invalid(name, "expected a string");
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() > maxBytes) invalid(name, "longer than " + std::to_string(maxBytes) + " bytes");
  // unsigned char matters: where char is signed, the UTF-8 bytes from 0x80 up would be negative,
  // fall below 0x20 and be refused as control characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) invalid(name, "control characters are not allowed");
  return s;
}

namespace {

using Handler = std::function<json(Forecourt&, const Params&, int32_t clientId)>;

// An ordinal from 1 up; one outside the list is "not found", like an unknown ID.
int32_t ordinal(const Params& p) { return p.int32("Index"); }

// Built on the first call and used by both isForecourtMethod and callForecourt, so an entry added
// here is known to both. An entry starting with "sim." can be called without a logon, since
// dispatch in Server.cpp sends those here before its session check.
const std::unordered_map<std::string, Handler>& handlers() {
  static const std::unordered_map<std::string, Handler> table = {
      {"SetDateTime",
       [](Forecourt& f, const Params& p, int32_t) {
         // The upper bound is exclusive: 2958465 is 31 December 9999, so 2958465.75, six in the
         // evening of that day, still passes.
         const double dt = p.real("DateTime");
         // From 1 January 1900 to 31 December 9999.
         if (dt < 2.0 || dt >= 2958466.0) throw RpcError{code(Result::InvalidParameter), "DateTime out of range"};
         f.setDateTime(dt);
         return json::object();
       }},
      // ---- grades, tanks, pumps, hoses
      {"GetGradesCount",
       [](Forecourt& f, const Params&, int32_t) { return json{{"pCount", f.station().grades.size()}}; }},
      {"GetGradeByOrdinal",
       [](Forecourt& f, const Params& p, int32_t) {
         // Ordinals start at 1 and the vector at 0: with three grades, 1 to 3 read elements 0 to
         // 2, while 0 and 4 are refused before they can become an index.
         const int32_t i = ordinal(p);
         const auto& grades = f.station().grades;
         if (i < 1 || i > static_cast<int32_t>(grades.size()))
           throw RpcError{code(Result::NotFound), "no grade at ordinal " + std::to_string(i)};
         return json{{"pID", grades[i - 1].id}};
       }},
      {"GetGradePropertiesEx", [](Forecourt& f, const Params& p, int32_t) { return f.gradeProperties(p.int32("ID")); }},
      {"GetTanksCount",
       [](Forecourt& f, const Params&, int32_t) { return json{{"pCount", f.station().tanks.size()}}; }},
      {"GetTankByOrdinal",
       [](Forecourt& f, const Params& p, int32_t) {
         const int32_t i = ordinal(p);
         const auto& tanks = f.station().tanks;
         if (i < 1 || i > static_cast<int32_t>(tanks.size()))
           throw RpcError{code(Result::NotFound), "no tank at ordinal " + std::to_string(i)};
         return json{{"pID", tanks[i - 1].id}};
       }},
      {"GetTankPropertiesEx", [](Forecourt& f, const Params& p, int32_t) { return f.tankProperties(p.int32("ID")); }},
      {"GetPumpsCount", [](Forecourt& f, const Params&, int32_t) { return json{{"pCount", f.pumpCount()}}; }},
      {"GetPumpByOrdinal",
       [](Forecourt& f, const Params& p, int32_t) {
         const int32_t i = ordinal(p);
         if (i < 1 || i > f.pumpCount()) throw RpcError{code(Result::NotFound), "no pump at ordinal " + std::to_string(i)};
         return json{{"pID", f.pumpIdAt(i - 1)}};
       }},
      {"GetPumpPropertiesEx", [](Forecourt& f, const Params& p, int32_t) { return f.pumpProperties(p.int32("ID")); }},
      {"GetPumpHoseByNumber",
       [](Forecourt& f, const Params& p, int32_t) {
         return json{{"pHoseID", f.pumpHoseByNumber(p.int32("ID"), p.int32("Number"))}};
       }},
      {"GetAllPumpStatuses", [](Forecourt& f, const Params&, int32_t) { return f.allPumpStatuses(); }},
      {"GetHosesCount", [](Forecourt& f, const Params&, int32_t) { return json{{"pCount", f.hoseCount()}}; }},
      {"GetHoseByOrdinal",
       [](Forecourt& f, const Params& p, int32_t) { return json{{"pID", f.hoseIdByOrdinal(ordinal(p))}}; }},
      {"GetHosePropertiesEx2", [](Forecourt& f, const Params& p, int32_t) { return f.hoseProperties(p.int32("ID")); }},
      {"GetHoseSummaryEx", [](Forecourt& f, const Params& p, int32_t) { return f.hoseSummary(p.int32("ID")); }},
      {"SetHosePrices",
       [](Forecourt& f, const Params& p, int32_t) {
         // Arguments are evaluated in no fixed order, so with two bad parameters either may be the
         // one named in the error.
         f.setHosePrices(p.int32("ID"), p.int16("DurationType"), p.int16("PriceType"), p.real("Price1"),
                         p.real("Price2"));
         return json::object();
       }},
      // ---- pump control
      {"Authorise",
       [](Forecourt& f, const Params& p, int32_t client) {
         f.authorise(p.int32("ID"), client);
         return json::object();
       }},
      {"CancelAuthorise",
       [](Forecourt& f, const Params& p, int32_t) {
         f.cancelAuthorise(p.int32("ID"));
         return json::object();
       }},
      {"LoadPreset",
       [](Forecourt& f, const Params& p, int32_t client) {
         f.loadPreset(p.int32("ID"), p.int16("LimitType"), p.real("Value"), p.int16("Hose"), p.int16("PriceLevel"),
                      client);
         return json::object();
       }},
      {"TagAuthorise",
       [](Forecourt& f, const Params& p, int32_t client) {
         f.tagAuthorise(p.int32("ID"), p.int64("Tag"), p.int16("LimitType"), p.real("Value"), p.int16("Hose"),
                        p.int16("PriceLevel"), client);
         return json::object();
       }},
      // ---- deliveries
      {"GetDeliveriesCount", [](Forecourt& f, const Params&, int32_t) { return json{{"pCount", f.deliveryCount()}}; }},
      {"GetDeliveryByOrdinal",
       [](Forecourt& f, const Params& p, int32_t) { return json{{"pID", f.deliveryIdByOrdinal(ordinal(p))}}; }},
      {"GetDeliveryPropertiesEx4",
       [](Forecourt& f, const Params& p, int32_t) { return f.deliveryProperties(p.int32("ID")); }},
      {"LockDelivery",
       [](Forecourt& f, const Params& p, int32_t client) {
         // A lock belongs to a client, so the caller's number goes along; endSession in Server.cpp
         // hands the same number to releaseLocks when the logon ends.
         f.lockDelivery(p.int32("ID"), client);
         return json::object();
       }},
      {"ClearDelivery",
       [](Forecourt& f, const Params& p, int32_t client) {
         f.clearDelivery(p.int32("ID"), p.int16("DelType"), client);
         return json::object();
       }},
      // ---- card reads
      {"GetCardReadByOrdinal",
       [](Forecourt& f, const Params& p, int32_t) { return json{{"pID", f.cardReadIdByOrdinal(ordinal(p))}}; }},
      {"GetCardReadProperties",
       [](Forecourt& f, const Params& p, int32_t) { return f.cardReadProperties(p.int32("ID")); }},
      {"DeleteCardRead",
       [](Forecourt& f, const Params& p, int32_t) {
         f.deleteCardRead(p.int32("ID"));
         return json::object();
       }},
      // ---- the simulated field
      {"sim.LiftNozzle",
       [](Forecourt& f, const Params& p, int32_t) {
         f.liftNozzle(p.int32("Pump"), p.int32("Hose"));
         return json::object();
       }},
      {"sim.HangNozzle",
       [](Forecourt& f, const Params& p, int32_t) {
         f.hangNozzle(p.int32("Pump"));
         return json::object();
       }},
      {"sim.ReadCard",
       [](Forecourt& f, const Params& p, int32_t) {
         const int32_t pump = p.int32("Pump");
         const auto cardType = static_cast<int16_t>(p.integer("CardType", 0, 32767));
         const int64_t tag = p.int64("Tag");
         // Name and Number may be left out, giving an empty name and 0. A member that is present
         // but null counts as given and is refused for its type.
         const std::string name = p.has("Name") ? p.text("Name", 40) : std::string();
         const auto number = static_cast<int32_t>(p.has("Number") ? p.integer("Number", 0, 999999) : 0);
         return json{{"CardReadID", f.readCard(pump, cardType, tag, name, number)}};
       }},
      {"sim.SetPumpOnline",
       [](Forecourt& f, const Params& p, int32_t) {
         f.setPumpOnline(p.int32("Pump"), p.boolean("Online"));
         return json::object();
       }},
      {"sim.ServerEvent",
       [](Forecourt& f, const Params& p, int32_t) {
         f.serverEvent(100, p.text("Text", 200));
         return json::object();
       }},
      {"sim.EmitEvents",
       [](Forecourt& f, const Params& p, int32_t) {
         // The whole batch is emitted inside this one call, during which the io thread serves
         // nothing else. Marker is the text of the closing server event, by which a client can
         // tell that the batch has reached it.
         return json{{"Marker", f.emitLoad(static_cast<int32_t>(p.integer("Count", 0, 100000)))}};
       }},
      {"sim.RaiseTankAlarm",
       [](Forecourt& f, const Params& p, int32_t) {
         f.raiseTankAlarm(p.int32("Tank"), p.int32("Mask"));
         return json::object();
       }},
  };
  return table;
}

}  // namespace

bool isForecourtMethod(const std::string& method) { return handlers().count(method) != 0; }

// The lookup can still fail here: dispatch tests ordinary names with isForecourtMethod first, but
// not those starting with "sim.".
json callForecourt(Forecourt& forecourt, const std::string& method, const Params& params, int32_t clientId) {
  auto it = handlers().find(method);
  if (it == handlers().end()) throw RpcError{JsonRpc::MethodNotFound, "Method not found: " + method};
  return it->second(forecourt, params, clientId);
}

// rfind from position 0 can match at the start only, which makes it a prefix test. The rule goes
// by name, not by the table: a new reading method must start with Get or be listed here, and an
// unknown GetFoo counts as a query too, so its refusal is not logged.
bool isQuery(const std::string& method) {
  return method.rfind("Get", 0) == 0 || method == "TestConnection" || method == "sim.State";
}

}  // namespace pomra::server
