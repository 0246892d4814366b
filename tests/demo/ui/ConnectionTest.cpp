// Logon, logoff and the connection check on the scripted library: the calls
// in order, the lines in order and the controls after each step.
#include <gtest/gtest.h>

#include <charconv>

#include <QDateTime>
#include <QTest>

#include "WindowTesting.h"
#include "pomra_codes.h"

using namespace pomra::ui_testing;

namespace {

// Clicks the window's buttons and compares three records after each step: the library calls kept
// by the fake, the lines in the log and the state of the connection controls. The button btLogon
// serves for both logon and logoff, so what a click does depends on the steps before it. Results
// are scripted through fake.on and must be set before the click that needs them. Tests that begin
// logged on use logOn, which clears the records so that the logon's own calls and lines do not
// show up in the expectations.
const auto errorFor = pomra::testing::errorLineFor;

class Connection : public ScriptedWindowTest {
 protected:
  void SetUp() override {
    ScriptedWindowTest::SetUp();
    quiet();  // only the clicks call the library here
  }
  void click(const char* name) { QTest::mouseClick(control<QPushButton>(*form, name), Qt::LeftButton); }
  // Logs on, then starts the test's record afresh.
  void logOn() {
    click("btLogon");
    quiet();
  }
  // Returns the arguments of one logon, with `which` counting logon calls from 0 and skipping
  // other calls. For 1, the first logon is passed over and the second is returned. With too few
  // logons the result is empty, and a caller's at() then throws and fails the test.
  std::vector<std::string> logonArgs(std::size_t which = 0) const {
    std::size_t seen = 0;
    for (const auto& call : fake.calls) {
      if (call.name == "ClientLogonEx" && seen++ == which) return call.args;
    }
    return {};
  }
};

TEST_F(Connection, LogonInPollingModeSetsTheClock) {
  // The exact time sent cannot be known, so it is enclosed between two readings taken around the
  // click.
  const double before = pomra::format::oleDate(QDateTime::currentDateTime());
  click("btLogon");
  const double after = pomra::format::oleDate(QDateTime::currentDateTime());
  EXPECT_EQ(fake.callNames(), (std::vector<std::string>{"ClientLogonEx", "SetDateTime"}));
  EXPECT_EQ(logonArgs(), (std::vector<std::string>{"25", "1", "\"localhost\"", "5123", "5124", "10000", "0", "0", "0"}));
  // Stays 0 if the recorded text cannot be parsed, which then fails the lower bound below.
  double sent = 0;
  // Index 1 is the clock call, which follows the logon in the order checked above.
  const std::string& text = fake.calls.at(1).args.at(0);
  std::from_chars(text.data(), text.data() + text.size(), sent);
  EXPECT_GE(sent, before);
  EXPECT_LE(sent, after);
  EXPECT_EQ(logLines(*form), QStringList({"Conectando no servidor: localhost",
                                          "Data e Hora do concentrador atualizada com sucesso"}));
  EXPECT_EQ(connectionControls(*form), kLoggedOn);
}

TEST_F(Connection, EventsModeLogsOnAsClientType7) {
  QTest::mouseClick(control<QCheckBox>(*form, "chProcEvents"), Qt::LeftButton);
  click("btLogon");
  EXPECT_EQ(logonArgs().at(1), "7");
  EXPECT_EQ(logLines(*form).first(), "Processando por Evento!");
  EXPECT_EQ(connectionControls(*form), kLoggedOn);
  // Logged on, the mode cannot change.
  QTest::mouseClick(control<QCheckBox>(*form, "chProcEvents"), Qt::LeftButton);
  // Still checked from the first click; had the second one taken effect, the box would be clear.
  EXPECT_TRUE(control<QCheckBox>(*form, "chProcEvents")->isChecked());
}

TEST_F(Connection, AddressIsPassedExactlyAsTyped) {
  auto* address = control<QLineEdit>(*form, "edServerAddress");
  address->setText(QStringLiteral("  10.0.0.7 "));
  click("btLogon");
  // The fake records texts in quotes, which makes the leading and trailing spaces visible: nothing
  // may be trimmed on the way to the library.
  EXPECT_EQ(logonArgs().at(2), "\"  10.0.0.7 \"");
  EXPECT_EQ(logLines(*form).first(), "Conectando no servidor:   10.0.0.7 ");
}

TEST_F(Connection, RefusedLogonLeavesTheControls) {
  fake.on.ClientLogonEx = [](auto...) { return int32_t{3}; };
  click("btLogon");
  // After a refusal the only further call fetches the text for the error line; the clock must not
  // be set without a logon.
  EXPECT_EQ(fake.callNames(), (std::vector<std::string>{"ClientLogonEx", "ResultString"}));
  EXPECT_EQ(logLines(*form), QStringList({"Conectando no servidor: localhost", errorFor(3)}));
  EXPECT_EQ(connectionControls(*form), kLoggedOff);
}

TEST_F(Connection, FailedClockSettingStaysLoggedOn) {
  fake.on.SetDateTime = [](double) { return int32_t{1}; };
  click("btLogon");
  EXPECT_EQ(logLines(*form), QStringList({"Conectando no servidor: localhost", errorFor(1)}));
  // The logon itself succeeded, so a clock failure costs only the success message, not the
  // connection.
  EXPECT_EQ(connectionControls(*form), kLoggedOn);
}

TEST_F(Connection, FailingLogoffStillLogsOff) {
  logOn();
  fake.on.ClientLogoff = [] { return int32_t{1}; };
  click("btLogon");
  EXPECT_EQ(fake.callNames(), (std::vector<std::string>{"ClientLogoff", "ResultString"}));
  EXPECT_EQ(logLines(*form), QStringList({"Desconectando do servidor: localhost", errorFor(1)}));
  // The window must not stay in the logged-on state because the library refused to log off;
  // otherwise the user could not start over.
  EXPECT_EQ(connectionControls(*form), kLoggedOff);
}

TEST_F(Connection, CheckOnAWorkingConnection) {
  logOn();
  click("btCheckConnection");
  // A good check ends there: no second logon and no new clock setting.
  EXPECT_EQ(fake.callNames(), std::vector<std::string>{"TestConnection"});
  EXPECT_EQ(logLines(*form), QStringList{"Conexao com PomraServer OK!"});
  EXPECT_EQ(connectionControls(*form), kLoggedOn);
}

TEST_F(Connection, FailingCheckBeforeLogonLogsOn) {
  fake.on.TestConnection = [] { return int32_t{1}; };
  click("btCheckConnection");
  // The check reconnects on any failure, even when there was no logon before, and goes through the
  // same steps as the logon button, clock included.
  EXPECT_EQ(fake.callNames(),
            (std::vector<std::string>{"TestConnection", "ResultString", "ClientLogonEx", "SetDateTime"}));
  EXPECT_EQ(logLines(*form), QStringList({errorFor(1), "Conectando no servidor: localhost",
                                          "Data e Hora do concentrador atualizada com sucesso"}));
  EXPECT_EQ(connectionControls(*form), kLoggedOn);
}

TEST_F(Connection, FailedReconnectLeavesTheReconnectFailedState) {
  logOn();
  // Both handlers are set after logOn, which itself needs a working logon.
  fake.on.TestConnection = [] { return int32_t{1}; };
  fake.on.ClientLogonEx = [](auto...) { return int32_t{3}; };
  click("btCheckConnection");
  EXPECT_EQ(fake.callNames(),
            (std::vector<std::string>{"TestConnection", "ResultString", "ClientLogonEx", "ResultString"}));
  EXPECT_EQ(logLines(*form), QStringList({errorFor(1), "Conectando no servidor: localhost", errorFor(3)}));
  EXPECT_EQ(connectionControls(*form), kReconnectFailed);

  // The button now logs on (the address box is enabled); the mode box comes
  // back only with a logoff.
  form->btClearMessagesClick();
  // Removes the scripted refusal, so the next logon gets the fake's ordinary answer and succeeds.
  fake.on.ClientLogonEx = nullptr;
  click("btLogon");
  EXPECT_EQ(logLines(*form).first(), "Conectando no servidor: localhost");
  EXPECT_EQ(connectionControls(*form), kLoggedOn);
  click("btLogon");
  EXPECT_EQ(connectionControls(*form), kLoggedOff);
}

TEST_F(Connection, GoodResultWritesTheErrorLine) {
  // Zero is the good result and writes nothing; the negative code shows that failures are not
  // limited to positive numbers.
  EXPECT_TRUE(form->GoodResult(0));
  EXPECT_TRUE(logLines(*form).isEmpty());
  EXPECT_FALSE(form->GoodResult(-3));
  EXPECT_EQ(logLines(*form), QStringList{errorFor(-3)});
  fake.on.ResultString = [](BSTR* text, int32_t) { pomra::testing::putText(text, QString()); };
  EXPECT_FALSE(form->GoodResult(-3));
  EXPECT_EQ(logLines(*form).last(), "        *** Error: (-3) ");
}

}  // namespace
