// The control methods (sim.): the simulator's operator (the control token, the clock,
// recording, traffic, faults, scenarios) and the field (nozzles, cards, tanks, the
// station's cashier), which the panel and the tests play.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "Clients.h"
#include "EventRecords.h"
#include "Faults.h"
#include "MethodRows.h"
#include "StationState.h"
#include "pomra_codes.h"

namespace pomra::server {

using nlohmann::json;

namespace {

// The control methods name pumps and tanks by number, whereas the client methods use IDs. Where a
// forecourt call wants the ID, pumpIdOfNumber translates.
const Field kPumpNumber{"Pump", Type::Int32, true, "1", false, rangeOf(limits::kPumpNumbers)};
const Field kTankNumber{"Tank", Type::Int32, true, "1", false, rangeOf(limits::kTankNumbers)};
// Optional: without it sim.SetTraffic keeps the present rate.
const Field kRate{"Rate", Type::Real, false, "4.0", false, Range{0, 600, true}};  // customers per minute

// The upper bound is one hour, 60 * 60 * 1000. Zero is accepted and leaves the time where it is.
const Field kMilliseconds{"Milliseconds", Type::Int64, true, "1000", false, Range{0, 3600000}};
// Left out, the fault applies to all clients. The value is passed on as an empty optional, not as
// a special number.
const Field kFaultClient{"Client", Type::Int32, false, "25", false, Range{1, std::numeric_limits<int32_t>::max()}};
// Left out, it counts as 1. Zero is accepted too; see the events channel in injectFault for what
// becomes of it there.
const Field kFaultCount{"Count", Type::Int64, false, "1", false, Range{0, 1000000}};
// At most ten minutes. It is optional in the table because the other kinds of fault do not use it,
// but DelayReplies reads it without asking whether it is there.
const Field kFaultDelay{"Milliseconds", Type::Int64, false, "100", false, Range{1, 600000}};
// It has a code list and no range, so injectFault itself checks that the server sends such an
// event.
const Field kFaultEvent{"Event", Type::Int16, false, "2", false, {}, "EventType"};
const Field kCardType{"CardType", Type::Int16, true, "1", false, Range{0, std::numeric_limits<int16_t>::max()}};
const Field kCardNumber{"Number", Type::Int32, false, "12", false, Range{0, 999999}};
const Field kEventCount{"Count", Type::Int32, true, "10", false, Range{0, 100000}};
// From one millisecond to an hour. It shares its wire name with the fields of sim.Advance and
// sim.Fault, but each has its own range, so take care to pass the right Field to integerIn.
const Field kPumpFaultTime{"Milliseconds", Type::Int64, false, "60000", false, Range{1, 3600000}};

// Goes from the number to the pump's place in the list and from there to its configured ID. The
// place is used as an index at once, so an unknown number has to be refused inside
// pumpIndexByNumber.
int32_t pumpIdOfNumber(const Forecourt& f, int32_t number) {
  return f.pumps()[static_cast<size_t>(f.pumpIndexByNumber(number))].cfg.id;
}

json authenticate(Call& c, const Params& p) {
  // A wrong token is answered with a JSON-RPC error and not with one of the station's result
  // codes, and the connection stays as it was.
  if (!c.token.matches(p.text("Token", 256))) throw Refusal{JsonRpc::Unauthorised, "Unauthorised: not the control token"};
  // The right is tied to this calls connection, not to a client: no logon is needed, and a second
  // connection has to present the token itself.
  c.clients.authorise(c.connection);
  return done();
}

json advance(Call& c, const Params& p) {
  // On the real clock time moves by itself, and a second source of steps would break its pace, so
  // the call is refused before the parameter is even read.
  if (!c.manualClock) refuse(Result::NotSupported, "the server runs on the real clock");
  // The step goes to the simulation, which holds the customers and staff, and not straight to the
  // forecourt. ClockMs is read afterwards, so the reply gives the time after the step.
  c.simulation.advance(integerIn(p, kMilliseconds));
  return {{"ClockMs", c.forecourt.nowMs()}};
}

json recordSession(Call& c, const Params& p) {
  // Read first, so a call without a proper On fails for that reason even on a server that does not
  // record.
  const bool on = p.boolean("On");
  if (!c.recordings) refuse(Result::NotSupported, "this server does not record");
  // Both calls return the whole reply, so what they return has to match the File and Bytes that
  // the row of sim.Record promises.
  return on ? c.recordings->startRecording() : c.recordings->stopRecording();
}

json setTraffic(Call& c, const Params& p) {
  const bool on = p.boolean("On");
  // Starts from the rate in force. With 4.0 set, On false without a Rate stops the customers but
  // keeps 4.0, and a later On true carries on with it.
  double rate = c.simulation.traffic().customersPerMinute;
  if (p.has("Rate")) {
    rate = p.real("Rate");
    // The rate is a real, so integerIn cannot check it and the field's range is applied by hand.
    // The check stands before setTraffic, so a refused call changes neither the switch nor the
    // rate.
    if (!kRate.range->contains(rate)) throw Refusal{JsonRpc::InvalidParams, "Invalid params: Rate: " + kRate.range->text()};
  }
  c.simulation.setTraffic(on, rate);
  // Reported after the change, so whoever reads the traffic on hearing of it finds the new values;
  // TrafficSet itself carries none. It is reported even if the call set what was already in force.
  c.report(change::TrafficSet{});
  return done();
}

// Reads the parameters common to the kinds first and then branches. Most kinds are left pending in
// c.faults, while closing connections and bad lines on the events channel happen at once.
json injectFault(Call& c, const Params& p) {
  const std::string kind = p.text("Kind", 32);
  std::optional<int32_t> client;
  if (p.has("Client")) client = static_cast<int32_t>(integerIn(p, kFaultClient));
  // Checked for every kind, including Clear and CloseConnection, which have no use for it, so a
  // bad Count is refused there as well.
  const int64_t count = p.has("Count") ? integerIn(p, kFaultCount) : 1;
  // Only the two bad-line kinds look at the channel, yet a wrong name is refused whatever the
  // kind.
  const std::string channel = p.has("Channel") ? p.text("Channel", 8) : std::string("calls");
  if (channel != "calls" && channel != "events")
    throw Refusal{JsonRpc::InvalidParams, "Invalid params: Channel: expected \"calls\" or \"events\""};
  using Kind = Faults::Kind;
  if (kind == "Clear") {
    // Takes no client: the pending faults of all clients go, even when Client was given. Faults at
    // a pump are separate and are cleared through sim.PumpFault.
    c.faults.clear();
  } else if (kind == "DelayReplies") {
    const int64_t ms = integerIn(p, kFaultDelay);
    c.faults.add(Kind::DelayReplies, client, count, ms);
  } else if (kind == "DropReplies") {
    c.faults.add(Kind::DropReplies, client, count);
  } else if (kind == "RefuseCalls") {
    c.faults.add(Kind::RefuseCalls, client, count);
  } else if (kind == "DropEvents") {
    // Left empty, the fault takes the next events of whatever type.
    std::optional<int16_t> type;
    if (p.has("Event")) {
      type = p.int16("Event");
      // An event type the server does not send would give a fault that no event could use up, so
      // it is refused here instead of staying pending.
      if (!wire::recordMembers(*type))
        throw Refusal{JsonRpc::InvalidParams,
                      "Invalid params: Event: the server sends no event " + std::to_string(*type)};
    }
    // The 0 fills the place of the delay, which this kind does not have, so that the event type
    // can follow it.
    c.faults.add(Kind::DropEvents, client, count, 0, type);
  } else if (kind == "CloseConnection") {
    // Acts at once and leaves nothing pending; Count and Channel play no part. If a client is
    // named that is not logged on, the Refusal comes from this call.
    c.clients.closeConnections(client);
  } else if (kind == "MalformedLine" || kind == "OversizedLine") {
    const bool malformed = kind == "MalformedLine";
    // On the calls channel the fault has to wait for a reply it can spoil. On the events channel
    // nothing needs to be waited for, and the line is sent straight away.
    if (channel == "calls") {
      c.faults.add(malformed ? Kind::MalformedReply : Kind::OversizedReply, client, count);
    } else {
      // The malformed text breaks off after "Seq": but still ends in a newline, so the client
      // receives a whole line that is not valid JSON. A Count of 0 is raised to 1, so at least one
      // line is sent.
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

// Works on the pump model in the forecourt, unlike injectFault, which spoils the traffic on the
// connections.
json injectPumpFault(Call& c, const Params& p) {
  const std::string kind = p.text("Kind", 32);
  const std::optional<PumpFault> fault = pumpFaultNamed(kind);
  // The name is settled before the pump is looked at, so an unknown kind is reported as a
  // parameter error even if the pump does not exist either.
  if (!fault) throw Refusal{JsonRpc::InvalidParams, "Invalid params: Kind: unknown pump fault " + kind};
  // Stays empty when not given, because the right default depends on the kind: 10000 for
  // DeadPulser, 5000 for PriceChange, and none for AuthorisationTimeout, which requires a time. A
  // default filled in here would hide that difference.
  std::optional<int64_t> milliseconds;
  if (p.has("Milliseconds")) milliseconds = integerIn(p, kPumpFaultTime);
  c.forecourt.pumpFault(p.int32("Pump"), *fault, milliseconds);
  return done();
}

// What the customers and the station's staff have done since the start.
json activity(const Simulation& simulation) {
  // The simulation may have no customers or no staff. Zero counts then stand in, so the reply has
  // the same members either way.
  const Traffic::Counts customers = simulation.customers() ? simulation.customers()->counts() : Traffic::Counts{};
  const Staff::Counts staff = simulation.staff() ? simulation.staff()->counts() : Staff::Counts{};
  // Made an array explicitly, because a default json value is null and would be written as such
  // when no tanker is due.
  json tankers = json::array();
  if (simulation.staff()) {
    for (const auto& [tank, dueMs] : simulation.staff()->tankersDue()) tankers.push_back({{"Tank", tank}, {"DueMs", dueMs}});
  }
  // CashierDelayMs is a setting from the traffic and not a count, so it has its value even when
  // there is no staff. The names here are the ones readers of sim.State see under Activity.
  return {{"CustomersArrived", customers.arrived},
          {"CustomersLeftWithoutFuel", customers.leftWithoutFuel},
          {"DeliveriesPaid", staff.paid},
          {"CardReadsFiled", staff.cardReadsFiled},
          {"TankerDeliveries", staff.tankerDeliveries},
          {"TankerMl", staff.refilled},
          {"TankersOnTheWay", std::move(tankers)},
          {"CashierDelayMs", simulation.traffic().staff.cashierDelayMs}};
}

// Takes the forecourt's own state as the base and adds what the server knows around it. A key
// added here replaces one of the same name from wire::state, and it should also be listed in the
// results of the sim.State row.
json stationState(Call& c, const Params&) {
  json s = wire::state(c.forecourt);
  // An explicit array again, so that a server with no client logged on answers with an empty list
  // and not with null.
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
}  // namespace

std::vector<Method> controlMethods() {
  using T = Type;
  using R = Result;
  namespace E = EventType;
  // Apart from sim.Authenticate, which is the way to get in, the rows ask for the control token.
  // That does not imply a logon, so a handler here must not rely on c.client; where the forecourt
  // wants a client, -1 or the station's cashier is passed.
  return {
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
       "Moves the manual clock on (at most an hour at once).", {kMilliseconds},
       {{"ClockMs", T::Int64}}, advance,
       {R::NotSupported},
       {E::Pump, E::Delivery, E::DeliveryCleared, E::HoseTotals, E::TankStatus, E::LogEvent, E::CardRead,
        E::ZigBeeStatus}},
      {"sim.Record", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "Starts (at rest only) or stops recording the session to a file the server names.",
       {{"On", T::Boolean, true, "false"}}, {{"File", T::Text}, {"Bytes", T::Int64}}, recordSession,
       {R::NotSupported, R::CallRefused}},
      {"sim.SetTraffic", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "Switches the simulated customers on or off, and sets how many arrive per minute.",
       {{"On", T::Boolean, true, "true"}, kRate}, {}, setTraffic},
      {"sim.Fault", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "Injects a fault for one client or all: DelayReplies, DropReplies, RefuseCalls, CloseConnection, "
       "MalformedLine, OversizedLine, DropEvents (the next Count events, only those of type Event when given, "
       "are lost on their way to the client as on a broken line: its Seq skips them, the other clients get "
       "theirs); Clear removes the pending ones.",
       {{"Kind", T::Text, true, "\"DelayReplies\""},
        kFaultClient,
        kFaultCount,
        {"Channel", T::Text, false, "\"calls\""},
        kFaultDelay,
        kFaultEvent},
       {}, injectFault,
       {R::CallRefused, R::NotFound}, {}},
      // ---- the control methods: the field
      {"sim.LiftNozzle", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "A customer lifts a hose's nozzle at a pump.",
       {kPumpNumber, {"Hose", T::Int32, true, "1", false, rangeOf(limits::kHoseNumbers)}}, {},
       [](Call& c, const Params& p) {
         // Both are numbers, the pump's on the forecourt and the hose's on that pump, so no ID is
         // looked up.
         c.forecourt.liftNozzle(p.int32("Pump"), p.int32("Hose"));
         return done();
       },
       {R::NotFound, R::PumpOffline, R::InvalidPumpState}, {E::Pump}},
      {"sim.HangNozzle", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "The customer hangs the nozzle up again.", {kPumpNumber}, {},
       [](Call& c, const Params& p) {
         // No hose is named, since it is the lifted one that goes back. Hanging up can complete a
         // delivery, hence the delivery, totals and tank events in the row.
         c.forecourt.hangNozzle(p.int32("Pump"));
         return done();
       },
       {R::NotFound, R::PumpOffline, R::InvalidPumpState}, {E::Pump, E::Delivery, E::HoseTotals, E::TankStatus, E::LogEvent}},
      {"sim.StartFlow", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "The forecourt authorises a pump, as an attendant does at the pump.", {kPumpNumber}, {},
       [](Call& c, const Params& p) {
         // -1 stands where a client's ID would be; logon accepts IDs from 1 up, so it cannot be
         // mistaken for a client. The same forecourt call as Authorise follows, which takes the
         // pump's ID, so the number is translated first.
         c.forecourt.authorise(pumpIdOfNumber(c.forecourt, p.int32("Pump")), -1);
         return done();
       },
       {R::NotFound, R::PumpOffline, R::InvalidPumpState}, {E::Pump}},
      {"sim.StopFlow", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "The forecourt stops a pump, as an attendant does at the pump.", {kPumpNumber}, {},
       [](Call& c, const Params& p) {
         // The same call as the client's CancelAuthorise, so a pump that is merely authorised
         // loses its authorisation and a delivering one is stopped.
         c.forecourt.cancelAuthorise(pumpIdOfNumber(c.forecourt, p.int32("Pump")));
         return done();
       },
       {R::NotFound, R::PumpOffline, R::InvalidPumpState}, {E::Pump, E::Delivery, E::HoseTotals, E::TankStatus, E::LogEvent}},
      {"sim.ReadCard", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "A card or tag is presented at a pump's reader.",
       {kPumpNumber,
        kCardType,
        {"Tag", T::Int64, true, "1001"},
        {"Name", T::Text, false, "\"JOAO\""},
        kCardNumber},
       {{"CardReadID", T::Int32}},
       [](Call& c, const Params& p) {
         const int32_t pump = p.int32("Pump");
         const auto cardType = static_cast<int16_t>(integerIn(p, kCardType));
         const int64_t tag = p.int64("Tag");
         const std::string name = p.has("Name") ? p.text("Name", 40) : std::string();
         // Both branches give a wide integer that is narrowed once. The field's upper bound of
         // 999999 fits easily, and a card without a number is filed with 0.
         const auto number = static_cast<int32_t>(p.has("Number") ? integerIn(p, kCardNumber) : 0);
         // The ID returned is the one that GetCardReadProperties and DeleteCardRead accept.
         return json{{"CardReadID", c.forecourt.readCard(pump, cardType, tag, name, number)}};
       },
       {R::NotFound, R::CallRefused}, {E::CardRead}},
      {"sim.SetPumpOnline", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "Takes a pump off line (it stops responding) or brings it back.",
       {kPumpNumber, {"Online", T::Boolean, true, "true"}}, {},
       [](Call& c, const Params& p) {
         // Taking a pump off line can affect a running delivery too, which is why the row lists
         // more than the pump event.
         c.forecourt.setPumpOnline(p.int32("Pump"), p.boolean("Online"));
         return done();
       },
       {R::NotFound}, {E::Pump, E::Delivery, E::HoseTotals, E::TankStatus, E::LogEvent}},
      {"sim.PumpFault", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "A device fault at a pump. Stop: the STOP at a delivering pump (state 9), flow halts; Authorise resumes the "
       "delivery, CancelAuthorise or a hang-up completes it. DeadPulser: a running delivery measures no more, and "
       "Milliseconds (default 10000) later completes; the pump shows 12 until hung up. AuthorisationTimeout: an "
       "authorisation waits Milliseconds (required) for a lift, then lapses (14 for 2 s, then idle). Breakaway: the "
       "running delivery completes; the pump shows 16 and refuses every command with 11. ModuleDown: the running "
       "delivery completes; the pump shows 17 and commands answer 21. PriceChange: an idle pump loads prices for "
       "Milliseconds (default 5000), state 4, refusing authorisations and lifts with 11. Clear ends an error, a "
       "module down, a price load and the AuthorisationTimeout.",
       {kPumpNumber, {"Kind", T::Text, true, "\"AuthorisationTimeout\""}, kPumpFaultTime}, {}, injectPumpFault,
       {R::NotFound, R::InvalidParameter, R::PumpOffline, R::InvalidPumpState},
       {E::Pump, E::Delivery, E::HoseTotals, E::TankStatus, E::LogEvent}},
      {"sim.RefillTank", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "A tanker fills a tank up to its capacity.", {kTankNumber}, {},
       [](Call& c, const Params& p) {
         c.forecourt.refillTank(p.int32("Tank"));
         return done();
       },
       {R::NotFound}, {E::LogEvent, E::TankStatus}},
      {"sim.RaiseTankAlarm", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "Sets a tank's alarms (1 low product, 2 high product, 4 high water, 8 leak; 0 clears them).",
       {kTankNumber, {"Mask", T::Int32, true, "1", false, rangeOf(limits::kTankAlarmMasks)}}, {},
       [](Call& c, const Params& p) {
         // The alarms are single bits that add up: 1 for low product and 4 for high water make 5.
         // Clearing is not a separate method but a Mask of 0.
         c.forecourt.raiseTankAlarm(p.int32("Tank"), p.int32("Mask"));
         return done();
       },
       {R::NotFound, R::InvalidParameter}, {E::LogEvent, E::TankStatus}},
      {"sim.SetTankLevel", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "Sets a tank's product by hand (0 to its capacity less its water, not below what its running deliveries drew).",
       {kTankNumber, {"VolumeMl", T::Int64, true, "8000000"}}, {},
       [](Call& c, const Params& p) {
         // Whole millilitres keep the figure exact: 8000000 is 8000 litres. The field carries no
         // range because the limits depend on the tank's capacity, its water and its running
         // deliveries; the forecourt judges them and refuses with InvalidParameter.
         c.forecourt.setTankVolume(p.int32("Tank"), p.int64("VolumeMl"));
         return done();
       },
       {R::NotFound, R::InvalidParameter}, {E::LogEvent, E::TankStatus}},
      {"sim.SetFlowRate", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "The running delivery at a pump flows at a new rate from now on, in ml per minute.",
       {kPumpNumber, {"FlowMlPerMin", T::Int32, true, "20000", false, rangeOf(limits::kFlowRates)}}, {},
       [](Call& c, const Params& p) {
         // 20000 ml per minute is 20 litres per minute. The rate applies from now on, so what has
         // already flowed stays as measured.
         c.forecourt.setFlowRate(p.int32("Pump"), p.int32("FlowMlPerMin"));
         return done();
       },
       {R::NotFound, R::PumpOffline, R::InvalidPumpState, R::InvalidParameter}, {}},
      {"sim.LoadPreset", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "The forecourt authorises a pump up to a money (LimitType 2, reais) or volume (3, litres) limit.",
       {kPumpNumber, {"LimitType", T::Int16, true, "2", false, {}, "LimitType"}, presetValue("50.0"),
        {"Hose", T::Int16, false, "255"}},
       {},
       [](Call& c, const Params& p) {
         // The conditional yields an int because of the literal 255, hence the cast back to the
         // type loadPreset takes.
         const auto hoses = static_cast<int16_t>(p.has("Hose") ? p.int16("Hose") : 255);
         // The fixed arguments at the end are price level 1 and -1 in place of a client. A Value
         // of 50.0 means 50 reais with LimitType 2 and 50 litres with 3.
         c.forecourt.loadPreset(pumpIdOfNumber(c.forecourt, p.int32("Pump")), p.int16("LimitType"), p.real("Value"),
                                hoses, 1, -1);
         return done();
       },
       {R::NotFound, R::InvalidParameter, R::PumpOffline, R::InvalidPumpState}, {E::Pump}},
      {"sim.LockDelivery", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "The station's cashier (LockedBy 0) locks a completed delivery that no client holds.", {{"ID", T::Int32, true, "1"}},
       {},
       [](Call& c, const Params& p) {
         // The cashier holds the lock in place of a client and shows as LockedBy 0, which no
         // client ID can equal. A client that then tries to lock the delivery is refused.
         c.forecourt.lockDelivery(p.int32("ID"), LockHolder::StationCashier);
         return done();
       },
       {R::NotFound, R::DeliveryNotComplete, R::LockedByOtherClient}, {}},
      {"sim.PayDelivery", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "The station's cashier takes payment: locks a completed delivery no client holds and clears it.",
       {{"ID", T::Int32, true, "1"}}, {},
       [](Call& c, const Params& p) {
         // Locks and clears in one call, where a client needs LockDelivery and then ClearDelivery.
         // No delivery type is asked for, so WrongDeliveryType is not among the refusals.
         c.forecourt.payDelivery(p.int32("ID"));
         return done();
       },
       {R::NotFound, R::DeliveryNotComplete, R::LockedByOtherClient}, {E::DeliveryCleared, E::Pump}},
      {"sim.ServerEvent", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "Sends a server notice with a text to every events client.", {{"Text", T::Text, true, "\"Teste\""}}, {},
       [](Call& c, const Params& p) {
         // The code 100 is fixed here; the caller chooses nothing but the text.
         c.forecourt.serverEvent(100, p.text("Text", 200));
         return done();
       },
       {}, {E::Server}},
      {"sim.Scenarios", Family::Control, Access::ControlToken, kReads, Port::Calls,
       "The shipped scenarios by name, and the last run's state and transcript.", {},
       {{"Scenarios", T::Array}, {"Run", T::Object}},
       [](Call& c, const Params&) {
         // The two scenario functions may be unset on a server that ships none. Listing then still
         // succeeds, with the empty answer below in the same shape, while running is refused.
         if (c.scenarios.list) return c.scenarios.list();
         return json{{"Scenarios", json::array()},
                     {"Run", {{"Name", ""}, {"State", "none"}, {"Transcript", ""}}}};
       }},
      {"sim.RunScenario", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "Starts a shipped scenario by name (manual clock only); sim.Scenarios shows how it goes.",
       {{"Name", T::Text, true, "\"refused-card\""}}, {},
       [](Call& c, const Params& p) {
         const std::string name = p.text("Name", 60);
         // Tested before the call, since calling an empty function would throw an exception that
         // is not a Refusal.
         if (!c.scenarios.run) refuse(Result::NotFound, "this server ships no scenarios");
         // A scenario takes the steps of the clock itself, and the real clock running beside it
         // would upset its timing.
         if (!c.manualClock) refuse(Result::NotSupported, "a scenario moves the clock itself: start with --manual-clock");
         // This starts the scenario, and the reply does not tell how it ended; the caller follows
         // the run's state and transcript through sim.Scenarios.
         c.scenarios.run(name);
         return done();
       },
       {R::NotSupported, R::NotFound, R::CallRefused}, {}},
      {"sim.ClearCardReads", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "Deletes every stored card read.", {}, {{"Deleted", T::Int32}},
       [](Call& c, const Params&) { return json{{"Deleted", c.forecourt.clearCardReads()}}; }},
      {"sim.EmitEvents", Family::Control, Access::ControlToken, kChanges, Port::Calls,
       "Emits a batch of events of every kind, for load tests; the last is a server notice with the marker.",
       {kEventCount}, {{"Marker", T::Text}},
       [](Call& c, const Params& p) {
         // The marker is also in the last event of the batch, so a load test knows it has seen the
         // whole batch when that notice arrives. The range of at most 100000 makes the narrowing
         // cast harmless.
         return json{{"Marker", c.forecourt.emitLoad(static_cast<int32_t>(integerIn(p, kEventCount)))}};
       },
       {R::CallRefused}, {E::Pump, E::TankStatus, E::ZigBeeStatus, E::LogEvent, E::Client, E::DeliveryCleared, E::CardRead, E::Server}},
  };
}

}  // namespace pomra::server
