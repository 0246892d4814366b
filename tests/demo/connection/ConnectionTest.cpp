// Logon, logoff and the connection check without a window, on the scripted
// library: the calls, the lines and the state the controls are left in.
#include <gtest/gtest.h>

#include <charconv>

#include <QDateTime>

#include "Connection.h"
#include "ScriptedTest.h"
#include "TestNames.h"
#include "pomra_codes.h"

using namespace pomra::testing;
using pomra::Result;

namespace {

using pomra::testing::PrintTo;

// The first flag says that the address can be edited and the second that the mode can. Between the
// logged-on state and the failed reconnect below only the first flag differs, so it is the one
// that tells the button whether to log on or off.
constexpr ConnectionState kLoggedOff{true, true, false};
constexpr ConnectionState kLoggedOn{false, false, true};
// A check whose reconnect was refused: the address is free, the mode still is not.
constexpr ConnectionState kReconnectFailed{true, false, true};

// Chooses the function under test: Logon runs LogonOrLogoff and Check runs CheckConnection.
enum class Button { Logon, Check };

// Rows are filled by position. The four library results share one type, so a value in the wrong
// column still compiles; the order is connection test, logon, clock, logoff.
struct ConnectionCase {
  const char* name;
  ConnectionState before;
  Button button;
  // What the library answers; Ok unless the row says otherwise.
  Result testConnection = Result::Ok;
  Result logon = Result::Ok;
  Result setDateTime = Result::Ok;
  Result logoff = Result::Ok;
  // The calls in the order they are made, with ResultString after each one that fails.
  Names calls;
  std::vector<const char*> lines;  // an error line is written as "error <code>"
  ConnectionState after;
};

// Turns a row's short form into the line the log should hold: "error 3" becomes the full error
// line for code 3, and other text is taken as it is.
QString lineFor(const char* line) {
  int32_t code = 0;
  const std::string text(line);
  // Searching backwards from position 0 can match at the start alone, so this is a test for the
  // prefix.
  if (text.rfind("error ", 0) == 0) {
    // The prefix is 6 characters long, and the digits follow it directly. If there were none, the
    // code would stay 0.
    std::from_chars(text.data() + 6, text.data() + text.size(), code);
    return errorLineFor(code);
  }
  return QString::fromUtf8(line);
}

// The address in this line has to match the one in the request that the table test builds.
const char* const kConnecting = "Conectando no servidor: localhost";
const char* const kClockSet = "Data e Hora do concentrador atualizada com sucesso";

// A failed clock setting does not undo the logon, and a failed logoff still frees the controls. A
// failing check writes its error and then goes through the same logon as the button, whatever
// state it started in.
const ConnectionCase kCases[] = {
    {"LogonSetsTheClock", kLoggedOff, Button::Logon, Result::Ok, Result::Ok, Result::Ok, Result::Ok,
     {"ClientLogonEx", "SetDateTime"}, {kConnecting, kClockSet}, kLoggedOn},
    {"RefusedLogonLeavesTheControls", kLoggedOff, Button::Logon, Result::Ok, Result::ConnectFailed, Result::Ok,
     Result::Ok, {"ClientLogonEx", "ResultString"}, {kConnecting, "error 3"}, kLoggedOff},
    {"FailedClockSettingStaysLoggedOn", kLoggedOff, Button::Logon, Result::Ok, Result::Ok, Result::NotConnected,
     Result::Ok, {"ClientLogonEx", "SetDateTime", "ResultString"}, {kConnecting, "error 1"}, kLoggedOn},
    {"LogoffFreesTheControls", kLoggedOn, Button::Logon, Result::Ok, Result::Ok, Result::Ok, Result::Ok,
     {"ClientLogoff"}, {"Desconectando do servidor: localhost"}, kLoggedOff},
    {"FailingLogoffStillLogsOff", kLoggedOn, Button::Logon, Result::Ok, Result::Ok, Result::Ok,
     Result::NotConnected, {"ClientLogoff", "ResultString"}, {"Desconectando do servidor: localhost", "error 1"},
     kLoggedOff},
    {"CheckOnAWorkingConnection", kLoggedOn, Button::Check, Result::Ok, Result::Ok, Result::Ok, Result::Ok,
     {"TestConnection"}, {"Conexao com PomraServer OK!"}, kLoggedOn},
    {"FailingCheckBeforeLogonLogsOn", kLoggedOff, Button::Check, Result::NotConnected, Result::Ok, Result::Ok,
     Result::Ok, {"TestConnection", "ResultString", "ClientLogonEx", "SetDateTime"},
     {"error 1", kConnecting, kClockSet}, kLoggedOn},
    {"FailingCheckWhileLoggedOnLogsOnAgain", kLoggedOn, Button::Check, Result::ConnectionLost, Result::Ok,
     Result::Ok, Result::Ok, {"TestConnection", "ResultString", "ClientLogonEx", "SetDateTime"},
     {"error 5", kConnecting, kClockSet}, kLoggedOn},
    {"FailedReconnectFreesOnlyTheAddress", kLoggedOn, Button::Check, Result::NotConnected, Result::ConnectFailed,
     Result::Ok, Result::Ok, {"TestConnection", "ResultString", "ClientLogonEx", "ResultString"},
     {"error 1", kConnecting, "error 3"}, kReconnectFailed},
    {"AfterAFailedReconnectTheButtonLogsOn", kReconnectFailed, Button::Logon, Result::Ok, Result::Ok, Result::Ok,
     Result::Ok, {"ClientLogonEx", "SetDateTime"}, {kConnecting, kClockSet}, kLoggedOn},
};

// The parameter interface is added on its own because ScriptedTest already brings the test base
// class; TestWithParam would add a second one.
class ConnectionTable : public ScriptedTest, public ::testing::WithParamInterface<ConnectionCase> {};

TEST_P(ConnectionTable, CallsWritesAndLeavesTheControls) {
  const ConnectionCase& c = GetParam();
  fake.on.TestConnection = [&] { return pomra::code(c.testConnection); };
  // The pack accepts all nine logon arguments, which are checked in a separate test below.
  fake.on.ClientLogonEx = [&](auto...) { return pomra::code(c.logon); };
  fake.on.SetDateTime = [&](double) { return pomra::code(c.setDateTime); };
  fake.on.ClientLogoff = [&] { return pomra::code(c.logoff); };
  // The functions change the state in place, so they work on a copy and the row stays as it is for
  // the comparison.
  ConnectionState state = c.before;
  const LogonRequest request{QStringLiteral("localhost")};
  if (c.button == Button::Logon) {
    LogonOrLogoff(*lib, log, state, request);
  } else {
    CheckConnection(*lib, log, state, request);
  }
  EXPECT_EQ(fake.callNames(), c.calls) << fake.transcript();
  QStringList expected;
  for (const char* line : c.lines) expected.append(lineFor(line));
  EXPECT_EQ(log.lines, expected);
  EXPECT_EQ(state, c.after);
}

INSTANTIATE_TEST_SUITE_P(Buttons, ConnectionTable, ::testing::ValuesIn(kCases), PrintedName{});

class Logon : public ScriptedTest {};

// The logon's arguments: client 25, the type of the mode, the address as typed,
// the ports, a 10 s timeout; then the clock as it is now.
TEST_F(Logon, SendsTheModeTheAddressAsTypedAndThePorts) {
  // The two passes cover both modes: without events the logon sends type 1, with events type 7.
  for (const bool events : {false, true}) {
    fake.calls.clear();
    // The state is set afresh in each pass. Left logged on by the first, it would turn the second
    // into a logoff.
    ConnectionState state = kLoggedOff;
    // The clock is read before and after the call, so the time sent can be checked without knowing
    // it exactly.
    const double before = pomra::format::oleDate(QDateTime::currentDateTime());
    LogonOrLogoff(*lib, log, state, LogonRequest{QStringLiteral("  10.0.0.7 "), events, 6001, 6002});
    const double after = pomra::format::oleDate(QDateTime::currentDateTime());
    ASSERT_EQ(fake.calls.size(), 2u) << fake.transcript();
    // The blanks around the address are still there, so it is passed on untrimmed.
    EXPECT_EQ(fake.calls[0].args, (std::vector<std::string>{"25", events ? "7" : "1", "\"  10.0.0.7 \"", "6001",
                                                            "6002", "10000", "0", "0", "0"}));
    double sent = 0;
    const std::string& text = fake.calls[1].args.at(0);
    // The fake keeps arguments as text, so the time is turned back into a number before it is
    // compared with the two clock readings.
    std::from_chars(text.data(), text.data() + text.size(), sent);
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, after);
  }
  // The log is not cleared between the passes, so this is the first one's line. One blank belongs
  // to the message and two to the address, and the trailing one is kept too.
  EXPECT_EQ(log.lines.first(), QStringLiteral("Conectando no servidor:   10.0.0.7 "));
}

}  // namespace
