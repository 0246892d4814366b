// The control methods of the station's own staff, as the panel uses them: the
// cashier locks and takes payment for deliveries (as LockedBy 0, which no logon
// can be), the forecourt authorises a pump with a preset, and a supervisor changes
// a running delivery's flow and sets a tank's level by hand.
#include <gtest/gtest.h>

#include "ServerFixture.h"
#include "pomra_codes.h"

namespace pomra::server::tests {
namespace {

class StationOperatorTest : public ServerFixture {
 protected:
  // A completed delivery at pump 3 (40 L/min), authorised by the forecourt: a minute of flow.
  int completedAtPump3() {
    // The first second moves no product, so the minute after it gives exactly 40 L at 40 L/min.
    // Hanging the nozzle completes the delivery, which is then the last entry of the pump's stack.
    server.sim("LiftNozzle", {{"Pump", 3}, {"Hose", 1}});
    server.sim("StartFlow", {{"Pump", 3}});
    advance(1000);
    advance(60000);
    server.sim("HangNozzle", {{"Pump", 3}});
    return pumpState(3)["Stack"].back();
  }

  // Returns a copy of the delivery as it stands now, or null when the station no longer lists it,
  // which is how the tests below recognise a paid delivery. Each call fetches the state afresh, so
  // a copy kept from before a change is stale.
  json deliveryState(int id) {
    const json now = state();
    for (const json& d : now["Deliveries"])
      if (d["ID"] == id) return d;
    return nullptr;
  }

  // The error code of a control call expected to fail (0 when it succeeded).
  int refusal(const std::string& method, const json& params) {
    // Zero stands for success, so a call that wrongly goes through shows up as a mismatch with the
    // expected code. Only CallError is caught; any other exception fails the test.
    try {
      server.sim(method, params);
      return 0;
    } catch (const testing::CallError& e) {
      return e.code();
    }
  }
};

TEST_F(StationOperatorTest, PayingClearsAnUnheldDeliveryAsTheStationsCashier) {
  const int id = completedAtPump3();
  // Empties the stream of what the delivery itself caused, so that the first event read after the
  // payment belongs to the payment.
  drainEvents();
  server.sim("PayDelivery", {{"ID", id}});
  EXPECT_TRUE(deliveryState(id).is_null());
  EXPECT_TRUE(pumpState(3)["Stack"].empty());
  const auto seen = drainEvents();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0]["Type"], EventType::DeliveryCleared);
  EXPECT_EQ(seen[0]["Record"]["pDeliveryID"], id);
  EXPECT_EQ(seen[0]["Record"]["pClearedBy"], LockHolder::StationCashier);
  EXPECT_EQ(seen.back()["Type"], EventType::Pump) << "the pump's stack is one shorter";
}

TEST_F(StationOperatorTest, TheCashiersLockShowsAndNoClientClearsOverIt) {
  const int id = completedAtPump3();
  server.sim("LockDelivery", {{"ID", id}});
  EXPECT_EQ(deliveryState(id)["LockedBy"], LockHolder::StationCashier);
  // The delivery's own type is sent with ClearDelivery, so that the lock is the only reason left
  // for the refusal.
  const int16_t type = deliveryState(id)["Type"];
  EXPECT_EQ(pollingClient->errorCode("LockDelivery", {{"ID", id}}), code(Result::LockedByOtherClient));
  EXPECT_EQ(pollingClient->errorCode("ClearDelivery", {{"ID", id}, {"DelType", type}}),
            code(Result::LockedByOtherClient));
  // The helper throws when a call is refused, so this line also checks that locking twice is
  // accepted.
  server.sim("LockDelivery", {{"ID", id}});  // the cashier's own lock again: nothing changes
  server.sim("PayDelivery", {{"ID", id}});
  EXPECT_TRUE(deliveryState(id).is_null());
}

