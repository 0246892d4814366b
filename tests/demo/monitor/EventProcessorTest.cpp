// One tick of events mode against the scripted library: the order of calls,
// the dispatch, the failures, the lock-and-clear rule and the card reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestNames.h"

#include "QtPrinting.h"

#include "EventLines.h"
#include "EventProcessor.h"
#include "EventSamples.h"
#include "ScriptedEvents.h"
#include "ScriptedTest.h"
#include "pomra_codes.h"

namespace pomra::monitor {
namespace {

using pomra::testing::PrintTo;

using namespace pomra::monitor::testing;
using pomra::testing::errorLineFor;
using pomra::testing::Names;
using pomra::testing::ScriptedEvent;
using pomra::testing::ScriptedTest;
using ::testing::ElementsAre;

const RegionalSettings kBrazil = RegionalSettings::brazilian();

class EventTick : public ScriptedTest {
 protected:
  // Installs the scripted fetches before each test, so that events queued in fake.events are what
  // the library hands out. A test may then replace single calls through fake.on.
  EventTick() { scriptEventFetches(fake); }

  // Runs one whole tick, which goes on reading until the library reports type 0, a call that ends
  // the tick fails, or too many reads in a row fail.
  void tick() { ProcessServerEvents(*lib, log, kBrazil); }

