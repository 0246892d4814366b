// The client library against the real server: logon, lists, records, pump
// commands, one delivery's whole life, and two clients holding locks.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>

#include "LibraryFixture.h"
#include "RawPeer.h"
#include "TestNames.h"
#include "pomra_codes.h"

namespace pomra::testing {
namespace {

using nlohmann::json;
using pomra::testing::PrintTo;

// Indices of the outputs that the tests read, in the records' own order.
namespace PumpEvent {
// Zero-based places among the outputs of GetNextPumpEventEx3, so State = 2 reads the third. A
// wrong index that lands on an output of the same type still compiles, so a change to the
// operation's parameters has to be carried over here by hand.
constexpr std::size_t PumpID = 0, PumpNumber = 1, State = 2, HoseNumber = 6, StackSize = 16, PumpName = 17;
}
namespace DeliveryEvent {
// Places among the outputs of GetNextDeliveryEventEx4. The stored record read by
// GetDeliveryPropertiesEx4 has another order: Volume is 17 here and 3 there.
constexpr std::size_t DeliveryID = 0, HoseID = 1, PumpNumber = 5, GradeName = 12, State = 15, Type = 16, Volume = 17,
                      Price = 19, Value = 20, LockedBy = 23, OldVolumeETot = 28, OldValueETot = 30,
                      NewVolumeETot = 31, NewValueETot = 33;
}
namespace HoseProps {
// Places among the outputs of GetHosePropertiesEx2; GetHoseSummaryEx orders its outputs
// differently and is read by plain numbers below.
constexpr std::size_t Number = 0, PumpID = 1, TankID = 2, MtrElecValue = 6, MtrElecVolume = 7, Price1 = 9,
                      Price2 = 10;
}
namespace TankProps {
// Places among the outputs of GetTankPropertiesEx.
constexpr std::size_t Number = 0, Name = 1, TheoVolume = 6, GaugeVolume = 7;
}
namespace DeliveryProps {
// Places among the outputs of GetDeliveryPropertiesEx4, not to be mixed with those of
// DeliveryEvent: State is 1 here and 15 there.
constexpr std::size_t HoseID = 0, State = 1, Type = 2, Volume = 3, LockedBy = 9;
}

// Rounds to whole thousandths so that volumes compare exactly as integers: 9.9999999 and 10.0 both
// give 10000. Money is compared in hundredths instead, where the tests need it.
int64_t millis(double litresOrReais) { return std::llround(litresOrReais * 1000.0); }

// ---- Connection ----------------------------------------------------------------

TEST_F(RealServerTest, LogonTestSetDateTimeAndLogoff) {
  ASSERT_EQ(logonHere(kPollingClient), 0);
  EXPECT_EQ(lib.TestConnection(), 0);
  EXPECT_EQ(lib.SetDateTime(46006.5), 0);
  // The refusal must come without disturbing the session, which the next call checks.
  EXPECT_EQ(logonHere(kPollingClient), code(Result::AlreadyConnected)) << "a second logon while connected";
  EXPECT_EQ(lib.TestConnection(), 0) << "the refused second logon left the first alone";
  EXPECT_EQ(lib.ClientLogoff(), 0);
  EXPECT_EQ(lib.TestConnection(), code(Result::NotConnected));
  // A second logoff finds nothing to end and says so, instead of answering 0.
  EXPECT_EQ(lib.ClientLogoff(), code(Result::NotConnected));
  // Logged off, the same client can log on again at once.
  ASSERT_EQ(logonHere(kEventsClient), 0);
  EXPECT_EQ(lib.TestConnection(), 0);
}

TEST_F(RealServerTest, LogonByNameResolvesLocalhost) {
  ASSERT_EQ(logon(lib, "localhost", server.callPort(), server.eventsPort()), 0);
  EXPECT_EQ(lib.TestConnection(), 0);
}

TEST_F(RealServerTest, ServerNameMayBeReleasedRightAfterTheLogon) {
  // A bare BSTR rather than a BStr, so that the test itself decides when the text is released.
  BSTR name = SysAllocString(u"127.0.0.1");
  ASSERT_EQ(lib.ClientLogonEx(kClientId, kEventsClient, name, server.callPort(), server.eventsPort(), 10000, 0, 0, 0), 0);
  SysFreeString(name);  // the sanitizer run catches any later use
  EXPECT_EQ(lib.TestConnection(), 0);
  int32_t pumps = 0;
  EXPECT_EQ(lib.GetPumpsCount(&pumps), 0);
}

TEST_F(RealServerTest, SetDateTimeOutOfRangeIsRefusedWithInvalidParameter) {
  ASSERT_EQ(logonHere(), 0);
  EXPECT_EQ(lib.SetDateTime(-5.0), code(Result::InvalidParameter));
  // JSON has no notation for NaN, so the library has to refuse the value itself. The caller sees
  // the same code as for -5.0 above.
  EXPECT_EQ(lib.SetDateTime(std::nan("")), code(Result::InvalidParameter)) << "not even sent";
  EXPECT_EQ(lib.TestConnection(), 0);
}

TEST_F(RealServerTest, LogonWithAClientIdAlreadyConnectedIsRefused) {
  // Takes the library's own client id first. The variable stays in scope to the end, so the id is
  // still in use when the library tries to log on.
  LineClient other = secondClient(kClientId);
  EXPECT_EQ(logonHere(), code(Result::LogonRefused));
  EXPECT_EQ(lib.TestConnection(), code(Result::NotConnected)) << "a refused logon leaves no connection";
}

struct FailedLogon {
  const char* name;
  std::string host;
  int32_t timeoutMs;
  Result expected;
};

class FailedLogonTest : public RealServerTest, public ::testing::WithParamInterface<FailedLogon> {};

TEST_P(FailedLogonTest, AnswersItsCodeAndLeavesNoConnection) {
  const FailedLogon& c = GetParam();
  // The ports are those of a running server, so the host or the time-out of the row is the sole
  // reason to fail.
  EXPECT_EQ(logon(lib, c.host, server.callPort(), server.eventsPort(), kEventsClient, c.timeoutMs), code(c.expected));
  EXPECT_EQ(lib.TestConnection(), code(Result::NotConnected));
  int32_t count = 0;
  // An ordinary call must also see that no connection was left half made.
  EXPECT_EQ(lib.GetPumpsCount(&count), code(Result::NotConnected));
}

// The top-level name "invalid" is reserved and does not resolve. The address with blanks shows
// that the host is not trimmed, and the last two rows show that neither 0 nor -1 is taken as
// waiting without limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedLogonTest,
    ::testing::Values(FailedLogon{"empty address", "", 10000, Result::InvalidAddress},
                      FailedLogon{"unknown name", "no-such-host.invalid", 10000, Result::InvalidAddress},
                      FailedLogon{"address with blanks", " 127.0.0.1 ", 10000, Result::InvalidAddress},
                      FailedLogon{"zero timeout", "127.0.0.1", 0, Result::InvalidParameter},
                      FailedLogon{"negative timeout", "127.0.0.1", -1, Result::InvalidParameter}),
    PrintedName{});

TEST_F(RealServerTest, LogonToAPortWhereNothingListensFailsToConnect) {
  uint16_t freePort = 0;
  {
    // Borrows a port number that was free a moment ago; closing the server at the end of the block
    // leaves nothing listening on it.
    ScriptedServer spare;  // its ports close with it
    freePort = spare.callPort();
  }
  // The events port is a working one, so the failure must come from the call port.
  EXPECT_EQ(logon(lib, "127.0.0.1", freePort, server.eventsPort()), code(Result::ConnectFailed));
  EXPECT_EQ(lib.TestConnection(), code(Result::NotConnected));
}

// ---- Lists and records -----------------------------------------------------------

TEST_F(RealServerTest, ListsWalkByCountOrdinalAndProperties) {
  ASSERT_EQ(logonHere(kPollingClient), 0);
  const json state = server.sim("State");

  // `deliveries` starts at -1 because its expected count is 0, which an unwritten variable would
  // otherwise match.
  int32_t pumps = 0, hoses = 0, grades = 0, tanks = 0, deliveries = -1;
  ASSERT_EQ(lib.GetPumpsCount(&pumps), 0);
  ASSERT_EQ(lib.GetHosesCount(&hoses), 0);
  ASSERT_EQ(lib.GetGradesCount(&grades), 0);
  ASSERT_EQ(lib.GetTanksCount(&tanks), 0);
  ASSERT_EQ(lib.GetDeliveriesCount(&deliveries), 0);
  EXPECT_GT(pumps, 1);
  // Holds when each pump has at least one hose.
  EXPECT_GE(hoses, pumps);
  EXPECT_GT(grades, 1);
  EXPECT_GT(tanks, 0);
  EXPECT_EQ(deliveries, 0);

  // Ordinals run from 1 to the count; 0 and numbers past the end answer NotFound, as
  // RefusedCallTest checks. An ordinal is not an id: the pump numbered 1 has the id 101 in the
  // tests below, so each walk first turns the ordinal into an id and then asks for the properties.
  for (int32_t i = 1; i <= pumps; ++i) {
    int32_t id = 0;
    ASSERT_EQ(lib.GetPumpByOrdinal(i, &id), 0);
    OutputsOf<decltype(lib.GetPumpPropertiesEx)> pump;
    ASSERT_EQ(pump.call(lib.GetPumpPropertiesEx, id), 0);
    EXPECT_EQ(pump.at<0>(), i) << "pump numbers follow the ordinals";
    EXPECT_FALSE(pump.text<1>().isEmpty());
  }
  for (int32_t i = 1; i <= grades; ++i) {
    int32_t id = 0;
    ASSERT_EQ(lib.GetGradeByOrdinal(i, &id), 0);
    OutputsOf<decltype(lib.GetGradePropertiesEx)> grade;
    ASSERT_EQ(grade.call(lib.GetGradePropertiesEx, id), 0);
    EXPECT_FALSE(grade.text<1>().isEmpty());
  }
  for (int32_t i = 1; i <= tanks; ++i) {
    int32_t id = 0;
    ASSERT_EQ(lib.GetTankByOrdinal(i, &id), 0);
    OutputsOf<decltype(lib.GetTankPropertiesEx)> tank;
    ASSERT_EQ(tank.call(lib.GetTankPropertiesEx, id), 0);
    EXPECT_GT(tank.at<TankProps::GaugeVolume>(), 0.0);
  }
  for (int32_t i = 1; i <= hoses; ++i) {
    int32_t id = 0;
    ASSERT_EQ(lib.GetHoseByOrdinal(i, &id), 0);
    OutputsOf<decltype(lib.GetHosePropertiesEx2)> hose;
    ASSERT_EQ(hose.call(lib.GetHosePropertiesEx2, id), 0);
    OutputsOf<decltype(lib.GetHoseSummaryEx)> summary;
    ASSERT_EQ(summary.call(lib.GetHoseSummaryEx, id), 0);
    // The summary and the full properties describe the same hose, so the fields they share must
    // agree: the hose number and the id of its pump.
    EXPECT_EQ(summary.at<0>(), hose.at<HoseProps::Number>());
    EXPECT_EQ(summary.at<2>(), hose.at<HoseProps::PumpID>());
    int32_t sameHose = 0;
    // Closes the circle: the pump id and hose number just read must lead back to the id that the
    // ordinal gave.
    ASSERT_EQ(lib.GetPumpHoseByNumber(hose.at<HoseProps::PumpID>(), hose.at<HoseProps::Number>(), &sameHose), 0);
    EXPECT_EQ(sameHose, id);
  }
}

TEST_F(RealServerTest, AllPumpStatusesHasOneCharacterPerPump) {
  ASSERT_EQ(logonHere(kPollingClient), 0);
  int32_t pumps = 0;
  ASSERT_EQ(lib.GetPumpsCount(&pumps), 0);
  // Lifting the hose of pump 2 alone makes the two pumps differ, so a text in the wrong order
  // would show.
  ASSERT_EQ(server.sim("LiftNozzle", {{"Pump", 2}, {"Hose", 1}}), json::object());
  BStr states, hoses, deliveries;
  ASSERT_EQ(lib.GetAllPumpStatuses(states.out(), hoses.out(), deliveries.out()), 0);
  // Asserted before the texts are indexed, since character n - 1 belongs to pump n and index 1 is
  // read below.
  ASSERT_GE(states.toQString().size(), pumps);
  ASSERT_GE(hoses.toQString().size(), pumps);
  ASSERT_GE(deliveries.toQString().size(), pumps);
  EXPECT_EQ(states.toQString()[0].unicode() - 48, PumpState::Idle) << "pump 1";
  EXPECT_EQ(states.toQString()[1].unicode() - 48, PumpState::Call) << "pump 2";
  EXPECT_EQ(hoses.toQString()[1].unicode() - 48, 1);
}

// The statuses and the deliveries count are what their descriptions say: three texts of
// one character per pump, each character's code less 48 its value ('?' is state 15), and
// a running delivery not counted until it completes.
TEST_F(RealServerTest, StatusTextsAndDeliveriesCountAreWhatTheirDescriptionsSay) {
  ASSERT_EQ(logonHere(kPollingClient), 0);
  int32_t pumps = 0, pumpId = 0, count = -1;
  ASSERT_EQ(lib.GetPumpsCount(&pumps), 0);
  ASSERT_EQ(lib.GetPumpByOrdinal(1, &pumpId), 0);
  // Reads the three texts afresh and returns them as states, hoses and deliveries, in that order.
  // On the way it checks that each has exactly one character per pump and that the characters lie
  // between '0' and '0' plus the last state.
  const auto statuses = [&] {
    BStr states, hoses, deliveries;
    EXPECT_EQ(lib.GetAllPumpStatuses(states.out(), hoses.out(), deliveries.out()), 0);
    std::vector<QString> texts{states.toQString(), hoses.toQString(), deliveries.toQString()};
    for (const QString& text : texts) {
      EXPECT_EQ(text.size(), pumps) << text.toStdString();
      for (const QChar c : text) EXPECT_TRUE(c.unicode() >= 48 && c.unicode() <= 48 + PumpState::LastState) << text.toStdString();
    }
    return texts;
  };

  server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 1}});
  ASSERT_EQ(lib.Authorise(pumpId), 0);
  // The server's clock is manual, so fuel flows when the test moves it. Two seconds bring the
  // authorised pump into its delivery.
  server.sim("Advance", {{"Milliseconds", 2000}});
  auto texts = statuses();
  EXPECT_EQ(texts[0][0].unicode() - 48, PumpState::Delivering);
  EXPECT_EQ(texts[1][0], QChar('1')) << "the lifted hose";
  EXPECT_EQ(texts[2][0], QChar('0')) << "nothing stacked while fuel flows";
  ASSERT_EQ(lib.GetDeliveriesCount(&count), 0);
  EXPECT_EQ(count, 0) << "a running delivery is not counted";

  // No clock step is needed after this: the very next reading shows the end of the transaction.
  server.sim("HangNozzle", {{"Pump", 1}});  // the delivery completes: end of transaction
  texts = statuses();
  // '?' has the character code 63, and 63 - 48 = 15.
  EXPECT_EQ(texts[0][0], QChar('?')) << "state 15";
  EXPECT_EQ(texts[0][0].unicode() - 48, PumpState::EndOfTransaction);
  EXPECT_EQ(texts[2][0], QChar('1')) << "one delivery stacked";
  ASSERT_EQ(lib.GetDeliveriesCount(&count), 0);
  // The delivery that was left out of the count while it ran is now stored and counted.
  EXPECT_EQ(count, 1);
}

