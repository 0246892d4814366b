// The pomra-server program: its options, its port line and a clean stop on a signal.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "LineClient.h"
#include "ListenAddress.h"
#include "Methods.h"
#include "ServerProcess.h"
#include "TestNames.h"

namespace pomra::server::tests {
namespace {

using pomra::testing::PrintTo;

// Starts the server as a child process and checks what can be seen from outside: the lines on
// stdout, the log on stderr, the exit status and the token file. A typical test asks for port 0,
// learns the real ports from the start-up lines, connects or signals, and then collects the exit
// status and the log. That order matters, because the log is complete once the program has closed
// stderr, and allStderr hands its text over, so a second call would find it gone. Tables of rows
// vary the taken port, the listen address, the output mode and the bad arguments.
// ListenAddressTest alone starts no program and calls the address functions directly.
std::string firstLineOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The option list is kept by hand, so a new option goes unchecked until its name is added here.
TEST(ProgramTest, HelpNamesEveryOption) {
  Program p({"--help"});
  const std::string help = p.allStdout();
  for (const char* option : {"--call-port", "--events-port", "--listen", "--station", "--traffic", "--rate", "--seed",
                             "--manual-clock", "--state", "--control-token-file", "--control-token-group", "--http-port",
                             "--no-io-uring", "--idle-client-after"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
  EXPECT_EQ(p.exitStatus(), 0);
}

TEST(ProgramTest, VersionIsTheProjects) {
  Program p({"--version"});
  // The macro has to be a string literal, since it is joined to its neighbours at compile time.
  // The comparison is exact, so one more line or space on stdout fails it.
  EXPECT_EQ(p.allStdout(), "pomra-server " POMRA_SERVER_VERSION "\n");
  EXPECT_EQ(p.exitStatus(), 0);
}

// The manual page is made from the help: each start-up line an entry of its own (not
// run together into one paragraph), every control method of the table, the files.
TEST(ProgramTest, HelpShowsTheStartUpLinesTheControlMethodsAndTheFiles) {
  Program p({"--help"});
  const std::string help = p.allStdout();
  // The line breaks on both sides are part of the search: they prove that the line stands alone,
  // indented by two spaces.
  EXPECT_NE(help.find("\n  pomra-server listening calls=<port> events=<port>\n"), std::string::npos) << help;
  EXPECT_NE(help.find("\n  pomra-server panel http://<address>:<port>/#token=<control token>\n"), std::string::npos)
      << help;
  for (const auto& method : methods()) {
    // The space after the name keeps a method from being found through a longer name that begins
    // with it.
    const bool listed = help.find("\n  " + std::string(method.name) + " ") != std::string::npos;
    // Checked both ways: a control method left out of the help fails, and so does a method of
    // another family listed there in this form.
    EXPECT_EQ(listed, method.family == Family::Control) << method.name;
  }
  EXPECT_NE(help.find("\nFiles:\n"), std::string::npos) << help;
  EXPECT_NE(help.find("control-token"), std::string::npos);
  EXPECT_NE(help.find("station.db"), std::string::npos);
  // A terminal's width, but for the one line a reader copies whole.
  for (size_t start = 0, end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
    // A line that begins with two spaces and a brace is the one let off the limit.
    if (help.compare(start, 3, "  {") != 0) {
      // The length leaves out the line break and counts bytes: 80 passes, 81 fails, and a
      // character outside ASCII counts more than once.
      EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
    }
  }
  EXPECT_EQ(p.exitStatus(), 0);
}

// The two lines a started program prints, parsed.
struct StartUp {
  // Zero means not read yet; a running server has to print the real port even when it was asked
  // for port 0.
  uint16_t callPort = 0;
  uint16_t eventsPort = 0;
  std::string panelHost;  // as printed: 127.0.0.1, [::1]
  uint16_t panelPort = 0;
};

// Reads the first two lines of stdout in the order the program prints them, so it must be called
// before anything else reads stdout. Each pattern has to match a whole line with its line break,
// so a line cut short by the deadline or by an early exit throws, and gtest reports the exception
// as a failure of the calling test.
StartUp readStartUp(Program& p) {
  StartUp s;
  const std::string ports = p.stdoutLine();
  const std::string panel = p.stdoutLine();
  std::smatch m;
  if (!std::regex_match(ports, m, std::regex("pomra-server listening calls=(\\d+) events=(\\d+)\n")))
    throw std::runtime_error("no port line: " + ports);
  // Both ports are copied out here because the next match fills m again.
  s.callPort = static_cast<uint16_t>(std::stoi(m[1]));
  s.eventsPort = static_cast<uint16_t>(std::stoi(m[2]));
  if (!std::regex_match(panel, m, std::regex("pomra-server panel http://(.+):(\\d+)/#token=\\w+\n")))
    throw std::runtime_error("no panel line: " + panel);
  s.panelHost = m[1];
  s.panelPort = static_cast<uint16_t>(std::stoi(m[2]));
  return s;
}

// Rows: which of a running server's ports a second one is started on.
struct TakenPort {
  std::string name;
  const char* option;
  // A pointer to the member, not a number, because the port is known only once the first server
  // has started and printed it.
  uint16_t StartUp::*port;
};

class PortInUseTest : public ::testing::TestWithParam<TakenPort> {};

// The second start names the port, suggests the likely holder, and leaves no token file behind.
TEST_P(PortInUseTest, NamesThePortAndWritesNoTokenFile) {
  // Port 0 lets the system choose free ports, so tests running side by side don't collide.
  Program first({"--call-port", "0", "--events-port", "0", "--http-port", "0", "--traffic", "off"});
  const StartUp running = readStartUp(first);
  const uint16_t taken = running.*GetParam().port;
  TempFolder folder;
  const std::filesystem::path tokenFile = folder.path() / "control-token";
  std::vector<std::string> args{"--call-port", "0", "--events-port", "0", "--http-port", "0", "--traffic", "off",
                                "--state", ":memory:", "--control-token-file", tokenFile.string()};
  // Replaces the "0" that follows the row's option. With "--events-port" and a taken port 40123,
  // the pair "--events-port", "0" becomes "--events-port", "40123", while the other two ports stay
  // free. The row's option must therefore be in args with a value after it.
  const auto option = std::find(args.begin(), args.end(), GetParam().option);
  *(option + 1) = std::to_string(taken);
  Program second(args);
  // Reading to the end of stdout also waits for the second server to give up. Nothing may be
  // printed, not even for the two ports that were free.
  EXPECT_EQ(second.allStdout(), "");
  EXPECT_EQ(second.exitStatus(), 1);
  // Taken once into a variable, because the checks below search the same text several times.
  const std::string log = second.allStderr();
  EXPECT_NE(log.find("pomra-server: 127.0.0.1:" + std::to_string(taken) +
                     " is in use — is the pomra-server service running?\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(std::filesystem::exists(tokenFile));
  EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << "not even a temporary file";
  // A successful start logs this line with the file's path, so a failed one must not point to a
  // file that isn't there.
  EXPECT_EQ(log.find("control token:"), std::string::npos) << log;
  // The first server goes on serving.
  LineClient c(running.callPort);
  c.logon(25, 1);
  EXPECT_EQ(c.call("GetPumpsCount")["pCount"], 8);
}

INSTANTIATE_TEST_SUITE_P(Table, PortInUseTest,
                         ::testing::Values(TakenPort{"Calls", "--call-port", &StartUp::callPort},
                                           TakenPort{"Events", "--events-port", &StartUp::eventsPort},
                                           TakenPort{"Panel", "--http-port", &StartUp::panelPort}),
                         pomra::testing::PrintedName{});

// A token file that a second start found and kept is left as it was.
TEST(ProgramTest, AFailedStartLeavesAKeptTokenFileAsItWas) {
  Program first({"--call-port", "0", "--events-port", "0", "--http-port", "0", "--traffic", "off"});
  const StartUp running = readStartUp(first);
  TempFolder folder;
  const std::filesystem::path tokenFile = folder.path() / "control-token";
  {
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before its time is read below.
    std::ofstream(tokenFile) << "an-operators-own-token_1234\n";
    // Owner only, because the server refuses a token file that other users can read. That refusal
    // also exits with 1, so without this line the test could pass without ever getting as far as
    // the taken port.
    std::filesystem::permissions(tokenFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  const auto written = std::filesystem::last_write_time(tokenFile);
  // The call port of the running server is what makes this start fail; the other ports are free.
  Program second({"--call-port", std::to_string(running.callPort), "--events-port", "0", "--http-port", "0", "--state",
                  ":memory:", "--control-token-file", tokenFile.string()});
  // Waits for the program to end, so the file is looked at when nothing can change it any more.
  EXPECT_EQ(second.exitStatus(), 1);
  EXPECT_EQ(firstLineOf(tokenFile), "an-operators-own-token_1234");
  // Catches a rewrite with the same content, which the comparison of the text would miss.
  EXPECT_EQ(std::filesystem::last_write_time(tokenFile), written);
}

// Rows: a listen address, and the host of the panel's address that a browser opens.
struct ListenRow {
  std::string name;
  std::string listen;
  // As printed in an address, so an IPv6 host is in brackets.
  std::string panelHost;
};

class PanelAddressTest : public ::testing::TestWithParam<ListenRow> {};

TEST_P(PanelAddressTest, IsOneABrowserCanOpen) {
  Program p({"--listen", GetParam().listen, "--call-port", "0", "--events-port", "0", "--http-port", "0", "--traffic",
             "off", "--state", ":memory:"});
  const StartUp s = readStartUp(p);
  EXPECT_EQ(s.panelHost, GetParam().panelHost);
  // The client takes a bare address, so the brackets that belong to the printed form come off:
  // "[::1]" has five characters, and the three from index 1 are "::1".
  httplib::Client browser(s.panelHost.front() == '[' ? s.panelHost.substr(1, s.panelHost.size() - 2) : s.panelHost,
                          s.panelPort);
  const auto page = browser.Get("/");
  // Stops the test here on a failed request, since page is dereferenced next.
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  p.signal(SIGTERM);
  // Zero shows that the program handled the signal itself: had SIGTERM killed it, exitStatus would
  // return 128 + 15 = 143.
  EXPECT_EQ(p.exitStatus(), 0);
}

// A wildcard address is nothing a browser can open, so it becomes the loopback of its own family;
// a loopback address is printed as given.
INSTANTIATE_TEST_SUITE_P(Table, PanelAddressTest,
                         ::testing::Values(ListenRow{"Loopback", "127.0.0.1", "127.0.0.1"},
                                           ListenRow{"EveryIpv4Address", "0.0.0.0", "127.0.0.1"},
                                           ListenRow{"Ipv6Loopback", "::1", "[::1]"},
                                           ListenRow{"EveryIpv6Address", "::", "[::1]"}),
                         pomra::testing::PrintedName{});

// Rows: a listen address, the address a browser on this machine opens, and how a message names port 5125 on it.
struct AddressRow {
  std::string name;
  std::string listen;
  std::string browsable;
  // Keeps the address as it was given, wildcard included; only browsable replaces it.
  std::string endpoint;
};

class ListenAddressTest : public ::testing::TestWithParam<AddressRow> {};

TEST_P(ListenAddressTest, BrowsableAndNamed) {
  EXPECT_EQ(browsableAddress(GetParam().listen), GetParam().browsable);
  EXPECT_EQ(endpointText(GetParam().listen, 5125), GetParam().endpoint);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListenAddressTest,
    ::testing::Values(AddressRow{"EveryIpv4Address", "0.0.0.0", "127.0.0.1", "0.0.0.0:5125"},
                      AddressRow{"EveryIpv6Address", "::", "::1", "[::]:5125"},
                      AddressRow{"EveryIpv6AddressLongForm", "0:0:0:0:0:0:0:0", "::1", "[0:0:0:0:0:0:0:0]:5125"},
                      AddressRow{"AnotherLoopback", "127.0.0.2", "127.0.0.2", "127.0.0.2:5125"},
                      AddressRow{"OneInterface", "192.168.10.20", "192.168.10.20", "192.168.10.20:5125"},
                      AddressRow{"OneIpv6Interface", "fd00::2", "fd00::2", "[fd00::2]:5125"},
                      AddressRow{"Ipv4MappedWildcardIsNoWildcard", "::ffff:0.0.0.0", "::ffff:0.0.0.0",
                                 "[::ffff:0.0.0.0]:5125"}),
    pomra::testing::PrintedName{});

// Rows: how the server sends its output, and what its log says of it.
struct OutputRow {
  std::string name;
  std::vector<std::string> extraArgs;
  std::string outputLine;  // a part of the log's "output:" line
};

class ServesAndStopsTest : public ::testing::TestWithParam<OutputRow> {};

TEST_P(ServesAndStopsTest, PrintsItsPortsServesAndStopsCleanlyOnSigterm) {
  std::vector<std::string> args{"--call-port", "0", "--events-port", "0", "--http-port", "0", "--traffic", "off",
                                "--manual-clock"};
  args.insert(args.end(), GetParam().extraArgs.begin(), GetParam().extraArgs.end());
  Program p(args);
  // Only the port line is read; the panel line stays in the pipe until exitStatus reads the rest.
  const std::string line = p.stdoutLine();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex("pomra-server listening calls=(\\d+) events=(\\d+)\n"))) << line;
  LineClient c(static_cast<uint16_t>(std::stoi(m[1])));
  c.logon(25, 1);
  // The reply doesn't matter here: the call is made so that its name can be looked for in the log.
  c.call("Authorise", {{"ID", 101}});
  EXPECT_EQ(c.call("GetPumpsCount")["pCount"], 8);
  p.signal(SIGTERM);
  EXPECT_EQ(p.exitStatus(), 0);
  // Read after the exit, so that the last lines, "stopped" among them, are in it.
  const std::string log = p.allStderr();
  EXPECT_NE(log.find("logon: client 25"), std::string::npos) << log;
  EXPECT_NE(log.find("Authorise"), std::string::npos) << log;
  // The default row's text is also the beginning of the other row's, so that row passes whichever
  // way the kernel allows.
  EXPECT_NE(log.find(GetParam().outputLine), std::string::npos) << log;
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
}

// By default the log says which way output goes: io_uring where the kernel allows it, else one send each.
INSTANTIATE_TEST_SUITE_P(Output, ServesAndStopsTest,
                         ::testing::Values(OutputRow{"Default", {}, "output: one "},
                                           OutputRow{"NoIoUring", {"--no-io-uring"}, "output: one send per connection"}),
                         pomra::testing::PrintedName{});

TEST(ProgramTest, PrintsThePanelsAddressWithTheTokenOfItsFileOnce) {
  // The process id in the name keeps test runs at the same time apart.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("program-test-panel-token-" + std::to_string(::getpid()));
  // A file left by an earlier process with the same id would be kept and used, and the test would
  // not see the server make its own.
  std::filesystem::remove(file);
  Program p({"--call-port", "0", "--events-port", "0", "--http-port", "0", "--traffic", "off", "--control-token-file",
             file.string()});
  EXPECT_NE(p.stdoutLine().find("listening"), std::string::npos);
  const std::string panel = p.stdoutLine();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(panel, m, std::regex("pomra-server panel http://127\\.0\\.0\\.1:(\\d+)/#token=(\\w+)\n")))
      << panel;
  // The port asked for was 0; the address must hold the one the system gave.
  EXPECT_NE(m[1], "0");
  EXPECT_EQ(m[2], firstLineOf(file));
  p.signal(SIGTERM);
  EXPECT_EQ(p.exitStatus(), 0);
  const std::string log = p.allStderr();
  // The match refers to the text of panel, so that string has to live until here.
  EXPECT_EQ(log.find(m[2].str()), std::string::npos) << "the log never holds the token";
  std::filesystem::remove(file);
}

// Under a service manager stdout goes to the system's log: the address there holds no
// token, and a page opened without one is told the token's file and the group that may read it.
TEST(ProgramTest, UnderAServiceManagerThePageNamesTheTokenFileAndItsGroup) {
  // The test's own group is one that an ordinary user may give a file to, so no special rights are
  // needed.
  const group* own = ::getgrgid(::getgid());
  ASSERT_NE(own, nullptr);
  // Copied at once, because getgrgid may reuse its storage on a later call.
  const std::string groupName = own->gr_name;
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("program-test-service-token-" + std::to_string(::getpid()));
  std::filesystem::remove(file);
  Program p({"--call-port", "0", "--events-port", "0", "--http-port", "0", "--traffic", "off", "--control-token-file",
             file.string(), "--control-token-group", groupName},
            {.stdoutIsSocket = true});
  EXPECT_NE(p.stdoutLine().find("listening"), std::string::npos);
  const std::string panel = p.stdoutLine();
  std::smatch m;
  // The space straight after the slash is the check: an address with a token would go on with
  // "#token=" there.
  ASSERT_TRUE(std::regex_search(panel, m, std::regex("pomra-server panel http://127\\.0\\.0\\.1:(\\d+)/ ")))
      << panel;
  // A missing or empty file can't make this pass by accident: firstLineOf would return an empty
  // string, which find reports at position 0, not as npos.
  EXPECT_EQ(panel.find(firstLineOf(file)), std::string::npos) << "the log never holds the token";
  httplib::Client http("127.0.0.1", std::stoi(m[1]));
  const auto reply = http.Get("/api/events");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  const std::string message = nlohmann::json::parse(reply->body)["error"]["message"];
  // The panel speaks Portuguese: "grupo" is group, and "enquanto o arquivo existir" means while
  // the file exists.
  for (const std::string& part : {file.string(), "grupo " + groupName, std::string("enquanto o arquivo existir")})
    EXPECT_NE(message.find(part), std::string::npos) << part << " in " << message;
  // "imprimiu" means printed: a page that sent the reader to a printed address would mislead,
  // since the one printed here holds no token.
  EXPECT_EQ(message.find("imprimiu"), std::string::npos) << "no address with the token was printed: " << message;
  p.signal(SIGTERM);
  EXPECT_EQ(p.exitStatus(), 0);
  std::filesystem::remove(file);
}

TEST(ProgramTest, ListeningBeyondTheLoopbackWarns) {
  Program p({"--listen", "0.0.0.0", "--call-port", "0", "--events-port", "0", "--http-port", "0", "--traffic", "off"});
  EXPECT_NE(p.stdoutLine().find("listening"), std::string::npos);
  // SIGINT instead of the SIGTERM used elsewhere, so both signals are shown to end with status 0.
  p.signal(SIGINT);
  EXPECT_EQ(p.exitStatus(), 0);
  EXPECT_NE(p.allStderr().find("any host"), std::string::npos);
}

// Two runs share one file: the first creates it, and the second must refuse it once its
// permissions are wider. The inner block ends the first program before the second starts.
TEST(ProgramTest, NamesTheControlTokensFileAndRefusesOneOthersCanRead) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("program-test-token-" + std::to_string(::getpid()));
  std::filesystem::remove(file);
  {
    Program p({"--call-port", "0", "--events-port", "0", "--http-port", "0", "--traffic", "off", "--control-token-file", file.string()});
    EXPECT_NE(p.stdoutLine().find("listening"), std::string::npos);
    p.signal(SIGTERM);
    EXPECT_EQ(p.exitStatus(), 0);
    const std::string log = p.allStderr();
    EXPECT_NE(log.find("control token: " + file.string()), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(log.find(firstLineOf(file)), std::string::npos) << "the token itself is never logged";
  }
  // Adds the one permission to those the server set, without replacing them; a single read bit for
  // others is enough to be refused.
  std::filesystem::permissions(file, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
  Program p({"--call-port", "0", "--events-port", "0", "--http-port", "0", "--control-token-file", file.string()});
  EXPECT_EQ(p.allStdout(), "");
  EXPECT_EQ(p.exitStatus(), 1);
  EXPECT_NE(p.allStderr().find("other users can read"), std::string::npos);
  std::filesystem::remove(file);
}

struct BadArguments {
  const char* name;
  std::vector<std::string> args;
};

// Any non-zero status will do here, whereas the tests of a taken port and a readable token file
// want exactly 1.
class BadArgumentsTest : public ::testing::TestWithParam<BadArguments> {};

TEST_P(BadArgumentsTest, EndWithAnErrorAndNoPortLine) {
  Program p(GetParam().args);
  EXPECT_EQ(p.allStdout(), "");
  EXPECT_NE(p.exitStatus(), 0);
}

// Port 65536 is the first that doesn't fit in 16 bits, 65535 being the last that does. The empty
// token file is an argument of its own with no characters, unlike the seed, which has no argument
// after it. The station file and the group rows rely on the machine having neither.
INSTANTIATE_TEST_SUITE_P(Table, BadArgumentsTest,
                         ::testing::Values(BadArguments{"CallPortPast16Bits", {"--call-port", "70000"}},
                                           BadArguments{"NegativeRate", {"--rate", "-1"}},
                                           BadArguments{"TrafficMaybe", {"--traffic", "maybe"}},
                                           BadArguments{"ListenNotAnAddress", {"--listen", "not-an-address"}},
                                           BadArguments{"NoSuchStationFile", {"--station", "/nonexistent.json"}},
                                           BadArguments{"UnknownOption", {"--bogus"}},
                                           BadArguments{"SeedWithoutItsValue", {"--seed"}},
                                           BadArguments{"EmptyTokenFile", {"--control-token-file", ""}},
                                           BadArguments{"HttpPortPast16Bits", {"--http-port", "65536"}},
                                           BadArguments{"NoSuchTokenGroup", {"--control-token-group", "no-such-group-for-pomra"}}),
                         pomra::testing::PrintedName{});

}  // namespace
}  // namespace pomra::server::tests
