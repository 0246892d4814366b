// Injected faults: delayed, dropped and refused replies, closed connections, bad lines,
// lost events.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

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

// Two events clients, 30 and 31, whose events are read as lines, Seq unchecked: a lost
// event shows as a gap.
class DroppedEventsTest : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    mark("ready");
    for (EventStream* e : {&lossy, &other}) upTo(*e, "ready");
  }

  void mark(const std::string& text) { server.sim("ServerEvent", {{"Text", text}}); }

  // The events a client was sent before the marker `text`; lastSeq holds the marker's Seq.
  std::vector<json> upTo(EventStream& stream, const std::string& text) {
    std::vector<json> seen;
    for (;;) {
      json e = stream.connection().readMessage()["params"];
      if (e["Type"] == EventType::Server && e["Record"]["pEventText"] == text) {
        lastSeq[&stream] = e["Seq"];
        return seen;
      }
      seen.push_back(std::move(e));
    }
  }

  // Pump `pump` delivers 1 litre to its end; the polling bystander presets it.
  void deliver(int pump) {
    server.sim("LiftNozzle", {{"Pump", pump}, {"Hose", 1}});
    bystander.call("LoadPreset", {{"ID", 100 + pump}, {"LimitType", LimitType::Volume}, {"Value", 1.0}, {"Hose", 1},
                                  {"PriceLevel", 1}});
    server.sim("Advance", {{"Milliseconds", 10000}});
    server.sim("HangNozzle", {{"Pump", pump}});
  }

  static std::vector<int> typesOf(const std::vector<json>& events) {
    std::vector<int> types;
    for (const auto& e : events) types.push_back(e["Type"]);
    return types;
  }

  // The events whose Seq does not follow the one before (the first: `seq` before it).
  static std::vector<json> gapsOf(const std::vector<json>& events, int64_t seq) {
    std::vector<json> gaps;
    for (const auto& e : events) {
      if (e["Seq"] != seq + 1) gaps.push_back(e);
      seq = e["Seq"];
    }
    return gaps;
  }

  LineClient lossyCalls{server.callPort()};
  EventStream lossy{server.eventsPort(), lossyCalls.logon(30, ClientType::Events)};
  LineClient otherCalls{server.callPort()};
  EventStream other{server.eventsPort(), otherCalls.logon(31, ClientType::Events)};
  std::map<EventStream*, int64_t> lastSeq;
};

// The next delivery event is lost on its way to client 30 alone: the hose totals that go
// out with it still come, a Seq further on; client 31 gets both; the next delivery reaches both.
TEST_F(DroppedEventsTest, TheNextEventOfItsTypeMissesThatClientOnly) {
  fault({{"Kind", "DropEvents"}, {"Client", 30}, {"Event", EventType::Delivery}});
  EXPECT_EQ(state()["Faults"][0]["Event"], EventType::Delivery);
  const int64_t seq = lastSeq[&lossy], otherSeq = lastSeq[&other];
  deliver(1);
  mark("first");
  const std::vector<json> lost = upTo(lossy, "first"), kept = upTo(other, "first");
  std::vector<int> keptTypes = typesOf(kept);
  ASSERT_EQ(std::count(keptTypes.begin(), keptTypes.end(), EventType::Delivery), 1) << json(kept).dump();
  EXPECT_TRUE(gapsOf(kept, otherSeq).empty()) << json(kept).dump();
  keptTypes.erase(std::find(keptTypes.begin(), keptTypes.end(), EventType::Delivery));
  EXPECT_EQ(typesOf(lost), keptTypes);
  // One gap, where the delivery event went: just before its hose totals.
  const std::vector<json> gaps = gapsOf(lost, seq);
  ASSERT_EQ(gaps.size(), 1u) << json(lost).dump();
  EXPECT_EQ(gaps[0]["Type"], EventType::HoseTotals);
  EXPECT_EQ(lastSeq[&lossy], seq + static_cast<int64_t>(lost.size()) + 2);  // the marker's Seq counts the lost one
  EXPECT_TRUE(state()["Faults"].empty());  // Count 1: used up

  const int64_t before = lastSeq[&lossy];
  deliver(2);
  mark("second");
  const std::vector<json> second = upTo(lossy, "second");
  const std::vector<int> secondTypes = typesOf(second);
  EXPECT_EQ(std::count(secondTypes.begin(), secondTypes.end(), EventType::Delivery), 1) << json(second).dump();
  EXPECT_TRUE(gapsOf(second, before).empty()) << json(second).dump();
  EXPECT_EQ(typesOf(upTo(other, "second")), secondTypes);
}

// A fault for every client takes one use per event, whoever it is kept from: the next two
// events of its type miss both clients, and the one after reaches both.
TEST_F(DroppedEventsTest, AFaultForEveryClientLosesTheSameEventsForAll) {
  fault({{"Kind", "DropEvents"}, {"Event", EventType::Server}, {"Count", 2}});
  std::map<EventStream*, int64_t> ready = lastSeq;
  for (const char* text : {"lost", "lost too", "kept"}) mark(text);
  for (EventStream* e : {&lossy, &other}) {
    EXPECT_TRUE(upTo(*e, "kept").empty());
    EXPECT_EQ(lastSeq[e], ready[e] + 3);
  }
  EXPECT_TRUE(state()["Faults"].empty());
}

TEST_F(FaultTest, FaultParametersAreChecked) {
  EXPECT_EQ(client.errorCode("sim.Fault", {{"Kind", "DelayReplies"}}), JsonRpc::InvalidParams);
  EXPECT_EQ(client.errorCode("sim.Fault", {{"Kind", "DelayReplies"}, {"Milliseconds", 0}}), JsonRpc::InvalidParams);
  EXPECT_EQ(client.errorCode("sim.Fault", {{"Kind", "DropReplies"}, {"Count", -1}}), JsonRpc::InvalidParams);
  EXPECT_EQ(client.errorCode("sim.Fault", {{"Kind", "MalformedLine"}, {"Channel", "radio"}}), JsonRpc::InvalidParams);
  EXPECT_EQ(client.errorCode("sim.Fault", {{"Kind", "RefuseCalls"}, {"Client", 0}}), JsonRpc::InvalidParams);
  EXPECT_EQ(client.errorCode("sim.Fault", {{"Kind", "DropEvents"}, {"Event", 11}}), JsonRpc::InvalidParams);
  EXPECT_EQ(client.errorCode("sim.Fault", {{"Kind", "DropEvents"}, {"Event", "2"}}), JsonRpc::InvalidParams);
  EXPECT_TRUE(state()["Faults"].empty());
}

}  // namespace
}  // namespace pomra::server::tests
