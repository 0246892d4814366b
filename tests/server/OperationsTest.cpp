// Every list and property operation on its main path and its errors.
#include <gtest/gtest.h>

#include <set>

#include "ServerFixture.h"
#include "TestNames.h"
#include "pomra_codes.h"

namespace pomra::server::tests {
namespace {

// Adds nothing to the fixture; it names the suite and is the base that OperationErrorTest extends
// with a parameter.
class OperationsTest : public ServerFixture {};

// Each list is walked as a client does it: the count, then an ordinal starting at 1, then the ID
// that ordinal gives, then the properties of that ID. Ordinals, numbers and IDs are different
// things: the pump with ordinal 1 and number 1 has ID 101.
TEST_F(OperationsTest, TheBuiltInStationListsGradesTanksPumpsAndHoses) {
  LineClient& c = *pollingClient;
  EXPECT_EQ(c.call("GetGradesCount")["pCount"], 4);
  const int gradeId = c.call("GetGradeByOrdinal", {{"Index", 4}})["pID"];
  const json g = c.call("GetGradePropertiesEx", {{"ID", gradeId}});
  // Comparing the whole object also fails on an extra member. The larger records below are checked
  // in part, with their size pinned instead, so adding a member to one of them means changing its
  // count here.
  EXPECT_EQ(g, (json{{"pNumber", 4}, {"pName", "Diesel S10"}, {"pShortGradeName", "S10"}, {"pCode", "04"}, {"pType", 3}}));

  EXPECT_EQ(c.call("GetTanksCount")["pCount"], 4);
  const int tankId = c.call("GetTankByOrdinal", {{"Index", 1}})["pID"];
  const json t = c.call("GetTankPropertiesEx", {{"ID", tankId}});
  EXPECT_EQ(t["pNumber"], 1);
  EXPECT_EQ(t["pGradeID"], 1);
  EXPECT_DOUBLE_EQ(t["pCapacity"].get<double>(), 30000.0);
  EXPECT_DOUBLE_EQ(t["pTheoVolume"].get<double>(), 21450.5);
  // The ullage is what the capacity leaves after the volume and a further 18.2: 30000 - 21450.5 -
  // 18.2 = 8531.3.
  EXPECT_DOUBLE_EQ(t["pGaugeUllage"].get<double>(), 30000.0 - 21450.5 - 18.2);
  EXPECT_GT(t["pGaugeLevel"].get<double>(), 0.0);
  EXPECT_LT(t["pGaugeLevel"].get<double>(), t["pDiameter"].get<double>());
  EXPECT_EQ(t.size(), 17u);

  EXPECT_EQ(c.call("GetPumpsCount")["pCount"], 8);
  const int pumpId = c.call("GetPumpByOrdinal", {{"Index", 1}})["pID"];
  EXPECT_EQ(pumpId, 101);
  const json p = c.call("GetPumpPropertiesEx", {{"ID", pumpId}});
  EXPECT_EQ(p["pNumber"], 1);
  EXPECT_EQ(p["pName"], "Bomba 01");
  EXPECT_EQ(p.size(), 21u);

  EXPECT_EQ(c.call("GetHosesCount")["pCount"], 19);
  // Hose ordinals run on across the pumps: the third hose of the station is hose number 1 of pump
  // 102, so an ordinal cannot stand in for a hose number.
  const int hoseId = c.call("GetHoseByOrdinal", {{"Index", 3}})["pID"];
  const json h = c.call("GetHosePropertiesEx2", {{"ID", hoseId}});
  EXPECT_EQ(h["pNumber"], 1);
  EXPECT_EQ(h["pPumpID"], 102);
  EXPECT_DOUBLE_EQ(h["pPrice1"].get<double>(), 5.49);
  EXPECT_DOUBLE_EQ(h["pMtrElecVolume"].get<double>(), 388120.9);
  EXPECT_DOUBLE_EQ(h["pMtrTheoVolume"].get<double>(), 388120.9);
  EXPECT_EQ(h.size(), 12u);
  const json s = c.call("GetHoseSummaryEx", {{"ID", hoseId}});
  EXPECT_EQ(s["pPumpNumber"], 2);
  EXPECT_EQ(s["pGradeCode"], "01");
  EXPECT_EQ(s.size(), 20u);
  // The ID passed here is the pump's, and the number is the hose's position on that pump; the
  // answer is the hose's own ID.
  EXPECT_EQ(c.call("GetPumpHoseByNumber", {{"ID", 103}, {"Number", 4}})["pHoseID"], 1034);
}

// Walks by ordinal from 1 to the count and takes the pump and hose numbers from each summary. A
// pair that comes twice makes insert return false, so two ordinals leading to the same hose fail
// at once, and the final size confirms that 19 different hoses were found.
TEST_F(OperationsTest, TheHoseWalkOfThePriceChangeFindsEachPumpAndHose) {
  LineClient& c = *pollingClient;
  const int count = c.call("GetHosesCount")["pCount"];
  std::set<std::pair<int, int>> seen;
  for (int i = 1; i <= count; ++i) {
    const json s = c.call("GetHoseSummaryEx", {{"ID", c.call("GetHoseByOrdinal", {{"Index", i}})["pID"]}});
    EXPECT_TRUE(seen.insert({s["pPumpNumber"].get<int>(), s["pNumber"].get<int>()}).second);
  }
  EXPECT_EQ(seen.size(), 19u);
}

// One refused call. The code is either a Result of the forecourt or a JSON-RPC error code,
// compared as a plain number.
struct ErrorCase {
  const char* method;
  json params;
  int32_t code;
};

// A row prints as its method and its parameters, names and values.
void PrintTo(const ErrorCase& c, std::ostream* out) {
  *out << c.method;
  // One row passes its parameters as an array, which has no member names to print, so it is dumped
  // whole. Googletest finds this function by the argument's type, so it has to stay in the
  // namespace of ErrorCase.
  if (!c.params.is_object()) {
    *out << " params " << c.params.dump();
    return;
  }
  for (const auto& [name, value] : c.params.items()) *out << ' ' << name << ' ' << value.dump();
}

// WithParamInterface adds just the parameter. TestWithParam would bring in a second testing::Test
// base beside the one that the fixture already has.
class OperationErrorTest : public OperationsTest, public ::testing::WithParamInterface<ErrorCase> {};

// The calls go out on eventClient, which must be logged on and hold the control token; otherwise
// rows would get NotConnected or Unauthorised instead of their own code. The state includes the
// controller's DateTime, so the comparison also needs a clock that stands still between the two
// readings.
TEST_P(OperationErrorTest, IsRefusedAndChangesNothing) {
  const ErrorCase& c = GetParam();
  const json before = state();
  EXPECT_EQ(eventClient->errorCode(c.method, c.params), c.code) << c.params.dump();
  EXPECT_EQ(state(), before);
  EXPECT_EQ(eventClient->call("GetPumpsCount")["pCount"], 8);  // the connection goes on
}

// Ordinals are tried just outside their range: 0 and 5 for four grades, 9 for eight pumps, 20 for
// nineteen hoses. For LoadPreset, a LimitType of 70000 exceeds 16 bits and gives InvalidParams,
// while 4 fits the type and is refused by the forecourt with InvalidParameter. The ClearDelivery
// row joins an unknown delivery with a DelType of 70000 and expects InvalidParams, so parameters
// are checked before the delivery is looked up. Rows that expect NotFound for delivery or card
// read 1 need a station that has stored none.
const ErrorCase kErrors[] = {
    {"GetGradeByOrdinal", {{"Index", 0}}, code(Result::NotFound)},
    {"GetGradeByOrdinal", {{"Index", 5}}, code(Result::NotFound)},
    {"GetTankByOrdinal", {{"Index", 5}}, code(Result::NotFound)},
    {"GetPumpByOrdinal", {{"Index", 9}}, code(Result::NotFound)},
    {"GetPumpByOrdinal", {{"Index", -1}}, code(Result::NotFound)},
    {"GetHoseByOrdinal", {{"Index", 20}}, code(Result::NotFound)},
    {"GetDeliveryByOrdinal", {{"Index", 1}}, code(Result::NotFound)},
    {"GetCardReadByOrdinal", {{"Index", 1}}, code(Result::NotFound)},
    {"GetGradePropertiesEx", {{"ID", 99}}, code(Result::NotFound)},
    {"GetTankPropertiesEx", {{"ID", 1}}, code(Result::NotFound)},
    {"GetPumpPropertiesEx", {{"ID", 1}}, code(Result::NotFound)},
    {"GetHosePropertiesEx2", {{"ID", 101}}, code(Result::NotFound)},
    {"GetHoseSummaryEx", {{"ID", 0}}, code(Result::NotFound)},
    {"GetPumpHoseByNumber", {{"ID", 105}, {"Number", 2}}, code(Result::NotFound)},
    {"GetDeliveryPropertiesEx4", {{"ID", 1}}, code(Result::NotFound)},
    {"GetCardReadProperties", {{"ID", 1}}, code(Result::NotFound)},
    {"DeleteCardRead", {{"ID", 1}}, code(Result::NotFound)},
    {"Authorise", {{"ID", 999}}, code(Result::NotFound)},
    {"CancelAuthorise", {{"ID", 999}}, code(Result::NotFound)},
    {"Authorise", {{"ID", "101"}}, JsonRpc::InvalidParams},
    {"Authorise", {{"ID", 101.5}}, JsonRpc::InvalidParams},
    {"Authorise", {{"ID", 4294967296LL}}, JsonRpc::InvalidParams},
    {"Authorise", json::object(), JsonRpc::InvalidParams},
    {"Authorise", json::array({101}), JsonRpc::InvalidParams},
    {"LoadPreset", {{"ID", 101}, {"LimitType", 70000}, {"Value", 10.0}, {"Hose", 1}, {"PriceLevel", 1}}, JsonRpc::InvalidParams},
    {"LoadPreset", {{"ID", 101}, {"LimitType", LimitType::Money}, {"Value", 10.0}, {"Hose", 40000}, {"PriceLevel", 1}}, JsonRpc::InvalidParams},
    {"LoadPreset", {{"ID", 101}, {"LimitType", LimitType::Money}, {"Value", "10"}, {"Hose", 1}, {"PriceLevel", 1}}, JsonRpc::InvalidParams},
    {"LoadPreset", {{"ID", 101}, {"LimitType", 4}, {"Value", 10.0}, {"Hose", 1}, {"PriceLevel", 1}}, code(Result::InvalidParameter)},
    {"LoadPreset", {{"ID", 101}, {"LimitType", LimitType::Money}, {"Value", 0.0}, {"Hose", 1}, {"PriceLevel", 1}}, code(Result::InvalidParameter)},
    {"LoadPreset", {{"ID", 101}, {"LimitType", LimitType::Volume}, {"Value", -5.0}, {"Hose", 1}, {"PriceLevel", 1}}, code(Result::InvalidParameter)},
    {"LoadPreset", {{"ID", 101}, {"LimitType", LimitType::Money}, {"Value", 10000.0}, {"Hose", 1}, {"PriceLevel", 1}}, code(Result::InvalidParameter)},
    {"LoadPreset", {{"ID", 101}, {"LimitType", LimitType::Money}, {"Value", 10.0}, {"Hose", 4}, {"PriceLevel", 1}}, code(Result::InvalidParameter)},
    {"LoadPreset", {{"ID", 101}, {"LimitType", LimitType::Money}, {"Value", 10.0}, {"Hose", 0}, {"PriceLevel", 1}}, code(Result::InvalidParameter)},
    {"LoadPreset", {{"ID", 101}, {"LimitType", LimitType::Money}, {"Value", 10.0}, {"Hose", 1}, {"PriceLevel", 3}}, code(Result::InvalidParameter)},
    {"LoadPreset", {{"ID", 555}, {"LimitType", LimitType::Money}, {"Value", 10.0}, {"Hose", 1}, {"PriceLevel", 1}}, code(Result::NotFound)},
    {"TagAuthorise", {{"ID", 101}, {"Tag", "7"}, {"LimitType", LimitType::None}, {"Value", 0.0}, {"Hose", 255}, {"PriceLevel", 1}}, JsonRpc::InvalidParams},
    {"TagAuthorise", {{"ID", 101}, {"Tag", 7}, {"LimitType", LimitType::None}, {"Value", 0.0}, {"Hose", 255}, {"PriceLevel", 0}}, code(Result::InvalidParameter)},
    {"SetHosePrices", {{"ID", 1011}, {"DurationType", 2}, {"PriceType", 1}, {"Price1", 0.0}, {"Price2", 5.0}}, code(Result::InvalidParameter)},
    {"SetHosePrices", {{"ID", 1011}, {"DurationType", 2}, {"PriceType", 1}, {"Price1", 5.4999}, {"Price2", 5.0}}, code(Result::InvalidParameter)},
    {"SetHosePrices", {{"ID", 1011}, {"DurationType", 2}, {"PriceType", 1}, {"Price1", 100.0}, {"Price2", 5.0}}, code(Result::InvalidParameter)},
    {"SetHosePrices", {{"ID", 1011}, {"DurationType", 3}, {"PriceType", 1}, {"Price1", 5.0}, {"Price2", 5.0}}, code(Result::InvalidParameter)},
    {"SetHosePrices", {{"ID", 1011}, {"DurationType", 2}, {"PriceType", 0}, {"Price1", 5.0}, {"Price2", 5.0}}, code(Result::InvalidParameter)},
    {"SetHosePrices", {{"ID", 1019}, {"DurationType", 2}, {"PriceType", 1}, {"Price1", 5.0}, {"Price2", 5.0}}, code(Result::NotFound)},
    {"SetHosePrices", {{"ID", 1011}, {"DurationType", 2}, {"PriceType", 1}, {"Price1", 5.0}}, JsonRpc::InvalidParams},
    {"LockDelivery", {{"ID", 1}}, code(Result::NotFound)},
    {"ClearDelivery", {{"ID", 1}, {"DelType", 70000}}, JsonRpc::InvalidParams},
    {"SetDateTime", {{"DateTime", -5.0}}, code(Result::InvalidParameter)},
    {"SetDateTime", {{"DateTime", "today"}}, JsonRpc::InvalidParams},
    {"DllVersion", json::object(), JsonRpc::MethodNotFound},
    {"GetNextEventType", json::object(), JsonRpc::MethodNotFound},
    {"FlashLEDS", json::object(), JsonRpc::MethodNotFound},
    {"ClientLogonEx", {{"ClientID", 25}, {"ClientType", ClientType::Events}}, code(Result::AlreadyConnected)},
    {"sim.LiftNozzle", {{"Pump", 1}, {"Hose", 9}}, code(Result::NotFound)},
    {"sim.LiftNozzle", {{"Pump", 9}, {"Hose", 1}}, code(Result::NotFound)},
    {"sim.HangNozzle", {{"Pump", 1}}, code(Result::InvalidPumpState)},
    {"sim.ReadCard", {{"Pump", 1}, {"CardType", -1}, {"Tag", 1}}, JsonRpc::InvalidParams},
    {"sim.ReadCard", {{"Pump", 1}, {"CardType", CardType::Attendant}, {"Tag", 1}, {"Name", std::string(41, 'A')}}, JsonRpc::InvalidParams},
    {"sim.ReadCard", {{"Pump", 1}, {"CardType", CardType::Attendant}, {"Tag", 1}, {"Name", "A\nB"}}, JsonRpc::InvalidParams},
    {"sim.RaiseTankAlarm", {{"Tank", 1}, {"Mask", 99}}, code(Result::InvalidParameter)},
    {"sim.RaiseTankAlarm", {{"Tank", 7}, {"Mask", TankAlarm::LowProduct}}, code(Result::NotFound)},
    {"sim.SetPumpOnline", {{"Pump", 1}, {"Online", 1}}, JsonRpc::InvalidParams},
    {"sim.Advance", {{"Milliseconds", -1}}, JsonRpc::InvalidParams},
    {"sim.Advance", {{"Milliseconds", 3600001}}, JsonRpc::InvalidParams},
    {"sim.Fault", {{"Kind", "Bogus"}}, JsonRpc::InvalidParams},
    {"sim.Fault", {{"Kind", "CloseConnection"}, {"Client", 77}}, code(Result::NotFound)},
    {"sim.Nothing", json::object(), JsonRpc::MethodNotFound},
};

// Each row runs as a test of its own with a new fixture object. Googletest requires the generated
// names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, OperationErrorTest, ::testing::ValuesIn(kErrors), pomra::testing::PrintedName{});

// DateTime counts days, with the time as a fraction: 46000.25 is six in the morning. Advancing
// 3600000 ms adds one hour, 1/24 of a day. The tolerance of 1e-9 day is about 0.09 ms and absorbs
// rounding.
TEST_F(OperationsTest, SetDateTimeMovesTheControllersClockAndSaysSo) {
  pollingClient->call("SetDateTime", {{"DateTime", 46000.25}});
  EXPECT_NEAR(state()["DateTime"].get<double>(), 46000.25, 1e-9);
  advance(3600000);
  EXPECT_NEAR(state()["DateTime"].get<double>(), 46000.25 + 1.0 / 24, 1e-9);
  // The events cover both the setting and the hour that followed. The clock was set first, so its
  // event must be the first; whatever the advance adds after it is not checked.
  const auto seen = drainEvents();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0]["Type"], EventType::Server);
  EXPECT_EQ(seen[0]["Record"]["pEventID"], 2);
}

