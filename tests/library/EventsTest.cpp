// The event queue: ProcessEvents fills it without waiting, in order, losing
// nothing; every fetch and discard removes the head, whatever its outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include "LibraryFixture.h"
#include "RawPeer.h"
#include "Session.h"
#include "pomra_codes.h"

namespace pomra::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Builds one notification as a single line. dump() escapes line breaks inside strings, so the
// appended newline is the only one and marks the end of the event. Seq is left to the caller,
// which lets a test leave gaps or repeat a number.
std::string eventLine(int64_t seq, int64_t type, const json& record) {
  return json{{"jsonrpc", "2.0"}, {"method", "Event"}, {"params", {{"Seq", seq}, {"Type", type}, {"Record", record}}}}
             .dump() +
         "\n";
}

// Joins a thread that writes events; on an early return the logoff first
// unblocks it.
struct JoinWriter {
  std::thread& writer;
  TPomraClient& lib;
  // A joinable std::thread that is destroyed ends the program, so the join must happen on every
  // way out of the test. After a failed ASSERT nobody drains the queue any more and the writer may
  // be stuck in its send; the logoff has to come before the join, or the join would wait forever.
  ~JoinWriter() {
    if (::testing::Test::HasFatalFailure()) lib.ClientLogoff();
    writer.join();
  }
};

// The id is repeated in the text, so a test can tell that both fields came from the same event.
json serverEvent(int32_t id) { return {{"pEventID", id}, {"pEventText", "evento " + std::to_string(id)}}; }

class ScriptedEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib.IsLoaded());
    ASSERT_EQ(logon(lib, "127.0.0.1", fake.callPort(), fake.eventsPort(), kEventsClient, 2000), 0);
    fake.subscribeLine();
  }
  // Runs even when an ASSERT in SetUp failed, so a test that stops early does not leave its logon
  // behind in the library.
  void TearDown() override { lib.ClientLogoff(); }

  // ProcessEvents until `count` events are queued (or ten seconds pass).
  int32_t queueAtLeast(int32_t count) {
    // The deadline turns a missing event into a wrong count for the caller to assert on, instead
    // of a hang. ProcessEvents runs at least once, even if enough events are already queued.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int32_t queued = 0;
    for (;;) {
      // Overwritten on each pass: tests that check `last` see the result of the final call only.
      last = lib.ProcessEvents();
      lib.GetEventsCount(&queued);
      if (queued >= count || Clock::now() > deadline) return queued;
    }
  }

  TPomraClient& lib = realLibrary();
  ScriptedServer fake;
  int32_t last = 0;
};

// Type 0 stands for "no event", so asking for the type of an empty queue succeeds, while
// discarding or fetching from it fails. The sentinels show that the failed fetch left its outputs
// untouched.
TEST_F(ScriptedEventsTest, EmptyQueueAnswersZeroAndFetchesSayEmpty) {
  EXPECT_EQ(lib.ProcessEvents(), 0) << "nothing has arrived: it returns at once";
  int32_t count = -1;
  ASSERT_EQ(lib.GetEventsCount(&count), 0);
  EXPECT_EQ(count, 0);
  int16_t type = -1;
  ASSERT_EQ(lib.GetNextEventType(&type), 0);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(lib.DiscardNextEvent(), code(Result::EventQueueEmpty));
  OutputsOf<decltype(lib.GetNextServerEvent)> e;
  e.fillWithSentinels();
  EXPECT_EQ(e.call(lib.GetNextServerEvent), code(Result::EventQueueEmpty));
  EXPECT_TRUE(e.allSentinels());
}

TEST_F(ScriptedEventsTest, ManyEventsArriveInOrderWithNoneLost) {
  constexpr int kEvents = 5000;
  std::string burst;
  for (int i = 1; i <= kEvents; ++i) burst += eventLine(i, EventType::Server, serverEvent(i));
  fake.sendEvents(burst);
  ASSERT_EQ(queueAtLeast(kEvents), kEvents);
  EXPECT_EQ(last, 0);
  OutputsOf<decltype(lib.GetNextServerEvent)> e;
  for (int i = 1; i <= kEvents; ++i) {
    // Asking for the type only looks at the head; the fetch that follows removes it. After 5000
    // such pairs the queue must be empty.
    int16_t type = 0;
    ASSERT_EQ(lib.GetNextEventType(&type), 0);
    ASSERT_EQ(type, EventType::Server);
    ASSERT_EQ(e.call(lib.GetNextServerEvent), 0);
    ASSERT_EQ(e.at<0>(), i);
    ASSERT_EQ(e.text<1>(), QString::fromStdString("evento " + std::to_string(i)));
  }
  int16_t type = -1;
  ASSERT_EQ(lib.GetNextEventType(&type), 0);
  EXPECT_EQ(type, 0);
}