TEST_F(StationOperatorTest, AClientsLockStandsUntilTheClientLetsGo) {
  const int id = completedAtPump3();
  pollingClient->call("LockDelivery", {{"ID", id}});
  // Taken after the client's lock, so the comparison below shows that the two refused calls left
  // the lock and the delivery as they were.
  const json before = state();
  EXPECT_EQ(deliveryState(id)["LockedBy"], 26) << "the page shows who holds it";
  EXPECT_EQ(refusal("PayDelivery", {{"ID", id}}), code(Result::LockedByOtherClient));
  EXPECT_EQ(refusal("LockDelivery", {{"ID", id}}), code(Result::LockedByOtherClient));
  EXPECT_EQ(state()["Deliveries"], before["Deliveries"]);
  pollingClient->call("ClientLogoff");
  // The logoff lets the lock go; the cashier may then take payment.
  for (int i = 0; i < 100 && deliveryState(id)["LockedBy"] != LockHolder::Nobody; ++i) advance(0);
  // The loop above gives up after 100 looks, so a lock that is never released fails here instead
  // of hanging the test.
  ASSERT_EQ(deliveryState(id)["LockedBy"], LockHolder::Nobody);
  server.sim("PayDelivery", {{"ID", id}});
  EXPECT_TRUE(deliveryState(id).is_null());
}

TEST_F(StationOperatorTest, RefusalsChangeNothing) {
  struct Case {
    const char* method;
    json params;
    int code;
  };
  // The setup puts each pump in a different condition for the table: pump 3 has a completed
  // delivery and its nozzle hung, pump 5 is offline, pump 4 is delivering and pump 1 is untouched.
  const int completed = completedAtPump3();
  server.sim("SetPumpOnline", {{"Pump", 5}, {"Online", false}});
  server.sim("LiftNozzle", {{"Pump", 4}, {"Hose", 1}});
  server.sim("StartFlow", {{"Pump", 4}});
  advance(1000);
  advance(6000);
  const int running = pumpState(4)["ActiveDelivery"];
  ASSERT_GT(running, 0);
  // The most fuel tank 1 can take is its capacity less the water in it; the table asks for one
  // millilitre more.
  const int64_t room1 = tankState(1)["CapacityMl"].get<int64_t>() - tankState(1)["WaterMl"].get<int64_t>();
  const int64_t drawn = deliveryState(running)["VolumeMl"];  // pump 4 draws from tank 1
  // With at least one millilitre drawn, drawn - 1 is not negative, so that case meets the rule
  // about the running delivery and not the one against negative volumes.
  ASSERT_GT(drawn, 0);
  // Read after all the setup, and no time is advanced from here on, so any difference at the end
  // comes from a refused call.
  const json before = state();
  // Two kinds of error are expected: a missing ID or a fractional VolumeMl fails as InvalidParams
  // of the JSON-RPC layer, while well-formed calls the station turns down give a Result code.
  for (const Case& c : {
           Case{"PayDelivery", {{"ID", 9999}}, code(Result::NotFound)},
           Case{"PayDelivery", {{"ID", running}}, code(Result::DeliveryNotComplete)},
           Case{"LockDelivery", {{"ID", 9999}}, code(Result::NotFound)},
           Case{"LockDelivery", {{"ID", running}}, code(Result::DeliveryNotComplete)},
           Case{"PayDelivery", json::object(), JsonRpc::InvalidParams},
           Case{"LoadPreset", {{"Pump", 99}, {"LimitType", 2}, {"Value", 20.0}}, code(Result::NotFound)},
           Case{"LoadPreset", {{"Pump", 5}, {"LimitType", 2}, {"Value", 20.0}}, code(Result::PumpOffline)},
           Case{"LoadPreset", {{"Pump", 4}, {"LimitType", 2}, {"Value", 20.0}}, code(Result::InvalidPumpState)},
           Case{"LoadPreset", {{"Pump", 1}, {"LimitType", 4}, {"Value", 20.0}}, code(Result::InvalidParameter)},
           Case{"LoadPreset", {{"Pump", 1}, {"LimitType", 2}, {"Value", 0.0}}, code(Result::InvalidParameter)},
           Case{"LoadPreset", {{"Pump", 1}, {"LimitType", 2}, {"Value", 10000.0}}, code(Result::InvalidParameter)},
           Case{"LoadPreset", {{"Pump", 1}, {"LimitType", 3}, {"Value", 20.0}, {"Hose", 8}}, code(Result::InvalidParameter)},
           Case{"SetFlowRate", {{"Pump", 99}, {"FlowMlPerMin", 20000}}, code(Result::NotFound)},
           Case{"SetFlowRate", {{"Pump", 3}, {"FlowMlPerMin", 20000}}, code(Result::InvalidPumpState)},
           Case{"SetFlowRate", {{"Pump", 5}, {"FlowMlPerMin", 20000}}, code(Result::PumpOffline)},
           Case{"SetFlowRate", {{"Pump", 4}, {"FlowMlPerMin", 0}}, code(Result::InvalidParameter)},
           Case{"SetFlowRate", {{"Pump", 4}, {"FlowMlPerMin", 200001}}, code(Result::InvalidParameter)},
           Case{"SetTankLevel", {{"Tank", 9}, {"VolumeMl", 1000}}, code(Result::NotFound)},
           Case{"SetTankLevel", {{"Tank", 2}, {"VolumeMl", -1}}, code(Result::InvalidParameter)},
           Case{"SetTankLevel", {{"Tank", 1}, {"VolumeMl", room1 + 1}}, code(Result::InvalidParameter)},
           Case{"SetTankLevel", {{"Tank", 1}, {"VolumeMl", drawn - 1}}, code(Result::InvalidParameter)},
           Case{"SetTankLevel", {{"Tank", 1}, {"VolumeMl", 1.5}}, JsonRpc::InvalidParams},
       }) {
    EXPECT_EQ(refusal(c.method, c.params), c.code) << c.method << " " << c.params.dump();
  }
  EXPECT_EQ(state(), before);
  EXPECT_FALSE(deliveryState(completed).is_null());
}

