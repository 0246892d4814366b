// Injected faults: delayed, dropped and refused replies, closed connections, bad lines.
#include <gtest/gtest.h>

#include "LineClient.h"
#include "TestServer.h"
#include "pomra_codes.h"

namespace pomra::server::tests {
namespace {

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client.logon(25, ClientType::Events);
    client.authenticate(server.controlToken());
    bystander.logon(26, 1);
  }
  json state() { return server.sim("State"); }
  void fault(const json& params) { server.sim("Fault", params); }

  testing::TestServer server;
  LineClient client{server.callPort()};
  LineClient bystander{server.callPort()};
};

TEST_F(FaultTest, DelayedRepliesArriveLateAndInOrder) {
  fault({{"Kind", "DelayReplies"}, {"Client", 25}, {"Milliseconds", 400}});
  client.send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "GetPumpsCount"}});
  EXPECT_FALSE(client.readLine(std::chrono::milliseconds(150)));
  // Another client is not held up meanwhile.
  EXPECT_EQ(bystander.call("GetPumpsCount")["pCount"], 8);
  const json late = client.readMessage();
  EXPECT_EQ(late["id"], 1);
  EXPECT_EQ(late["result"]["pCount"], 8);
  EXPECT_EQ(client.call("GetGradesCount")["pCount"], 4);  // Count 1: only one reply was delayed
}

TEST_F(FaultTest, DroppedRepliesAreNeverSentButTheCallIsCarriedOut) {
  fault({{"Kind", "DropReplies"}, {"Client", 25}, {"Count", 1}});
  client.send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "Authorise"}, {"params", {{"ID", 101}}}});
  client.send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "GetPumpsCount"}});
  EXPECT_EQ(client.readMessage()["id"], 2);
  EXPECT_EQ(state()["Pumps"][0]["State"], PumpState::Authorised);
}

TEST_F(FaultTest, RefusedCallsAnswerCallRefusedAndChangeNothing) {
  fault({{"Kind", "RefuseCalls"}, {"Count", 2}});
  const json before = state();
  EXPECT_EQ(client.errorCode("Authorise", {{"ID", 101}}), code(Result::CallRefused));
  EXPECT_EQ(bystander.errorCode("GetPumpsCount"), code(Result::CallRefused));
  EXPECT_EQ(state()["Pumps"], before["Pumps"]);
  EXPECT_EQ(client.call("GetPumpsCount")["pCount"], 8);
}

TEST_F(FaultTest, FaultsForOneClientSpareTheOthersAndSimCalls) {
  fault({{"Kind", "RefuseCalls"}, {"Client", 25}, {"Count", 0}});
  EXPECT_EQ(bystander.call("GetPumpsCount")["pCount"], 8);
  EXPECT_EQ(client.errorCode("GetPumpsCount"), code(Result::CallRefused));
  EXPECT_EQ(client.errorCode("GetPumpsCount"), code(Result::CallRefused));  // Count 0: until cleared
  EXPECT_TRUE(client.call("sim.State").contains("Pumps"));
  fault({{"Kind", "Clear"}});
  EXPECT_EQ(client.call("GetPumpsCount")["pCount"], 8);
  EXPECT_TRUE(state()["Faults"].empty());
}

TEST_F(FaultTest, CloseConnectionEndsTheClientsLogonAndReleasesItsLocks) {
  server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 1}});
  bystander.call("LoadPreset",
                 {{"ID", 101}, {"LimitType", LimitType::Volume}, {"Value", 1.0}, {"Hose", 1}, {"PriceLevel", 1}});
  server.sim("Advance", {{"Milliseconds", 10000}});
  const int id = state()["Pumps"][0]["Stack"][0];
  client.call("LockDelivery", {{"ID", id}});
  fault({{"Kind", "CloseConnection"}, {"Client", 25}});
  EXPECT_TRUE(client.closedWithin());
  bystander.call("LockDelivery", {{"ID", id}});
  ASSERT_EQ(state()["Clients"].size(), 1u);
}

TEST_F(FaultTest, AMalformedOrOversizedReplyReplacesTheNextReply) {
  fault({{"Kind", "MalformedLine"}, {"Client", 25}, {"Channel", "calls"}});
  client.send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "GetPumpsCount"}});
  const auto bad = client.readLine();
  ASSERT_TRUE(bad);
  EXPECT_TRUE(json::parse(*bad, nullptr, false).is_discarded());

  fault({{"Kind", "OversizedLine"}, {"Client", 25}, {"Channel", "calls"}});
  client.send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "GetPumpsCount"}});
  const auto big = client.readLine();
  ASSERT_TRUE(big);
  EXPECT_GT(big->size() + 1, Defaults::MaxLineBytes);
  EXPECT_EQ(client.call("GetPumpsCount")["pCount"], 8);  // the connection goes on
}

TEST_F(FaultTest, ABadLineOnTheEventsConnectionLeavesTheEventsIntact) {
  LineClient watcherCalls(server.callPort());
  EventStream watcher(server.eventsPort(), watcherCalls.logon(30, ClientType::Events));
  server.sim("ServerEvent", {{"Text", "before"}});
  EXPECT_EQ(watcher.next()["Record"]["pEventText"], "before");
  fault({{"Kind", "MalformedLine"}, {"Client", 30}, {"Channel", "events"}});
  fault({{"Kind", "OversizedLine"}, {"Client", 30}, {"Channel", "events"}});
  server.sim("ServerEvent", {{"Text", "after"}});
  const auto malformed = watcher.connection().readLine();
  ASSERT_TRUE(malformed);
  EXPECT_TRUE(json::parse(*malformed, nullptr, false).is_discarded());
  const auto oversized = watcher.connection().readLine();
  ASSERT_TRUE(oversized);
  EXPECT_GT(oversized->size(), Defaults::MaxLineBytes);
  const json after = watcher.next();
  EXPECT_EQ(after["Record"]["pEventText"], "after");
}

TEST_F(FaultTest, FaultParametersAreChecked) {
  EXPECT_EQ(client.errorCode("sim.Fault", {{"Kind", "DelayReplies"}}), JsonRpc::InvalidParams);
  EXPECT_EQ(client.errorCode("sim.Fault", {{"Kind", "DelayReplies"}, {"Milliseconds", 0}}), JsonRpc::InvalidParams);
  EXPECT_EQ(client.errorCode("sim.Fault", {{"Kind", "DropReplies"}, {"Count", -1}}), JsonRpc::InvalidParams);
  EXPECT_EQ(client.errorCode("sim.Fault", {{"Kind", "MalformedLine"}, {"Channel", "radio"}}), JsonRpc::InvalidParams);
  EXPECT_EQ(client.errorCode("sim.Fault", {{"Kind", "RefuseCalls"}, {"Client", 0}}), JsonRpc::InvalidParams);
  EXPECT_TRUE(state()["Faults"].empty());
}

}  // namespace
}  // namespace pomra::server::tests
