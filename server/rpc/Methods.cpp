#include "Methods.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_map>

#include "Clients.h"
#include "Faults.h"
#include "PropertyRecords.h"
#include "StationState.h"
#include "pomra_codes.h"

namespace pomra::server {

using nlohmann::json;

namespace {

constexpr bool kChanges = true;
constexpr bool kReads = false;

// ---------------------------------------------------------------- fields used by many rows

const Field kId{"ID", Type::Int32, true, "101"};
const Field kHoseId{"ID", Type::Int32, true, "1011"};
const Field kTankId{"ID", Type::Int32, true, "201"};
const Field kGradeId{"ID", Type::Int32, true, "1"};
const Field kIndex{"Index", Type::Int32, true, "1"};
const Field kPumpNumber{"Pump", Type::Int32, true, "1"};
const Field kTankNumber{"Tank", Type::Int32, true, "1"};
const std::vector<Field> kCount{{"pCount", Type::Int32}};
const std::vector<Field> kFoundId{{"pID", Type::Int32}};

// Result members of one type, by name.
std::vector<Field> members(Type type, std::initializer_list<std::string_view> names) {
  std::vector<Field> fields;
  for (auto name : names) fields.push_back({name, type});
  return fields;
}
std::vector<Field> joined(std::initializer_list<std::vector<Field>> parts) {
  std::vector<Field> fields;
  for (const auto& part : parts) fields.insert(fields.end(), part.begin(), part.end());
  return fields;
}

// ---------------------------------------------------------------- handlers

json done() { return json::object(); }

int32_t pumpIdOfNumber(const Forecourt& f, int32_t number) {
  return f.pumps()[static_cast<size_t>(f.pumpIndexByNumber(number))].cfg.id;
}

// An ordinal from 1 up; one outside the list is "not found", like an unknown ID.
template <class List>
json byOrdinal(const List& list, int32_t i, const char* what) {
  if (i < 1 || i > static_cast<int32_t>(list.size()))
    throw Refusal{code(Result::NotFound), std::string("no ") + what + " at ordinal " + std::to_string(i)};
  return {{"pID", list[static_cast<size_t>(i - 1)].id}};
}

json logOn(Call& c, const Params& p) {
  if (c.client) refuse(Result::AlreadyConnected);
  const auto clientId = static_cast<int32_t>(p.integer("ClientID", 1, std::numeric_limits<int32_t>::max()));
  const auto clientType = static_cast<int16_t>(p.integer("ClientType", 1, 32767));
  return {{"Session", c.clients.logOn(c.connection, clientId, clientType)}};
}

json authenticate(Call& c, const Params& p) {
  if (!c.token.matches(p.text("Token", 256))) throw Refusal{JsonRpc::Unauthorised, "Unauthorised: not the control token"};
  c.clients.authorise(c.connection);
  return done();
}

json advance(Call& c, const Params& p) {
  if (!c.manualClock) refuse(Result::NotSupported, "the server runs on the real clock");
  c.simulation.advance(p.integer("Milliseconds", 0, 3600000));
  return {{"ClockMs", c.forecourt.nowMs()}};
}

json recordSession(Call& c, const Params& p) {
  const bool on = p.boolean("On");
  if (!c.recordings) refuse(Result::NotSupported, "this server does not record");
  return on ? c.recordings->startRecording() : c.recordings->stopRecording();
}

json setTraffic(Call& c, const Params& p) {
  const bool on = p.boolean("On");
  double rate = c.simulation.traffic().customersPerMinute;
  if (p.has("Rate")) {
    rate = p.real("Rate");
    if (rate <= 0 || rate > 600) throw Refusal{JsonRpc::InvalidParams, "Invalid params: Rate: above 0, at most 600"};
  }
  c.simulation.setTraffic(on, rate);
  c.report(change::TrafficSet{});
  return done();
}

json injectFault(Call& c, const Params& p) {
  const std::string kind = p.text("Kind", 32);
  std::optional<int32_t> client;
  if (p.has("Client")) client = static_cast<int32_t>(p.integer("Client", 1, std::numeric_limits<int32_t>::max()));
  const int64_t count = p.has("Count") ? p.integer("Count", 0, 1000000) : 1;
  const std::string channel = p.has("Channel") ? p.text("Channel", 8) : std::string("calls");
  if (channel != "calls" && channel != "events")
    throw Refusal{JsonRpc::InvalidParams, "Invalid params: Channel: expected \"calls\" or \"events\""};
  using Kind = Faults::Kind;
  if (kind == "Clear") {
    c.faults.clear();
  } else if (kind == "DelayReplies") {
    const int64_t ms = p.integer("Milliseconds", 1, 600000);
    c.faults.add(Kind::DelayReplies, client, count, ms);
  } else if (kind == "DropReplies") {
    c.faults.add(Kind::DropReplies, client, count);
  } else if (kind == "RefuseCalls") {
    c.faults.add(Kind::RefuseCalls, client, count);
  } else if (kind == "CloseConnection") {
    c.clients.closeConnections(client);
  } else if (kind == "MalformedLine" || kind == "OversizedLine") {
    const bool malformed = kind == "MalformedLine";
    if (channel == "calls") {
      c.faults.add(malformed ? Kind::MalformedReply : Kind::OversizedReply, client, count);
    } else {
      c.clients.sendOnEvents(client,
                             malformed ? std::string("{\"jsonrpc\":\"2.0\",\"method\":\"Event\",\"params\":{\"Seq\":\n")
                                       : c.faults.oversizedLine(),
                             std::max<int64_t>(count, 1));
    }
  } else {
    throw Refusal{JsonRpc::InvalidParams, "Invalid params: Kind: unknown fault " + kind};
  }
  return done();
}

// What the customers and the station's staff have done since the start.
json activity(const Simulation& simulation) {
  const Traffic::Counts customers = simulation.customers() ? simulation.customers()->counts() : Traffic::Counts{};
  const Staff::Counts staff = simulation.staff() ? simulation.staff()->counts() : Staff::Counts{};
  json tankers = json::array();
  if (simulation.staff()) {
    for (const auto& [tank, dueMs] : simulation.staff()->tankersDue()) tankers.push_back({{"Tank", tank}, {"DueMs", dueMs}});
  }
  return {{"CustomersArrived", customers.arrived},
          {"CustomersLeftWithoutFuel", customers.leftWithoutFuel},
          {"DeliveriesPaid", staff.paid},
          {"CardReadsFiled", staff.cardReadsFiled},
          {"TankerDeliveries", staff.tankerDeliveries},
          {"TankerMl", staff.refilled},
          {"TankersOnTheWay", std::move(tankers)},
          {"CashierDelayMs", simulation.traffic().staff.cashierDelayMs}};
}

json stationState(Call& c, const Params&) {
  json s = wire::state(c.forecourt);
  json clients = json::array();
  for (const auto& info : c.clients.list()) clients.push_back(clientState(info));
  s["Clients"] = std::move(clients);
  s["Faults"] = c.faults.state();
  s["Traffic"] = wire::traffic(c.simulation.trafficOn(), c.simulation.traffic().customersPerMinute);
  s["Activity"] = activity(c.simulation);
  s["ManualClock"] = c.manualClock;
  s["EventsSent"] = c.clients.eventsSent();
  return s;
}

const std::vector<Method>& table() {
  using T = Type;
  // The members of the property records, as the wire writes them.
  static const std::vector<Field> kGradeRecord =
      joined({members(T::Text, {"pName", "pCode", "pShortGradeName"}), members(T::Integer, {"pNumber", "pType"})});
  static const std::vector<Field> kTankRecord = joined(
      {members(T::Text, {"pName"}), members(T::Integer, {"pNumber", "pType", "pGradeID", "pProbeNo", "pGaugeID", "pGaugeAlarmsMask"}),
       members(T::Real, {"pCapacity", "pDiameter", "pGaugeVolume", "pGaugeTCVolume", "pGaugeUllage", "pGaugeTemperature",
              "pGaugeLevel", "pGaugeWaterVolume", "pGaugeWaterLevel", "pTheoVolume"})});
  static const std::vector<Field> kPumpRecord = joined(
      {members(T::Text, {"pName"}),
       members(T::Integer, {"pNumber", "pPhysicalNumber", "pSide", "pAddress", "pPriceLevel1", "pPriceLevel2", "pPriceDspFormat",
                 "pVolumeDspFormat", "pValueDspFormat", "pType", "pPortID", "pAttendantID", "pAuthMode",
                 "pStackMode", "pPrepayAllowed", "pPreauthAllowed", "pSlotZigBeeID", "pMuxSlotZigBeeID",
                 "pPriceControl", "pHasPreset"})});
  static const std::vector<Field> kHoseMeters =
      members(T::Real, {"pPrice1", "pPrice2", "pMtrTheoValue", "pMtrTheoVolume", "pMtrElecValue", "pMtrElecVolume"});
  static const std::vector<Field> kHoseRecord = joined(
      {members(T::Integer, {"pNumber", "pPhysicalNumber", "pPumpID", "pTankID", "pEnabled", "pUVEAntenna"}), kHoseMeters});
  static const std::vector<Field> kHoseSummary = joined(
      {members(T::Integer, {"pNumber", "pPhysicalNumber", "pPumpID", "pPumpNumber", "pTankID", "pTankNumber", "pGradeID",
                 "pGradeNumber", "pEnabled"}),
       members(T::Text, {"pPumpName", "pTankName", "pGradeName", "pGradeShortName", "pGradeCode"}), kHoseMeters});
  static const std::vector<Field> kDeliveryRecord = joined(
      {members(T::Integer, {"pState", "pType", "pHoseID", "pPriceLevel", "pLockedBy", "pReservedBy", "pAttendantID", "pAge",
                 "pDuration", "pTag", "CardClientID"}),
       members(T::Real, {"pVolume", "pPrice", "pValue", "pVolume2", "pCompletedDT", "pClearedDT", "pOldVolumeETot",
              "pOldVolume2ETot", "pOldValueETot", "pNewVolumeETot", "pNewVolume2ETot", "pNewValueETot",
              "pPeakFlowRate"})});
  static const std::vector<Field> kCardReadRecord =
      joined({members(T::Integer, {"pNumber", "PumpID", "pCardType", "ParentID", "pTag"}), members(T::Text, {"pName"}),
              members(T::Real, {"pTimeStamp"})});
  const Field limitType{"LimitType", T::Int16, true, "1"};
  const Field value{"Value", T::Real, true, "0.0"};
  const Field hose{"Hose", T::Int16, true, "255"};
  const Field priceLevel{"PriceLevel", T::Int16, true, "1"};

  using R = Result;
  namespace E = EventType;
  static const std::vector<Method> rows = {
      // ---- logon
      {"ClientLogonEx", Family::Client, Access::Anyone, kChanges, Port::Calls,
       "Logs this calls connection on as a client; an events client (type 7) then subscribes on the events port.",
       {{"ClientID", T::Int32, true, "25"}, {"ClientType", T::Int16, true, "1"}}, {{"Session", T::Text}}, logOn,
       {R::AlreadyConnected, R::LogonRefused, R::CallRefused}, {E::Client}},
      {"ClientLogoff", Family::Client, Access::LoggedOn, kChanges, Port::Calls,
       "Ends the logon; the connection closes once the reply is out.", {}, {},
       [](Call& c, const Params&) {
         c.clients.logOff(c.connection);
         return done();
       },
       {}, {E::Client}},
      {"TestConnection", Family::Client, Access::LoggedOn, kReads, Port::Calls, "Answers while the logon lasts.", {}, {},
       [](Call&, const Params&) { return done(); }},
      {"Subscribe", Family::Client, Access::Anyone, kChanges, Port::Events,
       "The first line of an events connection: ties it to the logon that holds the session token.",
       {{"Session", T::Text, true, "\"0123456789abcdef0123456789abcdef\""}}, {}, nullptr,
       {R::NotConnected, R::InvalidParameter, R::AlreadyConnected, R::CallRefused}, {}},
      {"SetDateTime", Family::Client, Access::LoggedOn, kChanges, Port::Calls,
       "Sets the controller's clock (an OLE Automation date from 1 January 1900 to 31 December 9999).",
       {{"DateTime", T::Real, true, "45000.5"}}, {},
       [](Call& c, const Params& p) {
         const double dt = p.real("DateTime");
         if (dt < 2.0 || dt >= 2958466.0) throw Refusal{code(Result::InvalidParameter), "DateTime out of range"};
         c.forecourt.setDateTime(dt);
         return done();
       },
       {R::InvalidParameter}, {E::Server}},
      // ---- grades, tanks, pumps, hoses
      {"GetGradesCount", Family::Client, Access::LoggedOn, kReads, Port::Calls, "How many grades the station sells.",
       {}, kCount, [](Call& c, const Params&) { return json{{"pCount", c.forecourt.station().grades.size()}}; }},
      {"GetGradeByOrdinal", Family::Client, Access::LoggedOn, kReads, Port::Calls, "The ID of the grade at an ordinal.",
       {kIndex}, kFoundId,
       [](Call& c, const Params& p) { return byOrdinal(c.forecourt.station().grades, p.int32("Index"), "grade"); },
       {R::NotFound}, {}},
      {"GetGradePropertiesEx", Family::Client, Access::LoggedOn, kReads, Port::Calls, "A grade's properties.",
       {kGradeId}, kGradeRecord,
       [](Call& c, const Params& p) { return wire::gradeProperties(c.forecourt, p.int32("ID")); },
       {R::NotFound}, {}},
      {"GetTanksCount", Family::Client, Access::LoggedOn, kReads, Port::Calls, "How many tanks the station has.", {},
       kCount, [](Call& c, const Params&) { return json{{"pCount", c.forecourt.station().tanks.size()}}; }},
      {"GetTankByOrdinal", Family::Client, Access::LoggedOn, kReads, Port::Calls, "The ID of the tank at an ordinal.",
       {kIndex}, kFoundId,
       [](Call& c, const Params& p) { return byOrdinal(c.forecourt.station().tanks, p.int32("Index"), "tank"); },
       {R::NotFound}, {}},
      {"GetTankPropertiesEx", Family::Client, Access::LoggedOn, kReads, Port::Calls,
       "A tank's properties and its gauge's readings.", {kTankId}, kTankRecord,
       [](Call& c, const Params& p) { return wire::tankProperties(c.forecourt, p.int32("ID")); },
       {R::NotFound}, {}},
      {"GetPumpsCount", Family::Client, Access::LoggedOn, kReads, Port::Calls, "How many pumps the station has.", {},
       kCount, [](Call& c, const Params&) { return json{{"pCount", c.forecourt.pumpCount()}}; }},
      {"GetPumpByOrdinal", Family::Client, Access::LoggedOn, kReads, Port::Calls, "The ID of the pump at an ordinal.",
       {kIndex}, kFoundId,
       [](Call& c, const Params& p) {
         const int32_t i = p.int32("Index");
         if (i < 1 || i > c.forecourt.pumpCount())
           throw Refusal{code(Result::NotFound), "no pump at ordinal " + std::to_string(i)};
         return json{{"pID", c.forecourt.pumps()[static_cast<size_t>(i - 1)].cfg.id}};
       },
       {R::NotFound}, {}},
      {"GetPumpPropertiesEx", Family::Client, Access::LoggedOn, kReads, Port::Calls, "A pump's properties.", {kId},
       kPumpRecord, [](Call& c, const Params& p) { return wire::pumpProperties(c.forecourt, p.int32("ID")); },
       {R::NotFound}, {}},
      {"GetPumpHoseByNumber", Family::Client, Access::LoggedOn, kReads, Port::Calls,
       "The ID of a pump's hose by its number on the pump.", {kId, {"Number", T::Int32, true, "1"}},
       {{"pHoseID", T::Int32}},
       [](Call& c, const Params& p) {
         return json{{"pHoseID", c.forecourt.pumpHoseByNumber(p.int32("ID"), p.int32("Number"))}};
       },
       {R::NotFound}, {}},
      {"GetAllPumpStatuses", Family::Client, Access::LoggedOn, kReads, Port::Calls,
       "Every pump's state, current hose and stacked deliveries, one comma-separated text each.", {},
       members(T::Text, {"pStates", "pCurrentHoses", "pDeliveriesCount"}),
       [](Call& c, const Params&) { return wire::allPumpStatuses(c.forecourt); }},
      {"GetHosesCount", Family::Client, Access::LoggedOn, kReads, Port::Calls, "How many hoses the station has.", {},
       kCount, [](Call& c, const Params&) { return json{{"pCount", c.forecourt.hoseCount()}}; }},
      {"GetHoseByOrdinal", Family::Client, Access::LoggedOn, kReads, Port::Calls, "The ID of the hose at an ordinal.",
       {kIndex}, kFoundId,
       [](Call& c, const Params& p) { return json{{"pID", c.forecourt.hoseIdByOrdinal(p.int32("Index"))}}; },
       {R::NotFound}, {}},
      {"GetHosePropertiesEx2", Family::Client, Access::LoggedOn, kReads, Port::Calls,
       "A hose's properties, prices and meters.", {kHoseId}, kHoseRecord,
       [](Call& c, const Params& p) { return wire::hoseProperties(c.forecourt, p.int32("ID")); },
       {R::NotFound}, {}},
      {"GetHoseSummaryEx", Family::Client, Access::LoggedOn, kReads, Port::Calls,
       "A hose with its pump, tank and grade, prices and meters.", {kHoseId}, kHoseSummary,
       [](Call& c, const Params& p) { return wire::hoseSummary(c.forecourt, p.int32("ID")); },
       {R::NotFound}, {}},
      {"SetHosePrices", Family::Client, Access::LoggedOn, kChanges, Port::Calls,
       "Sets a hose's two price levels (0.001 to 99.999, three decimals at most).",
       {kHoseId,
        {"DurationType", T::Int16, true, "1"},
        {"PriceType", T::Int16, true, "1"},
        {"Price1", T::Real, true, "5.899"},
        {"Price2", T::Real, true, "5.799"}},
       {},
       [](Call& c, const Params& p) {
         c.forecourt.setHosePrices(p.int32("ID"), p.int16("DurationType"), p.int16("PriceType"), p.real("Price1"),
                                   p.real("Price2"));
         return done();
       },
       {R::NotFound, R::InvalidParameter}, {E::Pump}},
      // ---- pump control
      {"Authorise", Family::Client, Access::LoggedOn, kChanges, Port::Calls, "Authorises a pump with no limit.", {kId},
       {},
       [](Call& c, const Params& p) {
         c.forecourt.authorise(p.int32("ID"), *c.client);
         return done();
       },
       {R::NotFound, R::PumpOffline, R::InvalidPumpState}, {E::Pump}},
      {"CancelAuthorise", Family::Client, Access::LoggedOn, kChanges, Port::Calls,
       "Withdraws a pump's authorisation, or stops its delivery.", {kId}, {},
       [](Call& c, const Params& p) {
         c.forecourt.cancelAuthorise(p.int32("ID"));
         return done();
       },
       {R::NotFound, R::PumpOffline, R::InvalidPumpState}, {E::Pump, E::Delivery, E::HoseTotals, E::TankStatus, E::LogEvent}},
      {"LoadPreset", Family::Client, Access::LoggedOn, kChanges, Port::Calls,
       "Authorises a pump up to a money (LimitType 2) or volume (3) limit.",
       {kId, {"LimitType", T::Int16, true, "2"}, {"Value", T::Real, true, "20.0"}, hose, priceLevel}, {},
       [](Call& c, const Params& p) {
         c.forecourt.loadPreset(p.int32("ID"), p.int16("LimitType"), p.real("Value"), p.int16("Hose"),
                                p.int16("PriceLevel"), *c.client);
         return done();
       },
       {R::NotFound, R::InvalidParameter, R::PumpOffline, R::InvalidPumpState}, {E::Pump}},
      {"TagAuthorise", Family::Client, Access::LoggedOn, kChanges, Port::Calls,
       "Authorises a pump for a card tag read before; a blocked, wrong-shift or unknown card is refused.",
       {kId, {"Tag", T::Int64, true, "1001"}, limitType, value, hose, priceLevel}, {},
       [](Call& c, const Params& p) {
         c.forecourt.tagAuthorise(p.int32("ID"), p.int64("Tag"), p.int16("LimitType"), p.real("Value"),
                                  p.int16("Hose"), p.int16("PriceLevel"), *c.client);
         return done();
       },
       {R::NotFound, R::InvalidParameter, R::PumpOffline, R::InvalidPumpState, R::CardRefused}, {E::Pump}},
      // ---- deliveries
      {"GetDeliveriesCount", Family::Client, Access::LoggedOn, kReads, Port::Calls,
       "How many deliveries are stored, running and completed.", {}, kCount,
       [](Call& c, const Params&) { return json{{"pCount", c.forecourt.deliveryCount()}}; }},
      {"GetDeliveryByOrdinal", Family::Client, Access::LoggedOn, kReads, Port::Calls,
       "The ID of the stored delivery at an ordinal.", {kIndex}, kFoundId,
       [](Call& c, const Params& p) { return json{{"pID", c.forecourt.deliveryIdByOrdinal(p.int32("Index"))}}; },
       {R::NotFound}, {}},
      {"GetDeliveryPropertiesEx4", Family::Client, Access::LoggedOn, kReads, Port::Calls,
       "A delivery's figures, state, lock and card holders.", {{"ID", T::Int32, true, "1"}}, kDeliveryRecord,
       [](Call& c, const Params& p) { return wire::deliveryProperties(c.forecourt, p.int32("ID")); },
       {R::NotFound}, {}},
      {"LockDelivery", Family::Client, Access::LoggedOn, kChanges, Port::Calls,
       "Locks a completed delivery for this client until it clears it or logs off.", {{"ID", T::Int32, true, "1"}},
       {},
       [](Call& c, const Params& p) {
         c.forecourt.lockDelivery(p.int32("ID"), *c.client);
         return done();
       },
       {R::NotFound, R::DeliveryNotComplete, R::LockedByOtherClient}, {}},
      {"ClearDelivery", Family::Client, Access::LoggedOn, kChanges, Port::Calls,
       "Clears (pays) a delivery this client holds locked; DelType is the delivery's type.",
       {{"ID", T::Int32, true, "1"}, {"DelType", T::Int16, true, "1"}}, {},
       [](Call& c, const Params& p) {
         c.forecourt.clearDelivery(p.int32("ID"), p.int16("DelType"), *c.client);
         return done();
       },
       {R::NotFound, R::DeliveryNotComplete, R::NotLockedByClient, R::LockedByOtherClient, R::WrongDeliveryType}, {E::DeliveryCleared, E::Pump}},
      // ---- card reads
      {"GetCardReadByOrdinal", Family::Client, Access::LoggedOn, kReads, Port::Calls,
       "The ID of the stored card read at an ordinal.", {kIndex}, kFoundId,
       [](Call& c, const Params& p) { return json{{"pID", c.forecourt.cardReadIdByOrdinal(p.int32("Index"))}}; },
       {R::NotFound}, {}},
      {"GetCardReadProperties", Family::Client, Access::LoggedOn, kReads, Port::Calls, "A stored card read.",
       {{"ID", T::Int32, true, "1"}}, kCardReadRecord,
       [](Call& c, const Params& p) { return wire::cardReadProperties(c.forecourt, p.int32("ID")); },
       {R::NotFound}, {}},
      {"DeleteCardRead", Family::Client, Access::LoggedOn, kChanges, Port::Calls, "Deletes a stored card read.",
       {{"ID", T::Int32, true, "1"}}, {},
       [](Call& c, const Params& p) {
         c.forecourt.deleteCardRead(p.int32("ID"));
         return done();
       },
       {R::NotFound}, {}},

      // ---- the control methods: the simulator's operator
      {"sim.Authenticate", Family::Control, Access::Anyone, kChanges, Port::Calls,
       "Presents the control token, which the other control methods need; the server names its file at start-up.",
       {{"Token", T::Text, true, "\"<64 hex digits>\"", true}}, {}, authenticate},
      {"sim.State", Family::Control, Access::ControlToken, kReads, Port::Calls,
       "The whole station, with exact integer figures, the clients, pending faults and traffic.", {},
       {{"StationName", T::Text},
        {"ClockMs", T::Int64},
        {"DateTime", T::Real},
        {"Pumps", T::Array},
        {"Hoses", T::Array},
        {"Tanks", T::Array},
        {"Deliveries", T::Array},
        {"CardReads", T::Array},
        {"NextDeliveryID", T::Int32},
        {"NextCardReadID", T::Int32},
        {"Clients", T::Array},
        {"Faults", T::Array},
        {"Traffic", T::Object},
        {"Activity", T::Object},
        {"ManualClock", T::Boolean},
        {"EventsSent", T::Int64}},
       stationState},
      {"sim.Advance", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "Moves the manual clock on (at most an hour at once).", {{"Milliseconds", T::Int64, true, "1000"}},
       {{"ClockMs", T::Int64}}, advance,
       {R::NotSupported},
       {E::Pump, E::Delivery, E::DeliveryCleared, E::HoseTotals, E::TankStatus, E::LogEvent, E::CardRead,
        E::ZigBeeStatus}},
      {"sim.Record", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "Starts (at rest only) or stops recording the session to a file the server names.",
       {{"On", T::Boolean, true, "false"}}, {{"File", T::Text}, {"Bytes", T::Int64}}, recordSession,
       {R::NotSupported, R::CallRefused}},
      {"sim.SetTraffic", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "Switches the simulated customers on or off, and sets how many arrive per minute (above 0, at most 600).",
       {{"On", T::Boolean, true, "true"}, {"Rate", T::Real, false, "4.0"}}, {}, setTraffic},
      {"sim.Fault", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "Injects a fault for one client or all: DelayReplies, DropReplies, RefuseCalls, CloseConnection, "
       "MalformedLine, OversizedLine; Clear removes the pending ones.",
       {{"Kind", T::Text, true, "\"DelayReplies\""},
        {"Client", T::Int32, false, "25"},
        {"Count", T::Int64, false, "1"},
        {"Channel", T::Text, false, "\"calls\""},
        {"Milliseconds", T::Int64, false, "100"}},
       {}, injectFault,
       {R::CallRefused, R::NotFound}, {}},
      // ---- the control methods: the field
      {"sim.LiftNozzle", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "A customer lifts a hose's nozzle at a pump.", {kPumpNumber, {"Hose", T::Int32, true, "1"}}, {},
       [](Call& c, const Params& p) {
         c.forecourt.liftNozzle(p.int32("Pump"), p.int32("Hose"));
         return done();
       },
       {R::NotFound, R::PumpOffline, R::InvalidPumpState}, {E::Pump}},
      {"sim.HangNozzle", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "The customer hangs the nozzle up again.", {kPumpNumber}, {},
       [](Call& c, const Params& p) {
         c.forecourt.hangNozzle(p.int32("Pump"));
         return done();
       },
       {R::NotFound, R::PumpOffline, R::InvalidPumpState}, {E::Pump, E::Delivery, E::HoseTotals, E::TankStatus, E::LogEvent}},
      {"sim.StartFlow", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "The forecourt authorises a pump, as an attendant does at the pump.", {kPumpNumber}, {},
       [](Call& c, const Params& p) {
         c.forecourt.authorise(pumpIdOfNumber(c.forecourt, p.int32("Pump")), -1);
         return done();
       },
       {R::NotFound, R::PumpOffline, R::InvalidPumpState}, {E::Pump}},
      {"sim.StopFlow", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "The forecourt stops a pump, as an attendant does at the pump.", {kPumpNumber}, {},
       [](Call& c, const Params& p) {
         c.forecourt.cancelAuthorise(pumpIdOfNumber(c.forecourt, p.int32("Pump")));
         return done();
       },
       {R::NotFound, R::PumpOffline, R::InvalidPumpState}, {E::Pump, E::Delivery, E::HoseTotals, E::TankStatus, E::LogEvent}},
      {"sim.ReadCard", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "A card or tag is presented at a pump's reader.",
       {kPumpNumber,
        {"CardType", T::Int16, true, "1"},
        {"Tag", T::Int64, true, "1001"},
        {"Name", T::Text, false, "\"JOAO\""},
        {"Number", T::Int32, false, "12"}},
       {{"CardReadID", T::Int32}},
       [](Call& c, const Params& p) {
         const int32_t pump = p.int32("Pump");
         const auto cardType = static_cast<int16_t>(p.integer("CardType", 0, 32767));
         const int64_t tag = p.int64("Tag");
         const std::string name = p.has("Name") ? p.text("Name", 40) : std::string();
         const auto number = static_cast<int32_t>(p.has("Number") ? p.integer("Number", 0, 999999) : 0);
         return json{{"CardReadID", c.forecourt.readCard(pump, cardType, tag, name, number)}};
       },
       {R::NotFound, R::CallRefused}, {E::CardRead}},
      {"sim.SetPumpOnline", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "Takes a pump off line (it stops responding) or brings it back.",
       {kPumpNumber, {"Online", T::Boolean, true, "true"}}, {},
       [](Call& c, const Params& p) {
         c.forecourt.setPumpOnline(p.int32("Pump"), p.boolean("Online"));
         return done();
       },
       {R::NotFound}, {E::Pump, E::Delivery, E::HoseTotals, E::TankStatus, E::LogEvent}},
      {"sim.RefillTank", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "A tanker fills a tank up to its capacity.", {kTankNumber}, {},
       [](Call& c, const Params& p) {
         c.forecourt.refillTank(p.int32("Tank"));
         return done();
       },
       {R::NotFound}, {E::LogEvent, E::TankStatus}},
      {"sim.RaiseTankAlarm", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "Sets a tank's alarms (1 low product, 2 high product, 4 high water, 8 leak; 0 clears them).",
       {kTankNumber, {"Mask", T::Int32, true, "1"}}, {},
       [](Call& c, const Params& p) {
         c.forecourt.raiseTankAlarm(p.int32("Tank"), p.int32("Mask"));
         return done();
       },
       {R::NotFound, R::InvalidParameter}, {E::LogEvent, E::TankStatus}},
      {"sim.SetTankLevel", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "Sets a tank's product by hand (0 to its capacity less its water, not below what its running deliveries drew).",
       {kTankNumber, {"VolumeMl", T::Int64, true, "8000000"}}, {},
       [](Call& c, const Params& p) {
         c.forecourt.setTankVolume(p.int32("Tank"), p.int64("VolumeMl"));
         return done();
       },
       {R::NotFound, R::InvalidParameter}, {E::LogEvent, E::TankStatus}},
      {"sim.SetFlowRate", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "The running delivery at a pump flows at a new rate from now on (1 to 200000 ml per minute).",
       {kPumpNumber, {"FlowMlPerMin", T::Int32, true, "20000"}}, {},
       [](Call& c, const Params& p) {
         c.forecourt.setFlowRate(p.int32("Pump"), p.int32("FlowMlPerMin"));
         return done();
       },
       {R::NotFound, R::PumpOffline, R::InvalidPumpState, R::InvalidParameter}, {}},
      {"sim.LoadPreset", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "The forecourt authorises a pump up to a money (LimitType 2, reais) or volume (3, litres) limit.",
       {kPumpNumber, {"LimitType", T::Int16, true, "2"}, {"Value", T::Real, true, "50.0"},
        {"Hose", T::Int16, false, "255"}},
       {},
       [](Call& c, const Params& p) {
         const auto hoses = static_cast<int16_t>(p.has("Hose") ? p.int16("Hose") : 255);
         c.forecourt.loadPreset(pumpIdOfNumber(c.forecourt, p.int32("Pump")), p.int16("LimitType"), p.real("Value"),
                                hoses, 1, -1);
         return done();
       },
       {R::NotFound, R::InvalidParameter, R::PumpOffline, R::InvalidPumpState}, {E::Pump}},
      {"sim.LockDelivery", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "The station's cashier (LockedBy 0) locks a completed delivery that no client holds.", {{"ID", T::Int32, true, "1"}},
       {},
       [](Call& c, const Params& p) {
         c.forecourt.lockDelivery(p.int32("ID"), LockHolder::StationCashier);
         return done();
       },
       {R::NotFound, R::DeliveryNotComplete, R::LockedByOtherClient}, {}},
      {"sim.PayDelivery", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "The station's cashier takes payment: locks a completed delivery no client holds and clears it.",
       {{"ID", T::Int32, true, "1"}}, {},
       [](Call& c, const Params& p) {
         c.forecourt.payDelivery(p.int32("ID"));
         return done();
       },
       {R::NotFound, R::DeliveryNotComplete, R::LockedByOtherClient}, {E::DeliveryCleared, E::Pump}},
      {"sim.ServerEvent", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "Sends a server notice with a text to every events client.", {{"Text", T::Text, true, "\"Teste\""}}, {},
       [](Call& c, const Params& p) {
         c.forecourt.serverEvent(100, p.text("Text", 200));
         return done();
       },
       {}, {E::Server}},
      {"sim.Scenarios", Family::Control, Access::ControlToken, kReads, Port::Calls,
       "The shipped scenarios by name, and the last run's state and transcript.", {},
       {{"Scenarios", T::Array}, {"Run", T::Object}},
       [](Call& c, const Params&) {
         if (c.scenarios.list) return c.scenarios.list();
         return json{{"Scenarios", json::array()},
                     {"Run", {{"Name", ""}, {"State", "none"}, {"Transcript", ""}}}};
       }},
      {"sim.RunScenario", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "Starts a shipped scenario by name (manual clock only); sim.Scenarios shows how it goes.",
       {{"Name", T::Text, true, "\"refused-card\""}}, {},
       [](Call& c, const Params& p) {
         const std::string name = p.text("Name", 60);
         if (!c.scenarios.run) refuse(Result::NotFound, "this server ships no scenarios");
         if (!c.manualClock) refuse(Result::NotSupported, "a scenario moves the clock itself: start with --manual-clock");
         c.scenarios.run(name);
         return done();
       },
       {R::NotSupported, R::NotFound, R::CallRefused}, {}},
      {"sim.ClearCardReads", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "Deletes every stored card read.", {}, {{"Deleted", T::Int32}},
       [](Call& c, const Params&) { return json{{"Deleted", c.forecourt.clearCardReads()}}; }},
      {"sim.EmitEvents", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "Emits a batch of events of every kind, for load tests; the last is a server notice with the marker.",
       {{"Count", T::Int32, true, "10"}}, {{"Marker", T::Text}},
       [](Call& c, const Params& p) {
         return json{{"Marker", c.forecourt.emitLoad(static_cast<int32_t>(p.integer("Count", 0, 100000)))}};
       },
       {R::CallRefused}, {E::Pump, E::TankStatus, E::ZigBeeStatus, E::LogEvent, E::Client, E::DeliveryCleared, E::CardRead, E::Server}},

      // ---- the service itself
      {"rpc.discover", Family::Service, Access::Anyone, kReads, Port::Calls,
       "This service's description: an OpenRPC document (openrpc 1.3.2) of every method, built from the server's "
       "method table.",
       {}, {{"openrpc", T::Text}, {"info", T::Object}, {"methods", T::Array}, {"components", T::Object}},
       [](Call&, const Params&) { return description(); }},
  };
  return rows;
}

}  // namespace

std::string_view typeName(Type type) {
  switch (type) {
    case Type::Int16: return "int16";
    case Type::Int32: return "int32";
    case Type::Int64: return "int64";
    case Type::Integer: return "integer";
    case Type::Real: return "float64";
    case Type::Boolean: return "boolean";
    case Type::Text: return "string";
    case Type::Object: return "object";
    case Type::Array: return "array";
  }
  return "?";
}

std::span<const Method> methods() { return table(); }

bool isSharedRefusal(int32_t code) {
  return code == pomra::code(Result::NotConnected) || code == JsonRpc::Unauthorised || code == JsonRpc::InvalidParams;
}

namespace {
thread_local const Method* running = nullptr;

#ifndef NDEBUG
[[noreturn]] void tableLies(const Method& method, const std::string& what) {
  std::fprintf(stderr, "method table: %.*s %s; fix its row in server/rpc/Methods.cpp\n",
               static_cast<int>(method.name.size()), method.name.data(), what.c_str());
  std::fflush(stderr);
  std::abort();
}
#endif
}  // namespace

void checkRefusal([[maybe_unused]] const Method& method, [[maybe_unused]] int32_t code) {
#ifndef NDEBUG
  if (isSharedRefusal(code)) return;
  for (Result listed : method.refusals)
    if (pomra::code(listed) == code) return;
  tableLies(method, "refused with code " + std::to_string(code) + ", which its row's refusals do not list");
#endif
}

void checkEvent([[maybe_unused]] const Method& method, [[maybe_unused]] int16_t type) {
#ifndef NDEBUG
  if (std::find(method.events.begin(), method.events.end(), type) == method.events.end())
    tableLies(method, "caused an event record of type " + std::to_string(type) + ", which its row's events do not list");
#endif
}

const Method* runningMethod() { return running; }

RunningMethod::RunningMethod(const Method& method) : previous_(running) { running = &method; }
RunningMethod::~RunningMethod() { running = previous_; }

const Method* findMethod(std::string_view name) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const Method*> byName;
    for (const Method& m : table()) byName.emplace(m.name, &m);
    return byName;
  }();
  const auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace pomra::server