TEST_F(StationOperatorTest, APresetFromTheForecourtEndsTheDeliveryAtItsLimit) {
  struct Case {
    int limitType;
    double value;
    const char* member;  // the delivery's figure that meets the limit
    int64_t exact;
  };
  // Limits are given in whole currency units or litres but checked in the station's integers: 20.0
  // becomes 2000 centavos and 7.5 L becomes 7500 ml. Equality is exact, so the flow must stop on
  // the limit and not a step past it.
  for (const Case& c : {Case{LimitType::Money, 20.0, "ValueCentavos", 2000}, Case{LimitType::Volume, 7.5, "VolumeMl", 7500}}) {
    // The preset is itself the authorisation, so lifting the nozzle is enough and no StartFlow
    // follows.
    server.sim("LoadPreset", {{"Pump", 3}, {"LimitType", c.limitType}, {"Value", c.value}});
    const json auth = pumpState(3)["Authorisation"];
    EXPECT_EQ(auth["ByClient"], -1) << "authorised by the forecourt, not a client";
    EXPECT_EQ(auth["LimitType"], c.limitType);
    server.sim("LiftNozzle", {{"Pump", 3}, {"Hose", 1}});
    advance(1000);
    // Far longer than needed: two minutes at 40 L/min would be 80 L against a limit of 7.5 L, so
    // only the preset can have ended the flow.
    advance(120000);
    const json pump = pumpState(3);
    // The pump is Finished while its nozzle is still off the hook, and the delivery is already on
    // the stack.
    EXPECT_EQ(pump["State"], PumpState::Finished);
    const json d = deliveryState(pump["Stack"].back());
    EXPECT_EQ(d["Type"], DeliveryType::Preset);
    EXPECT_EQ(d[c.member].get<int64_t>(), c.exact) << c.member;
    // Hanging up and paying leave the pump free for the next case's preset.
    server.sim("HangNozzle", {{"Pump", 3}});
    server.sim("PayDelivery", {{"ID", d["ID"]}});
    advance(1000);
  }
}