// Errors answered by the server, with their codes, and outputs left alone.
struct RefusedCall {
  const char* name;
  // The second argument is the address of the sentinel. Rows for operations without an output
  // ignore it, and the check on the sentinel then holds by itself.
  std::function<int32_t(TPomraClient&, int32_t*)> call;
  Result expected;
};

class RefusedCallTest : public RealServerTest, public ::testing::WithParamInterface<RefusedCall> {};

TEST_P(RefusedCallTest, AnswersTheServersCodeAndWritesNothing) {
  ASSERT_EQ(logonHere(), 0);
  // A pattern that no valid answer here would produce, so any write by a refused call shows.
  int32_t output = 0x5A5A5A5A;
  EXPECT_EQ(GetParam().call(lib, &output), code(GetParam().expected));
  EXPECT_EQ(output, 0x5A5A5A5A);
  EXPECT_EQ(lib.TestConnection(), 0) << "a refused call leaves the connection working";
}

// The rows rely on the fixture's fresh server: pump 101 exists and is idle, and no delivery or
// card read is stored yet. That is why ordinal 1 can already be past the end for those two lists.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCallTest,
    ::testing::Values(
        RefusedCall{"pump ordinal 0", [](TPomraClient& l, int32_t* o) { return l.GetPumpByOrdinal(0, o); }, Result::NotFound},
        RefusedCall{"pump ordinal past the end", [](TPomraClient& l, int32_t* o) { return l.GetPumpByOrdinal(999, o); }, Result::NotFound},
        RefusedCall{"delivery ordinal with none stored",
                    [](TPomraClient& l, int32_t* o) { return l.GetDeliveryByOrdinal(1, o); }, Result::NotFound},
        RefusedCall{"card read ordinal with none stored",
                    [](TPomraClient& l, int32_t* o) { return l.GetCardReadByOrdinal(1, o); }, Result::NotFound},
        RefusedCall{"hose number the pump lacks",
                    [](TPomraClient& l, int32_t* o) { return l.GetPumpHoseByNumber(101, 9, o); }, Result::NotFound},
        RefusedCall{"unknown pump properties",
                    [](TPomraClient& l, int32_t* o) {
                      // These variables exist to give the long parameter list valid addresses. The
                      // refused call writes to none of them, so they can stay without a value and
                      // some can serve twice; the first output is the sentinel that the test
                      // checks.
                      BStr name;
                      int16_t s[12];
                      int32_t i[4];
                      return l.GetPumpPropertiesEx(77, o, name.out(), &s[0], &s[1], &s[2], &s[3], &s[4], &s[5],
                                                   &s[6], &s[7], &s[8], &i[0], &i[1], &s[9], &s[10], &s[11], &s[11],
                                                   &i[2], &i[3], &s[0], &s[1]);
                    },
                    Result::NotFound},
        RefusedCall{"stop an idle pump", [](TPomraClient& l, int32_t*) { return l.CancelAuthorise(101); }, Result::InvalidPumpState},
        RefusedCall{"authorise an unknown pump", [](TPomraClient& l, int32_t*) { return l.Authorise(999); }, Result::NotFound},
        RefusedCall{"preset with limit type 9",
                    [](TPomraClient& l, int32_t*) { return l.LoadPreset(101, 9, 10.0, 1, 1); }, Result::InvalidParameter},
        RefusedCall{"preset for a hose the pump lacks",
                    [](TPomraClient& l, int32_t*) { return l.LoadPreset(101, LimitType::Money, 10.0, 64, 1); },
                    Result::InvalidParameter},
        RefusedCall{"preset of infinite money",
                    [](TPomraClient& l, int32_t*) { return l.LoadPreset(101, LimitType::Money, INFINITY, 1, 1); },
                    Result::InvalidParameter},
        RefusedCall{"lock an unknown delivery", [](TPomraClient& l, int32_t*) { return l.LockDelivery(4242); }, Result::NotFound},
        RefusedCall{"clear an unknown delivery",
                    [](TPomraClient& l, int32_t*) { return l.ClearDelivery(4242, DeliveryType::Normal); }, Result::NotFound},
        RefusedCall{"delete an unknown card read", [](TPomraClient& l, int32_t*) { return l.DeleteCardRead(4242); }, Result::NotFound},
        RefusedCall{"prices for an unknown hose",
                    [](TPomraClient& l, int32_t*) { return l.SetHosePrices(4242, 2, 1, 5.0, 5.1); }, Result::NotFound}),
    PrintedName{});