TEST_F(ScriptedEventsTest, AFetchOfTheWrongKindRemovesTheHeadAndWritesNothing) {
  // The count goes from 4 to 3 by the fetch of the wrong kind, then to 2, 1 and 0 by a fetch, a
  // discard and a fetch. Ids equal the sequence numbers, so reading 2 and then 4 shows which
  // events were removed.
  fake.sendEvents(eventLine(1, EventType::Pump, json::object()) + eventLine(2, EventType::Server, serverEvent(2)) +
                  eventLine(3, EventType::DeliveryCleared, json::object()) +
                  eventLine(4, EventType::Server, serverEvent(4)));
  ASSERT_EQ(queueAtLeast(4), 4);
  OutputsOf<decltype(lib.GetNextServerEvent)> e;
  e.fillWithSentinels();
  EXPECT_EQ(e.call(lib.GetNextServerEvent), code(Result::WrongEventType)) << "a pump event is at the head";
  EXPECT_TRUE(e.allSentinels());
  int32_t count = 0;
  ASSERT_EQ(lib.GetEventsCount(&count), 0);
  EXPECT_EQ(count, 3) << "the wrong-kind head is gone";
  ASSERT_EQ(e.call(lib.GetNextServerEvent), 0);
  EXPECT_EQ(e.at<0>(), 2);
  int16_t type = 0;
  ASSERT_EQ(lib.GetNextEventType(&type), 0);
  EXPECT_EQ(type, EventType::DeliveryCleared) << "a kind the demo discards";
  ASSERT_EQ(lib.DiscardNextEvent(), 0);
  ASSERT_EQ(e.call(lib.GetNextServerEvent), 0);
  EXPECT_EQ(e.at<0>(), 4);
}

// Both bad records are JSON objects in a well-formed notification, so they are queued like others
// and all three count. The fields are checked only when the event is fetched, and that is where
// BadReply appears.
TEST_F(ScriptedEventsTest, AMalformedRecordFailsItsFetchAndIsGone) {
  fake.sendEvents(eventLine(1, EventType::Server, {{"pEventID", "not a number"}, {"pEventText", "x"}}) +
                  eventLine(2, EventType::Server, {{"pEventText", "no id"}}) +
                  eventLine(3, EventType::Server, serverEvent(3)));
  ASSERT_EQ(queueAtLeast(3), 3);
  OutputsOf<decltype(lib.GetNextServerEvent)> e;
  e.fillWithSentinels();
  EXPECT_EQ(e.call(lib.GetNextServerEvent), code(Result::BadReply));
  EXPECT_EQ(e.call(lib.GetNextServerEvent), code(Result::BadReply));
  EXPECT_TRUE(e.allSentinels());
  ASSERT_EQ(e.call(lib.GetNextServerEvent), 0);
  EXPECT_EQ(e.at<0>(), 3);
}

TEST_F(ScriptedEventsTest, GarbageOnTheEventsConnectionIsReportedAndSkipped) {
  // Nine lines go out and only those with Seq 1 and 3 are queued. The others fail in different
  // ways: no JSON, type 0 (which would read as an empty queue), no notification members, a record
  // that is an array, text after the object, another method, and 70000 bytes of filler.
  fake.sendEvents("not json\n" + eventLine(1, EventType::Server, serverEvent(1)) + eventLine(2, 0, serverEvent(2)) +
                  "{}\n" +
                  R"({"jsonrpc":"2.0","method":"Event","params":{"Seq":3,"Type":3,"Record":[]}})" "\n" +
                  R"({"jsonrpc":"2.0","method":"Event","params":{"Seq":3,"Type":3,"Record":{}}} trailing)" "\n" +
                  R"({"jsonrpc":"2.0","method":"Heartbeat","params":{}})" "\n" + std::string(70000, 'z') + "\n" +
                  eventLine(3, EventType::Server, serverEvent(3)));
  ASSERT_EQ(queueAtLeast(2), 2);
  EXPECT_EQ(last, code(Result::BadReply)) << "the bad lines are reported";
  OutputsOf<decltype(lib.GetNextServerEvent)> e;
  ASSERT_EQ(e.call(lib.GetNextServerEvent), 0);
  EXPECT_EQ(e.at<0>(), 1);
  ASSERT_EQ(e.call(lib.GetNextServerEvent), 0);
  EXPECT_EQ(e.at<0>(), 3);
  EXPECT_EQ(lib.TestConnection(), 0) << "still connected";
}

