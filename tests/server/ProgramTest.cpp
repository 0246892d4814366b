// The pomra-server program: its options, its port line and a clean stop on a signal.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "LineClient.h"
#include "Program.h"
#include "TestNames.h"

namespace pomra::server::tests {
namespace {

using pomra::testing::PrintTo;

std::string firstLineOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(ProgramTest, HelpNamesEveryOption) {
  Program p({"--help"});
  const std::string help = p.allStdout();
  for (const char* option : {"--call-port", "--events-port", "--listen", "--station", "--traffic", "--rate", "--seed",
                             "--manual-clock", "--state", "--control-token-file", "--control-token-group", "--http-port",
                             "--no-io-uring"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
  EXPECT_EQ(p.exitStatus(), 0);
}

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
  const std::string line = p.stdoutLine();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex("pomra-server listening calls=(\\d+) events=(\\d+)\n"))) << line;
  LineClient c(static_cast<uint16_t>(std::stoi(m[1])));
  c.logon(25, 1);
  c.call("Authorise", {{"ID", 101}});
  EXPECT_EQ(c.call("GetPumpsCount")["pCount"], 8);
  p.signal(SIGTERM);
  EXPECT_EQ(p.exitStatus(), 0);
  const std::string log = p.allStderr();
  EXPECT_NE(log.find("logon: client 25"), std::string::npos) << log;
  EXPECT_NE(log.find("Authorise"), std::string::npos) << log;
  EXPECT_NE(log.find(GetParam().outputLine), std::string::npos) << log;
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
}

// By default the log says which way output goes: io_uring where the kernel allows it, else one send each.
INSTANTIATE_TEST_SUITE_P(Output, ServesAndStopsTest,
                         ::testing::Values(OutputRow{"Default", {}, "output: one "},
                                           OutputRow{"NoIoUring", {"--no-io-uring"}, "output: one send per connection"}),
                         pomra::testing::PrintedName{});

TEST(ProgramTest, PrintsThePanelsAddressWithTheTokenOfItsFileOnce) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("program-test-panel-token-" + std::to_string(::getpid()));
  std::filesystem::remove(file);
  Program p({"--call-port", "0", "--events-port", "0", "--http-port", "0", "--traffic", "off", "--control-token-file",
             file.string()});
  EXPECT_NE(p.stdoutLine().find("listening"), std::string::npos);
  const std::string panel = p.stdoutLine();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(panel, m, std::regex("pomra-server panel http://127\\.0\\.0\\.1:(\\d+)/#token=(\\w+)\n")))
      << panel;
  EXPECT_NE(m[1], "0");
  EXPECT_EQ(m[2], firstLineOf(file));
  p.signal(SIGTERM);
  EXPECT_EQ(p.exitStatus(), 0);
  const std::string log = p.allStderr();
  EXPECT_EQ(log.find(m[2].str()), std::string::npos) << "the log never holds the token";
  std::filesystem::remove(file);
}

// Under a service manager stdout goes to the system's log: the address there holds no
// token, and a page opened without one is told the token's file and the group that may read it.
TEST(ProgramTest, UnderAServiceManagerThePageNamesTheTokenFileAndItsGroup) {
  const group* own = ::getgrgid(::getgid());
  ASSERT_NE(own, nullptr);
  const std::string groupName = own->gr_name;
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("program-test-service-token-" + std::to_string(::getpid()));
  std::filesystem::remove(file);
  Program p({"--call-port", "0", "--events-port", "0", "--http-port", "0", "--traffic", "off", "--control-token-file",
             file.string(), "--control-token-group", groupName},
            {}, true);
  EXPECT_NE(p.stdoutLine().find("listening"), std::string::npos);
  const std::string panel = p.stdoutLine();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(panel, m, std::regex("pomra-server panel http://127\\.0\\.0\\.1:(\\d+)/ ")))
      << panel;
  EXPECT_EQ(panel.find(firstLineOf(file)), std::string::npos) << "the log never holds the token";
  httplib::Client http("127.0.0.1", std::stoi(m[1]));
  const auto reply = http.Get("/api/events");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  const std::string message = nlohmann::json::parse(reply->body)["error"]["message"];
  for (const std::string& part : {file.string(), "grupo " + groupName, std::string("enquanto o arquivo existir")})
    EXPECT_NE(message.find(part), std::string::npos) << part << " in " << message;
  EXPECT_EQ(message.find("imprimiu"), std::string::npos) << "no address with the token was printed: " << message;
  p.signal(SIGTERM);
  EXPECT_EQ(p.exitStatus(), 0);
  std::filesystem::remove(file);
}

TEST(ProgramTest, ListeningBeyondTheLoopbackWarns) {
  Program p({"--listen", "0.0.0.0", "--call-port", "0", "--events-port", "0", "--http-port", "0", "--traffic", "off"});
  EXPECT_NE(p.stdoutLine().find("listening"), std::string::npos);
  p.signal(SIGINT);
  EXPECT_EQ(p.exitStatus(), 0);
  EXPECT_NE(p.allStderr().find("any host"), std::string::npos);
}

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

class BadArgumentsTest : public ::testing::TestWithParam<BadArguments> {};

TEST_P(BadArgumentsTest, EndWithAnErrorAndNoPortLine) {
  Program p(GetParam().args);
  EXPECT_EQ(p.allStdout(), "");
  EXPECT_NE(p.exitStatus(), 0);
}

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
