// The client library's methods: logon, the station's grades, tanks, pumps and hoses,
// pump control, deliveries and card reads.
#include <limits>
#include <string>

#include "Clients.h"
#include "MethodRows.h"
#include "PropertyRecords.h"
#include "pomra_codes.h"

namespace pomra::server {

using nlohmann::json;

namespace {

// The fourth value is a sample argument written as JSON text, so samples of text parameters carry
// their own quotes. These four fields share the wire name ID and differ in the sample alone, so
// that a row shows an ID of the right kind; a handler reads any of them with the same
// p.int32("ID").
const Field kId{"ID", Type::Int32, true, "101"};
const Field kHoseId{"ID", Type::Int32, true, "1011"};
const Field kTankId{"ID", Type::Int32, true, "201"};
const Field kGradeId{"ID", Type::Int32, true, "1"};
// Ordinals start at 1, not 0: a client asks for the count and then walks Index from 1 up to and
// including it.
const Field kIndex{"Index", Type::Int32, true, "1"};
const std::vector<Field> kCount{{"pCount", Type::Int32}};
// The answer of the ByOrdinal methods. What comes back is an ID, which the matching properties
// method then takes as its ID parameter.
const std::vector<Field> kFoundId{{"pID", Type::Int32}};

// Result members of one type, by name.
std::vector<Field> members(Type type, std::initializer_list<std::string_view> names) {
  // Just the name and type are given, so the other members keep the Field's defaults. The name's
  // text is not copied here; pass string literals, which outlive the table.
  std::vector<Field> fields;
  for (auto name : names) fields.push_back({name, type});
  return fields;
}
// The fields with the member's values taken from a code list.
std::vector<Field> coded(std::vector<Field> fields, std::string_view member, std::string_view codes) {
  // The vector comes in by value, so calls can be nested to code several members without touching
  // the caller's fields. The name must match exactly: a misspelt member changes nothing and raises
  // no error.
  for (Field& f : fields)
    if (f.name == member) f.codes = codes;
  return fields;
}
// Appends the parts in the order given. Names are not compared, so a member listed in two parts
// would appear twice in the record.
std::vector<Field> joined(std::initializer_list<std::vector<Field>> parts) {
  std::vector<Field> fields;
  for (const auto& part : parts) fields.insert(fields.end(), part.begin(), part.end());
  return fields;
}

// An ordinal from 1 up; one outside the list is "not found", like an unknown ID.
template <class List>
json byOrdinal(const List& list, int32_t i, const char* what) {
  // The test comes before the cast below, because a zero or negative ordinal turned into size_t
  // would become a huge index. With 4 grades, 1 to 4 pass and 0 and 5 are refused.
  if (i < 1 || i > static_cast<int32_t>(list.size()))
    throw Refusal{code(Result::NotFound), std::string("no ") + what + " at ordinal " + std::to_string(i)};
  // Ordinal 1 is element 0. The elements need an id member of their own, which grades and tanks
  // have; pumps keep theirs in cfg and so have their own handler below.
  return {{"pID", list[static_cast<size_t>(i - 1)].id}};
}

// Starting at 1 keeps client IDs apart from the -1 that the control methods pass when no client
// authorises a pump, and from the 0 that marks a delivery locked by the station's cashier.
const Field kClientId{"ClientID", Type::Int32, true, "25", false, Range{1, std::numeric_limits<int32_t>::max()}};
// The upper bound is that of int16_t, because logOn narrows the value to that type.
const Field kClientType{"ClientType", Type::Int16, true, "1", false, Range{1, std::numeric_limits<int16_t>::max()}};
// An OLE Automation date: 1 January 1900 up to, not including, 1 January 10000.
const Field kDateTime{"DateTime", Type::Real, true, "45000.5", false, Range{2.0, 2958466.0, false, true}};

// Makes the client known to the server and hands back the session token, which the client then
// presents in Subscribe on its events connection. Refusals of the logon itself are thrown by
// Clients::logOn and pass straight through.
json logOn(Call& c, const Params& p) {
  // Tested before the parameters are read, so a second logon on the same connection is answered
  // with AlreadyConnected even when its ClientID or ClientType is wrong.
  if (c.client) refuse(Result::AlreadyConnected);
  // integerIn gets the whole Field and not just its name, so the range in the table is the one
  // that applies here. The casts rely on these ranges fitting the narrower types.
  const auto clientId = static_cast<int32_t>(integerIn(p, kClientId));
  const auto clientType = static_cast<int16_t>(integerIn(p, kClientType));
  return {{"Session", c.clients.logOn(c.connection, clientId, clientType)}};
}

}  // namespace

// Builds the table afresh on each call and returns it by value. The records below are locals
// copied into the rows, so nothing in the table refers back to them.
std::vector<Method> clientMethods() {
  using T = Type;
  // The members of the property records, as the wire writes them.
  const std::vector<Field> kGradeRecord =
      joined({members(T::Text, {"pName", "pCode", "pShortGradeName"}), members(T::Integer, {"pNumber", "pType"})});
  // members() gives one type to a whole group, so a new member goes into the group of its type.
  // The names must stay the same as those wire::tankProperties writes, since this list describes
  // that answer and does not produce it.
  const std::vector<Field> kTankRecord = joined(
      {members(T::Text, {"pName"}), members(T::Integer, {"pNumber", "pType", "pGradeID", "pProbeNo", "pGaugeID", "pGaugeAlarmsMask"}),
       members(T::Real, {"pCapacity", "pDiameter", "pGaugeVolume", "pGaugeTCVolume", "pGaugeUllage", "pGaugeTemperature",
              "pGaugeLevel", "pGaugeWaterVolume", "pGaugeWaterLevel", "pTheoVolume"})});
  // The yes-or-no members, such as pPrepayAllowed and pHasPreset, are declared as integers here,
  // not as Booleans.
  const std::vector<Field> kPumpRecord = joined(
      {members(T::Text, {"pName"}),
       members(T::Integer, {"pNumber", "pPhysicalNumber", "pSide", "pAddress", "pPriceLevel1", "pPriceLevel2", "pPriceDspFormat",
                 "pVolumeDspFormat", "pValueDspFormat", "pType", "pPortID", "pAttendantID", "pAuthMode",
                 "pStackMode", "pPrepayAllowed", "pPreauthAllowed", "pSlotZigBeeID", "pMuxSlotZigBeeID",
                 "pPriceControl", "pHasPreset"})});
  // Shared by the two hose records below. A member added here is promised by both, so both
  // wire::hoseProperties and wire::hoseSummary have to write it.
  const std::vector<Field> kHoseMeters =
      members(T::Real, {"pPrice1", "pPrice2", "pMtrTheoValue", "pMtrTheoVolume", "pMtrElecValue", "pMtrElecVolume"});
  // This record has no grade: a client gets from pTankID to the tank's properties and finds
  // pGradeID there. The summary below gives the grade directly.
  const std::vector<Field> kHoseRecord = joined(
      {members(T::Integer, {"pNumber", "pPhysicalNumber", "pPumpID", "pTankID", "pEnabled", "pUVEAntenna"}), kHoseMeters});
  // Carries the IDs, numbers and names of the hose's pump, tank and grade together, which saves a
  // client three further property calls for one hose.
  const std::vector<Field> kHoseSummary = joined(
      {members(T::Integer, {"pNumber", "pPhysicalNumber", "pPumpID", "pPumpNumber", "pTankID", "pTankNumber", "pGradeID",
                 "pGradeNumber", "pEnabled"}),
       members(T::Text, {"pPumpName", "pTankName", "pGradeName", "pGradeShortName", "pGradeCode"}), kHoseMeters});
  // The inner coded() ties pState to its code list and the outer one ties pType to another; the
  // other members stay plain figures. CardClientID is spelt without the leading p, and the names
  // are what clients see, so do not even them out.
  const std::vector<Field> kDeliveryRecord = coded(coded(joined(
      {members(T::Integer, {"pState", "pType", "pHoseID", "pPriceLevel", "pLockedBy", "pReservedBy", "pAttendantID", "pAge",
                 "pDuration", "pTag", "CardClientID"}),
       members(T::Real, {"pVolume", "pPrice", "pValue", "pVolume2", "pCompletedDT", "pClearedDT", "pOldVolumeETot",
              "pOldVolume2ETot", "pOldValueETot", "pNewVolumeETot", "pNewVolume2ETot", "pNewValueETot",
              "pPeakFlowRate"})}), "pState", "DeliveryState"), "pType", "DeliveryType");
  // PumpID and ParentID are spelt without the leading p, unlike their neighbours. These are wire
  // names and must stay as they are.
  const std::vector<Field> kCardReadRecord = coded(
      joined({members(T::Integer, {"pNumber", "PumpID", "pCardType", "ParentID", "pTag"}), members(T::Text, {"pName"}),
              members(T::Real, {"pTimeStamp"})}),
      "pCardType", "CardType");
  // Used by TagAuthorise, whose sample is LimitType 1 with Value 0.0. LoadPreset declares its own
  // LimitType with sample 2, to go with its sample value 20.0. The empty braces leave the range
  // unset so that the code list can follow in its place.
  const Field limitType{"LimitType", T::Int16, true, "1", false, {}, "LimitType"};
  const Field value = presetValue("0.0");
  // The range comes from the shared limit, so a change of the permitted prices belongs in
  // limits::kPrices and reaches both price fields.
  const Field price1{"Price1", T::Real, true, "5.899", false, rangeOf(limits::kPrices)};
  const Field price2{"Price2", T::Real, true, "5.799", false, rangeOf(limits::kPrices)};
  // 255 is also the value sim.LoadPreset passes on when its caller leaves Hose out; in the client
  // methods Hose is required.
  const Field hose{"Hose", T::Int16, true, "255"};
  const Field priceLevel{"PriceLevel", T::Int16, true, "1"};

  using R = Result;
  namespace E = EventType;
  // A row holds the name, family, access, whether it changes anything, port, description,
  // parameters, results, handler, and then the refusals and events it can lead to. Handlers that
  // read *c.client do not test it first: they rely on their row asking for Access::LoggedOn, so do
  // not loosen that access without changing the handler. Subscribe has no handler (nullptr) and
  // must be dealt with before a handler is called; Clients::subscribe does its work.
  return {
      // ---- logon
      {"ClientLogonEx", Family::Client, Access::Anyone, kChanges, Port::Calls,
       "Logs this calls connection on as a client; an events client (type 7) then subscribes on the events port.",
       {kClientId, kClientType}, {{"Session", T::Text, true, {}, true}}, logOn,
       {R::AlreadyConnected, R::LogonRefused, R::CallRefused}, {E::Client}},
      {"ClientLogoff", Family::Client, Access::LoggedOn, kChanges, Port::Calls,
       "Ends the logon; the connection closes once the reply is out.", {}, {},
       [](Call& c, const Params&) {
         // Ending the logon does not cut the line at once: the connection closes after the reply
         // is out, so the done() below still reaches the client.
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
       {kDateTime}, {},
       [](Call& c, const Params& p) {
         // Read as a real because the date is a count of days with the time of day as its
         // fraction: 45000.5 is noon of day 45000.
         const double dt = p.real("DateTime");
         // Day 0 is 30 December 1899, so 2.0 is 1 January 1900 and 2958465.75 is still 31 December
         // 9999, while 2958466.0 is refused. The clock is not touched when the date is refused.
         if (!kDateTime.range->contains(dt)) throw Refusal{code(Result::InvalidParameter), "DateTime out of range"};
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
         // Does the work of byOrdinal by hand, because a pump keeps its ID in cfg.id and not in a
         // member of its own.
         const int32_t i = p.int32("Index");
         // pumpCount is also what GetPumpsCount answers, so the count a client got and the
         // ordinals accepted here agree. The test guards the cast and the index below.
         if (i < 1 || i > c.forecourt.pumpCount())
           throw Refusal{code(Result::NotFound), "no pump at ordinal " + std::to_string(i)};
         // With 4 pumps, ordinal 4 reads element 3. The json type is spelt out because a lambda
         // cannot deduce its return type from a bare braced list.
         return json{{"pID", c.forecourt.pumps()[static_cast<size_t>(i - 1)].cfg.id}};
       },
       {R::NotFound}, {}},
      {"GetPumpPropertiesEx", Family::Client, Access::LoggedOn, kReads, Port::Calls, "A pump's properties.", {kId},
       kPumpRecord, [](Call& c, const Params& p) { return wire::pumpProperties(c.forecourt, p.int32("ID")); },
       {R::NotFound}, {}},
      {"GetPumpHoseByNumber", Family::Client, Access::LoggedOn, kReads, Port::Calls,
       "The ID of a pump's hose by its number on the pump.",
       {kId, {"Number", T::Int32, true, "1", false, rangeOf(limits::kHoseNumbers)}},
       {{"pHoseID", T::Int32}},
       [](Call& c, const Params& p) {
         // ID is the pump's ID, while Number is the hose's number on that pump; the answer is the
         // hose's own ID, which GetHosePropertiesEx2 and GetHoseSummaryEx take.
         return json{{"pHoseID", c.forecourt.pumpHoseByNumber(p.int32("ID"), p.int32("Number"))}};
       },
       {R::NotFound}, {}},
      {"GetAllPumpStatuses", Family::Client, Access::LoggedOn, kReads, Port::Calls,
       "Every pump's state, current hose and count of stacked deliveries: three texts of one character per pump, "
       "in the order of the pumps, each character's code less 48 its value ('3' is state 3, '?' state 15).", {},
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
       "Sets a hose's two price levels (three decimals at most).",
       {kHoseId, {"DurationType", T::Int16, true, "1"}, {"PriceType", T::Int16, true, "1"}, price1, price2},
       {},
       [](Call& c, const Params& p) {
         // Both price levels are required and go in together, so a client that wants to change one
         // must send the present value of the other. The refusals the row lists come out of this
         // call; nothing is judged here.
         c.forecourt.setHosePrices(p.int32("ID"), p.int16("DurationType"), p.int16("PriceType"), p.real("Price1"),
                                   p.real("Price2"));
         return done();
       },
       {R::NotFound, R::InvalidParameter}, {E::Pump}},
      // ---- pump control
      {"Authorise", Family::Client, Access::LoggedOn, kChanges, Port::Calls, "Authorises a pump with no limit.", {kId},
       {},
       [](Call& c, const Params& p) {
         // The client's ID goes along, so the pump is authorised in the name of this client;
         // sim.StartFlow makes the same call with -1.
         c.forecourt.authorise(p.int32("ID"), *c.client);
         return done();
       },
       {R::NotFound, R::PumpOffline, R::InvalidPumpState}, {E::Pump}},
      {"CancelAuthorise", Family::Client, Access::LoggedOn, kChanges, Port::Calls,
       "Withdraws a pump's authorisation, or stops its delivery.", {kId}, {},
       [](Call& c, const Params& p) {
         // Takes no client ID, unlike authorise. One call serves both cases: a pump merely
         // authorised and a pump delivering. The second is why the row lists delivery, totals and
         // tank events besides the pump's.
         c.forecourt.cancelAuthorise(p.int32("ID"));
         return done();
       },
       {R::NotFound, R::PumpOffline, R::InvalidPumpState}, {E::Pump, E::Delivery, E::HoseTotals, E::TankStatus, E::LogEvent}},
      {"LoadPreset", Family::Client, Access::LoggedOn, kChanges, Port::Calls,
       "Authorises a pump up to a money (LimitType 2) or volume (3) limit.",
       {kId, {"LimitType", T::Int16, true, "2", false, {}, "LimitType"}, presetValue("20.0"), hose, priceLevel}, {},
       [](Call& c, const Params& p) {
         // Value is read according to LimitType: 20.0 is an amount of money with 2 and a volume
         // with 3. Hose and PriceLevel have the same type and stand side by side, so a swap would
         // compile without a warning.
         c.forecourt.loadPreset(p.int32("ID"), p.int16("LimitType"), p.real("Value"), p.int16("Hose"),
                                p.int16("PriceLevel"), *c.client);
         return done();
       },
       {R::NotFound, R::InvalidParameter, R::PumpOffline, R::InvalidPumpState}, {E::Pump}},
      {"TagAuthorise", Family::Client, Access::LoggedOn, kChanges, Port::Calls,
       "Authorises a pump for a card tag read before; a blocked, wrong-shift or unknown card is refused.",
       {kId, {"Tag", T::Int64, true, "1001"}, limitType, value, hose, priceLevel}, {},
       [](Call& c, const Params& p) {
         // The tag is read as a 64-bit integer, wider than the IDs. The arguments after it are
         // those of loadPreset in the same order; the card adds one more way to fail, CardRefused.
         c.forecourt.tagAuthorise(p.int32("ID"), p.int64("Tag"), p.int16("LimitType"), p.real("Value"),
                                  p.int16("Hose"), p.int16("PriceLevel"), *c.client);
         return done();
       },
       {R::NotFound, R::InvalidParameter, R::PumpOffline, R::InvalidPumpState, R::CardRefused}, {E::Pump}},
      // ---- deliveries
      {"GetDeliveriesCount", Family::Client, Access::LoggedOn, kReads, Port::Calls,
       "How many completed deliveries are stored; a running delivery is not counted until it completes.", {}, kCount,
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
         // The first half of taking payment: ClearDelivery wants the lock to be held by the same
         // client. The lock is put under the client's ID, so another client's attempt ends in
         // LockedByOtherClient.
         c.forecourt.lockDelivery(p.int32("ID"), *c.client);
         return done();
       },
       {R::NotFound, R::DeliveryNotComplete, R::LockedByOtherClient}, {}},
      {"ClearDelivery", Family::Client, Access::LoggedOn, kChanges, Port::Calls,
       "Clears (pays) a delivery this client holds locked; DelType is the delivery's type.",
       {{"ID", T::Int32, true, "1"}, {"DelType", T::Int16, true, "1", false, {}, "DeliveryType"}}, {},
       [](Call& c, const Params& p) {
         // DelType is a cross-check by the client and does not change the delivery: it sends the
         // pType it read from GetDeliveryPropertiesEx4, and a different one is answered with
         // WrongDeliveryType. Without a LockDelivery before it the call ends in NotLockedByClient.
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
         // The ID is that of the stored read, as GetCardReadByOrdinal gives it, neither its
         // ordinal nor the card's tag.
         c.forecourt.deleteCardRead(p.int32("ID"));
         return done();
       },
       {R::NotFound}, {}},
  };
}

}  // namespace pomra::server
