// The control methods that act as the forecourt itself: an attendant's
// authorisation and stop at the pump, a tanker refilling a tank, the flow of
// simulated customers, and what sim.State shows of them.
#include <gtest/gtest.h>

#include <functional>

#include "ServerFixture.h"
#include "pomra_codes.h"

namespace pomra::server::tests {
namespace {

class FieldControlTest : public ServerFixture {};

TEST_F(FieldControlTest, StartFlowAuthorisesAsTheForecourtAndStopFlowEndsTheDelivery) {
  server.sim("LiftNozzle", {{"Pump", 3}, {"Hose", 1}});
  // No client has called Authorise, so the pump can only leave its waiting state through this
  // call.
  server.sim("StartFlow", {{"Pump", 3}});
  json pump = pumpState(3);
  EXPECT_EQ(pump["State"], PumpState::Starting);
  EXPECT_EQ(pump["Authorisation"]["ByClient"], -1) << "authorised by nobody but the forecourt";
  // Simulated milliseconds: the first second is spent in Starting, and the other six deliver fuel,
  // so there is a volume to check after the stop.
  advance(1000 + 6000);
  EXPECT_EQ(pumpState(3)["State"], PumpState::Delivering);
  server.sim("StopFlow", {{"Pump", 3}});
  // The JSON is a snapshot taken at the time of the call, so the pump has to be read again after
  // each change.
  pump = pumpState(3);
  EXPECT_EQ(pump["State"], PumpState::Finished);
  ASSERT_EQ(pump["Stack"].size(), 1u);
  const json delivery = state()["Deliveries"][0];
  EXPECT_EQ(delivery["State"], DeliveryState::Completed);
  EXPECT_GT(delivery["VolumeMl"].get<int64_t>(), 0);
  // An event client sees it as any other delivery.
  bool sawDelivery = false;
  for (const auto& e : drainEvents()) sawDelivery |= e["Type"] == EventType::Delivery;
  EXPECT_TRUE(sawDelivery);
}

// Whatever a pump was doing when it stopped responding, back on line it reads and
// serves as a fresh idle pump.
TEST_F(FieldControlTest, APumpBackOnLineServesLikeAFreshIdlePump) {
  struct Case {
    const char* name;
    int pump;
    std::function<void()> before;  // brings the pump to the state it stops responding in
  };
  // Each case has a pump of its own, so what one leaves behind cannot change the start of the
  // next. The lambdas hold the fixture by reference and run only inside the loop below.
  const Case cases[] = {
      {"idle", 1, [] {}},
      {"nozzle lifted", 2, [&] { server.sim("LiftNozzle", {{"Pump", 2}, {"Hose", 1}}); }},
      {"authorised", 3, [&] { pollingClient->call("Authorise", {{"ID", 103}}); }},
      {"delivering", 4,
       [&] {
         server.sim("LiftNozzle", {{"Pump", 4}, {"Hose", 1}});
         pollingClient->call("Authorise", {{"ID", 104}});
         advance(3000);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // Throws away the events of the preparation, so that those read below come from going off line
    // and back.
    drainEvents();
    server.sim("SetPumpOnline", {{"Pump", c.pump}, {"Online", false}});
    server.sim("SetPumpOnline", {{"Pump", c.pump}, {"Online", true}});
    json shown;
    // Later events overwrite earlier ones, so shown ends as the last one for this pump, after its
    // return. If none came it stays null, which the is_object check catches.
    for (const auto& e : drainEvents())
      if (e["Type"] == EventType::Pump && e["Record"]["PumpNumber"] == c.pump) shown = e["Record"];
    ASSERT_TRUE(shown.is_object()) << "no pump event";
    EXPECT_EQ(shown["State"], PumpState::Idle);
    EXPECT_EQ(shown["pHoseNumber"], 0);
    EXPECT_EQ(shown["Volume"], 0.0) << "an idle pump shows no delivery";
    EXPECT_EQ(shown["pValue"], 0.0);
    const json pump = pumpState(c.pump);
    EXPECT_EQ(pump["LiftedHose"], 0);
    EXPECT_TRUE(pump["Authorisation"].is_null());
    // A preset of 2.0 litres, which the state must then show as exactly 2000 ml. An amount left
    // over from the interrupted delivery would make it differ.
    const int id = completeDelivery(c.pump, 1, LimitType::Volume, 2.0, *pollingClient);
    bool found = false;
    // A named copy, because looping straight over state()["Deliveries"] would leave a reference
    // into a temporary that may already be gone. The list is searched by ID since it can hold
    // other deliveries as well.
    const json after = state();
    for (const auto& d : after["Deliveries"]) {
      if (d["ID"] != id) continue;
      found = true;
      EXPECT_EQ(d["State"], DeliveryState::Completed);
      EXPECT_EQ(d["VolumeMl"], 2000);
    }
    EXPECT_TRUE(found) << "delivery " << id;
  }
}

TEST_F(FieldControlTest, RefusalsChangeNothing) {
  struct Case {
    const char* method;
    json params;
    int code;
  };
  // Done before the snapshot, so that pump 5 being off line is part of the state that must stay
  // unchanged.
  server.sim("SetPumpOnline", {{"Pump", 5}, {"Online", false}});
  const json before = state();
  for (const Case& c : {Case{"StartFlow", {{"Pump", 99}}, code(Result::NotFound)},
                        Case{"StopFlow", {{"Pump", 3}}, code(Result::InvalidPumpState)},
                        Case{"StartFlow", {{"Pump", 5}}, code(Result::PumpOffline)},
                        Case{"StopFlow", {{"Pump", 5}}, code(Result::PumpOffline)},
                        Case{"RefillTank", {{"Tank", 9}}, code(Result::NotFound)},
                        Case{"SetTraffic", {{"On", true}, {"Rate", 0}}, JsonRpc::InvalidParams},
                        Case{"SetTraffic", {{"On", true}, {"Rate", 601}}, JsonRpc::InvalidParams},
                        Case{"SetTraffic", {{"Rate", 5}}, JsonRpc::InvalidParams},
                        Case{"StartFlow", json::object(), JsonRpc::InvalidParams},
                        Case{"PumpFault", {{"Pump", 99}, {"Kind", "Breakaway"}}, code(Result::NotFound)},
                        Case{"PumpFault", {{"Pump", 3}, {"Kind", "Overheat"}}, JsonRpc::InvalidParams},
                        Case{"PumpFault", {{"Pump", 3}, {"Kind", "Stop"}}, code(Result::InvalidPumpState)},
                        Case{"PumpFault", {{"Pump", 3}, {"Kind", "Clear"}}, code(Result::InvalidPumpState)},
                        Case{"PumpFault", {{"Pump", 5}, {"Kind", "Breakaway"}}, code(Result::PumpOffline)},
                        Case{"PumpFault", {{"Pump", 3}, {"Kind", "AuthorisationTimeout"}}, code(Result::InvalidParameter)},
                        Case{"PumpFault", {{"Pump", 3}, {"Kind", "Stop"}, {"Milliseconds", 10}}, code(Result::InvalidParameter)},
                        Case{"PumpFault", {{"Pump", 3}, {"Kind", "PriceChange"}, {"Milliseconds", 0}}, JsonRpc::InvalidParams}}) {
    try {
      server.sim(c.method, c.params);
      // ADD_FAILURE does not end the test, so the remaining rows still run, and the text says
      // which call was accepted.
      ADD_FAILURE() << c.method << " " << c.params.dump() << " accepted";
    } catch (const testing::CallError& e) {
      EXPECT_EQ(e.code(), c.code) << c.method << " " << c.params.dump() << ": " << e.what();
    }
  }
  // The whole state is compared, EventsSent included, so a refused call may not even send an
  // event.
  json after = state();
  EXPECT_EQ(after, before);
}

// A device fault reaches the clients as any change does, and sim.State names what is pending.
TEST_F(FieldControlTest, APumpFaultShowsInTheStateAndReachesTheClientsUntilItIsCleared) {
  server.sim("PumpFault", {{"Pump", 2}, {"Kind", "AuthorisationTimeout"}, {"Milliseconds", 5000}});
  EXPECT_EQ(pumpState(2)["DeviceFaults"], json::array({"AuthorisationTimeout"}));
  EXPECT_EQ(pumpState(2)["AuthorisationTimeoutMs"], 5000);
  server.sim("LiftNozzle", {{"Pump", 2}, {"Hose", 1}});
  pollingClient->call("Authorise", {{"ID", 102}});
  // One second of starting, then three of flow: 38 000 ml a minute for 3 s is 1900 ml, the figure
  // checked below in litres and in millilitres.
  advance(1000 + 3000);
  drainEvents();
  server.sim("PumpFault", {{"Pump", 2}, {"Kind", "Breakaway"}});
  json shown, delivery;
  for (const auto& e : drainEvents()) {
    if (e["Type"] == EventType::Pump && e["Record"]["PumpNumber"] == 2) shown = e["Record"];
    if (e["Type"] == EventType::Delivery) delivery = e["Record"];
  }
  EXPECT_EQ(shown["State"], PumpState::Error);
  ASSERT_TRUE(delivery.is_object()) << "no delivery event";
  EXPECT_EQ(delivery["pPumpNumber"], 2);
  const json pump = pumpState(2);
  EXPECT_EQ(pump["DeviceFaults"], json::array({"AuthorisationTimeout", "Breakaway"}));
  // The nozzle counts as down although nobody called HangNozzle: the breakaway itself ended the
  // lift and the delivery.
  EXPECT_EQ(pump["LiftedHose"], 0);
  ASSERT_EQ(pump["Stack"].size(), 1u);
  EXPECT_EQ(delivery["pVolume"], 1.9) << "three seconds at 38 L/min";
  EXPECT_EQ(state()["Deliveries"][0]["VolumeMl"], 1900);
  EXPECT_EQ(pollingClient->errorCode("Authorise", {{"ID", 102}}), code(Result::InvalidPumpState));
  // One Clear lifts both faults, ends the error state and sets the timeout back to 0.
  server.sim("PumpFault", {{"Pump", 2}, {"Kind", "Clear"}});
  EXPECT_EQ(pumpState(2)["State"], PumpState::Idle);
  EXPECT_EQ(pumpState(2)["DeviceFaults"], json::array());
  EXPECT_EQ(pumpState(2)["AuthorisationTimeoutMs"], 0);
}

TEST_F(FieldControlTest, RefillFillsTheTankUpToItsWaterAndClearsTheLowLevelAlarm) {
  // Draw tank 2 (15 000 L of gasolina aditivada) below a tenth through pump 1's hose 2.
  const json tank = tankState(2);
  const int64_t capacity = tank["CapacityMl"], water = tank["WaterMl"];
  EXPECT_GT(water, 0);
  // The loop ends at the first low alarm, and four rounds are the limit, so a tank that never runs
  // low fails the ASSERT below instead of looping for ever.
  for (int i = 0; i < 4; ++i) {
    server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 2}});
    server.sim("StartFlow", {{"Pump", 1}});
    advance(1000);
    advance(3600000);
    server.sim("HangNozzle", {{"Pump", 1}});
    advance(500);
    if (tankState(2)["AlarmsMask"].get<int>() & TankAlarm::LowProduct) break;
  }
  ASSERT_EQ(tankState(2)["AlarmsMask"].get<int>() & TankAlarm::LowProduct, TankAlarm::LowProduct) << "the tank ran low";
  drainEvents();
  server.sim("RefillTank", {{"Tank", 2}});
  const json refilled = tankState(2);
  // Water takes up room in the tank, so the product after a refill is the capacity less the water,
  // not the full capacity.
  EXPECT_EQ(refilled["VolumeMl"].get<int64_t>(), capacity - water);
  EXPECT_EQ(refilled["AlarmsMask"], 0);
  // The gauge logs the drop, then the tank's status follows.
  const auto seen = drainEvents();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["Type"], EventType::LogEvent);
  EXPECT_EQ(seen[0]["Record"]["pEventType"], 5);
  // Clients know a tank by 200 plus its number and a pump by 100 plus its number, while the
  // control methods take the bare number 2.
  EXPECT_EQ(seen[0]["Record"]["pDeviceID"], 202);
  // rfind from position 0 can match only at the start, so this is a prefix test; the rest of the
  // text stays open.
  EXPECT_EQ(seen[0]["Record"]["pEventDesc"].get<std::string>().rfind("Descarga de combustível recebida: ", 0), 0u)
      << seen[0]["Record"]["pEventDesc"];
  EXPECT_EQ(seen[1]["Type"], EventType::TankStatus);
  EXPECT_EQ(seen[1]["Record"]["pTankID"], 202);
}

