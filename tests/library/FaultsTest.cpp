// Failures: no connection at all, a server that hangs, drops a reply, closes
// the connection, or sends garbage. A scripted stand-in plays the server for
// the faults the real one cannot be made to show.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "LibraryFixture.h"
#include "RawPeer.h"
#include "TestNames.h"
#include "pomra_codes.h"

namespace pomra::testing {
namespace {

using nlohmann::json;
using pomra::testing::PrintTo;
using Clock = std::chrono::steady_clock;

// ---- Every operation of the demo without a connection --------------------------

struct OperationCall {
  const char* name;
  // Runs the operation through callWithDefaults, with zero inputs and sentinel outputs, and
  // reports in `untouched` whether the sentinels survived.
  std::function<int32_t(TPomraClient&, bool* untouched)> call;
};

std::vector<OperationCall> everyOperationButTheLibrarysOwn() {
  std::vector<OperationCall> calls;
// The included list expands this macro once per operation, so a new entry point joins these tests
// by itself. Three names are filtered out: DllVersion and ResultString answer without a
// connection, and ClientLogonEx is the call that makes one.
#define POMRA_OPERATION(Ret, Name, Params, Args)                                                           \
  if (std::string_view(#Name) != "DllVersion" && std::string_view(#Name) != "ClientLogonEx" &&              \
      std::string_view(#Name) != "ResultString") {                                                         \
    calls.push_back(                                                                                       \
        {#Name, [](TPomraClient& lib, bool* untouched) { return callWithDefaults(lib.Name, untouched); }}); \
  }
// Defined empty so that the unsupported entries of the list add no row.
#define POMRA_UNSUPPORTED(Name)
#include "pomra_entry_points.h"
  return calls;
}

// Every operation fails at once with `expected` and leaves its outputs alone.
void expectEveryOperationFails(TPomraClient& lib, int32_t expected, const std::set<std::string>& exceptions = {}) {
  const auto start = Clock::now();
  int checked = 0;
  for (const auto& op : everyOperationButTheLibrarysOwn()) {
    // Skipped operations are not called at all, which matters for one like ClientLogoff that would
    // change the connection for the calls after it.
    if (exceptions.count(op.name)) continue;
    bool untouched = false;
    EXPECT_EQ(op.call(lib, &untouched), expected) << op.name;
    EXPECT_TRUE(untouched) << op.name << " wrote an output";
    ++checked;
  }
  // Without a floor, an empty list or too wide an exception set would pass with nothing checked.
  EXPECT_GE(checked, 30);
  // A guard against a hang rather than a measurement: each call must not wait at all.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST(NoConnection, EveryOperationFailsAtOnceWithNotConnected) {
  // The library object is shared by the whole process, so this test relies on earlier ones having
  // logged off in their teardown.
  TPomraClient& lib = realLibrary();
  ASSERT_TRUE(lib.IsLoaded());
  expectEveryOperationFails(lib, code(Result::NotConnected));
}

TEST(NoConnection, LibraryAnswersItsOwnQuestionsWithoutOne) {
  TPomraClient& lib = realLibrary();
  BStr version;
  ASSERT_EQ(lib.DllVersion(version.out()), 0);
  EXPECT_TRUE(version.toQString().startsWith(QStringLiteral("PomraClient ")));
  BStr text;
  lib.ResultString(text.out(), code(Result::Timeout));
  EXPECT_EQ(text.toQString(), QStringLiteral("O servidor não respondeu dentro do tempo limite"));
}

TEST(ResultTexts, EveryCodeOfTheTableHasItsTextAndOthersGetOne) {
  TPomraClient& lib = realLibrary();
// Each row of the result table becomes a block with its own BStr, so no text carries over from one
// code to the next. The table's text is read as UTF-8.
#define POMRA_RESULT(Code, Name, Text)                          \
  {                                                             \
    BStr text;                                                  \
    lib.ResultString(text.out(), Code);                         \
    EXPECT_EQ(text.toQString(), QString::fromUtf8(Text)) << #Name; \
  }
#include "pomra_result_codes.h"
  // The values cover a negative code, a positive one outside the table and both ends of int32, and
  // they all get the same fallback text.
  for (int32_t unknown : {-1, 999, INT32_MIN, INT32_MAX}) {
    BStr text;
    lib.ResultString(text.out(), unknown);
    EXPECT_EQ(text.toQString(), QStringLiteral("Código de resultado desconhecido")) << unknown;
  }
  // The variable may hold an earlier text: it is released, not leaked.
  BStr reused;
  lib.ResultString(reused.out(), code(Result::ConnectionLost));
  lib.ResultString(reused.out(), code(Result::BadReply));
  EXPECT_EQ(reused.toQString(), QStringLiteral("Resposta inválida do servidor"));
}

TEST(Int16Outputs, ReceiveExactlySixteenBits) {
  TPomraClient& lib = realLibrary();
  server::testing::TestServer server(kQuietServer);
  ASSERT_EQ(logon(lib, "127.0.0.1", server.callPort(), server.eventsPort()), 0);
  server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 1}});
  // `guard` lies directly behind `value`, so a library writing 32 bits would overwrite it. On a
  // little-endian machine a small type number written as int32 would turn 0xBEEF into 0.
  struct {
    int16_t value;
    uint16_t guard;
  } slot{-1, 0xBEEF};
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // The pump event travels over the events connection and may come late, so the queue is polled
  // until its head has a type other than 0. The body has to run before the test of `value`, which
  // starts at -1 and would end a plain while loop at once.
  do {
    ASSERT_EQ(lib.ProcessEvents(), 0);
    ASSERT_EQ(lib.GetNextEventType(&slot.value), 0);
  } while (slot.value == 0 && Clock::now() < deadline);
  EXPECT_EQ(slot.value, EventType::Pump);
  EXPECT_EQ(slot.guard, 0xBEEF);
  EXPECT_EQ(lib.ClientLogoff(), 0);
}

// ---- A scripted server ------------------------------------------------------------

class ScriptedFaultTest : public ::testing::Test {
 protected:
  // Short, because several tests wait for it to run out in full.
  static constexpr int32_t kTimeoutMs = 300;
  void SetUp() override {
    ASSERT_TRUE(lib.IsLoaded());
    // The logon runs before a test sets `respond`, so scripted faults hit the calls that follow
    // and not the logon itself.
    ASSERT_EQ(logon(lib, "127.0.0.1", fake.callPort(), fake.eventsPort(), kEventsClient, kTimeoutMs), 0);
  }
  void TearDown() override {
    // Held replies are let go before the logoff, so that it does not meet a server still holding
    // one back.
    fake.release();
    // The result is not checked, as a test may already have lost or ended the connection. The call
    // still matters, because the next test uses the same library object.
    lib.ClientLogoff();
  }
  // One reply for every request; `bytes` may name the request's id as "@ID@".
  void answerEveryCallWith(std::string bytes, bool hold = false, bool close = false) {
    // Captured by copy, since the function object outlives this call and its parameters.
    fake.respond = [=](const json& request) {
      std::string out = bytes;
      const auto at = out.find("@ID@");
      // The four characters of the mark give way to the id as JSON, so with id 7 the text
      // `"id":@ID@` becomes `"id":7`. Bytes without the mark go out unchanged, which lets a case
      // send no id or a wrong one.
      if (at != std::string::npos) out.replace(at, 4, request.at("id").dump());
      return ScriptedServer::Action{out, hold, close};
    };
  }

  TPomraClient& lib = realLibrary();
  ScriptedServer fake;
};

TEST_F(ScriptedFaultTest, SubscribesWithTheTokenOfTheLogon) {
  const json subscribe = json::parse(fake.subscribeLine());
  EXPECT_EQ(subscribe.at("method"), "Subscribe");
  EXPECT_EQ(subscribe.at("params").at("Session"), "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(subscribe.contains("id")) << "a notification: the events port answers nothing";
}

TEST_F(ScriptedFaultTest, AHungServerGivesTimeoutWithinTheTimeOutAndALateReplyIsSkipped) {
  // `calls` is kept inside the lambda, hence `mutable`: the first request makes it 1 and is held,
  // later ones are not. The held reply carries 111, which could not be mistaken for the 8 sent
  // afterwards.
  fake.respond = [calls = 0](const json& request) mutable {
    // The first call's reply is held back past the time-out.
    return ScriptedServer::Action{ScriptedServer::replyTo(request, {{"pCount", 111}}), ++calls == 1};
  };
  int32_t count = 0;
  const auto start = Clock::now();
  EXPECT_EQ(lib.GetPumpsCount(&count), code(Result::Timeout));
  const auto waited = Clock::now() - start;
  // The lower bound shows that the call waited its full time-out and did not fail for another
  // reason. The upper one leaves two seconds for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(kTimeoutMs));
  EXPECT_LT(waited, std::chrono::milliseconds(kTimeoutMs) + std::chrono::seconds(2));
  EXPECT_EQ(count, 0) << "nothing written on failure";
  // The late reply arrives before the next call's: it is skipped by its id.
  fake.respond = [](const json& request) { return ScriptedServer::Action{ScriptedServer::replyTo(request, {{"pCount", 8}})}; };
  // The new responder is in place before the release, so the old reply with 111 goes out ahead of
  // the answer to the next request. The library has to pass over it and read on to the 8.
  fake.release();
  EXPECT_EQ(lib.GetPumpsCount(&count), 0);
  EXPECT_EQ(count, 8);
}

TEST_F(ScriptedFaultTest, ADroppedReplyGivesTimeoutAndTheConnectionGoesOn) {
  answerEveryCallWith("");  // nothing at all
  EXPECT_EQ(lib.TestConnection(), code(Result::Timeout));
  // The request that got no answer is given up, and the next one is matched by its own id on the
  // same connection.
  answerEveryCallWith(R"({"jsonrpc":"2.0","id":@ID@,"result":{}})" "\n");
  EXPECT_EQ(lib.TestConnection(), 0);
}

TEST_F(ScriptedFaultTest, AClosedConnectionGivesConnectionLostAndLaterCallsFailFast) {
  // No bytes, no hold, then close: the connection ends while the library is waiting for the reply.
  answerEveryCallWith("", false, true);
  int32_t count = 0;
  EXPECT_EQ(lib.GetPumpsCount(&count), code(Result::ConnectionLost));
  EXPECT_EQ(lib.TestConnection(), code(Result::ConnectionLost));
  // The queue's readers answer from what had arrived before the loss (nothing
  // here); the logoff ends the lost connection and is checked below.
  const std::set<std::string> queueReaders = {
      "GetEventsCount",         "GetNextEventType",       "DiscardNextEvent",           "GetNextPumpEventEx3",
      "GetNextDeliveryEventEx4", "GetNextServerEvent",     "GetNextClientEvent",         "GetNextDBHoseETotalsEventEx",
      "GetNextDBTankStatusEventEx2", "GetNextCardReadEvent", "GetNextZB2GStatusEvent", "GetNextLogEventEvent"};
  std::set<std::string> exceptions = queueReaders;
  // Called inside the loop, the logoff would end the lost connection and the operations after it
  // would answer NotConnected instead of ConnectionLost.
  exceptions.insert("ClientLogoff");
  expectEveryOperationFails(lib, code(Result::ConnectionLost), exceptions);
  for (const auto& op : everyOperationButTheLibrarysOwn()) {
    // Of the twelve queue readers, the two that ask about the queue are passed over. The ten that
    // take an event must answer EventQueueEmpty.
    if (!queueReaders.count(op.name) || std::string_view(op.name).rfind("GetNextEventType", 0) == 0 ||
        std::string_view(op.name) == "GetEventsCount") {
      continue;
    }
    bool untouched = false;
    EXPECT_EQ(op.call(lib, &untouched), code(Result::EventQueueEmpty)) << op.name;
  }
  // Starting at -1 shows that the 0 for an empty queue was really written.
  int16_t type = -1;
  EXPECT_EQ(lib.GetNextEventType(&type), 0);
  EXPECT_EQ(type, 0);
  // A logoff ends the broken connection; then everything is "not connected".
  EXPECT_EQ(lib.ClientLogoff(), code(Result::ConnectionLost));
  EXPECT_EQ(lib.TestConnection(), code(Result::NotConnected));
}

TEST_F(ScriptedFaultTest, TestConnectionNoticesAClosedEventsConnection) {
  // Reading the subscription first makes sure that the events connection is up before it is
  // closed.
  fake.subscribeLine();
  fake.closeEvents();
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int32_t res = 0;
  // The close takes a moment to reach the library, so TestConnection may still answer 0 a few
  // times. The loop ends at the first other code or after ten seconds.
  while ((res = lib.TestConnection()) == 0 && Clock::now() < deadline) {
  }
  EXPECT_EQ(res, code(Result::ConnectionLost));
  EXPECT_EQ(lib.ProcessEvents(), code(Result::ConnectionLost));
}

struct BadReply {
  const char* name;
  // Sent through answerEveryCallWith, so "@ID@" stands for the id of the request.
  std::string bytes;
  Result expected;
};

class BadReplyTest : public ScriptedFaultTest, public ::testing::WithParamInterface<BadReply> {};

TEST_P(BadReplyTest, GivesItsCodeWritesNothingAndKeepsTheConnection) {
  answerEveryCallWith(GetParam().bytes);
  int32_t count = 0x5A5A;
  EXPECT_EQ(lib.GetPumpsCount(&count), code(GetParam().expected));
  EXPECT_EQ(count, 0x5A5A);
  // A good reply on the same connection proves that the bad line was consumed whole and that
  // reading resumed at the start of the next one.
  answerEveryCallWith(R"({"jsonrpc":"2.0","id":@ID@,"result":{"pCount":4}})" "\n");
  EXPECT_EQ(lib.GetPumpsCount(&count), 0) << "the connection still works after " << GetParam().name;
  EXPECT_EQ(count, 4);
}

// Apart from its length of over 70000 bytes this is a valid reply, so the size alone must make it
// bad. The closing newline lets the reader find the next reply.
const std::string kOversized = R"({"jsonrpc":"2.0","id":@ID@,"result":{"pCount":1,"pad":")" + std::string(70000, 'x') + "\"}}\n";

// Replies that cannot be matched or read give BadReply; 4294967296 is 2^32, which cut to 32 bits
// would pass as 0. Error objects are mapped by code: -32602 gives InvalidParameter, -32601
// NotSupported, -32700 InternalError, and the others here CallRefused. Code 18 is not handed
// through as the library's own result, and code 0 must not turn into success.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadReplyTest,
    ::testing::Values(
        BadReply{"garbage", "this is not json\n", Result::BadReply},
        BadReply{"oversized line", kOversized, Result::BadReply},
        BadReply{"deeply nested", std::string(20000, '[') + "\n", Result::BadReply},
        BadReply{"not an object", "[1,2,3]\n", Result::BadReply},
        BadReply{"no id", R"({"jsonrpc":"2.0","result":{"pCount":1}})" "\n", Result::BadReply},
        BadReply{"an id never used", R"({"jsonrpc":"2.0","id":99999,"result":{"pCount":1}})" "\n", Result::BadReply},
        BadReply{"neither result nor error", R"({"jsonrpc":"2.0","id":@ID@})" "\n", Result::BadReply},
        BadReply{"missing output", R"({"jsonrpc":"2.0","id":@ID@,"result":{}})" "\n", Result::BadReply},
        BadReply{"output of the wrong type", R"({"jsonrpc":"2.0","id":@ID@,"result":{"pCount":"4"}})" "\n", Result::BadReply},
        BadReply{"int32 output out of range", R"({"jsonrpc":"2.0","id":@ID@,"result":{"pCount":4294967296}})" "\n", Result::BadReply},
        BadReply{"refused with a library code", R"({"jsonrpc":"2.0","id":@ID@,"error":{"code":18,"message":"no"}})" "\n", Result::CallRefused},
        BadReply{"refused with a code outside the table",
                 R"({"jsonrpc":"2.0","id":@ID@,"error":{"code":77777,"message":"?"}})" "\n", Result::CallRefused},
        BadReply{"refused with code 0", R"({"jsonrpc":"2.0","id":@ID@,"error":{"code":0,"message":"?"}})" "\n", Result::CallRefused},
        BadReply{"invalid params", R"({"jsonrpc":"2.0","id":@ID@,"error":{"code":-32602,"message":"?"}})" "\n", Result::InvalidParameter},
        BadReply{"method not found", R"({"jsonrpc":"2.0","id":@ID@,"error":{"code":-32601,"message":"?"}})" "\n", Result::NotSupported},
        BadReply{"request unreadable", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"?"}})" "\n", Result::InternalError}),
    PrintedName{});

TEST_F(ScriptedFaultTest, AnEndlessLineWithoutNewlineIsABadReplyNotATimeout) {
  // With no newline the end of the line never comes, so the library has to give up on the length
  // before the 300 ms run out.
  answerEveryCallWith(std::string(200000, 'y'));
  int32_t count = 0;
  EXPECT_EQ(lib.GetPumpsCount(&count), code(Result::BadReply));
}

TEST_F(ScriptedFaultTest, ANulOrAnyByteAfterTheReplyMakesItBad) {
  int32_t count = 0x5A5A;
  // The NUL bytes are built by length, because a plain literal would end at them. A reader
  // treating the line as a C string would stop at the NUL and accept the 4 before it.
  for (const std::string& tail : {std::string(1, '\0'), std::string(1, '\0') + "garbage", std::string(" x")}) {
    answerEveryCallWith(R"({"jsonrpc":"2.0","id":@ID@,"result":{"pCount":4}})" + tail + "\n");
    EXPECT_EQ(lib.GetPumpsCount(&count), code(Result::BadReply));
    EXPECT_EQ(count, 0x5A5A);
  }
  answerEveryCallWith(R"({"jsonrpc":"2.0","id":@ID@,"result":{"pCount":4}} )" "\r\n");
  EXPECT_EQ(lib.GetPumpsCount(&count), 0) << "white space may follow";
  EXPECT_EQ(count, 4);
}

// ---- The real server's own faults ----------------------------------------------

struct ServerFault {
  const char* name;
  // Passed unchanged as the parameters of the simulator's "Fault" command.
  json fault;
  Result expected;
  // Chooses the second half of the test: calls must either work again or keep answering
  // ConnectionLost.
  bool connectionSurvives;
};

class RealFaultTest : public RealServerTest, public ::testing::WithParamInterface<ServerFault> {
 protected:
  static constexpr int32_t kTimeoutMs = 400;
};

TEST_P(RealFaultTest, OneCallGivesItsCodeWithinTheTimeOut) {
  const ServerFault& c = GetParam();
  ASSERT_EQ(logonHere(kEventsClient, kTimeoutMs), 0);
  // Set after the logon, so that GetPumpsCount is the call that meets the fault.
  server.sim("Fault", c.fault);
  int32_t count = 0x5A5A;
  const auto start = Clock::now();
  EXPECT_EQ(lib.GetPumpsCount(&count), code(c.expected));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kTimeoutMs) + std::chrono::seconds(2));
  EXPECT_EQ(count, 0x5A5A);
  if (c.connectionSurvives) {
    // Later calls work again (a late reply, if any comes, is skipped).
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int32_t res = -1;
    // With a reply delayed 1500 ms and a time-out of 400 ms, a few retries may time out before the
    // delay has passed. Any other failure ends the test.
    while ((res = lib.GetPumpsCount(&count)) != 0 && Clock::now() < deadline) {
      ASSERT_EQ(res, code(Result::Timeout)) << "only a delayed reply may still be in the way";
    }
    EXPECT_EQ(res, 0);
    EXPECT_GT(count, 1);
  } else {
    EXPECT_EQ(lib.TestConnection(), code(Result::ConnectionLost));
    EXPECT_EQ(lib.GetPumpsCount(&count), code(Result::ConnectionLost));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RealFaultTest,
    ::testing::Values(
        ServerFault{"delayed past the timeout", {{"Kind", "DelayReplies"}, {"Milliseconds", 1500}}, Result::Timeout, true},
        ServerFault{"dropped reply", {{"Kind", "DropReplies"}}, Result::Timeout, true},
        ServerFault{"refused call", {{"Kind", "RefuseCalls"}}, Result::CallRefused, true},
        ServerFault{"malformed line", {{"Kind", "MalformedLine"}}, Result::BadReply, true},
        ServerFault{"oversized line", {{"Kind", "OversizedLine"}}, Result::BadReply, true},
        ServerFault{"closed connection", {{"Kind", "CloseConnection"}}, Result::ConnectionLost, false}),
    PrintedName{});

