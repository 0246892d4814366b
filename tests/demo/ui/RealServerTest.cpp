// The window on the real client library and the real server: logon with the
// clock set, polling that reports pumps whose state changes, the connection
// check, logoff.
#include <gtest/gtest.h>

#include <cmath>

#include <QDateTime>
#include <QTest>

#include "TestServer.h"
#include "WindowTesting.h"

using namespace pomra::ui_testing;
using pomra::server::testing::TestServer;

namespace {

// The clocks are compared as OLE dates, which count days, so a minute is 1/1440. The tests use it
// as a unit: more than 50 minutes apart before the logon, less than 2 after it.
constexpr double kOneMinute = 1.0 / (24 * 60);

// The window gets the ports as plain numbers, so the server must be up when this is called but may
// go away afterwards. The dialogs are passed by address and have to outlive the window.
std::unique_ptr<TForm1> realWindow(const TestServer& server, Dialogs& dialogs) {
  TForm1::Options options;
  options.libraryPath = POMRA_TEST_LIBRARY_PATH;
  options.dialogs = &dialogs;
  options.settings = commaSettings();
  options.callPort = server.callPort();
  options.eventsPort = server.eventsPort();
  return std::make_unique<TForm1>(options);
}

// Callers take the line count before an action and pass it as first, which leaves just the lines
// added since. With nothing added the result is an empty list.
QStringList linesFrom(const TForm1& form, int first) { return logLines(form).mid(first); }

TEST(RealServer, LogonSetsTheClockPollingReportsChangesAndLogoff) {
  // Without traffic the pumps stay as they are until the test moves one, so the lines of each scan
  // can be foretold.
  TestServer server({.traffic = false, .manualClock = true, .seed = 1});
  RecordingDialogs dialogs;
  auto form = realWindow(server, dialogs);
  form->show();
  // A timed tick in between would report a change first and leave nothing for the direct call to
  // show.
  loopTimer(*form)->stop();  // ticks are run one by one below
  ASSERT_TRUE(form->binding()->IsLoaded());
  ASSERT_EQ(logLines(*form).size(), 2);
  EXPECT_FALSE(logLines(*form).first().isEmpty());  // the library's version
  EXPECT_EQ(logLines(*form).last(), "Processando por Polling!");

  // The server's manual clock starts far from the PC's, so the logon visibly sets it.
  const double pcNow = pomra::format::oleDate(QDateTime::currentDateTime());
  // Guards the check after the logon: had the clocks agreed from the start, a logon that sets
  // nothing would pass too.
  ASSERT_GT(std::fabs(server.sim("State")["DateTime"].get<double>() - pcNow), 50 * kOneMinute);

  control<QLineEdit>(*form, "edServerAddress")->setText(QStringLiteral("127.0.0.1"));
  int mark = logLines(*form).size();
  QTest::mouseClick(control<QPushButton>(*form, "btLogon"), Qt::LeftButton);
  EXPECT_EQ(linesFrom(*form, mark), QStringList({"Conectando no servidor: 127.0.0.1",
                                                 "Data e Hora do concentrador atualizada com sucesso"}));
  EXPECT_EQ(connectionControls(*form), kLoggedOn);
  const double serverClock = server.sim("State")["DateTime"].get<double>();
  // The two minutes cover the time that passes between setting the clock and reading it back.
  EXPECT_LT(std::fabs(serverClock - pomra::format::oleDate(QDateTime::currentDateTime())), 2 * kOneMinute);

  // The first scan reports every pump that is not in state 0.
  mark = logLines(*form).size();
  form->TimerAppLoopTimer();
  const QStringList firstScan = linesFrom(*form, mark);
  ASSERT_FALSE(firstScan.isEmpty());
  for (const QString& line : firstScan) EXPECT_TRUE(line.startsWith("Bomba ")) << line.toStdString();
  // A quiet forecourt writes nothing.
  mark = logLines(*form).size();
  form->TimerAppLoopTimer();
  // The scan before this one already reported the present states, so the same states give no line
  // again.
  EXPECT_EQ(linesFrom(*form, mark), QStringList());
  // A lifted nozzle changes pump 1's state: one line for it.
  server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 1}});
  mark = logLines(*form).size();
  form->TimerAppLoopTimer();
  const QStringList afterLift = linesFrom(*form, mark);
  // Exactly one line also shows that the other pumps, reported in the first scan, are not
  // repeated.
  ASSERT_EQ(afterLift.size(), 1);
  EXPECT_TRUE(afterLift.first().startsWith("Bomba 1, Bico ")) << afterLift.first().toStdString();

  mark = logLines(*form).size();
  QTest::mouseClick(control<QPushButton>(*form, "btCheckConnection"), Qt::LeftButton);
  EXPECT_EQ(linesFrom(*form, mark), QStringList{"Conexao com PomraServer OK!"});

  mark = logLines(*form).size();
  QTest::mouseClick(control<QPushButton>(*form, "btLogon"), Qt::LeftButton);
  EXPECT_EQ(linesFrom(*form, mark), QStringList{"Desconectando do servidor: 127.0.0.1"});
  EXPECT_EQ(connectionControls(*form), kLoggedOff);
  EXPECT_TRUE(dialogs.messages.isEmpty());
}

