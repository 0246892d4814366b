// The client library's speed, through its real shared object, every thread of
// this process (the server's included) pinned to one CPU: on a machine with
// several, two peers on different CPUs pay the cross-CPU wake-up on every
// round trip, and the scheduler moves them from one placement to the other
// from moment to moment, so unpinned figures swing tenfold.
//
//  1. Calls: one GetPumpsCount through the library beside a raw ping-pong of
//     exactly the same bytes (send, then one blocking receive), both against
//     one plain echo peer that answers with the same reply; interleaved in
//     rounds, with each side's median, spread and their ratio. The same pair
//     against the real server shows what the server adds.
//  2. Events: wall-clock events per second, the server's work inside, from
//     the real server's sim.EmitEvents (its mix of kinds) drained through the
//     C interface (ProcessEvents, GetNextEventType, the fetches), beside a raw
//     reader that only counts the lines of the same stream; and from a feeder
//     that writes recorded pump and delivery notifications, which shows the
//     library's own rate apart from the server's.
//
//   client_library_bench [rounds]    (default 7; run it from a Release build;
//   POMRA_BENCH_LIBRARY=<path> measures another build of PomraClient.dll)
#include <dlfcn.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "RawPeer.h"
#include "TestServer.h"
#include "pomra_api.h"
#include "pomra_codes.h"

namespace {

using nlohmann::json;
using pomra::workbench::EventStream;
using pomra::workbench::LineClient;
using pomra::workbench::LineListener;
using pomra::testing::ScriptedServer;
using Clock = std::chrono::steady_clock;
namespace api = pomra::api;
namespace EventType = pomra::EventType;

// ---- The library, bound by name like the demo binds it ----------------------

struct Library {
  Library() {
    // POMRA_BENCH_LIBRARY names another build of the library to compare with.
    const char* path = std::getenv("POMRA_BENCH_LIBRARY");
    handle = dlopen(path != nullptr ? path : POMRA_BENCH_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(dlerror());
#define POMRA_OPERATION(Ret, Name, Params, Args) bind(Name, #Name);
#define POMRA_UNSUPPORTED(Name)
#include "pomra_entry_points.h"
  }
  template <typename Fn>
  void bind(Fn& slot, const char* name) {
    slot = reinterpret_cast<Fn>(dlsym(handle, name));
    if (slot == nullptr) throw std::runtime_error(name);
  }
  int32_t logon(uint16_t callPort, uint16_t eventsPort, int16_t clientType) {
    std::u16string host = u"127.0.0.1";
    BSTR name = SysAllocStringLen(host.data(), static_cast<uint32_t>(host.size()));
    const int32_t res = ClientLogonEx(25, clientType, name, callPort, eventsPort, 10000, 0, 0, 0);
    SysFreeString(name);
    return res;
  }

  void* handle = nullptr;
#define POMRA_OPERATION(Ret, Name, Params, Args) api::Name##_fn Name = nullptr;
#define POMRA_UNSUPPORTED(Name)
#include "pomra_entry_points.h"
};

Library& library() {
  static Library lib;
  return lib;
}

// The output variables of one fetch operation, reused from event to event as
// the demo does; texts left in them are released at the end.
template <typename Fn>
struct Reused;
template <typename... Outs>
struct Reused<int32_t (*)(Outs...)> {
  std::tuple<std::remove_pointer_t<Outs>...> values{};
  int32_t call(int32_t (*fn)(Outs...)) {
    return std::apply([&](auto&... v) { return fn(&v...); }, values);
  }
  ~Reused() {
    std::apply([](auto&... v) { (release(v), ...); }, values);
  }
  static void release(BSTR& text) { SysFreeString(text); }
  template <typename T>
  static void release(T&) {}
};

// Every fetch of the list, with its outputs reused; drains the queue's head.
struct Drainer {
#define POMRA_OPERATION(Ret, Name, Params, Args)
#define POMRA_FETCH(Type, Ret, Name, Params, Args) Reused<api::Name##_fn> Name;
#define POMRA_UNSUPPORTED(Name)
#include "pomra_entry_points.h"

