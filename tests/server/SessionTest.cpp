// Logons, the events connection and who receives which events.
#include <gtest/gtest.h>

#include "LineClient.h"
#include "TestNames.h"
#include "TestServer.h"
#include "pomra_codes.h"

namespace pomra::server::tests {
namespace {

using pomra::testing::PrintTo;

// A fresh fixture is built for each test, and with it a server of its own, so the tests can reuse
// client ID 25 and an empty client list means that no logon is left at all.
class SessionTest : public ::testing::Test {
 protected:
  json state() { return server.sim("State"); }
  // As a member it outlives the clients and streams, which are locals of the test bodies and so
  // close first.
  testing::TestServer server;
};

TEST_F(SessionTest, CallsBeforeALogonAreRefused) {
  LineClient c(server.callPort());
  EXPECT_EQ(c.errorCode("GetPumpsCount"), code(Result::NotConnected));
  EXPECT_EQ(c.errorCode("TestConnection"), code(Result::NotConnected));
  EXPECT_EQ(c.errorCode("ClientLogoff"), code(Result::NotConnected));
  EXPECT_EQ(c.errorCode("Authorise", {{"ID", 101}}), code(Result::NotConnected));
  // An unknown method gets its own error even before a logon, so NotConnected is the answer only
  // for methods that exist.
  EXPECT_EQ(c.errorCode("NoSuchMethod"), JsonRpc::MethodNotFound);
  // The same connection logs on after five errors: a refused call does not close it.
  c.logon(30, 1);
  EXPECT_EQ(c.call("TestConnection"), json::object());
  EXPECT_EQ(c.call("GetPumpsCount")["pCount"], 8);
}

TEST_F(SessionTest, ADuplicateClientIdIsRefusedUntilTheFirstLogsOff) {
  LineClient first(server.callPort());
  first.logon(25, ClientType::Events);
  LineClient second(server.callPort());
  // The type differs from the first client's, so it is the ID alone that clashes.
  EXPECT_EQ(second.errorCode("ClientLogonEx", {{"ClientID", 25}, {"ClientType", 1}}), code(Result::LogonRefused));
  EXPECT_EQ(second.errorCode("GetPumpsCount"), code(Result::NotConnected));
  EXPECT_EQ(first.call("ClientLogoff"), json::object());
  // Waiting for the close makes sure the first logon has ended before its ID is taken again, on
  // the connection that was refused above.
  EXPECT_TRUE(first.closedWithin());
  second.logon(25, 1);
}

struct LogonCase {
  const char* name;
  json params;
  int32_t code;
};

// The parameter comes through WithParamInterface because SessionTest already derives from
// ::testing::Test; TestWithParam would bring in a second Test base.
class LogonParamsTest : public SessionTest, public ::testing::WithParamInterface<LogonCase> {};

TEST_P(LogonParamsTest, AreChecked) {
  LineClient c(server.callPort());
  EXPECT_EQ(c.errorCode("ClientLogonEx", GetParam().params), GetParam().code);
  // The state is asked of the server and not through the refused client, so it shows that a failed
  // logon leaves no entry behind.
  EXPECT_TRUE(state()["Clients"].empty());
}

// Each row spoils one field and keeps the other valid or, in the first two, leaves one out, so the
// error can have only one cause. 40000 is past 32767, the largest signed 16-bit value, though it
// would fit an unsigned one.
INSTANTIATE_TEST_SUITE_P(Table, LogonParamsTest,
                         ::testing::Values(
                             LogonCase{"NoClientId", {{"ClientType", ClientType::Events}}, JsonRpc::InvalidParams},
                             LogonCase{"NoClientType", {{"ClientID", 25}}, JsonRpc::InvalidParams},
                             LogonCase{"ClientIdZero", {{"ClientID", 0}, {"ClientType", ClientType::Events}},
                                       JsonRpc::InvalidParams},
                             LogonCase{"ClientIdNegative", {{"ClientID", -1}, {"ClientType", ClientType::Events}},
                                       JsonRpc::InvalidParams},
                             LogonCase{"ClientTypeZero", {{"ClientID", 25}, {"ClientType", 0}}, JsonRpc::InvalidParams},
                             LogonCase{"ClientTypePast16Bits", {{"ClientID", 25}, {"ClientType", 40000}},
                                       JsonRpc::InvalidParams},
                             LogonCase{"ClientIdAsText", {{"ClientID", "25"}, {"ClientType", ClientType::Events}},
                                       JsonRpc::InvalidParams}),
                         pomra::testing::PrintedName{});

TEST_F(SessionTest, ALogoffSentWithoutAnIdStillEndsTheLogon) {
  LineClient c(server.callPort());
  c.logon(25, 1);
  // Without an id this is a JSON-RPC notification, which gets no response; the closed connection
  // is the sign that it was handled, so the state is read only after that.
  c.send({{"jsonrpc", "2.0"}, {"method", "ClientLogoff"}});
  EXPECT_TRUE(c.closedWithin());
  EXPECT_TRUE(state()["Clients"].empty());
}

TEST_F(SessionTest, OnlyEventClientsSubscribeAndTheyHearOtherClientsComeAndGo) {
  LineClient watcher(server.callPort());
  EventStream events(server.eventsPort(), watcher.logon(25, ClientType::Events));

  LineClient poller(server.callPort());
  const std::string pollerSession = poller.logon(26, 1);
  // The poller's session is live, so this refusal is about its client type and has a different
  // code from the session refused next.
  EventStream refused(server.eventsPort(), pollerSession);
  const json error = refused.connection().readMessage();
  EXPECT_EQ(error["error"]["code"], code(Result::InvalidParameter));
  EXPECT_TRUE(refused.connection().closedWithin());

  EventStream forged(server.eventsPort(), "00000000000000000000000000000000");
  EXPECT_EQ(forged.connection().readMessage()["error"]["code"], code(Result::NotConnected));
  EXPECT_TRUE(forged.connection().closedWithin());

  poller.call("ClientLogoff");
  // The poller's logon has waited in the stream since before the two refusals. Its logoff comes
  // right after it, so the refused connections caused no event in between.
  const json on = events.next();
  EXPECT_EQ(on["Type"], EventType::Client);
  EXPECT_EQ(on["Record"]["pClientID"], 26);
  EXPECT_EQ(on["Record"]["pEventID"], 1);
  const json off = events.next();
  EXPECT_EQ(off["Record"]["pClientID"], 26);
  EXPECT_EQ(off["Record"]["pEventID"], 2);
}

TEST_F(SessionTest, EventsBeforeTheSubscriptionAreKeptForIt) {
  LineClient watcher(server.callPort());
  const std::string session = watcher.logon(25, ClientType::Events);
  // The nozzle is lifted after the logon but before the stream exists. Seq 1 on that event shows
  // that numbering belongs to the logon, and that the watcher's own logon took no number.
  server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 1}});
  EventStream events(server.eventsPort(), session);
  const json first = events.next();
  EXPECT_EQ(first["Seq"], 1);
  EXPECT_EQ(first["Type"], EventType::Pump);
  EXPECT_EQ(first["Record"]["State"], PumpState::Call);
}