TEST_F(StationOperatorTest, ANewFlowRateKeepsWhatFlowedAndCountsFromNowOn) {
  server.sim("LiftNozzle", {{"Pump", 3}, {"Hose", 1}});
  server.sim("StartFlow", {{"Pump", 3}});
  advance(1000);
  advance(30000);  // 30 s at 40 L/min
  // Read 20 L into the delivery, yet the last check expects the full 60 L on top of it: the hose's
  // meter takes in a delivery when it completes, not while it runs.
  const int64_t meterBefore = hoseState(1031)["ElecVolumeMl"];
  const int id = pumpState(3)["ActiveDelivery"];
  json d = deliveryState(id);
  EXPECT_EQ(d["VolumeMl"], 20000);
  EXPECT_EQ(d["FlowMlPerMin"], 40000);
  // What flowed before stays counted at the old rate: 20 L, then a minute at 10 L/min, makes 30 L.
  // Applying the new rate to all 90 seconds would give 15 L.
  server.sim("SetFlowRate", {{"Pump", 3}, {"FlowMlPerMin", 10000}});
  d = deliveryState(id);
  EXPECT_EQ(d["VolumeMl"], 20000) << "the change itself moves nothing";
  EXPECT_EQ(d["FlowMlPerMin"], 10000);
  // The peak is the highest rate so far, so slowing down leaves it at 40000 and only the later
  // 90000 raises it.
  EXPECT_EQ(d["PeakFlowMlPerMin"], 40000);
  advance(60000);  // a minute at 10 L/min
  EXPECT_EQ(deliveryState(id)["VolumeMl"], 30000);
  server.sim("SetFlowRate", {{"Pump", 3}, {"FlowMlPerMin", 90000}});
  // Adds 30 L to the 30 L already there.
  advance(20000);  // 20 s at 90 L/min
  d = deliveryState(id);
  EXPECT_EQ(d["VolumeMl"], 60000);
  EXPECT_EQ(d["PeakFlowMlPerMin"], 90000);
  server.sim("HangNozzle", {{"Pump", 3}});
  EXPECT_EQ(deliveryState(id)["VolumeMl"], 60000) << "the completed delivery keeps its figure";
  EXPECT_EQ(deliveryState(id)["PeakFlowMlPerMin"], 90000);
  EXPECT_EQ(deliveryState(id)["FlowMlPerMin"], 0) << "nothing flows any more";
  EXPECT_EQ(hoseState(1031)["ElecVolumeMl"].get<int64_t>() - meterBefore, 60000) << "the meter counts every millilitre";
}

TEST_F(StationOperatorTest, ATanksLevelSetByHandMovesTheLowProductAlarmBothWays) {
  const json tank = tankState(2);
  const int64_t capacity = tank["CapacityMl"], room = capacity - tank["WaterMl"].get<int64_t>();
  // An alarm unrelated to the level, which must stay set in every case: setting the level may
  // change only the LowProduct bit.
  server.sim("RaiseTankAlarm", {{"Tank", 2}, {"Mask", TankAlarm::Leak}});
  drainEvents();
  struct Case {
    int64_t volume;
    int alarms;
  };
  // The alarm is on below a tenth of the capacity and off at exactly a tenth; a tank of 30000 ml
  // would have it at 2999 and not at 3000. The order of the cases switches it on, keeps it on at
  // zero, then clears it. The last volume, capacity less water, is the fullest level allowed.
  for (const Case& c : {Case{capacity / 10 - 1, TankAlarm::Leak | TankAlarm::LowProduct}, Case{0, TankAlarm::Leak | TankAlarm::LowProduct},
                        Case{capacity / 10, TankAlarm::Leak}, Case{room, TankAlarm::Leak}}) {
    server.sim("SetTankLevel", {{"Tank", 2}, {"VolumeMl", c.volume}});
    const json now = tankState(2);
    EXPECT_EQ(now["VolumeMl"], c.volume);
    EXPECT_EQ(now["AlarmsMask"], c.alarms) << c.volume;
    bool gauged = false;
    // Events name this tank 202 while the control calls use 2. Draining up to the mark on each
    // pass keeps one volume's gauge event from counting for the next.
    for (const auto& e : drainEvents()) gauged |= e["Type"] == EventType::TankStatus && e["Record"]["pTankID"] == 202;
    EXPECT_TRUE(gauged) << "a gauge event for " << c.volume;
  }
}

TEST_F(StationOperatorTest, StateNamesTheStation) { EXPECT_EQ(state()["StationName"], "Auto Posto Pomra"); }

}  // namespace
}  // namespace pomra::server::tests
