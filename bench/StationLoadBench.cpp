// What the station's own work costs the other clients, against the real pomra-server
// process. Every process runs on CPU 0 (inherited from this one), the server's
// writer thread too.
//
//   commits: another client's GetPumpsCount, closed-loop, while a control client
//            completes deliveries on six pumps at a fixed rate (manual clock, a round
//            every 500 ms completing six at once in one step, then paying them), with
//            the state file on disk in a temp dir against the same with --state
//            :memory:; the deliveries per second of both are printed, to show that
//            both carried the same load. Rounds alternate.
//   control: another client's GetPumpsCount, closed-loop, while the panel's path makes
//            kept changes as fast as it can (sim.SetTankLevel over HTTP, each reply
//            awaited before the next), with the state file on disk against :memory:;
//            p50, p99 and the worst call, and the panel's actions per second. Rounds alternate.
//   panel:   the server's CPU (% of a core, the scheduler's count, every thread) and
//            another client's call p99 (one GetPumpsCount every 10 ms) with the traffic
//            on, 9 000 stored card reads and 8 open panel streams, against the same
//            without streams and against no card reads.
//
//   station_load_bench [commits|control|panel|all] [rounds] [seconds per panel run] [ms per delivery round]
//                      (default all, 5, 4, 500)
//   POMRA_BENCH_SERVER=<pomra-server>   measures another build of the server
//   POMRA_BENCH_SERVER_LOG=1            lets the server's log through to stderr
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchServer.h"
#include "LineClient.h"

namespace {

using namespace pomra::bench;
using pomra::workbench::LineClient;
using Clock = std::chrono::steady_clock;
constexpr int kPumps = 6;          // pumps the commits driver keeps busy
auto roundEvery = std::chrono::milliseconds(500);  // each round completes a delivery on every pump
constexpr int kCardReads = 9000;   // stored before a panel run
constexpr int kStreams = 8;        // panel streams, the most the panel opens

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The reply time of each GetPumpsCount on `client`, closed-loop (next call at once) or one every `pace`.
void timeCall(LineClient& client, std::vector<double>& latenciesUs) {
  static const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"GetPumpsCount"})" "\n";
  const auto sent = Clock::now();
  client.sendRaw(request);
  if (!client.readLine(std::chrono::milliseconds(kTimeoutMs))) fail("a call had no reply in time");
  latenciesUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
}

// ---------------------------------------------------------------- commits

// Completes deliveries on kPumps pumps until `stop`, one round every roundEvery whatever
// the state file costs, so that every run carries the same load: each round lifts a
// nozzle and loads a small preset on every pump, moves the clock until all have completed
// (in one step), then has the cashier pay every delivery on the stacks. A round that
// overruns its slot shows as fewer deliveries per second.
void completeDeliveries(const RealServer& server, const std::atomic<bool>& stop, std::atomic<long>& deliveries) {
  LineClient control(server.callPort);
  control.authenticate(server.controlToken);
  for (auto next = Clock::now(); !stop; next += roundEvery) {
    std::this_thread::sleep_until(next);
    for (int pump = 1; pump <= kPumps; ++pump) {
      control.call("sim.LiftNozzle", {{"Pump", pump}, {"Hose", 1}});
      control.call("sim.LoadPreset", {{"Pump", pump}, {"LimitType", 3}, {"Value", 0.2}});
    }
    control.call("sim.Advance", {{"Milliseconds", 20000}});
    for (int pump = 1; pump <= kPumps; ++pump) control.call("sim.HangNozzle", {{"Pump", pump}});
    control.call("sim.Advance", {{"Milliseconds", 5000}});
    const auto state = control.call("sim.State");
    for (const auto& pump : state["Pumps"])
      for (const auto& id : pump["Stack"]) {
        control.call("sim.PayDelivery", {{"ID", id}});
        ++deliveries;
      }
    if (Clock::now() > next + roundEvery) next = Clock::now() - roundEvery;  // late: no catching up in a burst
  }
}

// Another client's calls timed, closed-loop, for `length` after a warm-up, while `drive` loads
// the server until told to stop, counting what it did; the state file on disk or in memory.
using Driver = void (*)(const RealServer&, const std::atomic<bool>& stop, std::atomic<long>& done);

struct Runs {
  std::vector<double> latenciesUs;
  long done = 0;       // by the driver while the calls were timed
  double seconds = 0;  // that the calls were timed
  double p50() const { return percentile(latenciesUs, 0.5); }
  double p99() const { return percentile(latenciesUs, 0.99); }
  double worst() const { return latenciesUs.empty() ? 0 : *std::max_element(latenciesUs.begin(), latenciesUs.end()); }
  double perSecond() const { return static_cast<double>(done) / seconds; }
};

