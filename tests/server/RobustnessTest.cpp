// Malformed, oversized and unknown input, and clients that stop reading.
#include <gtest/gtest.h>

#include "LineClient.h"
#include "TestNames.h"
#include "TestServer.h"
#include "pomra_codes.h"

namespace pomra::server::tests {
namespace {

using pomra::testing::PrintTo;

// GoogleTest builds a new fixture object for each test, so each one has its own TestServer member.
// That is why ClientID 25 or 40 can be used again from test to test.
class RobustnessTest : public ::testing::Test {
 protected:
  // The snapshot is fetched through the server object, not through the client under test, so it
  // does not depend on the connection that has just sent bad input.
  json state() { return server.sim("State"); }
  testing::TestServer server;
};

// `line` is kept without its line ending, which the test adds when it sends the row.
struct BadLine {
  const char* name;
  std::string line;
  int32_t code;
};

class BadLineTest : public RobustnessTest, public ::testing::WithParamInterface<BadLine> {};

TEST_P(BadLineTest, GetsAnErrorAndChangesNothing) {
  LineClient c(server.callPort());
  c.logon(25, ClientType::Events);
  // The lifted nozzle gives the Authorise of 101 in the IdObject row something to act on, so a
  // request that was carried out despite its error would show up as a changed state.
  server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 1}});
  const json before = state();
  c.sendRaw(GetParam().line + "\n");
  const json reply = c.readMessage();
  EXPECT_EQ(reply["error"]["code"], GetParam().code) << reply.dump();
  EXPECT_EQ(state(), before);
  EXPECT_EQ(c.call("GetPumpsCount")["pCount"], 8);
}

// Text that does not parse gives ParseError; text that parses but is no request gives
// InvalidRequest. Hose 65537 is 65536 + 1, so cutting it to 16 bits would turn it into hose 1; the
// row demands an error instead. DeepNesting is 60000 bytes of well-formed JSON, and although it
// starts as an array it must be answered by a single error object.
INSTANTIATE_TEST_SUITE_P(
    Table, BadLineTest,
    ::testing::Values(BadLine{"NotJson", "garbage", JsonRpc::ParseError},
                      BadLine{"Truncated", R"({"jsonrpc":"2.0","id":1,"method":"Authorise","params":{"ID":10)", JsonRpc::ParseError},
                      BadLine{"InvalidUtf8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\xfe\"}", JsonRpc::ParseError},
                      BadLine{"Number", "42", JsonRpc::InvalidRequest},
                      BadLine{"WrongVersion", R"({"jsonrpc":"1.0","id":1,"method":"GetPumpsCount"})", JsonRpc::InvalidRequest},
                      BadLine{"NoMethod", R"({"jsonrpc":"2.0","id":1})", JsonRpc::InvalidRequest},
                      BadLine{"MethodNotText", R"({"jsonrpc":"2.0","id":1,"method":5})", JsonRpc::InvalidRequest},
                      BadLine{"IdObject", R"({"jsonrpc":"2.0","id":{},"method":"Authorise","params":{"ID":101}})", JsonRpc::InvalidRequest},
                      BadLine{"ParamsText", R"({"jsonrpc":"2.0","id":1,"method":"Authorise","params":"101"})", JsonRpc::InvalidParams},
                      BadLine{"Unknown", R"({"jsonrpc":"2.0","id":1,"method":"Explode"})", JsonRpc::MethodNotFound},
                      BadLine{"Int16OutOfRange",
                              R"({"jsonrpc":"2.0","id":1,"method":"LoadPreset","params":{"ID":101,"LimitType":2,"Value":5,"Hose":65537,"PriceLevel":1}})",
                              JsonRpc::InvalidParams},
                      BadLine{"DeepNesting", std::string(30000, '[') + std::string(30000, ']'), JsonRpc::InvalidRequest}),
    pomra::testing::PrintedName{});

TEST_F(RobustnessTest, ABatchOfNonRequestsGetsAnErrorForEachAndChangesNothing) {
  LineClient c(server.callPort());
  c.logon(25, ClientType::Events);
  const json before = state();
  c.sendRaw("[1,2,3]\n");
  const json reply = c.readMessage();
  // These two checks are ASSERTs because the loop below would prove nothing on an empty array or
  // on a single error object.
  ASSERT_TRUE(reply.is_array()) << reply.dump();
  ASSERT_EQ(reply.size(), 3u);
  for (const auto& r : reply) EXPECT_EQ(r["error"]["code"], JsonRpc::InvalidRequest) << r.dump();
  EXPECT_EQ(state(), before);
  EXPECT_EQ(c.call("GetPumpsCount")["pCount"], 8);
}

TEST_F(RobustnessTest, AnOversizedLineGetsAnErrorAndTheConnectionIsClosed) {
  LineClient c(server.callPort());
  c.logon(25, 1);
  const json before = state();
  c.sendRaw(R"({"jsonrpc":"2.0","id":1,"method":"sim.ServerEvent","params":{"Text":")" + std::string(70000, 'a') + "\"}}\n");
  const json reply = c.readMessage();
  EXPECT_EQ(reply["error"]["code"], JsonRpc::InvalidRequest);
  EXPECT_TRUE(c.closedWithin());
  // Only Faults is compared here, not the whole state: the client logged on in `before` is gone by
  // now, so Clients differs.
  EXPECT_EQ(state()["Faults"], before["Faults"]);
  EXPECT_TRUE(state()["Clients"].empty());  // the logon ended with its connection
  LineClient other(server.callPort());
  other.logon(25, 1);
}

