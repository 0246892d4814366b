// Hostile peers against the real pomra-server program, all at once, while a
// well-behaved client keeps calling and must be served throughout.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "LineClient.h"
#include "Program.h"
#include "pomra_codes.h"

namespace pomra::server::tests {
namespace {

using namespace std::chrono_literals;

// The server's deadlines, as documented: a line must end within 5 s of its first byte, and a
// connection must log on (or subscribe, or present the control token) within 10 s.
constexpr auto kLineDeadline = 5s;
constexpr auto kIdentifyDeadline = 10s;
constexpr auto kGrace = 5s;  // for a loaded machine

struct Hostile {
  const char* name;
  // Runs the hostile peer and checks what the server did about it; returns a failure, empty when none.
  std::function<std::string(uint16_t callPort, const std::string& token)> run;
};

std::string expectError(const json& reply, int32_t code) {
  if (!reply.contains("error")) return "no error: " + reply.dump();
  if (reply["error"]["code"] != code) return "error " + reply["error"].dump() + ", expected " + std::to_string(code);
  return {};
}

std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

const Hostile kHostile[] = {
    {"HalfLine",
     [](uint16_t port, const std::string&) -> std::string {
       LineClient c(port);
       c.logon(60, 1);
       c.sendRaw(R"({"jsonrpc":"2.0","id":2,"method":"GetPu)");
       if (!c.closedWithin(kLineDeadline + kGrace)) return "a half line was held open";
       LineClient again(port);
       again.logon(60, 1);  // the ClientID is free again
       return {};
     }},
    {"SilentConnection",
     [](uint16_t port, const std::string&) -> std::string {
       LineClient c(port);
       return c.closedWithin(kIdentifyDeadline + kGrace) ? std::string() : "a silent connection was held open";
     }},
    {"DeepNesting",
     [](uint16_t port, const std::string&) -> std::string {
       LineClient c(port);
       c.logon(61, 1);
       c.sendRaw(R"({"jsonrpc":"2.0","id":1,"method":"GetPumpsCount","params":)" + nested(12000) + "}\n");
       return expectError(c.readMessage(), JsonRpc::InvalidRequest);
     }},
    {"FaultListPastItsBound",
     [](uint16_t port, const std::string& token) -> std::string {
       LineClient c(port);
       c.call("sim.Authenticate", {{"Token", token}});
       json batch = json::array();
       for (int i = 0; i < 64; ++i)
         batch.push_back({{"jsonrpc", "2.0"}, {"id", i}, {"method", "sim.Fault"},
                          {"params", {{"Kind", "RefuseCalls"}, {"Client", 999}, {"Count", 0}}}});
       c.send(batch);
       const json replies = c.readMessage();
       if (!replies.is_array() || replies.size() != 64) return "not 64 replies: " + replies.dump().substr(0, 200);
       const std::string beyond =
           expectError(c.request("sim.Fault", {{"Kind", "RefuseCalls"}, {"Client", 999}, {"Count", 0}}),
                       code(Result::CallRefused));
       c.call("sim.Fault", {{"Kind", "Clear"}});
       return beyond;
     }},
    {"CardReadsPastTheirBound",
     [](uint16_t port, const std::string& token) -> std::string {
       LineClient c(port);
       c.call("sim.Authenticate", {{"Token", token}});
       for (int line = 0; line < 10000 / 50; ++line) {
         json batch = json::array();
         for (int i = 0; i < 50; ++i)
           batch.push_back({{"jsonrpc", "2.0"}, {"method", "sim.ReadCard"},
                            {"params", {{"Pump", 1}, {"CardType", CardType::UnknownTag}, {"Tag", line * 50 + i}}}});
         c.send(batch);  // notifications only: no reply
       }
       // The 10000 reads before it take a while under the sanitizers: its reply may come late.
       c.send({{"jsonrpc", "2.0"}, {"id", "last"}, {"method", "sim.ReadCard"},
               {"params", {{"Pump", 1}, {"CardType", CardType::UnknownTag}, {"Tag", -1}}}});
       return expectError(c.readMessage(60s), code(Result::CallRefused));
     }},
    {"NulThenGarbage",
     [](uint16_t port, const std::string&) -> std::string {
       LineClient c(port);
       c.logon(62, 1);
       c.sendRaw(std::string(R"({"jsonrpc":"2.0","id":1,"method":"ClientLogoff"})") + '\0' + "garbage\n");
       const std::string error = expectError(c.readMessage(), JsonRpc::ParseError);
       if (!error.empty()) return error;
       return c.call("GetPumpsCount")["pCount"] == 8 ? std::string() : "the logon did not survive";
     }},
    {"ThousandsOfLinesInOneWrite",
     [](uint16_t port, const std::string&) -> std::string {
       // Every line of one read is served in turn, however many there are.
       LineClient c(port);
       c.sendRaw(std::string(64 * 1024, '\n') + R"({"jsonrpc":"2.0","id":"after","method":"TestConnection"})" "\n");
       const json reply = c.readMessage();
       return reply["id"] == "after" ? expectError(reply, code(Result::NotConnected))
                                     : "not the reply to the last line: " + reply.dump();
     }},
    {"FloodOfLines",
     [](uint16_t port, const std::string&) -> std::string {
       // A peer that keeps its socket full of lines gets served in turns: others wait
       // for a turn, not for the flood to end.
       LineClient flooder(port);
       flooder.logon(64, 1);
       std::atomic<bool> stop{false};
       std::thread flood([&] {
         const std::string blanks(1 << 16, '\n');
         const auto end = std::chrono::steady_clock::now() + 30s;
         try {
           while (!stop && std::chrono::steady_clock::now() < end) flooder.sendRaw(blanks);
         } catch (const std::exception&) {
         }
       });
       std::string failure;
       try {
         LineClient other(port);
         other.logon(65, 1);
         for (int i = 0; i < 20 && failure.empty(); ++i) {
           const auto start = std::chrono::steady_clock::now();
           other.call("GetPumpsCount");
           const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
           if (took > 3s) failure = "a call waited " + std::to_string(took.count()) + " ms behind a flood";
         }
       } catch (const std::exception& e) {
         failure = std::string("a call behind a flood: ") + e.what();
       }
       stop = true;
       flood.join();
       return failure;
     }},
    {"TrailingBytes",
     [](uint16_t port, const std::string&) -> std::string {
       LineClient c(port);
       c.sendRaw(R"({"jsonrpc":"2.0","id":1,"method":"GetPumpsCount"} x)" "\n");
       return expectError(c.readMessage(), JsonRpc::ParseError);
     }},
    {"Batch",
     [](uint16_t port, const std::string&) -> std::string {
       LineClient c(port);
       c.logon(63, 1);
       c.sendRaw(R"([{"jsonrpc":"2.0","id":"a","method":"GetPumpsCount"},)"
                 R"({"jsonrpc":"2.0","method":"TestConnection"},7,)"
                 R"({"jsonrpc":"2.0","id":3,"method":"Explode"}])" "\n");
       const json replies = c.readMessage();
       if (!replies.is_array() || replies.size() != 3) return "not three replies: " + replies.dump();
       if (replies[0]["id"] != "a" || replies[0]["result"]["pCount"] != 8) return "first: " + replies[0].dump();
       if (replies[1]["error"]["code"] != JsonRpc::InvalidRequest) return "second: " + replies[1].dump();
       if (replies[2]["id"] != 3 || replies[2]["error"]["code"] != JsonRpc::MethodNotFound)
         return "third: " + replies[2].dump();
       c.sendRaw("[]\n");
       return expectError(c.readMessage(), JsonRpc::InvalidRequest);
     }},
    {"BigId",
     [](uint16_t port, const std::string&) -> std::string {
       LineClient c(port);
       c.sendRaw(R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"TestConnection"})" "\n");
       const auto line = c.readLine();
       if (!line || line->find(R"("id":18446744073709551616,)") == std::string::npos)
         return "the id did not come back as it was sent: " + line.value_or("(nothing)");
       return {};
     }},
    {"ControlWithoutTheToken",
     [](uint16_t port, const std::string&) -> std::string {
       LineClient c(port);
       for (const json& params : {json{{"Kind", "CloseConnection"}, {"Client", 40}}, json{{"Kind", "RefuseCalls"}}}) {
         const std::string error = expectError(c.request("sim.Fault", params), JsonRpc::Unauthorised);
         if (!error.empty()) return error;
       }
       return expectError(c.request("sim.Authenticate", {{"Token", std::string(64, '0')}}), JsonRpc::Unauthorised);
     }},
};

TEST(HostileTest, EveryHostilePeerIsDealtWithWhileAWellBehavedClientIsServed) {
  const std::string folder = std::filesystem::temp_directory_path() / ("pomra-hostile-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string tokenFile = folder + "/control-token";
  Program server({"--call-port", "0", "--events-port", "0", "--http-port", "0", "--traffic", "off", "--manual-clock", "--state", ":memory:",
                  "--control-token-file", tokenFile});
  std::smatch m;
  const std::string portLine = server.stdoutLine();
  ASSERT_TRUE(std::regex_match(portLine, m, std::regex("pomra-server listening calls=(\\d+) events=(\\d+)\n")))
      << portLine << server.allStderr();
  const auto port = static_cast<uint16_t>(std::stoi(m[1]));
  std::string token;
  std::getline(std::ifstream(tokenFile), token);

  // The well-behaved client: logged on, calling all the time.
  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::string wellBehavedFailure;
  LineClient good(port);
  good.logon(40, 1);
  std::thread goodClient([&] {
    try {
      while (!done) {
        if (good.call("GetPumpsCount", json::object())["pCount"] != 8) throw std::runtime_error("wrong count");
        ++served;
      }
    } catch (const std::exception& e) {
      wellBehavedFailure = e.what();
    }
  });

  std::vector<std::thread> peers;
  std::vector<std::string> failures(std::size(kHostile));
  for (size_t i = 0; i < std::size(kHostile); ++i)
    peers.emplace_back([&, i] {
      try {
        failures[i] = kHostile[i].run(port, token);
      } catch (const std::exception& e) {
        failures[i] = std::string("threw: ") + e.what();
      }
    });
  for (auto& p : peers) p.join();

  // Descriptor exhaustion: the server may open only a few more descriptors than it has, and
  // idle peers take them all. It waits for descriptors instead of spinning on accept, the
  // idle connections are closed at their deadline, and new ones are served again.
  const rlimit few{48, 48};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<std::unique_ptr<LineClient>> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<LineClient>(port));
  for (auto& c : idle) EXPECT_TRUE(c->closedWithin(kIdentifyDeadline + kGrace));
  LineClient after(port);
  EXPECT_EQ(after.logon(41, 1).size(), 32u);

  done = true;
  goodClient.join();
  for (size_t i = 0; i < std::size(kHostile); ++i) EXPECT_EQ(failures[i], "") << kHostile[i].name;
  EXPECT_EQ(wellBehavedFailure, "");
  EXPECT_GT(served.load(), 100);
  const std::string log = (server.signal(SIGTERM), server.allStderr());
  EXPECT_NE(log.find("cannot accept connections"), std::string::npos) << "no descriptor ran out";
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace pomra::server::tests