void timedRun(const std::filesystem::path& folder, bool onDisk, std::chrono::seconds length, Driver drive, Runs& runs) {
  const std::string state = onDisk ? (folder / "station.db").string() : ":memory:";
  if (onDisk) {
    std::filesystem::remove(state);
    std::filesystem::remove(state + "-wal");
  }
  RealServer server({"--traffic", "off", "--manual-clock", "--state", state});
  LineClient client(server.callPort);
  client.logon(100, 1);
  std::atomic<bool> stop = false;
  std::atomic<long> done = 0;
  std::thread driver([&] { drive(server, stop, done); });
  std::vector<double> warmUp;
  for (const auto warm = Clock::now() + length / 5; Clock::now() < warm;) timeCall(client, warmUp);
  const long doneBefore = done;
  const auto start = Clock::now();
  while (Clock::now() < start + length) timeCall(client, runs.latenciesUs);
  runs.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  runs.done += done - doneBefore;
  stop = true;
  driver.join();
}

// `rounds` runs of each, alternating which goes first, and their figures: the calls' p50,
// p99 and worst, and what the driver did per second (`done`), with the file against :memory:.
void fileAgainstMemory(const std::filesystem::path& folder, int rounds, Driver drive, const std::string& load,
                       const char* done) {
  constexpr auto kLength = std::chrono::seconds(5);
  Runs disk, memory;
  for (int round = 0; round < rounds; ++round)
    for (int k = 0; k < 2; ++k) {
      const bool onDisk = (round + k) % 2 == 0;
      timedRun(folder, onDisk, kLength, drive, onDisk ? disk : memory);
    }
  std::printf("another client's GetPumpsCount (closed loop) while %s (%d rounds of %lld s each)\n", load.c_str(), rounds,
              static_cast<long long>(kLength.count()));
  std::printf("%-22s %10s %10s %10s %10s %14s\n", "state", "p50", "p99", "max", "calls", done);
  for (const auto& [name, runs] : {std::pair<const char*, const Runs&>{"file (WAL, FULL)", disk}, {":memory:", memory}})
    std::printf("%-22s %8.0fus %8.0fus %8.0fus %10zu %14.1f\n", name, runs.p50(), runs.p99(), runs.worst(),
                runs.latenciesUs.size(), runs.perSecond());
  std::printf("ratio file / memory: p50 %.2f, p99 %.2f, max %.2f, %s %.2f\n\n", disk.p50() / memory.p50(),
              disk.p99() / memory.p99(), disk.worst() / memory.worst(), done, disk.perSecond() / memory.perSecond());
}

void commits(const std::filesystem::path& folder, int rounds) {
  fileAgainstMemory(folder, rounds, completeDeliveries,
                    std::to_string(kPumps) + " pumps complete a delivery each every " +
                        std::to_string(roundEvery.count()) + " ms",
                    "deliveries/s");
}

// ---------------------------------------------------------------- control