class RealEventsFaultTest : public RealServerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RealEventsFaultTest, ABadLineOnTheEventsConnectionIsReportedAndLaterEventsStillCome) {
  ASSERT_EQ(logonHere(kEventsClient), 0);
  // Wait until the server has the subscription, so the fault reaches it.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // This wait and the event loop below share one limit of ten seconds.
  while (!server.sim("State").at("Clients").at(0).at("Subscribed").get<bool>() && Clock::now() < deadline) {
  }
  server.sim("Fault", {{"Kind", GetParam()}, {"Channel", "events"}});
  // The nozzle is lifted after the fault is set, so its event follows the bad line on the
  // connection.
  server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 1}});
  int32_t worst = 0;
  int16_t type = 0;
  while (Clock::now() < deadline) {
    const int32_t res = lib.ProcessEvents();
    // Later calls of ProcessEvents return 0 again, so the failure is kept here for the check after
    // the loop.
    if (res != 0) worst = res;
    ASSERT_EQ(lib.GetNextEventType(&type), 0);
    if (type == EventType::Pump) break;
    // Other events are dropped so that the pump event can reach the head of the queue.
    if (type != 0) {
      ASSERT_EQ(lib.DiscardNextEvent(), 0);
    }
  }
  EXPECT_EQ(worst, code(Result::BadReply));
  EXPECT_EQ(type, EventType::Pump) << "the pump event after the bad line";
  EXPECT_EQ(lib.TestConnection(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RealEventsFaultTest, ::testing::Values("MalformedLine", "OversizedLine"), PrintedName{});

TEST_F(RealServerTest, AServerThatStopsGivesConnectionLostAndANewLogonRecovers) {
  // A second server beside the fixture's, held by pointer so that it can be destroyed in mid-test
  // while the other stays up for the recovery.
  auto stopped = std::make_unique<server::testing::TestServer>(kQuietServer);
  ASSERT_EQ(logon(lib, "127.0.0.1", stopped->callPort(), stopped->eventsPort()), 0);
  stopped.reset();
  EXPECT_EQ(lib.TestConnection(), code(Result::ConnectionLost));
  int32_t count = 0;
  EXPECT_EQ(lib.GetPumpsCount(&count), code(Result::ConnectionLost));
  EXPECT_EQ(lib.ProcessEvents(), code(Result::ConnectionLost));
  // No logoff comes first: a lost connection does not block a new logon, whereas a live one
  // answers AlreadyConnected.
  ASSERT_EQ(logonHere(), 0);
  EXPECT_EQ(lib.TestConnection(), 0);
}

}  // namespace
}  // namespace pomra::testing