TEST_F(FieldControlTest, RefillKeepsTheAlarmsThatAreNotAboutTheLevel) {
  // Two alarms that a refill does not cure. The equality below also fails if the refill adds
  // another bit.
  server.sim("RaiseTankAlarm", {{"Tank", 1}, {"Mask", TankAlarm::Leak | TankAlarm::HighWater}});
  server.sim("RefillTank", {{"Tank", 1}});
  EXPECT_EQ(tankState(1)["AlarmsMask"], TankAlarm::Leak | TankAlarm::HighWater);
}

TEST_F(FieldControlTest, TrafficSwitchesOnAndOffAndLetsTheCustomersHereFinish) {
  // The parentheses are needed: without them the macro would split the braced value at its commas.
  // Traffic starts switched off but already has a rate.
  EXPECT_EQ(state()["Traffic"], (json{{"On", false}, {"CustomersPerMinute", 4.0}}));
  server.sim("SetTraffic", {{"On", true}, {"Rate", 120}});
  EXPECT_EQ(state()["Traffic"], (json{{"On", true}, {"CustomersPerMinute", 120.0}}));
  // Two customers a second: within a simulated minute some nozzle is up.
  bool busy = false;
  // Looks after each second and not once after a minute, since a customer could come and leave
  // between two distant looks.
  for (int step = 0; step < 60 && !busy; ++step) {
    advance(1000);
    const json now = state();
    for (const auto& p : now["Pumps"]) busy |= p["State"] != PumpState::Idle;
  }
  ASSERT_TRUE(busy);
  server.sim("SetTraffic", {{"On", false}});
  EXPECT_EQ(state()["Traffic"], (json{{"On", false}, {"CustomersPerMinute", 120.0}})) << "the rate is kept";
  // Nobody new arrives; those here are served (by the forecourt after its wait) and drive off.
  advance(10 * 60000);
  // Taken once the forecourt is quiet. Ten more minutes must then add no delivery, which shows
  // that arrivals have stopped and not merely paused.
  const json before = state();
  for (const auto& p : before["Pumps"]) EXPECT_EQ(p["State"], PumpState::Idle) << p.dump();
  advance(10 * 60000);
  EXPECT_EQ(state()["Deliveries"], before["Deliveries"]);
}

TEST_F(FieldControlTest, StateNamesGradesAndTanksAndCountsTheEventsSent) {
  const json s = state();
  EXPECT_EQ(s["Hoses"][0]["Grade"], "GC");
  EXPECT_EQ(s["Tanks"][3]["Grade"], "S10");
  EXPECT_EQ(s["Tanks"][0]["Name"], "Tanque 1 - Gasolina Comum");
  EXPECT_GT(s["Tanks"][0]["WaterMl"].get<int64_t>(), 0);
  EXPECT_EQ(s["Pumps"][0]["Name"], "Bomba 01");
  EXPECT_EQ(s["ManualClock"], true);
  // Converted to a number now, so the later count is compared with the value from before the lift,
  // which must send at least one event.
  const int64_t sentBefore = s["EventsSent"];
  server.sim("LiftNozzle", {{"Pump", 2}, {"Hose", 1}});
  EXPECT_GT(state()["EventsSent"].get<int64_t>(), sentBefore);
}

}  // namespace
}  // namespace pomra::server::tests
