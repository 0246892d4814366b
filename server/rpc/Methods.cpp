#include "Methods.h"

#include "Records.h"

#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>

#include "pomra_codes.h"

namespace pomra::server {

using nlohmann::json;

namespace {

using Handler = std::function<json(Forecourt&, const Params&, int32_t clientId)>;

// An ordinal from 1 up; one outside the list is "not found", like an unknown ID.
int32_t ordinal(const Params& p) { return p.int32("Index"); }

const std::unordered_map<std::string, Handler>& handlers() {
  static const std::unordered_map<std::string, Handler> table = {
      {"SetDateTime",
       [](Forecourt& f, const Params& p, int32_t) {
         const double dt = p.real("DateTime");
         // From 1 January 1900 to 31 December 9999.
         if (dt < 2.0 || dt >= 2958466.0) throw Refusal{code(Result::InvalidParameter), "DateTime out of range"};
         f.setDateTime(dt);
         return json::object();
       }},
      // ---- grades, tanks, pumps, hoses
      {"GetGradesCount",
       [](Forecourt& f, const Params&, int32_t) { return json{{"pCount", f.station().grades.size()}}; }},
      {"GetGradeByOrdinal",
       [](Forecourt& f, const Params& p, int32_t) {
         const int32_t i = ordinal(p);
         const auto& grades = f.station().grades;
         if (i < 1 || i > static_cast<int32_t>(grades.size()))
           throw Refusal{code(Result::NotFound), "no grade at ordinal " + std::to_string(i)};
         return json{{"pID", grades[i - 1].id}};
       }},
      {"GetGradePropertiesEx", [](Forecourt& f, const Params& p, int32_t) { return wire::gradeProperties(f, p.int32("ID")); }},
      {"GetTanksCount",
       [](Forecourt& f, const Params&, int32_t) { return json{{"pCount", f.station().tanks.size()}}; }},
      {"GetTankByOrdinal",
       [](Forecourt& f, const Params& p, int32_t) {
         const int32_t i = ordinal(p);
         const auto& tanks = f.station().tanks;
         if (i < 1 || i > static_cast<int32_t>(tanks.size()))
           throw Refusal{code(Result::NotFound), "no tank at ordinal " + std::to_string(i)};
         return json{{"pID", tanks[i - 1].id}};
       }},
      {"GetTankPropertiesEx", [](Forecourt& f, const Params& p, int32_t) { return wire::tankProperties(f, p.int32("ID")); }},
      {"GetPumpsCount", [](Forecourt& f, const Params&, int32_t) { return json{{"pCount", f.pumpCount()}}; }},
      {"GetPumpByOrdinal",
       [](Forecourt& f, const Params& p, int32_t) {
         const int32_t i = ordinal(p);
         if (i < 1 || i > f.pumpCount()) throw Refusal{code(Result::NotFound), "no pump at ordinal " + std::to_string(i)};
         return json{{"pID", f.pumps()[static_cast<size_t>(i - 1)].cfg.id}};
       }},
      {"GetPumpPropertiesEx", [](Forecourt& f, const Params& p, int32_t) { return wire::pumpProperties(f, p.int32("ID")); }},
      {"GetPumpHoseByNumber",
       [](Forecourt& f, const Params& p, int32_t) {
         return json{{"pHoseID", f.pumpHoseByNumber(p.int32("ID"), p.int32("Number"))}};
       }},
      {"GetAllPumpStatuses", [](Forecourt& f, const Params&, int32_t) { return wire::allPumpStatuses(f); }},
      {"GetHosesCount", [](Forecourt& f, const Params&, int32_t) { return json{{"pCount", f.hoseCount()}}; }},
      {"GetHoseByOrdinal",
       [](Forecourt& f, const Params& p, int32_t) { return json{{"pID", f.hoseIdByOrdinal(ordinal(p))}}; }},
      {"GetHosePropertiesEx2", [](Forecourt& f, const Params& p, int32_t) { return wire::hoseProperties(f, p.int32("ID")); }},
      {"GetHoseSummaryEx", [](Forecourt& f, const Params& p, int32_t) { return wire::hoseSummary(f, p.int32("ID")); }},
      {"SetHosePrices",
       [](Forecourt& f, const Params& p, int32_t) {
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
       [](Forecourt& f, const Params& p, int32_t) { return wire::deliveryProperties(f, p.int32("ID")); }},
      {"LockDelivery",
       [](Forecourt& f, const Params& p, int32_t client) {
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
       [](Forecourt& f, const Params& p, int32_t) { return wire::cardReadProperties(f, p.int32("ID")); }},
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
      {"sim.ClearCardReads",
       [](Forecourt& f, const Params&, int32_t) { return json{{"Deleted", f.clearCardReads()}}; }},
      {"sim.EmitEvents",
       [](Forecourt& f, const Params& p, int32_t) {
         return json{{"Marker", f.emitLoad(static_cast<int32_t>(p.integer("Count", 0, 100000)))}};
       }},
      // The forecourt's own authorisation and stop, as an attendant gives them at the pump.
      {"sim.StartFlow",
       [](Forecourt& f, const Params& p, int32_t) {
         f.authorise(f.pumps()[f.pumpIndexByNumber(p.int32("Pump"))].cfg.id, -1);
         return json::object();
       }},
      {"sim.StopFlow",
       [](Forecourt& f, const Params& p, int32_t) {
         f.cancelAuthorise(f.pumps()[f.pumpIndexByNumber(p.int32("Pump"))].cfg.id);
         return json::object();
       }},
      {"sim.RefillTank",
       [](Forecourt& f, const Params& p, int32_t) {
         f.refillTank(p.int32("Tank"));
         return json::object();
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

json callForecourt(Forecourt& forecourt, const std::string& method, const Params& params, int32_t clientId) {
  auto it = handlers().find(method);
  if (it == handlers().end()) throw Refusal{JsonRpc::MethodNotFound, "Method not found: " + method};
  return it->second(forecourt, params, clientId);
}

bool isQuery(const std::string& method) {
  return method.rfind("Get", 0) == 0 || method == "TestConnection" || method == "sim.State";
}

}  // namespace pomra::server
