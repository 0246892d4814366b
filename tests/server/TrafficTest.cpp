// Simulated traffic: the same seed gives the same customers; nobody waits for ever.
#include <gtest/gtest.h>

#include "LineClient.h"
#include "ServerFixture.h"
#include "TestServer.h"
#include "pomra_codes.h"

namespace pomra::server::tests {
namespace {

// Runs ten simulated minutes and returns every event an event client saw, and the final state.
std::pair<std::vector<json>, json> run(uint32_t seed) {
  testing::TestServer server({.traffic = true, .manualClock = true, .seed = seed});
  LineClient calls(server.callPort());
  EventStream events(server.eventsPort(), calls.logon(25, ClientType::Events));
  for (int minute = 0; minute < 10; ++minute) server.sim("Advance", {{"Milliseconds", 60000}});
  server.sim("ServerEvent", {{"Text", "end"}});
  std::vector<json> seen;
  for (;;) {
    json e = events.next();
    if (e["Type"] == EventType::Server && e["Record"]["pEventText"] == "end") break;
    seen.push_back(e);
  }
  json state = server.sim("State");
  state.erase("Clients");
  return {seen, state};
}

TEST(TrafficTest, TheSameSeedGivesTheSameTraffic) {
  const auto [eventsA, stateA] = run(7);
  const auto [eventsB, stateB] = run(7);
  EXPECT_EQ(eventsA, eventsB);
  EXPECT_EQ(stateA, stateB);

  int deliveries = 0, cards = 0;
  for (const auto& e : eventsA) {
    deliveries += e["Type"] == EventType::Delivery;
    cards += e["Type"] == EventType::CardRead;
  }
  EXPECT_GT(deliveries, 5) << "the server authorises customers that nobody else does";
  EXPECT_GT(cards, 0);

  const auto [eventsC, stateC] = run(8);
  EXPECT_NE(stateA, stateC);
}

TEST(TrafficTest, EveryDeliveryOfTheTrafficMovesMetersAndTanksExactly) {
  // The cashier waits longer than the test runs, so that every delivery stays listed.
  testing::TestServer server({.traffic = true, .manualClock = true, .seed = 3, .cashierDelayMs = 3'600'000});
  const json before = server.sim("State");
  for (int minute = 0; minute < 15; ++minute) server.sim("Advance", {{"Milliseconds", 60000}});
  const json after = server.sim("State");
  std::map<int, int64_t> drawnPerTank;
  int64_t total = 0;
  for (const auto& d : after["Deliveries"]) {
    if (d["State"] != DeliveryState::Completed) continue;
    total += d["VolumeMl"].get<int64_t>();
  }
  for (size_t i = 0; i < after["Hoses"].size(); ++i) {
    const auto& h0 = before["Hoses"][i];
    const auto& h1 = after["Hoses"][i];
    drawnPerTank[h1["Tank"]] += h1["ElecVolumeMl"].get<int64_t>() - h0["ElecVolumeMl"].get<int64_t>();
  }
  int64_t fromTanks = 0;
  for (size_t i = 0; i < after["Tanks"].size(); ++i) {
    const int number = after["Tanks"][i]["Number"];
    const int64_t drawn = before["Tanks"][i]["VolumeMl"].get<int64_t>() - after["Tanks"][i]["VolumeMl"].get<int64_t>();
    EXPECT_EQ(drawn, drawnPerTank[number]) << "tank " << number;
    fromTanks += drawn;
  }
  EXPECT_GT(total, 0);
  EXPECT_EQ(fromTanks, total);  // no delivery was cleared, so every one is still listed
}

// A customer at a pump that stops responding has gone, even when the pump is back before
// the customer's next move: the nozzle lifted there next is somebody else's, and stays lifted.
TEST(TrafficTest, CustomersAtAPumpThatStopsRespondingLeaveItToTheNext) {
  testing::TestServer server({.traffic = true, .manualClock = true, .seed = 4});
  LineClient client(server.callPort());
  client.logon(26, 1);
  int number = 0;
  for (int second = 0; !number && second < 3600; ++second) {
    server.sim("Advance", {{"Milliseconds", 1000}});
    const json state = server.sim("State");
    for (const auto& p : state["Pumps"])
      if (p["State"] == PumpState::Delivering) number = p["Number"];
  }
  ASSERT_NE(number, 0) << "no customer was fuelling within an hour";
  server.sim("SetPumpOnline", {{"Pump", number}, {"Online", false}});
  server.sim("SetPumpOnline", {{"Pump", number}, {"Online", true}});
  server.sim("SetTraffic", {{"On", false}});  // nobody new comes
  // Room on the pump's stack for the delivery to come.
  const json stack = server.sim("State")["Pumps"][number - 1]["Stack"];
  for (const auto& id : stack) server.sim("PayDelivery", {{"ID", id}});
  server.sim("LiftNozzle", {{"Pump", number}, {"Hose", 1}});
  client.call("LoadPreset", {{"ID", 100 + number}, {"LimitType", LimitType::Volume}, {"Value", 1.0}, {"Hose", 1},
                             {"PriceLevel", 1}});
  server.sim("Advance", {{"Milliseconds", 60000}});
  const json pump = server.sim("State")["Pumps"][number - 1];
  EXPECT_EQ(pump["State"], PumpState::Finished);
  EXPECT_EQ(pump["LiftedHose"], 1) << "the nozzle stays where it was lifted";
  server.sim("HangNozzle", {{"Pump", number}});
}

}  // namespace
}  // namespace pomra::server::tests

namespace pomra::server::tests {

// Load for benchmarks: a batch of mixed kinds, in order, ended by its marker;
// its card reads are stored like any other read.
class LoadEvents : public ServerFixture {};

TEST_F(LoadEvents, EmitEventsSendsTheBatchAndItsMarker) {
  const std::string marker = server.sim("EmitEvents", {{"Count", 16}})["Marker"];
  std::vector<int> kinds;
  for (;;) {
    json e = events->next();
    if (e["Type"] == EventType::Server && e["Record"]["pEventText"] == marker) break;
    kinds.push_back(e["Type"]);
  }
  // The kinds of a load batch, in turn, twice.
  const std::vector<int> batch{EventType::Pump,     EventType::TankStatus, EventType::ZigBeeStatus,
                               EventType::LogEvent, EventType::Client,     EventType::DeliveryCleared,
                               EventType::CardRead, EventType::Server};
  std::vector<int> twice = batch;
  twice.insert(twice.end(), batch.begin(), batch.end());
  EXPECT_EQ(kinds, twice);
  EXPECT_EQ(state()["CardReads"].size(), 2u);
  // A long load clears them between batches.
  EXPECT_EQ(server.sim("ClearCardReads")["Deleted"], 2);
  EXPECT_TRUE(state()["CardReads"].empty());
  EXPECT_NE(server.sim("EmitEvents", {{"Count", 0}})["Marker"], marker);
  EXPECT_THROW(server.sim("EmitEvents", {{"Count", 100001}}), std::runtime_error);
}

}  // namespace pomra::server::tests