TEST_F(RobustnessTest, ALineOfExactlyTheLimitIsAccepted) {
  LineClient c(server.callPort());
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"sim.State","params":{"Pad":")";
  const std::string tail = "\"}}";
  c.authenticate(server.controlToken());
  // The 1 taken off is the newline, so head, padding, tail and newline together come to exactly
  // MaxLineBytes.
  c.sendRaw(head + std::string(Defaults::MaxLineBytes - 1 - head.size() - tail.size(), 'p') + tail + "\n");
  EXPECT_TRUE(c.readMessage().contains("result"));
}

TEST_F(RobustnessTest, ARequestWithoutAnIdIsCarriedOutWithoutAReply) {
  LineClient c(server.callPort());
  c.authenticate(server.controlToken());
  // There is no "id" member, so the request is a notification. The call after it uses the same
  // connection, so its state is read after the lift; pump 2 is at index 1 of the zero-based list.
  c.send({{"jsonrpc", "2.0"}, {"method", "sim.LiftNozzle"}, {"params", {{"Pump", 2}, {"Hose", 1}}}});
  EXPECT_EQ(c.call("sim.State")["Pumps"][1]["State"], PumpState::Call);
}

// Asks through sim.State, so `asker` must have authenticated with the control token first.
bool loggedOn(LineClient& asker, int clientId) {
  const json state = asker.call("sim.State");
  for (const auto& c : state["Clients"])
    if (c["ClientID"] == clientId) return true;
  return false;
}

TEST_F(RobustnessTest, ACallerThatStopsReadingIsDroppedWithoutStallingOthers) {
  LineClient stuck(server.callPort(), 4096);
  stuck.logon(40, 1);
  stuck.authenticate(server.controlToken());
  LineClient other(server.callPort());
  other.logon(26, 1);
  other.authenticate(server.controlToken());
  // Large replies that the stuck client never reads.
  std::string burst;
  for (int i = 0; i < 200; ++i) burst += R"({"jsonrpc":"2.0","id":1,"method":"sim.State"})" "\n";
  bool dropped = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Each round asks the other client as well, so a stall shows while the replies are still piling
  // up and not just after the drop. The deadline ends the loop if the server never drops the
  // client.
  while (!dropped && std::chrono::steady_clock::now() < deadline) {
    try {
      stuck.sendRaw(burst);
    } catch (const std::system_error&) {
      // The server has already closed the connection.
    }
    EXPECT_EQ(other.call("GetPumpsCount")["pCount"], 8);
    dropped = !loggedOn(other, 40);
  }
  EXPECT_TRUE(dropped);
  EXPECT_EQ(other.call("GetPumpsCount")["pCount"], 8);
}

TEST_F(RobustnessTest, AnEventClientThatStopsReadingIsDroppedWithoutStallingOthers) {
  LineClient stuckCalls(server.callPort());
  // The event stream is opened with what the logon on the call connection returned, so this client
  // holds two connections. Only the event stream goes unread.
  EventStream stuck(server.eventsPort(), stuckCalls.logon(40, ClientType::Events), 4096);
  LineClient watcherCalls(server.callPort());
  EventStream watcher(server.eventsPort(), watcherCalls.logon(41, ClientType::Events));
  LineClient driver(server.callPort());
  driver.authenticate(server.controlToken());

  std::string burst;
  // Notifications get no reply, so the driver can send 500 in one write without having to read
  // anything back.
  for (int i = 0; i < 500; ++i)
    burst += json{{"jsonrpc", "2.0"}, {"method", "sim.ServerEvent"}, {"params", {{"Text", std::string(200, 'e')}}}}.dump() + "\n";
  int sent = 0;
  bool dropped = false;
  for (int round = 0; round < 200 && !dropped; ++round) {
    driver.sendRaw(burst);
    sent += 500;
    // The reading client keeps getting every event, in order.
    for (int i = 0; i < 500;) {
      // Only Server events advance the count, so the round ends after exactly 500 of them, however
      // many client events come in between.
      const json e = watcher.next();
      if (e["Type"] == EventType::Server) ++i;
      else EXPECT_EQ(e["Record"]["pClientID"], 40);  // the stuck client's logoff
    }
    dropped = !loggedOn(driver, 40);
  }
  EXPECT_TRUE(dropped) << "after " << sent << " events";
  EXPECT_TRUE(stuckCalls.closedWithin());
  EXPECT_EQ(watcherCalls.call("GetPumpsCount")["pCount"], 8);
}

TEST_F(RobustnessTest, AClientThatVanishesMidLineLeavesTheServerServing) {
  {
    // The text has no newline, and the end of the block destroys the client in the middle of its
    // request.
    LineClient c(server.callPort());
    c.sendRaw(R"({"jsonrpc":"2.0","id":1,"method":"GetPu)");
  }
  LineClient next(server.callPort());
  next.authenticate(server.controlToken());
  EXPECT_TRUE(next.call("sim.State").contains("Pumps"));
}

}  // namespace
}  // namespace pomra::server::tests