// Seq jumps from 1 to 5. The gap gives BadReply, yet both events stay queued, and the next call
// answers 0 because the sequence now goes on from 5.
TEST_F(ScriptedEventsTest, AGapInTheSequenceIsReportedAndTheEventsKept) {
  fake.sendEvents(eventLine(1, EventType::Server, serverEvent(1)) + eventLine(5, EventType::Server, serverEvent(5)));
  ASSERT_EQ(queueAtLeast(2), 2);
  EXPECT_EQ(last, code(Result::BadReply));
  EXPECT_EQ(lib.ProcessEvents(), 0) << "reported once";
}

TEST_F(ScriptedEventsTest, AnEventSplitAcrossReadsIsQueuedWhole) {
  const std::string line = eventLine(1, EventType::Server, serverEvent(1));
  // Twenty bytes hold no newline, so there is no whole line yet. The part must be kept between
  // calls and must not be reported as bad.
  fake.sendEvents(line.substr(0, 20));
  EXPECT_EQ(lib.ProcessEvents(), 0);
  int32_t count = -1;
  ASSERT_EQ(lib.GetEventsCount(&count), 0);
  EXPECT_EQ(count, 0);
  fake.sendEvents(line.substr(20));
  ASSERT_EQ(queueAtLeast(1), 1);
}

TEST_F(ScriptedEventsTest, TheQueueStopsAtItsCapacityAndTheRestWaitsUnlost) {
  constexpr int kCapacity = 100'000;
  constexpr int kMore = 50;
  std::string burst;
  // About 90 bytes a line; the figure only spares reallocations and need not be exact.
  burst.reserve(static_cast<std::size_t>(kCapacity + kMore) * 90);
  for (int i = 1; i <= kCapacity + kMore; ++i) burst += eventLine(i, EventType::DeliveryCleared, {{"n", i}});
  // Sent from a second thread, because once the library stops reading at its capacity the send can
  // block until the test makes room.
  std::thread writer([&] { fake.sendEvents(burst); });
  // Declared after the thread so that it is destroyed first, while the thread object still exists.
  const JoinWriter join{writer, lib};
  ASSERT_EQ(queueAtLeast(kCapacity), kCapacity);
  int32_t count = 0;
  for (int i = 0; i < 3; ++i) {
    // Reaching the bound in count is no error: the call answers 0 and leaves the rest unread. The
    // bound in bytes answers EventQueueFull instead.
    EXPECT_EQ(lib.ProcessEvents(), 0);
    ASSERT_EQ(lib.GetEventsCount(&count), 0);
    EXPECT_EQ(count, kCapacity) << "never more than the capacity";
  }
  // Ten discards let ten waiting events in, so the queue is full again and 40 remain outside.
  // Emptying it brings the total to 100010, and the last 40 make 100050.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(lib.DiscardNextEvent(), 0);
  EXPECT_EQ(queueAtLeast(kCapacity), kCapacity);
  int32_t discarded = 10;
  while (lib.DiscardNextEvent() == 0) ++discarded;
  EXPECT_EQ(queueAtLeast(kMore - 10), kMore - 10);
  while (lib.DiscardNextEvent() == 0) ++discarded;
  EXPECT_EQ(discarded, kCapacity + kMore);
}