TEST_F(RealServerTest, SetHosePricesChangesBothPrices) {
  ASSERT_EQ(logonHere(), 0);
  int32_t hose = 0;
  // Hose ids are looked up from the pump and the hose number rather than assumed.
  ASSERT_EQ(lib.GetPumpHoseByNumber(101, 1, &hose), 0);
  ASSERT_EQ(lib.SetHosePrices(hose, 2, 1, 6.129, 6.019), 0);
  OutputsOf<decltype(lib.GetHosePropertiesEx2)> props;
  ASSERT_EQ(props.call(lib.GetHosePropertiesEx2, hose), 0);
  // The two prices differ, so a library or server that swapped them would fail here.
  EXPECT_DOUBLE_EQ(props.at<HoseProps::Price1>(), 6.129);
  EXPECT_DOUBLE_EQ(props.at<HoseProps::Price2>(), 6.019);
}

TEST_F(RealServerTest, OutTextsHoldingEarlierTextsAreReplaced) {
  ASSERT_EQ(logonHere(), 0);
  OutputsOf<decltype(lib.GetTankPropertiesEx)> tank;
  // Gives the text outputs an earlier value, which the library has to release when it puts the new
  // one in its place.
  tank.fillWithSentinels();
  // Kept for comparing addresses alone: after the successful call this text has been released and
  // must not be read.
  const BSTR earlier = tank.at<TankProps::Name>();
  int32_t id = 0;
  ASSERT_EQ(lib.GetTankByOrdinal(1, &id), 0);
  ASSERT_EQ(tank.call(lib.GetTankPropertiesEx, id), 0);
  // For the addresses to differ dependably, the new text must be allocated before the earlier one
  // is released; otherwise the allocator could hand back the same block.
  EXPECT_NE(tank.at<TankProps::Name>(), earlier);
  const QString first = tank.text<TankProps::Name>();
  EXPECT_NE(first, QStringLiteral("sentinel"));
  // The same variables again, as the demo's list walks do.
  ASSERT_EQ(tank.call(lib.GetTankPropertiesEx, id), 0);
  EXPECT_EQ(tank.text<TankProps::Name>(), first);
  // A failing call leaves the text where it was (and does not release it).
  const BSTR kept = tank.at<TankProps::Name>();
  EXPECT_EQ(tank.call(lib.GetTankPropertiesEx, 9999), code(Result::NotFound));
  // The same address means that the text was neither replaced nor released, so the variable still
  // owns it.
  EXPECT_EQ(tank.at<TankProps::Name>(), kept);

  // One variable passed for two outputs is released once per text.
  BStr same;
  int32_t number = 0;
  int16_t type = 0;
  ASSERT_EQ(lib.GetGradeByOrdinal(1, &id), 0);
  // The second text written releases the first, the third releases the second, and `same` frees
  // the last. A library that noted the old texts of all outputs before writing would release one
  // of them several times.
  ASSERT_EQ(lib.GetGradePropertiesEx(id, &number, same.out(), same.out(), same.out(), &type), 0);
}