  const int32_t kFailure = pomra::code(pomra::Result::NotConnected);
};

// With nothing queued the type comes back as 0, and that ends the loop. The count is still asked
// for first, even though the queue is empty.
TEST_F(EventTick, EmptyQueueWritesNothing) {
  tick();
  EXPECT_TRUE(log.lines.isEmpty());
  EXPECT_EQ(fake.callNames(), (Names{"TestConnection", "ProcessEvents", "GetEventsCount", "GetNextEventType"}));
}

// Pins the full call order: the connection test, the processing and the count run once, then each
// event costs one type query and one fetch or discard. Type 7 is discarded without leaving a line,
// and the final type query finds the empty queue.
TEST_F(EventTick, PumpEventThenUnknownKindThenServerEvent) {
  fake.events = {queued(kPumpEvent, samplePumpEvent()), bare(7), queued(kServerEvent, sampleServerEvent())};
  tick();
  EXPECT_THAT(log.lines, ElementsAre(kPumpEventLine, kPumpNozzleLine, kServerEventLine));
  EXPECT_EQ(fake.callNames(),
            (Names{"TestConnection", "ProcessEvents", "GetEventsCount", "GetNextEventType", "GetNextPumpEventEx3",
                   "GetNextEventType", "DiscardNextEvent", "GetNextEventType", "GetNextServerEvent",
                   "GetNextEventType"}))
      << fake.transcript();
}

TEST_F(EventTick, EveryReportedKindWritesItsLines) {
  // The delivery is marked as held by client 5, so the tick neither locks nor clears it. Its
  // LockedBy text then differs from the constant line, so the expected line is built with
  // deliveryEventLine.
  DeliveryEvent heldDelivery = sampleDeliveryEvent();
  heldDelivery.pLockedBy = 5;
  fake.events = {queued(kPumpEvent, samplePumpEvent()),
                 queued(kDeliveryEvent, heldDelivery),
                 queued(kServerEvent, sampleServerEvent()),
                 queued(kClientEvent, sampleClientEvent()),
                 queued(kHoseTotalsEvent, sampleHoseTotalsEvent()),
                 queued(kTankStatusEvent, sampleTankStatusEvent()),
                 queued(kCardReadEvent, sampleCardReadEvent()),
                 queued(kZigBeeEvent, sampleZigBeeEvent()),
                 queued(kLogEvent, sampleLogEvent())};
  tick();
  EXPECT_THAT(log.lines, ElementsAre(kPumpEventLine, kPumpNozzleLine, deliveryEventLine(heldDelivery, kBrazil),
                                     kDeliveryNozzleLine, kServerEventLine, kClientEventLine, kHoseTotalsLine,
                                     kTankStatusLine, kCardReadLine, QStringLiteral("               Attendant: ANA, tag255"),
                                     kZigBeeLine, kLogEventLine));
  EXPECT_TRUE(fake.events.empty());
}

// The list leaves out 1 to 4, 9, 13 and 22 to 24, the codes that are reported, and 0, which would
// end the tick. Both 255 and -1 have the low byte 255 and are discarded like the rest.
TEST_F(EventTick, EveryOtherKindIsDiscardedUnread) {
  for (int16_t type : {5, 6, 7, 8, 10, 11, 12, 14, 15, 16, 17, 18, 19, 20, 21, 25, 100, 255, -1}) {
    fake.events.push_back(bare(type));
  }
  tick();
  EXPECT_TRUE(log.lines.isEmpty());
  EXPECT_EQ(fake.count("DiscardNextEvent"), 19);
  EXPECT_TRUE(fake.events.empty());
}

// 257 is 0x0101, whose low byte is 1, so it is fetched as a pump event. 256 is 0x0100, whose low
// byte is 0.
TEST_F(EventTick, TypeCodeIsReadOnItsLowOrderByte) {
  fake.events = {queued(257, samplePumpEvent()), bare(256), queued(kServerEvent, sampleServerEvent())};
  tick();
  EXPECT_THAT(log.lines, ElementsAre(kPumpEventLine, kPumpNozzleLine));
  // 256 ends the tick like 0; both events behind it stay queued.
  EXPECT_EQ(fake.events.size(), 2u);
  EXPECT_EQ(fake.count("DiscardNextEvent"), 0);
}

// This failure writes no error line, unlike one in ProcessEvents or GetEventsCount, and not even
// the result text is asked for. The queued event waits for a later tick.
TEST_F(EventTick, FailingConnectionTestEndsTheTickSilently) {
  fake.on.TestConnection = [&] { return kFailure; };
  fake.events = {queued(kServerEvent, sampleServerEvent())};
  tick();
  EXPECT_TRUE(log.lines.isEmpty());
  EXPECT_EQ(fake.callNames(), (Names{"TestConnection"}));
  EXPECT_EQ(fake.events.size(), 1u);
}

// The ResultString call comes from building the error line. Neither the count nor any event type
// is asked for after the failure.
TEST_F(EventTick, FailingProcessEventsWritesItsErrorAndEndsTheTick) {
  fake.on.ProcessEvents = [&] { return kFailure; };
  fake.events = {queued(kServerEvent, sampleServerEvent())};
  tick();
  EXPECT_THAT(log.lines, ElementsAre(errorLineFor(kFailure)));
  EXPECT_EQ(fake.callNames(), (Names{"TestConnection", "ProcessEvents", "ResultString"}));
}

TEST_F(EventTick, FailingEventsCountEndsTheTickBeforeAnyEventIsRead) {
  // Stores a plausible count and still fails, so the test shows that the result code decides and
  // not the stored value.
  fake.on.GetEventsCount = [&](int32_t* count) {
    *count = 1;
    return kFailure;
  };
  fake.events = {queued(kServerEvent, sampleServerEvent())};
  tick();
  EXPECT_THAT(log.lines, ElementsAre(errorLineFor(kFailure)));
  EXPECT_EQ(fake.count("GetNextEventType"), 0);
  EXPECT_EQ(fake.events.size(), 1u);
}

TEST_F(EventTick, FailingNextEventTypeWritesItsErrorAndEndsTheTick) {
  fake.events = {queued(kServerEvent, sampleServerEvent()), queued(kClientEvent, sampleClientEvent())};
  int asked = 0;
  // The first query answers from the queue and lets the server event through; the second fails.
  // The client event therefore stays queued, and its line is never written.
  fake.on.GetNextEventType = [&](int16_t* type) {
    if (++asked == 2) return kFailure;
    *type = fake.events.empty() ? 0 : fake.events.front().type;
    return 0;
  };
  tick();
  EXPECT_THAT(log.lines, ElementsAre(kServerEventLine, errorLineFor(kFailure)));
  EXPECT_EQ(fake.events.size(), 1u);
}

// Even the result that says the queue is empty counts as an ordinary fetch error here: it is
// written and the loop goes on to the next type query. Only type 0 means that the queue is
// finished.
TEST_F(EventTick, FailedFetchWritesOnlyItsErrorAndTheLoopGoesOn) {
  const int32_t code = pomra::code(pomra::Result::EventQueueEmpty);
  fake.events = {queued(kPumpEvent, samplePumpEvent(), code), queued(kDeliveryEvent, sampleDeliveryEvent(), code),
                 queued(kServerEvent, sampleServerEvent()), queued(kCardReadEvent, sampleCardReadEvent(), code),
                 queued(kClientEvent, sampleClientEvent())};
  tick();
  EXPECT_THAT(log.lines,
              ElementsAre(errorLineFor(code), errorLineFor(code), kServerEventLine, errorLineFor(code), kClientEventLine));
  // Nothing is locked, cleared or deleted for an event that was not fetched.
  EXPECT_EQ(fake.count("LockDelivery"), 0);
  EXPECT_EQ(fake.count("ClearDelivery"), 0);
  EXPECT_EQ(fake.count("DeleteCardRead"), 0);
}

TEST_F(EventTick, FailedFetchOfEachOneLineKindWritesOnlyItsError) {
  QStringList expected;
  for (int16_t type : {3, 4, 9, 13, 23, 24}) {
    fake.events.push_back(bare(type, kFailure));
    // The good client event after each failure starts the count of failures again. Without it six
    // failures would follow one another and could reach the guard, which would end the tick early.
    fake.events.push_back(queued(kClientEvent, sampleClientEvent()));
    expected << errorLineFor(kFailure) << kClientEventLine;
  }
  tick();
  EXPECT_EQ(log.lines, expected);
}

// A discard that fails counts like a failed fetch: it writes its error, and the server event
// behind it is still read.
TEST_F(EventTick, FailedDiscardWritesItsErrorAndTheLoopGoesOn) {
  fake.events = {bare(7, kFailure), queued(kServerEvent, sampleServerEvent())};
  tick();
  EXPECT_THAT(log.lines, ElementsAre(errorLineFor(kFailure), kServerEventLine));
}

// A library that leaves a failed event at the head of its queue.
TEST_F(EventTick, EventStuckAtTheHeadEndsTheTickAfterABoundedNumberOfErrors) {
  // The failing pump event stays first, so each type query finds it again and the server event
  // behind it is never reached. Without a limit the tick would not return.
  fake.keepFailedEvents = true;
  fake.events = {queued(kPumpEvent, samplePumpEvent(), kFailure), queued(kServerEvent, sampleServerEvent())};
  tick();
  EXPECT_EQ(log.lines, QStringList(kMaxFailedReadsInARow, errorLineFor(kFailure)));
  EXPECT_EQ(fake.count("GetNextPumpEventEx3"), kMaxFailedReadsInARow);
  EXPECT_EQ(fake.events.size(), 2u);
}

// The guard covers discards as well as fetches, so an unknown kind that cannot be removed cannot
// hold the tick for ever either.
TEST_F(EventTick, DiscardStuckAtTheHeadEndsTheTickAfterABoundedNumberOfErrors) {
  fake.keepFailedEvents = true;
  fake.events = {bare(7, kFailure)};
  tick();
  EXPECT_EQ(fake.count("DiscardNextEvent"), kMaxFailedReadsInARow);
  EXPECT_EQ(log.lines.size(), kMaxFailedReadsInARow);
}

// The two failures come from different calls, a fetch and a discard. The guard must be above two
// for the server event to be reached.
TEST_F(EventTick, FailuresShortOfTheGuardDoNotEndTheTick) {
  // Two events that fail in a row, each removed by the library, then a good one.
  fake.events = {bare(kServerEvent, kFailure), bare(7, kFailure), queued(kServerEvent, sampleServerEvent())};
  tick();
  EXPECT_THAT(log.lines, ElementsAre(errorLineFor(kFailure), errorLineFor(kFailure), kServerEventLine));
}

TEST_F(EventTick, SuccessBetweenFailuresStartsTheCountAgain) {
  // Each stuck event fails one time short of the guard and then goes through.
  fake.keepFailedEvents = true;
  // The two runs together make 2 * (kMaxFailedReadsInARow - 1) failures, which is past the guard
  // if the count is not reset by the good fetch between them.
  const int failuresEach = kMaxFailedReadsInARow - 1;
  int fetches = 0;
  // Replaces the scripted fetch: the first failuresEach calls fail and leave the event at the
  // head, then deliverHead hands that event out through the caller's pointers.
  fake.on.GetNextServerEvent = [&](int32_t* id, BSTR* text) {
    if (++fetches <= failuresEach) return kFailure;
    return deliverHead<ServerEvent>(fake, id, text);
  };
  int discards = 0;
  // Only the result is scripted here. The last assertion, an empty queue, also shows that the
  // discarded event has left it.
  fake.on.DiscardNextEvent = [&] { return ++discards <= failuresEach ? kFailure : 0; };
  fake.events = {queued(kServerEvent, sampleServerEvent()), bare(7), queued(kClientEvent, sampleClientEvent())};
  tick();
  QStringList expected(failuresEach, errorLineFor(kFailure));
  expected << kServerEventLine;
  expected << QStringList(failuresEach, errorLineFor(kFailure));
  expected << kClientEventLine;
  EXPECT_EQ(log.lines, expected) << fake.transcript();
  EXPECT_TRUE(fake.events.empty());
}

// Six fetches fail with one error line each and two server events give one line each, which makes
// the eight lines. The server events also break the failures into runs of two, so the guard does
// not stop the tick before the last text is handed over.
TEST_F(EventTick, EveryTextIsReleasedWhenAFetchFailsAfterStoringIt) {
  // The scripted fetches store every text even when they fail; the sanitizer
  // build reports any text that is not released.
  fake.events = {queued(kPumpEvent, samplePumpEvent(), kFailure),
                 queued(kDeliveryEvent, sampleDeliveryEvent(), kFailure),
                 queued(kServerEvent, sampleServerEvent()),
                 queued(kHoseTotalsEvent, sampleHoseTotalsEvent(), kFailure),
                 queued(kTankStatusEvent, sampleTankStatusEvent(), kFailure),
                 queued(kServerEvent, sampleServerEvent()),
                 queued(kLogEvent, sampleLogEvent(), kFailure),
                 queued(kCardReadEvent, sampleCardReadEvent(), kFailure)};
  tick();
  EXPECT_EQ(log.lines.size(), 8);
  EXPECT_TRUE(fake.events.empty());
}

TEST_F(EventTick, UnboundLibraryIsNeverCalled) {
  // Builds its own client on a path that does not exist, in place of the fixture's library. The
  // assertion on IsLoaded comes first because the test would prove nothing with a library that did
  // load.
  TPomraClient unbound(ShowMessage{}, std::string("/nonexistent/PomraClient.dll"));
  ASSERT_FALSE(unbound.IsLoaded());
  ProcessServerEvents(unbound, log, kBrazil);
  EXPECT_TRUE(log.lines.isEmpty());
}

// ---- Deliveries: the lock-and-clear rule --------------------------------------

const int32_t kLockedByOther = pomra::code(pomra::Result::LockedByOtherClient);

// One delivery and the results of its two calls, with what the tick must do after fetching it.
// callsAfterFetch holds the calls with their arguments, in order and without the type queries.
struct LockCase {
  const char* name;
  int32_t deliveryID;
  int32_t lockedBy;
  int16_t state;
  int16_t type;
  int32_t lockResult;
  int32_t clearResult;
  Names callsAfterFetch;
  int linesWritten;  // event lines and error lines
};

class DeliveryLockAndClear : public EventTick, public ::testing::WithParamInterface<LockCase> {};

// Runs a single delivery through a tick. A delivery is locked only if its ID is positive and
// LockedBy is -1, and it is cleared only if the lock succeeded and the low byte of its state is
// not 3.
TEST_P(DeliveryLockAndClear, FollowsTheRule) {
  const LockCase& c = GetParam();
  DeliveryEvent d = sampleDeliveryEvent();
  d.pDeliveryID = c.deliveryID;
  d.pLockedBy = c.lockedBy;
  d.pDeliveryState = c.state;
  d.pDeliveryType = c.type;
  fake.on.LockDelivery = [&](int32_t) { return c.lockResult; };
  fake.on.ClearDelivery = [&](int32_t, int16_t) { return c.clearResult; };
  fake.events = {queued(kDeliveryEvent, d)};
  tick();

  std::vector<std::string> after;
  bool fetched = false;
  for (const auto& call : fake.calls) {
    // The flag is tested before it is updated, so the fetch itself is left out and the collection
    // starts with the call after it. The type queries belong to the loop, not to the rule, and are
    // skipped.
    if (fetched && call.name != "GetNextEventType") after.push_back(call.text());
    fetched = fetched || call.name == "GetNextDeliveryEventEx4";
  }
  EXPECT_EQ(after, c.callsAfterFetch) << fake.transcript();
  // Must be an ASSERT: the lines are indexed below, and a wrong count would otherwise read past
  // the end of the list.
  ASSERT_EQ(log.lines.size(), c.linesWritten);
  if (c.deliveryID > 0) {
    EXPECT_EQ(log.lines[0], deliveryEventLine(d, kBrazil));
    // The constant fits every case because none of them changes the pump or hose number.
    EXPECT_EQ(log.lines[1], kDeliveryNozzleLine);
  }
}

// State 0x0103 has the low byte 3 and so behaves like state 3: locked but not cleared.
// ClearDelivery receives the delivery's own type, as the -7 case shows. A ResultString call
// follows each failed lock or clear, and its error makes the third line. IDs of zero or below are
// fetched but write nothing and lock nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeliveryLockAndClear,
    ::testing::Values(
        LockCase{"HeldByAnotherClient", 5001, 5, 2, 6, 0, 0, {}, 2},
        LockCase{"StateThreeIsLockedOnly", 5001, -1, 3, 6, 0, 0, {"LockDelivery(5001)"}, 2},
        LockCase{"StateThreeOnTheLowByte", 5001, -1, 0x0103, 6, 0, 0, {"LockDelivery(5001)"}, 2},
        LockCase{"StateTwoIsClearedWithItsOwnType", 5001, -1, 2, 6, 0, 0,
                 {"LockDelivery(5001)", "ClearDelivery(5001, 6)"}, 2},
        LockCase{"FailedLockIsNotCleared", 5001, -1, 2, 6, kLockedByOther, 0,
                 {"LockDelivery(5001)", "ResultString(out, 12)"}, 3},
        LockCase{"FailedClearWritesItsError", 5001, -1, 2, -7, 0, kLockedByOther,
                 {"LockDelivery(5001)", "ClearDelivery(5001, -7)", "ResultString(out, 12)"}, 3},
        LockCase{"DeliveryIDZeroIsIgnored", 0, -1, 2, 6, 0, 0, {}, 0},
        LockCase{"NegativeDeliveryIDIsIgnored", -5, -1, 2, 6, 0, 0, {}, 0}),
    pomra::testing::PrintedName{});

// The sample delivery is free and in state 2, so the tick tries to lock it. The failure costs one
// error line after the two event lines, and the server event is still read.
TEST_F(EventTick, FailedLockDoesNotEndTheTick) {
  fake.on.LockDelivery = [&](int32_t) { return kFailure; };
  fake.events = {queued(kDeliveryEvent, sampleDeliveryEvent()), queued(kServerEvent, sampleServerEvent())};
  tick();
  EXPECT_THAT(log.lines, ElementsAre(kDeliveryEventLine, kDeliveryNozzleLine, errorLineFor(kFailure), kServerEventLine));
}

// ---- Card reads -------------------------------------------------------------

class CardReadDeletion : public EventTick, public ::testing::WithParamInterface<int16_t> {};

// Deletion does not depend on the card type, so unknown types and the ignored type 6 are deleted
// too. If reads of some type were kept, the call count would show it.
TEST_P(CardReadDeletion, EveryFetchedReadIsDeleted) {
  CardReadEvent read = sampleCardReadEvent();
  read.pCardType = GetParam();
  fake.events = {queued(kCardReadEvent, read)};
  tick();
  ASSERT_EQ(log.lines.size(), 2);
  EXPECT_EQ(log.lines[0], cardReadLine(read, kBrazil));
  EXPECT_EQ(log.lines[1], cardTypeLine(read));
  EXPECT_EQ(fake.count("DeleteCardRead"), 1);
  EXPECT_EQ(fake.calls.back().name, "GetNextEventType");
  // The last call is the type query that finds the empty queue, so the deletion is the one before
  // it. It takes the read's ID, 7001, and not its number or tag.
  EXPECT_EQ(fake.calls[fake.calls.size() - 2].text(), "DeleteCardRead(7001)");
}

INSTANTIATE_TEST_SUITE_P(Types, CardReadDeletion, ::testing::Values(0, 1, 2, 3, 4, 5, 6, 7, 257),
                         pomra::testing::PrintedName{});

// Both lines of the read are written before the deletion is tried, so a failed deletion adds its
// error after them and takes nothing back.
TEST_F(EventTick, FailedCardReadDeletionWritesItsErrorAndTheLoopGoesOn) {
  fake.on.DeleteCardRead = [&](int32_t) { return kFailure; };
  fake.events = {queued(kCardReadEvent, sampleCardReadEvent()), queued(kServerEvent, sampleServerEvent())};
  tick();
  EXPECT_THAT(log.lines, ElementsAre(kCardReadLine, QStringLiteral("               Attendant: ANA, tag255"),
                                     errorLineFor(kFailure), kServerEventLine));
}

}  // namespace
}  // namespace pomra::monitor