// The advances stop 100 ms short of the minute and then land on it exactly: 59900 + 100 = 60000
// ms. The first loop also passes when there are no events at all, as it only rules out an early
// status.
TEST_F(OperationsTest, EveryRadioDeviceReportsItsStatusEveryMinute) {
  advance(59900);
  for (const auto& e : drainEvents()) EXPECT_NE(e["Type"], EventType::ZigBeeStatus);
  advance(100);
  // A set of addresses counts devices and not events, so one device reporting four times would not
  // pass for four devices.
  std::set<int64_t> devices;
  for (const auto& e : drainEvents()) {
    ASSERT_EQ(e["Type"], EventType::ZigBeeStatus);
    devices.insert(e["Record"]["pZBAddress"].get<int64_t>());
    EXPECT_EQ(e["Record"]["ZBChannel"], 15);
  }
  EXPECT_EQ(devices.size(), 4u);
}

// Uses a server of its own, since the clock mode is chosen when the server is built. The refusal
// arrives as a CallError; ADD_FAILURE catches the case where nothing is thrown, which would
// otherwise pass unnoticed.
TEST(RealClockTest, AdvancingTheClockByHandIsRefused) {
  testing::TestServer server({.manualClock = false});
  try {
    server.sim("Advance", {{"Milliseconds", 1000}});
    ADD_FAILURE() << "the real clock was advanced";
  } catch (const testing::CallError& e) {
    EXPECT_EQ(e.code(), code(Result::NotSupported));
  }
}