// ---- One delivery's whole life ------------------------------------------------------

struct SeenEvent {
  int16_t type = 0;
  // Stays -1 for the other kinds of event, so searches for Finished or Idle cannot match them.
  int16_t pumpState = -1;  // pump events of the pump under test
  // Filled for delivery events; the other kinds leave it 0.
  int32_t deliveryId = 0;
};

class DeliveryLifeTest : public RealServerTest {
 protected:
  // Fetches every queued event; keeps the pump events of `pump` and every
  // delivery, hose totals and tank event, and the last delivery record.
  void takeEvents(int32_t pump, std::vector<SeenEvent>& seen) {
    ASSERT_EQ(lib.ProcessEvents(), 0);
    // Each branch takes the head event off the queue, by fetching or discarding it, or the loop
    // would see the same event again. Type 0 means that the queue is empty.
    for (;;) {
      int16_t type = -1;
      ASSERT_EQ(lib.GetNextEventType(&type), 0);
      if (type == 0) return;
      if (type == EventType::Pump) {
        OutputsOf<decltype(lib.GetNextPumpEventEx3)> e;
        ASSERT_EQ(e.call(lib.GetNextPumpEventEx3), 0);
        // Events of other pumps are fetched as well, since they must leave the queue, but they are
        // not recorded.
        if (e.at<PumpEvent::PumpNumber>() == pump) seen.push_back({type, e.at<PumpEvent::State>(), 0});
      } else if (type == EventType::Delivery) {
        // Makes a fresh set of outputs for each delivery, so the last one fetched is the one that
        // remains.
        delivery.emplace();
        ASSERT_EQ(delivery->call(lib.GetNextDeliveryEventEx4), 0);
        seen.push_back({type, -1, delivery->at<DeliveryEvent::DeliveryID>()});
      } else if (type == EventType::HoseTotals || type == EventType::TankStatus) {
        ASSERT_EQ(lib.DiscardNextEvent(), 0);
        seen.push_back({type, -1, 0});
      } else {
        ASSERT_EQ(lib.DiscardNextEvent(), 0);
      }
    }
  }
  // Empty until a delivery event has been fetched, which the test uses as its sign that the
  // delivery has ended.
  std::optional<OutputsOf<decltype(TPomraClient::GetNextDeliveryEventEx4)>> delivery;
};

