// Hostile peers against the real pomra-server program, all at once, while a
// well-behaved client keeps calling and must be served throughout.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "LineClient.h"
#include "Steps.h"
#include "ServerProcess.h"
#include "pomra_codes.h"

namespace pomra::server::tests {
namespace {

using namespace std::chrono_literals;

// The server's deadlines, as documented: a line must end within 5 s of its first byte, and a
// connection must log on (or subscribe, or present the control token) within 10 s.
constexpr auto kLineDeadline = 5s;
constexpr auto kIdentifyDeadline = 10s;
constexpr auto kGrace = 5s;  // for a loaded machine
// The longest a served client or the operator may wait, with both cores busy: well short of
// the 10 s deadlines at which a starved one would get in.
constexpr auto kPrompt = 5s;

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
           if (took > kPrompt) failure = "a call waited " + std::to_string(took.count()) + " ms behind a flood";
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
  ServerProcess server({.control = false});
  const uint16_t port = server.callPort();
  const std::string token = server.controlToken();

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
  const std::string log = (server.stop(), server.program().allStderr());
  EXPECT_NE(log.find("cannot accept connections"), std::string::npos) << "no descriptor ran out";
}

// ------------------------------------------------------------------ crowds

// Peers that take the server's room, or its panel's time, each in turn against a server that
// may open 256 descriptors (its soft limit starts at 64: it raises it at start-up), with the
// idle time of logged-on clients at 5 s. Meanwhile the operator (the token holder) must get in
// promptly on the calls port and through the panel, and a logged-on client keeps calling.
constexpr Program::Descriptors kCrowdDescriptors{64, 256};
// From 256 descriptors: 64 for the process's own files, 16 kept for the token, 176 for all.
constexpr size_t kRoom = 176;
constexpr size_t kPanelRoom = 44;
constexpr auto kIdleClientAfter = 5s;
constexpr auto kRequestDeadline = 10s;  // the panel's: a request must arrive whole within it

struct Ports {
  uint16_t calls;
  uint16_t events;
  uint16_t panel;
  std::string token;
  pid_t pid;
};

int64_t residentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) / 1024;
  return -1;
}

// The operator, on the calls port and through the panel, each on a new connection; a failure
// when either is not served within kPrompt.
std::string operatorServed(const Ports& p) {
  const auto start = std::chrono::steady_clock::now();
  try {
    LineClient control(p.calls);
    control.authenticate(p.token);
    if (!control.call("sim.State").contains("Pumps")) return "the operator's sim.State has no pumps";
  } catch (const std::exception& e) {
    return std::string("the operator on the calls port: ") + e.what();
  }
  httplib::Client panel("127.0.0.1", p.panel);
  panel.set_connection_timeout(kPrompt);
  panel.set_read_timeout(kPrompt);
  const auto reply = panel.Post("/api/call", {{"Authorization", "Bearer " + p.token}}, R"({"method":"sim.State"})",
                                "application/json");
  if (!reply || reply->status != 200) return "the operator's panel action: " + (reply ? reply->body : "no answer");
  const auto took = std::chrono::steady_clock::now() - start;
  if (took > 2 * kPrompt)
    return "the operator waited " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms";
  return {};
}

// Sends an endless head until the server closes the connection; the bytes it took.
size_t sendUntilClosed(uint16_t port, const std::string& start, const std::string& more, size_t most) {
  LineClient peer(port);
  size_t sent = 0;
  try {
    peer.sendRaw(start);
    while (sent < most) {
      peer.sendRaw(more);
      sent += more.size();
    }
  } catch (const std::system_error&) {
  }
  return sent;
}

struct Crowd {
  const char* name;
  std::function<std::string(const Ports&)> run;
};