TEST_F(ScriptedEventsTest, EventsSplitAtEveryByteArriveWholeAndInOrder) {
  // Three events in one stream, cut in two at each byte in turn: the first
  // part is read on its own (loopback hands it over before send returns),
  // then the rest arrives in one read holding the tail of one event and
  // whole others.
  OutputsOf<decltype(lib.GetNextServerEvent)> e;
  // Runs on across all cuts, since the connection stays the same and a restarted sequence would be
  // reported as a gap.
  int64_t seq = 1;
  const std::string sample = eventLine(1, EventType::Server, serverEvent(1)) +
                             eventLine(2, EventType::Server, serverEvent(2)) +
                             eventLine(3, EventType::Server, serverEvent(3));
  // The sample has the smallest numbers, so later streams are at least as long and each cut falls
  // inside them.
  for (std::size_t cut = 1; cut < sample.size(); ++cut) {
    std::string stream;
    for (int i = 0; i < 3; ++i, ++seq)
      stream += eventLine(seq, EventType::Server, serverEvent(static_cast<int32_t>(seq)));
    ASSERT_TRUE(fake.sendEvents(stream.substr(0, cut)));
    // Depending on the cut, this call queues none, one or two whole events and keeps the
    // unfinished tail; in each case it must answer 0.
    ASSERT_EQ(lib.ProcessEvents(), 0) << "cut at " << cut;
    ASSERT_TRUE(fake.sendEvents(stream.substr(cut)));
    ASSERT_EQ(queueAtLeast(3), 3) << "cut at " << cut;
    ASSERT_EQ(last, 0) << "cut at " << cut;
    for (int64_t expected = seq - 3; expected < seq; ++expected) {
      ASSERT_EQ(e.call(lib.GetNextServerEvent), 0) << "cut at " << cut;
      ASSERT_EQ(e.at<0>(), expected) << "cut at " << cut;
      ASSERT_EQ(e.text<1>(), QString::fromStdString("evento " + std::to_string(expected)));
    }
  }
}

TEST_F(ScriptedEventsTest, TheQueueStopsAtItsBoundInBytesSaysSoAndLosesNothing) {
  // Records of 60 000 bytes: the bound in bytes comes long before the bound in count.
  constexpr int kRecordText = 60'000;
  // Enough events to pass the bound, plus 200 that must wait outside. With a bound of 64 MiB,
  // 67108864 / 60000 gives 1118, so 1318 events would be sent.
  constexpr int kEvents = static_cast<int>(library::kEventQueueBytes / kRecordText) + 200;
  const json big = {{"pEventID", 1}, {"pEventText", std::string(kRecordText, 'x')}};
  std::thread writer([&] {
    std::string burst;
    for (int i = 1; i <= kEvents; ++i) {
      burst += eventLine(i, EventType::Server, big);
      // Sends about 6 MB at a time; the second condition sends the last, incomplete hundred.
      if (i % 100 == 0 || i == kEvents) {
        // A failed send ends the thread, which is how a logoff after a failed ASSERT lets the join
        // finish.
        if (!fake.sendEvents(burst)) return;
        burst.clear();
      }
    }
  });
  const JoinWriter join{writer, lib};
  // 64 MiB and more cross the loopback and the reader: generous under the sanitizers.
  const auto deadline = Clock::now() + std::chrono::seconds(240);
  int32_t res = 0;
  // Leaves on the first result other than 0. If the time runs out, res is still 0 and the
  // assertion below fails.
  while ((res = lib.ProcessEvents()) == 0 && Clock::now() < deadline) {
  }
  ASSERT_EQ(res, code(Result::EventQueueFull));
  int32_t count = 0;
  ASSERT_EQ(lib.GetEventsCount(&count), 0);
  EXPECT_GT(count, 0);
  // The one extra allows for an event that crosses the bound as it is added.
  EXPECT_LE(count, static_cast<int32_t>(library::kEventQueueBytes / kRecordText) + 1) << "the bound holds";
  EXPECT_EQ(lib.ProcessEvents(), code(Result::EventQueueFull)) << "still full, still said";
  // Draining makes room; every event comes, in order.
  OutputsOf<decltype(lib.GetNextServerEvent)> e;
  int32_t fetched = 0;
  while (fetched < kEvents && Clock::now() < deadline) {
    const int32_t processed = lib.ProcessEvents();
    // Full remains a valid answer while waiting data refills the queue. All records are alike, so
    // the order is checked here: a lost or misplaced event would break the sequence and give
    // BadReply.
    ASSERT_TRUE(processed == 0 || processed == code(Result::EventQueueFull)) << processed;
    while (lib.GetEventsCount(&count) == 0 && count > 0) {
      ASSERT_EQ(lib.DiscardNextEvent(), 0);
      ++fetched;
    }
  }
  EXPECT_EQ(fetched, kEvents);
  EXPECT_EQ(lib.ProcessEvents(), 0);
}

