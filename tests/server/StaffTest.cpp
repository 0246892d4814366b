// The station's staff while the traffic is on: the cashier pays and clears each
// completed delivery no client holds once the cashier's delay has passed, and
// files card reads away as long after; the manager orders a tanker at the
// reorder level, which fills the tank a while later; with the traffic off
// nobody does anything. The customers are made too few to come (the rate's
// least), so that every delivery here is the test's own.
#include <gtest/gtest.h>

#include <cmath>

#include "ServerFixture.h"
#include "Staff.h"
#include "pomra_codes.h"

namespace pomra::server::tests {
namespace {

constexpr int kDelayMs = static_cast<int>(StaffOptions{}.cashierDelayMs);

class StaffTest : public ServerFixture {
 protected:
  void staffAtWork() { server.sim("SetTraffic", {{"On", true}, {"Rate", 0.0001}}); }
  bool listed(int deliveryId) {
    const json now = state();
    for (const auto& d : now["Deliveries"])
      if (d["ID"] == deliveryId) return true;
    return false;
  }
  json activity() { return state()["Activity"]; }
  // Long deliveries at pump 1, hose 2 (tank 2) until the tank is below its reorder level.
  void drawTank2BelowItsReorderLevel(int64_t capacity) {
    while (tankState(2)["VolumeMl"].get<int64_t>() * 100 >= capacity * Staff::kReorderPercent) {
      server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 2}});
      server.sim("StartFlow", {{"Pump", 1}});
      advance(3'600'000);
      server.sim("HangNozzle", {{"Pump", 1}});
      advance(1000);
    }
  }
};

TEST_F(StaffTest, TheCashierClearsACompletedDeliveryOnceItsDelayHasPassedAndNotBefore) {
  staffAtWork();
  const int id = completeDelivery(2, 1, LimitType::None, 10.0, *pollingClient);
  drainEvents();
  advance(kDelayMs - 2000);  // the delivery completed a little before the last advance of completeDelivery
  EXPECT_TRUE(listed(id)) << "cleared before the cashier's delay";
  advance(3000);
  EXPECT_FALSE(listed(id));
  EXPECT_TRUE(pumpState(2)["Stack"].empty());
  EXPECT_EQ(activity()["DeliveriesPaid"], 1);
  // Clients see the clear, by the cashier's own ID.
  bool sawClear = false;
  for (const auto& e : drainEvents()) {
    if (e["Type"] != EventType::DeliveryCleared) continue;
    sawClear = true;
    EXPECT_EQ(e["Record"]["pDeliveryID"], id);
    EXPECT_EQ(e["Record"]["pClearedBy"], Staff::kCashierClientId);
  }
  EXPECT_TRUE(sawClear);
}

TEST_F(StaffTest, WithTheTrafficOffNobodyClearsAnything) {
  const int id = completeDelivery(3, 1, LimitType::None, 5.0, *pollingClient);
  server.sim("ReadCard", {{"Pump", 1}, {"CardType", CardType::Client}, {"Tag", 4242}, {"Name", "JOAO"}, {"Number", 12}});
  advance(3 * kDelayMs);
  EXPECT_TRUE(listed(id));
  EXPECT_EQ(state()["CardReads"].size(), 1u);
  EXPECT_EQ(activity()["DeliveriesPaid"], 0);
}

TEST_F(StaffTest, TheCashierLeavesADeliveryAClientHoldsUntilTheClientLetsGo) {
  staffAtWork();
  const int id = completeDelivery(3, 1, LimitType::None, 5.0, *pollingClient);
  pollingClient->call("LockDelivery", {{"ID", id}});
  advance(2 * kDelayMs);
  ASSERT_TRUE(listed(id));
  EXPECT_EQ(activity()["DeliveriesPaid"], 0);
  pollingClient->call("ClientLogoff");  // its locks go with it
  advance(1000);
  EXPECT_FALSE(listed(id));
  EXPECT_EQ(activity()["DeliveriesPaid"], 1);
}

TEST_F(StaffTest, TheCashierFilesCardReadsAwayAfterTheSameDelay) {
  staffAtWork();
  server.sim("ReadCard", {{"Pump", 1}, {"CardType", CardType::Client}, {"Tag", 4242}, {"Name", "JOAO"}, {"Number", 12}});
  advance(kDelayMs - 1000);
  EXPECT_EQ(state()["CardReads"].size(), 1u);
  advance(2000);
  EXPECT_TRUE(state()["CardReads"].empty());
  EXPECT_EQ(activity()["CardReadsFiled"], 1);
}

TEST_F(StaffTest, TheManagerOrdersATankerAtTheReorderLevelAndItFillsTheTank) {
  staffAtWork();
  const json tank = tankState(2);
  const int64_t capacity = tank["CapacityMl"];
  drawTank2BelowItsReorderLevel(capacity);
  json on = activity();
  ASSERT_EQ(on["TankersOnTheWay"].size(), 1u) << on;
  EXPECT_EQ(on["TankersOnTheWay"][0]["Tank"], 2);
  const int64_t due = on["TankersOnTheWay"][0]["DueMs"];
  const int64_t before = tankState(2)["VolumeMl"];
  drainEvents();
  advance(static_cast<int>(due - state()["ClockMs"].get<int64_t>() - 1000));
  EXPECT_EQ(tankState(2)["VolumeMl"], before) << "the tanker came early";
  advance(2000);
  const json filled = tankState(2);
  EXPECT_EQ(filled["VolumeMl"].get<int64_t>(), capacity - filled["WaterMl"].get<int64_t>());
  const json after = activity();
  EXPECT_EQ(after["TankerDeliveries"], 1);
  EXPECT_EQ(after["TankerMl"], filled["VolumeMl"].get<int64_t>() - before);
  EXPECT_TRUE(after["TankersOnTheWay"].empty());
  bool logged = false;
  for (const auto& e : drainEvents()) logged |= e["Type"] == EventType::LogEvent && e["Record"]["pEventType"] == 5;
  EXPECT_TRUE(logged) << "the gauge logs the drop";
}

TEST_F(StaffTest, ATankFilledMeanwhileCancelsItsTanker) {
  staffAtWork();
  const int64_t capacity = tankState(2)["CapacityMl"];
  drawTank2BelowItsReorderLevel(capacity);
  ASSERT_EQ(activity()["TankersOnTheWay"].size(), 1u);
  server.sim("RefillTank", {{"Tank", 2}});
  advance(1000);
  EXPECT_TRUE(activity()["TankersOnTheWay"].empty());
  advance(static_cast<int>(Staff::kTankerDelayMs));
  EXPECT_EQ(activity()["TankerDeliveries"], 0);
}

TEST_F(StaffTest, CustomersWhoFindNoPumpLeaveAndAreCounted) {
  for (int pump = 1; pump <= static_cast<int>(state()["Pumps"].size()); ++pump)
    server.sim("SetPumpOnline", {{"Pump", pump}, {"Online", false}});
  server.sim("SetTraffic", {{"On", true}, {"Rate", 60}});
  advance(60'000);
  const json a = activity();
  EXPECT_GT(a["CustomersArrived"].get<int64_t>(), 30);
  EXPECT_EQ(a["CustomersLeftWithoutFuel"], a["CustomersArrived"]);
  EXPECT_TRUE(state()["Deliveries"].empty());
}

}  // namespace
}  // namespace pomra::server::tests