  // Fetches the head event by its type; false when the queue is empty.
  bool next(Library& lib, int16_t& type, int32_t& res) {
    if (lib.GetNextEventType(&type) != 0 || type == 0) return false;
    switch (type) {
#define POMRA_OPERATION(Ret, Name, Params, Args)
#define POMRA_FETCH(Type, Ret, Name, Params, Args) \
  case EventType::Type:                            \
    res = Name.call(lib.Name);                     \
    return true;
#define POMRA_UNSUPPORTED(Name)
#include "pomra_entry_points.h"
      default:
        res = lib.DiscardNextEvent();
        return true;
    }
  }
};

// ---- Figures ----------------------------------------------------------------

struct Figures {
  std::vector<double> rounds;
  double median() const {
    std::vector<double> v = rounds;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  double low() const { return rounds.empty() ? 0 : *std::min_element(rounds.begin(), rounds.end()); }
  double high() const { return rounds.empty() ? 0 : *std::max_element(rounds.begin(), rounds.end()); }
};

void print(const char* what, const Figures& f, const char* unit) {
  std::printf("  %-52s median %10.2f %s   spread %.2f .. %.2f\n", what, f.median(), unit, f.low(), f.high());
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "client_library_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- 1. Calls -----------------------------------------------------------------

constexpr const char* kReplyHead = R"({"id":)";
constexpr const char* kReplyTail = R"(,"jsonrpc":"2.0","result":{"pCount":8}})" "\n";

// Answers every request line with the reply to GetPumpsCount under the
// request's id (the logon with a session), one blocking receive and one send
// per request: the least a peer can do.
class EchoPeer {
 public:
  EchoPeer() : thread_([this] { serve(); }) {}
  ~EchoPeer() {
    listener_.shutdown();
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }

 private:
  void serve() {
    std::optional<LineClient> peer = listener_.accept();
    if (!peer) return;
    std::string pending, reply;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(peer->fd(), chunk, sizeof chunk, 0);
      if (n <= 0) return;
      pending.append(chunk, static_cast<std::size_t>(n));
      reply.clear();
      std::size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        const std::string_view line(pending.data(), newline);
        // The request's id, wherever the writer put it.
        std::string_view id = "null";
        if (const auto at = line.find(R"("id":)"); at != std::string_view::npos) {
          const std::size_t start = at + 5;
          std::size_t end = start;
          while (end < line.size() && (line[end] == '-' || (line[end] >= '0' && line[end] <= '9'))) ++end;
          id = line.substr(start, end - start);
        }
        reply += kReplyHead;
        reply += id;
        reply += line.find("ClientLogonEx") != std::string_view::npos
                     ? std::string(R"(,"jsonrpc":"2.0","result":{"Session":"echo"}})" "\n")
                     : std::string(kReplyTail);
        pending.erase(0, newline + 1);
      }
      if (!reply.empty() && ::send(peer->fd(), reply.data(), reply.size(), MSG_NOSIGNAL) <= 0) return;
    }
  }

  LineListener listener_;
  std::thread thread_;
};

// The library's own request line for GetPumpsCount numbered `id`.
std::string requestLine(int64_t id) {
  return R"({"jsonrpc":"2.0","method":"GetPumpsCount","params":{},"id":)" + std::to_string(id) + "}\n";
}

// Microseconds per call, of wall-clock and of this process's CPU (both peers
// of every round trip run in it).
struct PerCall {
  double wall = 0;
  double cpu = 0;
};

class Stopwatch {
 public:
  PerCall perCall(int calls) const {
    return {secondsSince(start_) * 1e6 / calls, (processCpuSeconds() - cpuStart_) * 1e6 / calls};
  }

 private:
  Clock::time_point start_ = Clock::now();
  double cpuStart_ = processCpuSeconds();
};

// `calls` raw round trips on `fd`.
PerCall rawRound(int fd, int calls, int64_t& id) {
  char reply[256];
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) lines.push_back(requestLine(id++));
  const Stopwatch watch;
  for (const std::string& line : lines) {
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) fail("raw send");
    // The replies are short: one receive brings one whole line.
    if (::recv(fd, reply, sizeof reply, 0) <= 0) fail("raw receive");
  }
  return watch.perCall(calls);
}

PerCall libraryRound(Library& lib, int calls) {
  int32_t count = 0;
  const Stopwatch watch;
  for (int i = 0; i < calls; ++i) {
    if (lib.GetPumpsCount(&count) != 0) fail("GetPumpsCount");
  }
  return watch.perCall(calls);
}

// Interleaved rounds of raw and library calls, and their figures.
void compareCalls(int rounds, int calls, int fd, Library& lib) {
  int64_t id = 1;
  Figures library, plain, ratio, libraryCpu, plainCpu;
  for (int r = 0; r < rounds; ++r) {
    const PerCall raw = rawRound(fd, calls, id);
    const PerCall ours = libraryRound(lib, calls);
    plain.rounds.push_back(raw.wall);
    plainCpu.rounds.push_back(raw.cpu);
    library.rounds.push_back(ours.wall);
    libraryCpu.rounds.push_back(ours.cpu);
    ratio.rounds.push_back(ours.wall / raw.wall);
  }
  print("raw ping-pong (send, receive), wall-clock", plain, "us/call");
  print("library GetPumpsCount, wall-clock", library, "us/call");
  print("ratio library / raw, round by round", ratio, "x");
  std::printf("  ratio of the wall-clock medians: %.2f x\n", library.median() / plain.median());
  print("raw ping-pong, CPU of both peers", plainCpu, "us/call");
  print("library GetPumpsCount, CPU of both peers", libraryCpu, "us/call");
  std::printf("  ratio of the CPU medians: %.2f x\n", libraryCpu.median() / plainCpu.median());
}