const Crowd kCrowds[] = {
    {"EndlessRequestHeads",
     [](const Ports& p) -> std::string {
       // One endless header line, then endless short header lines: each is cut within a few
       // socket buffers, and the server's memory stays where it was.
       const int64_t before = residentMiB(p.pid);
       constexpr size_t kMost = 100u << 20;
       const size_t oneLine = sendUntilClosed(p.panel, "GET / HTTP/1.1\r\nX: ", std::string(65536, 'f'), kMost);
       std::string lines;
       for (int i = 0; i < 4096; ++i) lines += "X-" + std::to_string(i) + ": f\r\n";
       const size_t manyLines = sendUntilClosed(p.panel, "GET / HTTP/1.1\r\n", lines, kMost);
       const int64_t after = residentMiB(p.pid);
       if (oneLine >= kMost || manyLines >= kMost) return "an endless head was read to the end";
       if (after - before > 16) return "memory grew from " + std::to_string(before) + " to " + std::to_string(after) + " MiB";
       return operatorServed(p);
     }},
    {"SlowRequestHeads",
     [](const Ports& p) -> std::string {
       // 32 peers trickle a header byte every 500 ms: the operator is served meanwhile, and each
       // trickler is answered 408 and closed at the request deadline, however it keeps sending.
       std::vector<std::unique_ptr<LineClient>> slow;
       for (int i = 0; i < 32; ++i) {
         slow.push_back(std::make_unique<LineClient>(p.panel));
         slow.back()->sendRaw("GET / HTTP/1.1\r\n");
       }
       std::atomic<bool> stop{false};
       std::thread trickle([&] {
         while (!stop) {
           for (auto& c : slow) try {
               c->sendRaw("X");
             } catch (const std::system_error&) {
             }
           std::this_thread::sleep_for(500ms);  // the peers' pace, not a wait for the server
         }
       });
       std::string failure = operatorServed(p);
       for (auto& c : slow) {
         const auto status = c->readLine(kRequestDeadline + kGrace);
         if (failure.empty() && status != "HTTP/1.1 408 Request Timeout\r") failure = "a trickler got " + status.value_or("nothing");
         if (failure.empty() && !c->closedWithin(kGrace)) failure = "a trickler was held open";
       }
       stop = true;
       trickle.join();
       return failure.empty() ? operatorServed(p) : failure;
     }},
    {"IdlePanelConnections",
     [](const Ports& p) -> std::string {
       // Twice the whole room in idle panel connections: each newcomer takes the place of the one
       // idle longest, so the panel holds no more than its share and the operator gets in. On a
       // busy machine the first ones may reach their request deadline (408) before a newcomer
       // sheds them (503): either way they are closed, while the newest are held.
       std::vector<std::unique_ptr<LineClient>> idle;
       for (size_t i = 0; i < 2 * kRoom; ++i) idle.push_back(std::make_unique<LineClient>(p.panel));
       if (std::string failure = operatorServed(p); !failure.empty()) return failure;
       LineClient newcomer(p.calls);
       newcomer.logon(70, 1);
       const size_t closed = 2 * kRoom - kPanelRoom;
       for (size_t i = 0; i < closed; ++i) {
         const auto status = idle[i]->readLine(kRequestDeadline + kGrace);
         if (status != "HTTP/1.1 503 Service Unavailable\r" && status != "HTTP/1.1 408 Request Timeout\r")
           return "idle panel connection " + std::to_string(i) + " of " + std::to_string(idle.size()) +
                  " was not closed to make room: " + status.value_or("nothing");
       }
       // The newest half of the panel's share came after every shed: none of them was refused.
       for (size_t i = idle.size() - kPanelRoom / 2; i < idle.size(); ++i)
         if (idle[i]->readLine(0ms) == "HTTP/1.1 503 Service Unavailable\r")
           return "idle panel connection " + std::to_string(i) + ", among the newest, was refused or shed";
       return {};
     }},
    {"IdleLogonsAndSilentConnections",
     [](const Ports& p) -> std::string {
       // An events client and a client holding a lock, both idle: never closed to make room.
       LineClient control(p.calls);
       control.authenticate(p.token);
       LineClient eventsClient(p.calls);
       EventStream events(p.events, eventsClient.logon(71, ClientType::Events));
       LineClient locker(p.calls);
       locker.logon(72, 1);
       lockADelivery(control, locker);
       // Logged-on peers fill the room until a newcomer is refused with the line that names the limit.
       std::vector<std::unique_ptr<LineClient>> crowd;
       std::optional<json> refusal;
       for (int32_t id = 1000; !refusal && id < 1000 + static_cast<int32_t>(kRoom) + 8; ++id) {
         crowd.push_back(std::make_unique<LineClient>(p.calls));
         const json reply = crowd.back()->request("ClientLogonEx", {{"ClientID", id}, {"ClientType", 1}});
         if (reply.contains("error")) refusal = reply;
       }
       if (!refusal) return "the room never filled";
       if (refusal->dump().find(std::to_string(kRoom) + " connections are open") == std::string::npos)
         return "the refusal does not name the limit: " + refusal->dump();
       if (std::string failure = operatorServed(p); !failure.empty()) return "while full: " + failure;
       // Once the crowd has been idle for the idle time, a newcomer takes the place of one of them.
       // The grace is tripled: under the sanitizers, with other suites on both cores, the
       // crowd's logons and each newcomer's turn take seconds.
       const auto deadline = std::chrono::steady_clock::now() + kIdleClientAfter + 3 * kGrace;
       bool admitted = false;
       while (!admitted && std::chrono::steady_clock::now() < deadline) {
         LineClient newcomer(p.calls);
         admitted = !newcomer.request("ClientLogonEx", {{"ClientID", 73}, {"ClientType", 1}}).contains("error");
         if (!admitted) std::this_thread::sleep_for(100ms);  // the newcomer's pace, not a wait for the server
       }
       if (!admitted) return "no newcomer got in once the crowd was idle";
       if (locker.call("GetPumpsCount")["pCount"] != 8) return "the client holding a lock was closed";
       if (eventsClient.call("GetPumpsCount")["pCount"] != 8) return "the events client was closed";
       crowd.clear();
       // Silent connections, three times the room, on both ports: a newcomer takes the place of
       // the one silent longest, so a client and the operator get in at once.
       std::vector<std::unique_ptr<LineClient>> silent;
       for (size_t i = 0; i < 3 * kRoom; ++i) silent.push_back(std::make_unique<LineClient>(i % 2 ? p.events : p.calls));
       LineClient newcomer(p.calls);
       newcomer.logon(74, 1);
       if (locker.call("GetPumpsCount")["pCount"] != 8) return "the client holding a lock was closed";
       return operatorServed(p);
     }},
};