TEST_F(DeliveryLifeTest, LiftAuthorisePresetDeliverHangUpLockAndClear) {
  ASSERT_EQ(logonHere(kEventsClient), 0);
  int32_t pumpId = 0, hoseId = 0, tankId = 0;
  ASSERT_EQ(lib.GetPumpByOrdinal(1, &pumpId), 0);
  ASSERT_EQ(lib.GetPumpHoseByNumber(pumpId, 1, &hoseId), 0);
  // Meters, price and tank level are read before any fuel flows, as the base for the differences
  // checked at the end.
  OutputsOf<decltype(lib.GetHosePropertiesEx2)> hoseBefore;
  ASSERT_EQ(hoseBefore.call(lib.GetHosePropertiesEx2, hoseId), 0);
  tankId = hoseBefore.at<HoseProps::TankID>();
  OutputsOf<decltype(lib.GetTankPropertiesEx)> tankBefore;
  ASSERT_EQ(tankBefore.call(lib.GetTankPropertiesEx, tankId), 0);

  std::vector<SeenEvent> seen;
  server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 1}});
  ASSERT_EQ(lib.Authorise(pumpId), 0);
  ASSERT_EQ(lib.LoadPreset(pumpId, LimitType::Volume, 10.0, 1, 1), 0);  // ten litres, hose 1
  // Deliver until the preset stops the pump (38 L/min: about 16 s).
  for (int second = 0; second < 60 && !delivery; ++second) {
    server.sim("Advance", {{"Milliseconds", 1000}});
    // A count of 0 makes this run ProcessEvents once and return without waiting, so a step that
    // raises no event costs no time.
    ASSERT_EQ(waitForEvents(0), 0);
    takeEvents(1, seen);
  }
  // Events of the last steps may still be on their way.
  while (!delivery) {
    // Waits up to ten seconds for an event and then answers -1, so a delivery that does not come
    // ends the test and not the loop.
    ASSERT_EQ(waitForEvents(1), 0) << "the preset did not end the delivery";
    takeEvents(1, seen);
  }
  server.sim("HangNozzle", {{"Pump", 1}});
  // Hanging up leads to the end of the transaction, and the clock must move on before the pump
  // goes idle.
  server.sim("Advance", {{"Milliseconds", 1000}});
  // The pump is idle again once its last event has come.
  while (seen.empty() || seen.back().pumpState != PumpState::Idle) {
    ASSERT_EQ(waitForEvents(1), 0) << "no further event within ten seconds";
    takeEvents(1, seen);
  }

  // The order of the events: call, starting, delivering, finishing, finished,
  // then the delivery with its totals and tank, end of transaction, idle.
  std::vector<int16_t> kinds;
  // `kinds` has one entry per recorded event and so shares its indices with `seen`; `states` holds
  // pump events alone and does not.
  std::vector<int16_t> states;
  for (const auto& e : seen) {
    kinds.push_back(e.type);
    if (e.type == EventType::Pump) states.push_back(e.pumpState);
  }
  // The whole sequence is compared, so a state that is missing, repeated or out of place fails the
  // test.
  EXPECT_EQ(states, (std::vector<int16_t>{PumpState::Call, PumpState::Starting, PumpState::Delivering,
                                          PumpState::Finishing, PumpState::Finished, PumpState::EndOfTransaction,
                                          PumpState::Idle}));
  const auto finished =
      std::find_if(seen.begin(), seen.end(), [](const SeenEvent& e) { return e.pumpState == PumpState::Finished; });
  ASSERT_NE(finished, seen.end());
  // Takes the three kinds right behind Finished. With the states above, Finished is at index 4, so
  // the range runs from 5 up to but not including 8.
  const std::vector<int16_t> afterFinished(kinds.begin() + (finished - seen.begin()) + 1,
                                           kinds.begin() + (finished - seen.begin()) + 4);
  EXPECT_EQ(afterFinished, (std::vector<int16_t>{EventType::Delivery, EventType::HoseTotals, EventType::TankStatus}));

  // The delivery: completed, a preset, exactly ten litres at the hose's price.
  auto& d = *delivery;
  EXPECT_EQ(d.at<DeliveryEvent::HoseID>(), hoseId);
  EXPECT_EQ(d.at<DeliveryEvent::PumpNumber>(), 1);
  EXPECT_EQ(d.at<DeliveryEvent::State>(), DeliveryState::Completed);
  // The preset loaded after the authorisation decides the type; clearing the delivery below needs
  // this same type.
  EXPECT_EQ(d.at<DeliveryEvent::Type>(), DeliveryType::Preset);
  // -1 stands for a delivery that no client has locked.
  EXPECT_EQ(d.at<DeliveryEvent::LockedBy>(), -1);
  EXPECT_EQ(millis(d.at<DeliveryEvent::Volume>()), 10'000);
  const double price = hoseBefore.at<HoseProps::Price1>();
  EXPECT_DOUBLE_EQ(d.at<DeliveryEvent::Price>(), price);
  // Both sides are rounded to hundredths before comparing: at a price of 5.89, ten litres make
  // 58.90, which is 5890.
  EXPECT_EQ(std::llround(d.at<DeliveryEvent::Value>() * 100), std::llround(10.0 * price * 100));

  // Meters and tank moved by exactly the delivery.
  OutputsOf<decltype(lib.GetHosePropertiesEx2)> hoseAfter;
  ASSERT_EQ(hoseAfter.call(lib.GetHosePropertiesEx2, hoseId), 0);
  // Each meter is rounded before subtracting, so the noise of large running totals in floating
  // point cannot leak into the difference.
  EXPECT_EQ(millis(hoseAfter.at<HoseProps::MtrElecVolume>()) - millis(hoseBefore.at<HoseProps::MtrElecVolume>()), 10'000);
  EXPECT_EQ(std::llround(hoseAfter.at<HoseProps::MtrElecValue>() * 100) -
                std::llround(hoseBefore.at<HoseProps::MtrElecValue>() * 100),
            std::llround(d.at<DeliveryEvent::Value>() * 100));
  // The event carries the meter at both ends of the delivery, and these must match the hose as
  // read before and after it.
  EXPECT_EQ(millis(d.at<DeliveryEvent::OldVolumeETot>()), millis(hoseBefore.at<HoseProps::MtrElecVolume>()));
  EXPECT_EQ(millis(d.at<DeliveryEvent::NewVolumeETot>()), millis(hoseAfter.at<HoseProps::MtrElecVolume>()));
  OutputsOf<decltype(lib.GetTankPropertiesEx)> tankAfter;
  ASSERT_EQ(tankAfter.call(lib.GetTankPropertiesEx, tankId), 0);
  // The tank goes down while the meters go up, so here the later reading is subtracted from the
  // earlier one.
  EXPECT_EQ(millis(tankBefore.at<TankProps::GaugeVolume>()) - millis(tankAfter.at<TankProps::GaugeVolume>()), 10'000);

  // The stored delivery, then lock and clear.
  const int32_t deliveryId = d.at<DeliveryEvent::DeliveryID>();
  int32_t count = 0, listed = 0;
  ASSERT_EQ(lib.GetDeliveriesCount(&count), 0);
  EXPECT_EQ(count, 1);
  // The server is new for each test and this is its one delivery, so it has ordinal 1.
  ASSERT_EQ(lib.GetDeliveryByOrdinal(1, &listed), 0);
  EXPECT_EQ(listed, deliveryId);
  OutputsOf<decltype(lib.GetDeliveryPropertiesEx4)> stored;
  ASSERT_EQ(stored.call(lib.GetDeliveryPropertiesEx4, deliveryId), 0);
  EXPECT_EQ(stored.at<DeliveryProps::State>(), DeliveryState::Completed);
  EXPECT_EQ(millis(stored.at<DeliveryProps::Volume>()), 10'000);
  // The type passed is the right one, so the missing lock is the reason for the refusal.
  EXPECT_EQ(lib.ClearDelivery(deliveryId, DeliveryType::Preset), code(Result::NotLockedByClient))
      << "clearing needs the lock first";
  ASSERT_EQ(lib.LockDelivery(deliveryId), 0);
  ASSERT_EQ(stored.call(lib.GetDeliveryPropertiesEx4, deliveryId), 0);
  EXPECT_EQ(stored.at<DeliveryProps::LockedBy>(), kClientId);
  // The lock is now held, so this time the wrong type is what stops the clearing. Neither refusal
  // removes the delivery.
  EXPECT_EQ(lib.ClearDelivery(deliveryId, DeliveryType::Normal), code(Result::WrongDeliveryType))
      << "the delivery's own type is needed";
  // Uses the type from the stored record, as a caller that does not know how the delivery was made
  // would have to.
  ASSERT_EQ(lib.ClearDelivery(deliveryId, stored.at<DeliveryProps::Type>()), 0);
  ASSERT_EQ(lib.GetDeliveriesCount(&count), 0);
  EXPECT_EQ(count, 0);
}

// ---- Two clients and their locks --------------------------------------------------

TEST_F(RealServerTest, ASecondClientsLockKeepsTheDeliveryFromUs) {
  ASSERT_EQ(logonHere(kEventsClient), 0);
  LineClient other = secondClient();
  server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 1}});
  // 101 is the id of the pump that the simulator knows by its number 1.
  other.call("Authorise", {{"ID", 101}});
  server.sim("Advance", {{"Milliseconds", 5000}});
  server.sim("HangNozzle", {{"Pump", 1}});

  int32_t id = 0;
  ASSERT_EQ(lib.GetDeliveryByOrdinal(1, &id), 0);
  OutputsOf<decltype(lib.GetDeliveryPropertiesEx4)> d;
  ASSERT_EQ(d.call(lib.GetDeliveryPropertiesEx4, id), 0);
  // Read from the record instead of assumed, so that the refused clearing below cannot be blamed
  // on the type.
  const int16_t type = d.at<DeliveryProps::Type>();

  other.call("LockDelivery", {{"ID", id}});
  EXPECT_EQ(lib.LockDelivery(id), code(Result::LockedByOtherClient));
  // The answer names the other client's lock, whereas a delivery that nobody has locked gives
  // NotLockedByClient.
  EXPECT_EQ(lib.ClearDelivery(id, type), code(Result::LockedByOtherClient));
  ASSERT_EQ(d.call(lib.GetDeliveryPropertiesEx4, id), 0);
  // 26 is the id that secondClient logs on with by default.
  EXPECT_EQ(d.at<DeliveryProps::LockedBy>(), 26);

  // Once the other client logs off its locks go, and ours can be taken.
  other.call("ClientLogoff");
  ASSERT_EQ(d.call(lib.GetDeliveryPropertiesEx4, id), 0);
  EXPECT_EQ(d.at<DeliveryProps::LockedBy>(), -1);
  // Both calls refused above now succeed, and the lock has to come before the clearing.
  ASSERT_EQ(lib.LockDelivery(id), 0);
  ASSERT_EQ(lib.ClearDelivery(id, type), 0);
}