void benchCalls(int rounds) {
  constexpr int kCalls = 20000;
  Library& lib = library();
  std::printf("\n1. One GetPumpsCount: library against raw ping-pong of the same bytes (%d rounds of %d calls)\n",
              rounds, kCalls);
  {
    EchoPeer echoForLibrary;
    EchoPeer echoForRaw;
    if (lib.logon(echoForLibrary.port(), 0, 1) != 0) fail("logon to the echo peer");
    LineClient raw(echoForRaw.port());
    std::printf(" against a plain echo peer:\n");
    compareCalls(rounds, kCalls, raw.fd(), lib);
    lib.ClientLogoff();
  }
  {
    pomra::server::testing::TestServer server({.traffic = false, .manualClock = true, .seed = 1, .stationFile = {}});
    if (lib.logon(server.callPort(), server.eventsPort(), 1) != 0) fail("logon to the server");
    LineClient raw(server.callPort());
    raw.logon(27, 1);  // once, before the timed calls
    std::printf(" against pomra-server (in this process, on its own thread):\n");
    compareCalls(rounds, kCalls, raw.fd(), lib);
    lib.ClientLogoff();
  }
}

// ---- 2. Events ----------------------------------------------------------------

// Waits, with a deadline, until the server has taken in the subscription of `clientId`.
// ProcessEvents never blocks: a reader that found nothing new gives the CPU up, as
// the demo does between its timer's ticks. Spinning instead would keep the
// writer, on this same CPU, from running until the scheduler preempts the reader.
void waitForMore() { sched_yield(); }

void awaitSubscription(pomra::server::testing::TestServer& server, int32_t clientId) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    const json clients = server.sim("State").at("Clients");
    for (const auto& client : clients) {
      if (client.at("ClientID") == clientId && client.at("Subscribed").get<bool>()) return;
    }
    if (Clock::now() > deadline) fail("the server did not take the subscription in time: " + clients.dump());
  }
}

void benchServerEvents(int rounds) {
  constexpr int kBatch = 1000;  // keeps the server's backlog for one client under its limit
  constexpr int kBatches = 20;
  std::printf("\n2a. Events from pomra-server's sim.EmitEvents, %d batches of %d per round, wall-clock (%d rounds)\n",
              kBatches, kBatch, rounds);
  pomra::server::testing::TestServer server({.traffic = false, .manualClock = true, .seed = 1, .stationFile = {}});
  Library& lib = library();
  if (lib.logon(server.callPort(), server.eventsPort(), 7) != 0) fail("logon");
  awaitSubscription(server, 25);
  Drainer drainer;
  Figures drained, cpu;
  for (int r = 0; r < rounds; ++r) {
    server.sim("ClearCardReads");  // every eighth event of the load stores a card read
    const auto start = Clock::now();
    const double cpuStart = processCpuSeconds();
    int64_t events = 0;
    for (int b = 0; b < kBatches; ++b) {
      // The batch ends with a server event whose text is the marker.
      const std::string marker = server.sim("EmitEvents", {{"Count", kBatch}}).at("Marker");
      const std::u16string wanted(marker.begin(), marker.end());
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      for (bool done = false; !done;) {
        if (lib.ProcessEvents() != 0) fail("ProcessEvents");
        int16_t type = 0;
        int32_t res = 0;
        const int64_t before = events;
        while (!done && drainer.next(lib, type, res)) {
          if (res != 0) fail("fetch of event type " + std::to_string(type) + ": " + std::to_string(res));
          ++events;
          if (type == EventType::Server) {
            const BSTR text = std::get<1>(drainer.GetNextServerEvent.values);
            done = text != nullptr && std::u16string(text, SysStringLen(text)) == wanted;
          }
        }
        if (events == before) waitForMore();
        if (Clock::now() > deadline) fail("the marker did not come");
      }
    }
    const double seconds = secondsSince(start);
    drained.rounds.push_back(static_cast<double>(events) / seconds);
    cpu.rounds.push_back(static_cast<double>(events) / (processCpuSeconds() - cpuStart));
  }
  lib.ClientLogoff();

  // The same stream to a raw subscriber that only counts the lines.
  Figures raw;
  {
    LineClient calls(server.callPort());
    EventStream events(server.eventsPort(), calls.logon(29, pomra::ClientType::Events));
    awaitSubscription(server, 29);
    std::vector<char> chunk(1 << 16);
    for (int r = 0; r < rounds; ++r) {
      server.sim("ClearCardReads");
      const auto start = Clock::now();
      int64_t lines = 0;
      for (int b = 0; b < kBatches; ++b) {
        const std::string marker = server.sim("EmitEvents", {{"Count", kBatch}}).at("Marker");
        const int64_t until = lines + kBatch + 1;
        while (lines < until) {
          const ssize_t n = ::recv(events.connection().fd(), chunk.data(), chunk.size(), 0);
          if (n <= 0) fail("raw events receive");
          lines += std::count(chunk.data(), chunk.data() + n, '\n');
        }
      }
      raw.rounds.push_back(static_cast<double>(lines) / secondsSince(start));
    }
  }
  print("drained through the library (wall-clock)", drained, "events/s");
  print("  the same, per second of this process's CPU", cpu, "events/s");
  print("counted by a raw reader (wall-clock)", raw, "events/s");
}