// The largest int64_t has no next number to expect, so accepting it would leave the sequence
// nowhere to go. The line is dropped without moving the sequence, and Seq 2, which carries id 3,
// still follows 1.
TEST_F(ScriptedEventsTest, ASeqWithoutASuccessorIsABadLineAndNotQueued) {
  constexpr int64_t kLast = std::numeric_limits<int64_t>::max();
  fake.sendEvents(eventLine(1, EventType::Server, serverEvent(1)) +
                  eventLine(kLast, EventType::Server, serverEvent(2)) +
                  eventLine(2, EventType::Server, serverEvent(3)));
  ASSERT_EQ(queueAtLeast(2), 2);
  EXPECT_EQ(last, code(Result::BadReply));
  OutputsOf<decltype(lib.GetNextServerEvent)> e;
  ASSERT_EQ(e.call(lib.GetNextServerEvent), 0);
  EXPECT_EQ(e.at<0>(), 1);
  ASSERT_EQ(e.call(lib.GetNextServerEvent), 0);
  EXPECT_EQ(e.at<0>(), 3) << "the sequence goes on from 1";
  EXPECT_EQ(lib.ProcessEvents(), 0);
}

TEST_F(ScriptedEventsTest, ANulAfterTheNotificationMakesTheLineBad) {
  const std::string line = eventLine(1, EventType::Server, serverEvent(1));
  // The newline is cut off and a zero byte and "{}" are put behind the object, so a parser that
  // stops at the zero would wrongly accept the line. The next line uses Seq 1 again, and its id 2
  // shows which of the two was queued.
  fake.sendEvents(line.substr(0, line.size() - 1) + std::string(1, '\0') + "{}\n" +
                  eventLine(1, EventType::Server, serverEvent(2)));
  ASSERT_EQ(queueAtLeast(1), 1);
  EXPECT_EQ(last, code(Result::BadReply));
  OutputsOf<decltype(lib.GetNextServerEvent)> e;
  ASSERT_EQ(e.call(lib.GetNextServerEvent), 0);
  EXPECT_EQ(e.at<0>(), 2);
}

TEST_F(ScriptedEventsTest, ARefusedSubscriptionEndsTheConnection) {
  // An error reply in place of events. ProcessEvents passes on its code, 1, which is NotConnected;
  // from then on the connection itself answers ConnectionLost.
  fake.sendEvents(R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"bad token"}})" "\n");
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int32_t res = 0;
  while ((res = lib.ProcessEvents()) == 0 && Clock::now() < deadline) {
  }
  EXPECT_EQ(res, code(Result::NotConnected)) << "the server's code";
  EXPECT_EQ(lib.TestConnection(), code(Result::ConnectionLost));
}

// ---- Against the real server -------------------------------------------------------

TEST_F(RealServerTest, APollingClientHasNoEventsButProcessEventsWorks) {
  ASSERT_EQ(logonHere(kPollingClient), 0);
  // Causes a pump event on the server, so the empty queue below is due to the kind of logon and
  // not to a quiet forecourt.
  server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 1}});
  EXPECT_EQ(lib.ProcessEvents(), 0);
  int32_t count = -1;
  ASSERT_EQ(lib.GetEventsCount(&count), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(RealServerTest, PumpEventsOfTheServerArriveInTheOrderTheyHappened) {
  ASSERT_EQ(logonHere(kEventsClient), 0);
  // All four lifts come before the first hang, so the expected list has the calls of pumps 1 to 4
  // and then their idles. Events grouped by pump would fail the comparison.
  for (int pump = 1; pump <= 4; ++pump) server.sim("LiftNozzle", {{"Pump", pump}, {"Hose", 1}});
  for (int pump = 1; pump <= 4; ++pump) server.sim("HangNozzle", {{"Pump", pump}});
  std::vector<std::pair<int32_t, int16_t>> seen;  // pump number, state
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (seen.size() < 8 && Clock::now() < deadline) {
    ASSERT_EQ(lib.ProcessEvents(), 0);
    int16_t type = 0;
    while (lib.GetNextEventType(&type) == 0 && type != 0) {
      // Other kinds may come between the pump events; they must be discarded, since a pump fetch
      // would remove them and answer WrongEventType.
      if (type != EventType::Pump) {
        ASSERT_EQ(lib.DiscardNextEvent(), 0);
        continue;
      }
      OutputsOf<decltype(lib.GetNextPumpEventEx3)> e;
      ASSERT_EQ(e.call(lib.GetNextPumpEventEx3), 0);
      seen.emplace_back(e.at<1>(), e.at<2>());
    }
  }
  constexpr int16_t call = PumpState::Call, idle = PumpState::Idle;
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, int16_t>>{
                      {1, call}, {2, call}, {3, call}, {4, call}, {1, idle}, {2, idle}, {3, idle}, {4, idle}}));
}

}  // namespace
}  // namespace pomra::testing