TEST_F(RealServerTest, OurLockKeepsTheDeliveryFromASecondClient) {
  ASSERT_EQ(logonHere(kPollingClient), 0);
  LineClient other = secondClient();
  server.sim("LiftNozzle", {{"Pump", 2}, {"Hose", 1}});
  // The id of pump 2, whose nozzle was lifted just above.
  ASSERT_EQ(lib.Authorise(102), 0);
  server.sim("Advance", {{"Milliseconds", 5000}});
  server.sim("HangNozzle", {{"Pump", 2}});
  int32_t id = 0;
  ASSERT_EQ(lib.GetDeliveryByOrdinal(1, &id), 0);
  ASSERT_EQ(lib.LockDelivery(id), 0);
  EXPECT_EQ(lib.LockDelivery(id), 0) << "locking again what we hold";
  // The second client speaks to the server over its own connection, so this checks the server's
  // lock and not some state of the library.
  EXPECT_EQ(other.errorCode("LockDelivery", {{"ID", id}}), code(Result::LockedByOtherClient));
  EXPECT_EQ(other.errorCode("ClearDelivery", {{"ID", id}, {"DelType", DeliveryType::Normal}}),
            code(Result::LockedByOtherClient));
  // Our logoff releases the lock for the other client.
  ASSERT_EQ(lib.ClientLogoff(), 0);
  // errorCode gives 0 for a call that succeeds, so the second client now holds the lock.
  EXPECT_EQ(other.errorCode("LockDelivery", {{"ID", id}}), 0);
}

