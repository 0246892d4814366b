// Events mode and status polling against the real client library and the
// real server (in-process, on a manual clock).
#include <chrono>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "BStr.h"
#include "EventProcessor.h"
#include "ScriptedLibrary.h"
#include "StatusPoller.h"
#include "TestServer.h"

namespace {

using pomra::server::testing::TestServer;
using pomra::testing::RecordingLog;
using Clock = std::chrono::steady_clock;

// Runs the monitor's two modes against a real server held in the same process. Each test logs on
// first, causes forecourt activity through server.sim, and then repeats one monitor step, either
// tick or PollPumpStatuses, until the expected line stands in the log. The event tests log on as
// client type 7 and the polling test as type 1. Server, client and log belong to the fixture, so
// every test starts with its own set and no line carries over from another test.
constexpr int16_t kEventsClient = 7;
constexpr int16_t kPollingClient = 1;

// Runs `step` until `done` holds or the deadline passes; true when it held.
bool until(const std::function<bool()>& done, const std::function<void()>& step,
           std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  // The deadline runs on real time, although the server's own clock is manual. The step comes
  // before the check, so a condition that needs one tick is met in the first round.
  const auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    step();
    if (done()) return true;
  }
  // One last look after the deadline, so that a result which became true just after the previous
  // check still counts.
  return done();
}

bool anyLineStartsWith(const QStringList& lines, const QString& start) {
  for (const QString& line : lines) {
    if (line.startsWith(start)) return true;
  }
  return false;
}

// Returns the offending lines themselves rather than a bool: comparing the result with an empty
// text then prints them when a test fails.
QString errorLines(const QStringList& lines) {
  QString out;
  for (const QString& line : lines) {
    if (line.contains(QStringLiteral("*** Error"))) out += line + u'\n';
  }
  return out;
}

class RealForecourt : public ::testing::Test {
 protected:
  void logon(int16_t clientType) {
    ASSERT_TRUE(lib.IsLoaded());
    BStr address(QStringLiteral("127.0.0.1"));
    ASSERT_EQ(lib.ClientLogonEx(25, clientType, address.get(), server.callPort(), server.eventsPort(), 10000, 0, 0, 0),
              0);
    // Reached only when both assertions above held, because a failed ASSERT leaves the function.
    // TearDown therefore logs off only after an accepted logon.
    loggedOn = true;
  }
  void TearDown() override {
    if (loggedOn) lib.ClientLogoff();
  }

  // Turns a pump's ordinal into the ID that Authorise takes. A failed lookup is recorded as a test
  // failure and yields the initial 0.
  int32_t pumpID(int32_t ordinal) {
    int32_t id = 0;
    EXPECT_EQ(lib.GetPumpByOrdinal(ordinal, &id), 0);
    return id;
  }
  int32_t deliveriesCount() {
    // Starts at -1 so that a failing call which leaves the output alone is not taken for an empty
    // stack, which is what the delivery test waits for.
    int32_t count = -1;
    EXPECT_EQ(lib.GetDeliveriesCount(&count), 0);
    return count;
  }
  void tick() { ProcessServerEvents(lib, log, settings); }

  // Declared before the client, so it is destroyed after it. With traffic off and a manual clock,
  // a test's deliveries take simulated time that moves through "Advance", not through waiting.
  TestServer server{{.traffic = false, .manualClock = true, .seed = 1, .stationFile = {}}};
  TPomraClient lib{ShowMessage{}, POMRA_TEST_LIBRARY_PATH};
  RecordingLog log;
  const pomra::format::RegionalSettings settings = pomra::format::RegionalSettings::brazilian();
  bool loggedOn = false;
};