// One panel action over a kept-alive HTTP connection: the answer's head, then its body,
// which is the server's reply line.
void panelAction(LineClient& http, const std::string& token, const std::string& body) {
  http.sendRaw("POST /api/call HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body);
  const auto status = http.readLine(std::chrono::milliseconds(kTimeoutMs));
  if (!status || status->find(" 200 ") == std::string::npos) fail("the panel refused an action: " + status.value_or(""));
  for (;;) {
    const auto header = http.readLine(std::chrono::milliseconds(kTimeoutMs));
    if (!header) fail("the panel's answer ended early");
    if (header->empty() || *header == "\r") break;
  }
  const auto reply = http.readLine(std::chrono::milliseconds(kTimeoutMs));
  if (!reply || reply->find("\"result\"") == std::string::npos) fail("a panel action failed: " + reply.value_or(""));
}

// Sets tank 1 to one of two levels by turns through the panel until `stop`: each action
// changes what the state file keeps, so each asks for a commit.
void setTankLevels(const RealServer& server, const std::atomic<bool>& stop, std::atomic<long>& actions) {
  LineClient http(server.httpPort);
  for (long n = 0; !stop; ++n) {
    panelAction(http, server.controlToken,
                R"({"method":"sim.SetTankLevel","params":{"Tank":1,"VolumeMl":)" +
                    std::to_string(n % 2 ? 8000000 : 8000001) + "}}");
    ++actions;
  }
}

void control(const std::filesystem::path& folder, int rounds) {
  fileAgainstMemory(folder, rounds, setTankLevels, "the panel sets a tank's level as fast as it can", "actions/s");
}

// ---------------------------------------------------------------- panel

// One live panel page: an SSE stream whose bytes are read and dropped.
int openStream(const RealServer& server) {
  LineClient stream(server.httpPort);
  stream.sendRaw("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + server.controlToken + "\r\n\r\n");
  const auto status = stream.readLine(std::chrono::milliseconds(kTimeoutMs));
  if (!status || status->find(" 200 ") == std::string::npos) fail("the panel refused a stream: " + status.value_or(""));
  const int fd = dup(stream.fd());
  return fd;
}

struct PanelRun {
  double cpuPercent;
  double p99Us;
  long calls;
};

PanelRun panelRun(bool cardReads, int streams, int seconds) {
  RealServer server({"--traffic", "on", "--rate", "30", "--cashier-delay", "86400", "--state", ":memory:"});
  {
    LineClient control(server.callPort);
    control.authenticate(server.controlToken);
    for (int i = 0; cardReads && i < kCardReads; ++i)
      control.call("sim.ReadCard", {{"Pump", 1 + i % 8}, {"CardType", 1}, {"Tag", 1000000 + i}});
  }
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) fds.push_back(openStream(server));
  LineClient client(server.callPort);
  client.logon(100, 1);
  std::vector<double> latencies;
  const double cpuBefore = cpuSeconds(server.process.pid());
  const auto start = Clock::now(), end = start + std::chrono::seconds(seconds);
  auto nextCall = start;
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  char chunk[1 << 16];
  while (Clock::now() < end) {
    if (Clock::now() >= nextCall) {
      timeCall(client, latencies);
      nextCall += std::chrono::milliseconds(10);
      continue;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextCall - Clock::now()).count() + 1;
    if (poll(polls.data(), polls.size(), static_cast<int>(wait)) < 0) fail("poll");
    for (auto& p : polls)
      if (p.revents & (POLLIN | POLLHUP | POLLERR))
        if (read(p.fd, chunk, sizeof chunk) <= 0) fail("a panel stream closed");
  }
  const double seconds_ = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuSeconds(server.process.pid()) - cpuBefore;
  for (int fd : fds) close(fd);
  return {100.0 * cpu / seconds_, percentile(latencies, 0.99), static_cast<long>(latencies.size())};
}

void panel(int seconds) {
  struct Case {
    const char* name;
    bool cardReads;
    int streams;
  };
  const Case cases[] = {{"9000 reads, 8 streams", true, kStreams},
                        {"9000 reads, no streams", true, 0},
                        {"no reads, 8 streams", false, kStreams}};
  std::printf("the panel: traffic on (30 customers/min), %d s per case, a GetPumpsCount every 10 ms\n", seconds);
  std::printf("%-24s %12s %10s %8s\n", "case", "server CPU", "call p99", "calls");
  std::vector<PanelRun> runs;
  for (const Case& c : cases) {
    runs.push_back(panelRun(c.cardReads, c.streams, seconds));
    std::printf("%-24s %11.1f%% %8.0fus %8ld\n", c.name, runs.back().cpuPercent, runs.back().p99Us, runs.back().calls);
  }
  std::printf("ratio with streams / without: CPU %.2f, p99 %.2f; with reads / without (8 streams): CPU %.2f\n\n",
              runs[0].cpuPercent / std::max(0.1, runs[1].cpuPercent), runs[0].p99Us / runs[1].p99Us,
              runs[0].cpuPercent / std::max(0.1, runs[2].cpuPercent));
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string what = argc > 1 ? argv[1] : "all";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 4;
  if (argc > 4) roundEvery = std::chrono::milliseconds(std::atoi(argv[4]));
  if ((what != "all" && what != "commits" && what != "control" && what != "panel") || rounds < 1 || seconds < 1 || roundEvery.count() < 1)
    fail("usage: station_load_bench [commits|control|panel|all] [rounds] [seconds per panel run] [ms per delivery round]");
  signal(SIGPIPE, SIG_IGN);
  pinToCpu0();  // before any child starts: they inherit it
  std::printf("server: %s\nall processes pinned to CPU 0 (sched_setaffinity, inherited)\n\n",
              std::getenv("POMRA_BENCH_SERVER") ? std::getenv("POMRA_BENCH_SERVER") : POMRA_BENCH_SERVER_PATH);
  char folderName[] = "/tmp/station-load-XXXXXX";
  if (!mkdtemp(folderName)) fail("mkdtemp");
  const std::filesystem::path folder = folderName;
  try {
    if (what == "all" || what == "commits") commits(folder, rounds);
    if (what == "all" || what == "control") control(folder, rounds);
    if (what == "all" || what == "panel") panel(seconds);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  std::filesystem::remove_all(folder);
  return 0;
}