// ---- Every kind of event, as the real server sends it ---------------------------------

// Fetches the head event with its own fetch operation; answers its result.
int32_t fetchHead(TPomraClient& lib, int16_t type) {
  // `type` must be that of the event at the head of the queue. The outputs go into temporaries
  // that last for the one call, since the result code is all that the caller needs.
  switch (type) {
    case EventType::Pump: return OutputsOf<decltype(lib.GetNextPumpEventEx3)>().call(lib.GetNextPumpEventEx3);
    case EventType::Delivery:
      return OutputsOf<decltype(lib.GetNextDeliveryEventEx4)>().call(lib.GetNextDeliveryEventEx4);
    case EventType::Server: return OutputsOf<decltype(lib.GetNextServerEvent)>().call(lib.GetNextServerEvent);
    case EventType::Client: return OutputsOf<decltype(lib.GetNextClientEvent)>().call(lib.GetNextClientEvent);
    case EventType::HoseTotals:
      return OutputsOf<decltype(lib.GetNextDBHoseETotalsEventEx)>().call(lib.GetNextDBHoseETotalsEventEx);
    case EventType::TankStatus:
      return OutputsOf<decltype(lib.GetNextDBTankStatusEventEx2)>().call(lib.GetNextDBTankStatusEventEx2);
    case EventType::CardRead: return OutputsOf<decltype(lib.GetNextCardReadEvent)>().call(lib.GetNextCardReadEvent);
    case EventType::ZigBeeStatus:
      return OutputsOf<decltype(lib.GetNextZB2GStatusEvent)>().call(lib.GetNextZB2GStatusEvent);
    case EventType::LogEvent: return OutputsOf<decltype(lib.GetNextLogEventEvent)>().call(lib.GetNextLogEventEvent);
    // Any other type is discarded, so that the queue still moves on.
    default: return lib.DiscardNextEvent();
  }
}