TEST_F(RealForecourt, CompletedDeliveryIsReportedLockedAndCleared) {
  logon(kEventsClient);
  server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 1}});
  ASSERT_EQ(lib.Authorise(pumpID(1)), 0);
  server.sim("Advance", {{"Milliseconds", 5000}});
  server.sim("HangNozzle", {{"Pump", 1}});
  server.sim("Advance", {{"Milliseconds", 1000}});
  // The completed delivery waits on the pump's stack until a client clears it.
  ASSERT_GE(deliveriesCount(), 1);

  const QString deliveryLine = QStringLiteral("       DeliveryEvent:  DeliveryID= ");
  // Both halves are needed: the line shows that the delivery was reported, and the count of 0
  // shows that it was cleared as well. The count is asked for only once the line is there.
  ASSERT_TRUE(until([&] { return anyLineStartsWith(log.lines, deliveryLine) && deliveriesCount() == 0; },
                    [&] { tick(); }))
      << log.lines.join(u'\n').toStdString();
  // Each delivery line is followed by its nozzle line: pump 1, hose 1.
  for (qsizetype i = 0; i < log.lines.size(); ++i) {
    if (!log.lines[i].startsWith(deliveryLine)) continue;
    // A delivery line at the very end of the log would make the next access run past the list, so
    // this has to stop the test.
    ASSERT_LT(i + 1, log.lines.size());
    EXPECT_EQ(log.lines[i + 1], QStringLiteral("            Bico Equivalente CBC: 04"));
    EXPECT_TRUE(log.lines[i].contains(QStringLiteral(", PumpNumber= 1,"))) << log.lines[i].toStdString();
  }
  EXPECT_TRUE(anyLineStartsWith(log.lines, QStringLiteral("        PumpEvent:  PumpID= ")));
  EXPECT_EQ(errorLines(log.lines), QString());
}

TEST_F(RealForecourt, CardReadIsReportedAndDeleted) {
  logon(kEventsClient);
  server.sim("ReadCard", {{"Pump", 2}, {"CardType", 1}, {"Tag", 255}, {"Name", "ANA"}});
  const QString attendant = QStringLiteral("               Attendant: ANA, tag255");
  // Compares whole lines: the tag number 255 must appear as "tag255" directly after the name, with
  // the leading spaces intact.
  ASSERT_TRUE(until([&] { return log.lines.contains(attendant); }, [&] { tick(); }))
      << log.lines.join(u'\n').toStdString();
  const qsizetype at = log.lines.indexOf(attendant);
  // The line before this one is read next, so index 0 must fail here as well as -1 for not found.
  ASSERT_GT(at, 0);
  EXPECT_TRUE(log.lines[at - 1].startsWith(QStringLiteral("       CardReadEvent:  CardReadID= ")));
  EXPECT_TRUE(log.lines[at - 1].contains(QStringLiteral(",  CardType= 1,  ")));
  // The read is gone from the server's list.
  int32_t id = 0;
  EXPECT_NE(lib.GetCardReadByOrdinal(1, &id), 0);
  EXPECT_EQ(errorLines(log.lines), QString());
}

TEST_F(RealForecourt, PollingReportsALiftedNozzleAndAnAuthorisedPump) {
  logon(kPollingClient);
  // One character per pump position, all '0' to begin with. The same text is handed to every poll
  // of this test, since it is the poller's only memory of what it has reported.
  QString lastStatus(50, QLatin1Char('0'));
  PollPumpStatuses(lib, log, lastStatus);
  ASSERT_EQ(errorLines(log.lines), QString());
  // Every pump of the station is reported once on the first scan; a second
  // scan of the quiet forecourt writes nothing.
  const qsizetype firstScan = log.lines.size();
  EXPECT_GT(firstScan, 0);
  PollPumpStatuses(lib, log, lastStatus);
  EXPECT_EQ(log.lines.size(), firstScan);

  server.sim("LiftNozzle", {{"Pump", 2}, {"Hose", 1}});
  const QString pumpTwo = QStringLiteral("Bomba 2, Bico 1, ");
  // Only lines after the first scan are searched, because that scan may already have written a
  // line with the same beginning for pump 2.
  ASSERT_TRUE(until([&] { return anyLineStartsWith(log.lines.mid(firstScan), pumpTwo); },
                    [&] { PollPumpStatuses(lib, log, lastStatus); }))
      << log.lines.join(u'\n').toStdString();

  EXPECT_TRUE(log.lines.contains(QStringLiteral("Bomba 2, Bico 1, Pendentes 0, Status: bico fora do guarda-bico (CALL).")))
      << log.lines.join(u'\n').toStdString();

  // A pump authorised before its nozzle is lifted waits in the authorised state.
  const qsizetype afterLift = log.lines.size();
  ASSERT_EQ(lib.Authorise(pumpID(3)), 0);
  const QString authorised = QStringLiteral("Status: Bomba Autorizada");
  ASSERT_TRUE(until(
      [&] {
        for (const QString& line : log.lines.mid(afterLift)) {
          // Beginning and end are matched separately because the hose and pending numbers between
          // them do not matter here.
          if (line.startsWith(QStringLiteral("Bomba 3, ")) && line.endsWith(authorised)) return true;
        }
        return false;
      },
      [&] { PollPumpStatuses(lib, log, lastStatus); }))
      << log.lines.join(u'\n').toStdString();
  EXPECT_EQ(errorLines(log.lines), QString());
}

}  // namespace