TEST(RealServer, EventsModeReportsALiftedNozzle) {
  TestServer server({.traffic = false, .manualClock = true, .seed = 1});
  RecordingDialogs dialogs;
  auto form = realWindow(server, dialogs);
  form->show();
  loopTimer(*form)->stop();
  QTest::mouseClick(control<QCheckBox>(*form, "chProcEvents"), Qt::LeftButton);
  ASSERT_EQ(logLines(*form).last(), "Processando por Evento!");
  control<QLineEdit>(*form, "edServerAddress")->setText(QStringLiteral("127.0.0.1"));
  QTest::mouseClick(control<QPushButton>(*form, "btLogon"), Qt::LeftButton);
  ASSERT_EQ(connectionControls(*form), kLoggedOn);
  ASSERT_EQ(logLines(*form).last(), "Data e Hora do concentrador atualizada com sucesso");

  server.sim("LiftNozzle", {{"Pump", 2}, {"Hose", 1}});
  // Taking the mark after the lift loses nothing: the timer is stopped, so no tick can have
  // written the event's line yet.
  const int mark = logLines(*form).size();
  // The event travels to the library on its own connection; ticks drain it.
  QTRY_VERIFY_WITH_TIMEOUT((form->TimerAppLoopTimer(), logLines(*form).size() > mark), 5000);
  // How many lines the lift gives is left open; what counts is that something came and that none
  // of it is an error line.
  for (const QString& line : linesFrom(*form, mark)) {
    EXPECT_FALSE(line.startsWith("        *** Error")) << line.toStdString();
  }

  QTest::mouseClick(control<QPushButton>(*form, "btLogon"), Qt::LeftButton);
  EXPECT_EQ(connectionControls(*form), kLoggedOff);
  EXPECT_TRUE(dialogs.messages.isEmpty());
}

TEST(RealServer, LogonRefusedByAnAbsentServerLeavesTheWindowLoggedOff) {
  // Held by pointer so that it can be destroyed in the middle of the test, while the window keeps
  // the port numbers it was built with.
  std::unique_ptr<TestServer> server = std::make_unique<TestServer>();
  RecordingDialogs dialogs;
  auto form = realWindow(*server, dialogs);
  form->show();
  loopTimer(*form)->stop();
  server.reset();  // nobody listens on those ports any more
  control<QLineEdit>(*form, "edServerAddress")->setText(QStringLiteral("127.0.0.1"));
  const int mark = logLines(*form).size();
  QTest::mouseClick(control<QPushButton>(*form, "btLogon"), Qt::LeftButton);
  const QStringList lines = linesFrom(*form, mark);
  // The attempt and its error, and no third line: the clock message that follows a successful
  // logon must be missing.
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[0], "Conectando no servidor: 127.0.0.1");
  // Only the start is compared; the error number and its text may vary.
  EXPECT_TRUE(lines[1].startsWith("        *** Error: (")) << lines[1].toStdString();
  EXPECT_EQ(connectionControls(*form), kLoggedOff);
}

}  // namespace
