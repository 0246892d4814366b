// The real server as a child process: what it reads from the program at the start, its
// options, and a control connection that outlives a call that timed out.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "LineClient.h"
#include "ServerProcess.h"

namespace pomra::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The line of /proc/<pid>/status that starts with `field`.
std::string statusLine(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return line;
  return {};
}

TEST(ServerProcessTest, ReadsItsPortsAndTokenAndHoldsTheControlConnection) {
  ServerProcess server;
  EXPECT_NE(server.callPort(), 0);
  EXPECT_NE(server.eventsPort(), 0);
  EXPECT_NE(server.httpPort(), 0);
  EXPECT_EQ(server.controlToken().size(), 64u);
  EXPECT_EQ(server.panelAddress(), "http://127.0.0.1:" + std::to_string(server.httpPort()) +
                                       "/#token=" + server.controlToken());
  EXPECT_TRUE(server.sim("State")["ManualClock"]) << "the manual clock unless told";
  // Another client reaches it on the ports read.
  LineClient client(server.callPort());
  EventStream events(server.eventsPort(), client.logon(25, 7));
  server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 1}});
  EXPECT_NO_THROW(events.next());
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// A reply held back longer than the call waits: the call fails naming the method and its
// time-out, and the next call gets its own reply, not the late one.
TEST(ServerProcessTest, AControlCallThatTimesOutLeavesTheConnectionUsable) {
  ServerProcess server;
  server.call("ClientLogonEx", {{"ClientID", 30}, {"ClientType", 1}});  // faults apply to clients' calls
  server.sim("Fault", {{"Kind", "DelayReplies"}, {"Milliseconds", 2000}, {"Count", 1}});
  try {
    server.call("GetPumpsCount", json::object(), 200ms);
    FAIL() << "a reply held back 2 s came within 200 ms";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "GetPumpsCount: no reply within 200 ms");
  }
  const json state = server.sim("State");
  EXPECT_TRUE(state.contains("Pumps")) << "the late reply was taken for the next call's: " << state;
  EXPECT_EQ(server.call("GetPumpsCount")["pCount"], 8);
}

// The same on a plain line client: a late reply is skipped only when its call timed out.
TEST(ServerProcessTest, ALineClientSkipsOnlyTheLateReplyOfACallThatTimedOut) {
  ServerProcess server;
  LineClient client(server.callPort());
  client.logon(31, 1);
  server.sim("Fault", {{"Kind", "DelayReplies"}, {"Milliseconds", 2000}, {"Count", 1}, {"Client", 31}});
  EXPECT_THROW(client.call("GetPumpsCount", json::object(), 200ms), std::runtime_error);
  EXPECT_EQ(client.call("GetPumpsCount")["pCount"], 8);
  // A reply to a request this client never timed out on is still an error.
  client.send({{"jsonrpc", "2.0"}, {"id", 999}, {"method", "GetPumpsCount"}});
  try {
    client.call("GetPumpsCount");
    FAIL() << "a reply to another request was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("reply to another request"), std::string::npos) << e.what();
  }
}

TEST(ServerProcessTest, AProgramPinnedToACpuRunsOnItAloneAndThisProcessIsLeftAsItWas) {
  const std::string before = statusLine(::gettid(), "Cpus_allowed_list:");
  ServerProcess server({.control = false, .program = {.cpu = 0}});
  EXPECT_EQ(statusLine(server.pid(), "Cpus_allowed_list:"), "Cpus_allowed_list:\t0");
  EXPECT_EQ(statusLine(::gettid(), "Cpus_allowed_list:"), before);
}

TEST(ServerProcessTest, AServerThatDoesNotStartThrowsWithItsLog) {
  try {
    ServerProcess server({.args = {"--state", "/nonexistent-folder/station.db"}});
    FAIL() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("did not listen"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("/nonexistent-folder/station.db"), std::string::npos) << e.what();
  }
}

TEST(ServerProcessTest, ALogDiscardedIsNotKept) {
  ServerProcess server({.program = {.log = Program::Log::Discarded}});
  server.sim("State");
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.log(), "");
}

}  // namespace
}  // namespace pomra::testing