// The control methods name a pump or tank by its number and the client methods by its ID: pump 4
// is ID 104 and tank 3 is ID 203.
TEST_F(OperationsTest, PumpOfflineAndTankAlarmsAreReportedAsLogEvents) {
  server.sim("LiftNozzle", {{"Pump", 4}, {"Hose", 1}});
  pollingClient->call("Authorise", {{"ID", 104}});
  advance(4000);  // delivering
  // Discards the events of the lift, the authorisation and the flow, so that the counts at the end
  // cover only what happens from here on.
  drainEvents();
  server.sim("SetPumpOnline", {{"Pump", 4}, {"Online", false}});
  // Going offline in the middle of a delivery closes it as Completed. Until the pump is back
  // online, both authorising it and lifting its nozzle are refused with PumpOffline.
  EXPECT_EQ(pumpState(4)["State"], PumpState::NotResponding);
  EXPECT_EQ(state()["Deliveries"][0]["State"], DeliveryState::Completed);  // what flowed is kept
  EXPECT_EQ(pollingClient->errorCode("Authorise", {{"ID", 104}}), code(Result::PumpOffline));
  try {
    server.sim("LiftNozzle", {{"Pump", 4}, {"Hose", 1}});
    ADD_FAILURE() << "lifting at an offline pump succeeded";
  } catch (const testing::CallError& e) {
    EXPECT_EQ(e.code(), code(Result::PumpOffline));
  }
  // Two alarm bits are raised together, and the tank must report the combined mask, not just one
  // of them.
  constexpr int32_t alarms = TankAlarm::LowProduct | TankAlarm::Leak;
  server.sim("RaiseTankAlarm", {{"Tank", 3}, {"Mask", alarms}});
  EXPECT_EQ(pollingClient->call("GetTankPropertiesEx", {{"ID", 203}})["pGaugeAlarmsMask"], alarms);
  server.sim("SetPumpOnline", {{"Pump", 4}, {"Online", true}});
  // The pump comes back as Idle and does not resume the delivery that was cut off.
  EXPECT_EQ(pumpState(4)["State"], PumpState::Idle);

  std::vector<json> logEvents, tankEvents;
  for (const auto& e : drainEvents()) {
    if (e["Type"] == EventType::LogEvent) logEvents.push_back(e["Record"]);
    if (e["Type"] == EventType::TankStatus) tankEvents.push_back(e["Record"]);
  }
  // Three log events in the order of their causes: pump 104 offline, the alarm on tank 203, pump
  // 104 online again. The refused authorisation and lift must add none. Device type 1 goes with
  // the pump and 2 with the tank.
  ASSERT_EQ(logEvents.size(), 3u);
  EXPECT_EQ(logEvents[0]["pDeviceType"], 1);
  EXPECT_EQ(logEvents[0]["pDeviceID"], 104);
  EXPECT_EQ(logEvents[1]["pDeviceType"], 2);
  EXPECT_EQ(logEvents[1]["pDeviceID"], 203);
  EXPECT_EQ(logEvents[2]["pDeviceID"], 104);
  EXPECT_LT(logEvents[0]["pLogEventID"], logEvents[2]["pLogEventID"]);
  // There may be several tank status events; the last one must carry the full mask.
  ASSERT_FALSE(tankEvents.empty());
  EXPECT_EQ(tankEvents.back()["pAlarmsMask"], alarms);
  EXPECT_EQ(tankEvents.back()["pTankID"], 203);
}

}  // namespace
}  // namespace pomra::server::tests