TEST_F(SessionTest, ASecondSubscriptionForOneLogonIsRefused) {
  LineClient watcher(server.callPort());
  const std::string session = watcher.logon(25, ClientType::Events);
  EventStream events(server.eventsPort(), session);
  server.sim("ServerEvent", {{"Text", "one"}});
  // Reading an event first proves that this stream holds the subscription; otherwise the second
  // one might get there before it.
  EXPECT_EQ(events.next()["Record"]["pEventText"], "one");
  EventStream again(server.eventsPort(), session);
  EXPECT_EQ(again.connection().readMessage()["error"]["code"], code(Result::AlreadyConnected));
  // The first stream must still receive after the refusal: the second attempt neither replaced nor
  // ended it.
  server.sim("ServerEvent", {{"Text", "two"}});
  EXPECT_EQ(events.next()["Record"]["pEventText"], "two");
}

TEST_F(SessionTest, ClosingTheEventsConnectionEndsTheLogon) {
  LineClient watcher(server.callPort());
  auto events = std::make_unique<EventStream>(server.eventsPort(), watcher.logon(25, ClientType::Events));
  server.sim("ServerEvent", {{"Text", "up"}});
  // The stream is closed only once an event has come through it, so the server has already tied it
  // to the logon.
  events->next();
  events.reset();
  EXPECT_TRUE(watcher.closedWithin());
  EXPECT_TRUE(state()["Clients"].empty());
}

TEST_F(SessionTest, EventsArriveInOrderWithNoneLost) {
  LineClient watcher(server.callPort());
  EventStream events(server.eventsPort(), watcher.logon(25, ClientType::Events));
  // All the events are sent before one is read, so a long backlog has to survive. Text "0" carries
  // Seq 1 and text "1999" Seq 2000, hence the last check.
  for (int i = 0; i < 2000; ++i) server.sim("ServerEvent", {{"Text", std::to_string(i)}});
  for (int i = 0; i < 2000; ++i) {
    const json e = events.next();  // checks that Seq has no gap
    EXPECT_EQ(e["Record"]["pEventText"], std::to_string(i));
  }
  EXPECT_EQ(events.lastSeq(), 2000);
}

}  // namespace
}  // namespace pomra::server::tests