// A pump event and a delivery event record, as the real server sends them.
struct CapturedRecords {
  json pump;
  json delivery;
};

CapturedRecords captureRecords() {
  pomra::server::testing::TestServer server({.traffic = false, .manualClock = true, .seed = 1, .stationFile = {}});
  LineClient client(server.callPort());
  EventStream events(server.eventsPort(), client.logon(26, pomra::ClientType::Events));
  awaitSubscription(server, 26);
  server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 1}});
  client.call("Authorise", {{"ID", 101}});
  server.sim("Advance", {{"Milliseconds", 5000}});
  server.sim("HangNozzle", {{"Pump", 1}});
  CapturedRecords found;
  // next() throws when none comes in time, so a capture that finds nothing fails instead of hanging.
  while (found.pump.is_null() || found.delivery.is_null()) {
    const json params = events.next();
    if (params.at("Type") == EventType::Pump && found.pump.is_null()) found.pump = params.at("Record");
    if (params.at("Type") == EventType::Delivery && found.delivery.is_null()) found.delivery = params.at("Record");
  }
  return found;
}

void benchFeederEvents(int rounds) {
  constexpr int64_t kEvents = 20000;
  std::printf("\n2b. Recorded pump and delivery events from a feeder, %lld per round, wall-clock (%d rounds)\n",
              static_cast<long long>(kEvents), rounds);
  const CapturedRecords records = captureRecords();
  ScriptedServer feeder;
  Library& lib = library();
  if (lib.logon(feeder.callPort(), feeder.eventsPort(), 7) != 0) fail("logon to the feeder");
  // Notifications as the server writes them; only the sequence number changes.
  const std::string head = R"({"jsonrpc":"2.0","method":"Event","params":{"Record":)";
  const std::string pumpTail = R"(,"Type":1,"Seq":)";
  const std::string pump = head + records.pump.dump() + pumpTail;
  const std::string delivery = head + records.delivery.dump() + R"(,"Type":2,"Seq":)";
  int64_t seq = 1;
  Drainer drainer;
  Figures drained, cpu;
  std::size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    std::string stream;
    for (int64_t i = 0; i < kEvents; ++i, ++seq) {
      stream += i % 2 == 0 ? pump : delivery;
      stream += std::to_string(seq) + "}}\n";
    }
    bytes = stream.size();
    const auto start = Clock::now();
    const double cpuStart = processCpuSeconds();
    std::thread writer([&] { feeder.sendEvents(stream); });
    int64_t fetched = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (fetched < kEvents) {
      // A full queue only makes the reader wait for the drain.
      if (const int32_t res = lib.ProcessEvents(); res != 0 && res != pomra::code(pomra::Result::EventQueueFull)) {
        fail("ProcessEvents: " + std::to_string(res));
      }
      int16_t type = 0;
      int32_t res = 0;
      const int64_t before = fetched;
      while (drainer.next(lib, type, res)) {
        if (res != 0) fail("fetch: " + std::to_string(res));
        ++fetched;
      }
      if (fetched == before) waitForMore();
      if (Clock::now() > deadline) fail("the feeder's events did not all come");
    }
    drained.rounds.push_back(static_cast<double>(kEvents) / secondsSince(start));
    cpu.rounds.push_back(static_cast<double>(kEvents) / (processCpuSeconds() - cpuStart));
    writer.join();
  }
  lib.ClientLogoff();
  print("drained through the library (wall-clock)", drained, "events/s");
  print("  the same, per second of this process's CPU", cpu, "events/s");
  std::printf("  %.0f bytes per notification\n", static_cast<double>(bytes) / static_cast<double>(kEvents));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  // Pinned before any thread starts: every thread inherits it.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  const bool pinned = sched_setaffinity(0, sizeof one, &one) == 0;
  std::printf("client_library_bench: %s\n",
              pinned ? "every thread of this process (library, peers, server) pinned to CPU 0"
                     : "NOT pinned: sched_setaffinity failed, figures swing with thread placement");
  try {
    benchCalls(rounds);
    benchServerEvents(rounds);
    benchFeederEvents(rounds);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  return 0;
}