TEST(HostileTest, CrowdsLeaveTheOperatorAndTheClientsThatCallServed) {
  ServerOptions options{.control = false, .program = {.descriptors = kCrowdDescriptors}};
  options.args.insert(options.args.end(), {"--idle-client-after", std::to_string(kIdleClientAfter.count())});
  ServerProcess server(options);
  const Ports ports{server.callPort(), server.eventsPort(), server.httpPort(), server.controlToken(), server.pid()};
  // This process opens a few times the server's room.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);

  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::string wellBehavedFailure;
  LineClient good(ports.calls);
  good.logon(40, 1);
  std::thread goodClient([&] {
    try {
      while (!done) {
        const auto start = std::chrono::steady_clock::now();
        if (good.call("GetPumpsCount", json::object())["pCount"] != 8) throw std::runtime_error("wrong count");
        if (std::chrono::steady_clock::now() - start > kPrompt) throw std::runtime_error("a call waited too long");
        ++served;
      }
    } catch (const std::exception& e) {
      wellBehavedFailure = e.what();
    }
  });
  for (const Crowd& crowd : kCrowds) {
    std::string failure;
    try {
      failure = crowd.run(ports);
    } catch (const std::exception& e) {
      failure = std::string("threw: ") + e.what();
    }
    EXPECT_EQ(failure, "") << crowd.name;
  }
  done = true;
  goodClient.join();
  EXPECT_EQ(wellBehavedFailure, "");
  EXPECT_GT(served.load(), 100);
  const std::string log = (server.stop(), server.program().allStderr());
  EXPECT_NE(log.find("room: " + std::to_string(kRoom) + " connections on all ports (at most " + std::to_string(kPanelRoom) +
                     " on the panel's) and 16 more for the control token, from 256 descriptors"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace pomra::server::tests