TEST_F(RealServerTest, EveryKindOfEventFetchesWithItsOwnOperation) {
  ASSERT_EQ(logonHere(kEventsClient), 0);
  ASSERT_EQ(lib.SetDateTime(46006.5), 0);                                            // server event
  // The returned client is a temporary and is gone at the end of the statement, so its coming and
  // going are over before the pump is touched.
  secondClient();                                                                    // client events
  server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 1}});                             // pump events
  ASSERT_EQ(lib.Authorise(101), 0);
  // Five seconds of flow, so that hanging up has a delivery to complete.
  server.sim("Advance", {{"Milliseconds", 5000}});
  server.sim("HangNozzle", {{"Pump", 1}});                   // delivery, hose totals, tank status
  server.sim("RaiseTankAlarm", {{"Tank", 1}, {"Mask", TankAlarm::HighWater}});  // log event
  server.sim("ReadCard", {{"Pump", 2}, {"CardType", CardType::Client}, {"Tag", 77}});
  server.sim("Advance", {{"Milliseconds", 60000}});  // radio network status

  // The nine kinds that fetchHead has a fetch operation for.
  const std::set<int16_t> expected{EventType::Pump,     EventType::Delivery,     EventType::Server,
                                   EventType::Client,   EventType::HoseTotals,   EventType::TankStatus,
                                   EventType::CardRead, EventType::ZigBeeStatus, EventType::LogEvent};
  std::set<int16_t> fetched;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // std::includes needs sorted ranges, which std::set provides. It asks whether all expected kinds
  // were fetched, so further kinds do no harm.
  while (!std::includes(fetched.begin(), fetched.end(), expected.begin(), expected.end()) &&
         std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(lib.ProcessEvents(), 0);
    int16_t type = 0;
    while (lib.GetNextEventType(&type) == 0 && type != 0) {
      const int32_t res = fetchHead(lib, type);
      EXPECT_EQ(res, 0) << "event type " << type;
      // A kind counts when its own operation succeeded; having seen its type at the head is not
      // enough.
      if (res == 0) fetched.insert(type);
    }
  }
  EXPECT_TRUE(std::includes(fetched.begin(), fetched.end(), expected.begin(), expected.end()));
}

TEST_F(RealServerTest, AuthoriseAndCancelAnIdlePump) {
  ASSERT_EQ(logonHere(kPollingClient), 0);
  // The nozzle of pump 103 still hangs, so the pump waits in Authorised. In the delivery test
  // above the nozzle was lifted first and the pump went on to Starting.
  ASSERT_EQ(lib.Authorise(103), 0);
  BStr states, hoses, deliveries;
  ASSERT_EQ(lib.GetAllPumpStatuses(states.out(), hoses.out(), deliveries.out()), 0);
  // Index 2 is pump 3, whose id is 103.
  EXPECT_EQ(states.toQString()[2].unicode() - 48, PumpState::Authorised);
  ASSERT_EQ(lib.CancelAuthorise(103), 0);
  // The same three variables are passed again, and their earlier texts are replaced.
  ASSERT_EQ(lib.GetAllPumpStatuses(states.out(), hoses.out(), deliveries.out()), 0);
  EXPECT_EQ(states.toQString()[2].unicode() - 48, PumpState::Idle) << "again";
}

// ---- Card reads -------------------------------------------------------------------

TEST_F(RealServerTest, CardReadEventPropertiesTagAuthoriseAndDelete) {
  ASSERT_EQ(logonHere(kEventsClient), 0);
  // The tag is far above 4294967295, so it comes back whole only if it is carried in 64 bits
  // throughout. The name has a letter outside ASCII to test the text conversion.
  server.sim("ReadCard",
             {{"Pump", 3}, {"CardType", CardType::Attendant}, {"Tag", 1234567890123LL}, {"Name", "João"}, {"Number", 7}});
  ASSERT_EQ(waitForEvents(1), 0);
  int16_t type = 0;
  for (;;) {  // skip anything before the card read
    ASSERT_EQ(lib.GetNextEventType(&type), 0);
    // Type 0 would mean that the queue ran out without a card read, which ends the test instead of
    // going on to discard from an empty queue.
    ASSERT_NE(type, 0);
    if (type == EventType::CardRead) break;
    ASSERT_EQ(lib.DiscardNextEvent(), 0);
  }
  OutputsOf<decltype(lib.GetNextCardReadEvent)> read;
  ASSERT_EQ(read.call(lib.GetNextCardReadEvent), 0);
  EXPECT_EQ(read.text<2>(), QStringLiteral("João"));
  // The simulator was given pump number 3, while the event carries the pump's id.
  EXPECT_EQ(read.at<3>(), 103);
  EXPECT_EQ(read.at<4>(), CardType::Attendant);
  EXPECT_EQ(read.at<6>(), 1234567890123LL);

  int32_t id = 0;
  ASSERT_EQ(lib.GetCardReadByOrdinal(1, &id), 0);
  // The event and the stored list must speak of the same card read.
  EXPECT_EQ(id, read.at<0>());
  OutputsOf<decltype(lib.GetCardReadProperties)> props;
  ASSERT_EQ(props.call(lib.GetCardReadProperties, id), 0);
  // The stored record has these fields one place earlier than the event: the name is 1 instead of
  // 2, the pump 2 instead of 3 and the tag 5 instead of 6.
  EXPECT_EQ(props.text<1>(), QStringLiteral("João"));
  EXPECT_EQ(props.at<2>(), 103);
  EXPECT_EQ(props.at<5>(), 1234567890123LL);
  // Uses the pump and tag as read back from the record, so the 64-bit tag also makes the trip from
  // the library to the server.
  ASSERT_EQ(lib.TagAuthorise(props.at<2>(), props.at<5>(), LimitType::None, 0.0, 255, 1), 0);
  ASSERT_EQ(lib.DeleteCardRead(id), 0);
  EXPECT_EQ(lib.GetCardReadByOrdinal(1, &id), code(Result::NotFound));
  // Deleting twice is an error and not a silent success: the id is unknown once the first deletion
  // is done.
  EXPECT_EQ(lib.DeleteCardRead(read.at<0>()), code(Result::NotFound));
}

}  // namespace
}  // namespace pomra::testing
