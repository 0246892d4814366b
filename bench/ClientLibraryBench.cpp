// The client library's speed, through its real shared object:
//  - one small call (GetPumpsCount) against the in-process server, beside a
//    raw loopback TCP ping-pong of the same size in the same run;
//  - draining queued events (ProcessEvents, GetNextEventType, fetch): from the
//    real server's sim.EmitEvents (its mix of kinds, in batches that stay under
//    its backlog limit), and from a small feeder that speaks the protocol and
//    replays pump and delivery records captured from the real server, which
//    shows the library's own rate apart from the server's.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "pomra_api.h"
#include "TestServer.h"

namespace {

using nlohmann::json;
namespace api = pomra::api;

// ---- The library, bound by name like the demo binds it ----------------------

struct Library {
  Library() {
    handle = dlopen(POMRA_BENCH_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(dlerror());
    bind(ClientLogonEx, "ClientLogonEx");
    bind(ClientLogoff, "ClientLogoff");
    bind(GetPumpsCount, "GetPumpsCount");
    bind(ProcessEvents, "ProcessEvents");
    bind(GetNextEventType, "GetNextEventType");
    bind(GetNextPumpEventEx3, "GetNextPumpEventEx3");
    bind(GetNextDeliveryEventEx4, "GetNextDeliveryEventEx4");
    bind(GetNextServerEvent, "GetNextServerEvent");
    bind(GetNextClientEvent, "GetNextClientEvent");
    bind(GetNextDBHoseETotalsEventEx, "GetNextDBHoseETotalsEventEx");
    bind(GetNextDBTankStatusEventEx2, "GetNextDBTankStatusEventEx2");
    bind(GetNextCardReadEvent, "GetNextCardReadEvent");
    bind(GetNextZB2GStatusEvent, "GetNextZB2GStatusEvent");
    bind(GetNextLogEventEvent, "GetNextLogEventEvent");
    bind(DiscardNextEvent, "DiscardNextEvent");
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
  api::ClientLogonEx_fn ClientLogonEx = nullptr;
  api::ClientLogoff_fn ClientLogoff = nullptr;
  api::GetPumpsCount_fn GetPumpsCount = nullptr;
  api::ProcessEvents_fn ProcessEvents = nullptr;
  api::GetNextEventType_fn GetNextEventType = nullptr;
  api::GetNextPumpEventEx3_fn GetNextPumpEventEx3 = nullptr;
  api::GetNextDeliveryEventEx4_fn GetNextDeliveryEventEx4 = nullptr;
  api::GetNextServerEvent_fn GetNextServerEvent = nullptr;
  api::GetNextClientEvent_fn GetNextClientEvent = nullptr;
  api::GetNextDBHoseETotalsEventEx_fn GetNextDBHoseETotalsEventEx = nullptr;
  api::GetNextDBTankStatusEventEx2_fn GetNextDBTankStatusEventEx2 = nullptr;
  api::GetNextCardReadEvent_fn GetNextCardReadEvent = nullptr;
  api::GetNextZB2GStatusEvent_fn GetNextZB2GStatusEvent = nullptr;
  api::GetNextLogEventEvent_fn GetNextLogEventEvent = nullptr;
  api::DiscardNextEvent_fn DiscardNextEvent = nullptr;
};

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

Library& library() {
  static Library lib;
  return lib;
}

// ---- Plain sockets --------------------------------------------------------------

int listenLoopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("listen");
  }
  port = ntohs(address.sin_port);
  return fd;
}

int connectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads up to and including the next newline; false at the end of the stream.
bool readLine(int fd, std::string& buffer, std::string& line) {
  for (;;) {
    const auto newline = buffer.find('\n');
    if (newline != std::string::npos) {
      line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      return true;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// ---- 1. One small call, and the raw round trip beside it ----------------------------

void BM_LibraryGetPumpsCount(benchmark::State& state) {
  pomra::server::testing::TestServer server({.traffic = false, .manualClock = true, .seed = 1, .stationFile = {}});
  Library& lib = library();
  if (lib.logon(server.callPort(), server.eventsPort(), 1) != 0) {
    state.SkipWithError("logon failed");
    return;
  }
  int32_t count = 0;
  for (auto _ : state) {
    if (lib.GetPumpsCount(&count) != 0) state.SkipWithError("GetPumpsCount failed");
    benchmark::DoNotOptimize(count);
  }
  lib.ClientLogoff();
}

// A line like the request out and one like the reply back, over loopback TCP
// to a thread that answers at once.
void BM_RawLoopbackPingPong(benchmark::State& state) {
  const std::string request =
      R"({"jsonrpc":"2.0","id":123456,"method":"GetPumpsCount","params":{}})" "\n";
  const std::string reply = R"({"jsonrpc":"2.0","id":123456,"result":{"pCount":8}})" "\n";
  uint16_t port = 0;
  const int listener = listenLoopback(port);
  std::thread echo([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string buffer, line;
    while (readLine(fd, buffer, line)) writeAll(fd, reply);
    ::close(fd);
  });
  const int fd = connectLoopback(port);
  std::string buffer, line;
  for (auto _ : state) {
    writeAll(fd, request);
    if (!readLine(fd, buffer, line)) state.SkipWithError("echo ended");
  }
  ::close(fd);
  echo.join();
  ::close(listener);
}

// ---- 2. Draining queued events ------------------------------------------------------

// A pump event and a delivery event record, as the real server sends them.
struct CapturedRecords {
  json pump;
  json delivery;
};

const CapturedRecords& capturedRecords() {
  static const CapturedRecords records = [] {
    pomra::server::testing::TestServer server({.traffic = false, .manualClock = true, .seed = 1, .stationFile = {}});
    const int calls = connectLoopback(server.callPort());
    std::string callBuffer, line;
    writeAll(calls, R"({"jsonrpc":"2.0","id":1,"method":"ClientLogonEx","params":{"ClientID":26,"ClientType":7}})" "\n");
    readLine(calls, callBuffer, line);
    const std::string token = json::parse(line).at("result").at("Session");
    const int events = connectLoopback(server.eventsPort());
    timeval patience{10, 0};  // a capture that finds nothing fails instead of hanging
    ::setsockopt(events, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    writeAll(events, json{{"jsonrpc", "2.0"}, {"method", "Subscribe"}, {"params", {{"Session", token}}}}.dump() + "\n");
    // Events go only to a subscription the server has taken in.
    for (int i = 0; i < 100000; ++i) {
      bool subscribed = false;
      for (const auto& client : server.sim("State").at("Clients")) subscribed |= client.at("Subscribed").get<bool>();
      if (subscribed) break;
    }
    server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 1}});
    writeAll(calls, R"({"jsonrpc":"2.0","id":2,"method":"Authorise","params":{"ID":101}})" "\n");
    readLine(calls, callBuffer, line);
    server.sim("Advance", {{"Milliseconds", 5000}});
    server.sim("HangNozzle", {{"Pump", 1}});
    CapturedRecords found;
    std::string eventBuffer;
    while ((found.pump.is_null() || found.delivery.is_null()) && readLine(events, eventBuffer, line)) {
      const json params = json::parse(line).at("params");
      if (params.at("Type") == 1 && found.pump.is_null()) found.pump = params.at("Record");
      if (params.at("Type") == 2 && found.delivery.is_null()) found.delivery = params.at("Record");
    }
    ::close(events);
    ::close(calls);
    if (found.pump.is_null() || found.delivery.is_null()) throw std::runtime_error("no records captured");
    return found;
  }();
  return records;
}

// Answers the logon, takes the subscription, and writes the events it is given.
class Feeder {
 public:
  Feeder() {
    callListener_ = listenLoopback(callPort);
    eventsListener_ = listenLoopback(eventsPort);
    thread_ = std::thread([this] { serve(); });
  }
  ~Feeder() {
    ::shutdown(callListener_, SHUT_RDWR);
    ::shutdown(eventsListener_, SHUT_RDWR);
    if (const int fd = callFd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    ::close(callListener_);
    ::close(eventsListener_);
  }
  void send(const std::string& bytes) { writeAll(eventsFd_.load(), bytes); }

  uint16_t callPort = 0;
  uint16_t eventsPort = 0;

 private:
  void serve() {
    callFd_ = ::accept(callListener_, nullptr, nullptr);
    std::string buffer, line;
    bool first = true;
    while (callFd_ >= 0 && readLine(callFd_.load(), buffer, line)) {
      const json request = json::parse(line);
      const json result = first ? json{{"Session", "feeder"}} : json::object();
      writeAll(callFd_, json{{"jsonrpc", "2.0"}, {"id", request.at("id")}, {"result", result}}.dump() + "\n");
      if (first) {
        const int events = ::accept(eventsListener_, nullptr, nullptr);
        std::string eventsBuffer, subscribe;
        readLine(events, eventsBuffer, subscribe);
        eventsFd_ = events;
        first = false;
      }
    }
    if (callFd_ >= 0) ::close(callFd_);
    if (eventsFd_ >= 0) ::close(eventsFd_);
  }

  int callListener_ = -1;
  int eventsListener_ = -1;
  std::atomic<int> callFd_{-1};
  std::atomic<int> eventsFd_{-1};
  std::thread thread_;
};

void BM_DrainEvents(benchmark::State& state) {
  const int64_t perBatch = state.range(0);
  const CapturedRecords& records = capturedRecords();
  Feeder feeder;
  Library& lib = library();
  if (lib.logon(feeder.callPort, feeder.eventsPort, 7) != 0) {
    state.SkipWithError("logon failed");
    return;
  }
  // Notifications as the server writes them; only the sequence number changes.
  const std::string head = R"({"jsonrpc":"2.0","method":"Event","params":{"Seq":)";
  const std::string pumpTail = R"(,"Type":1,"Record":)" + records.pump.dump() + "}}\n";
  const std::string deliveryTail = R"(,"Type":2,"Record":)" + records.delivery.dump() + "}}\n";
  int64_t seq = 1;
  auto batch = [&] {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(perBatch) * (head.size() + pumpTail.size() + 12));
    for (int64_t i = 0; i < perBatch; ++i, ++seq) {
      bytes += head;
      bytes += std::to_string(seq);
      bytes += i % 2 == 0 ? pumpTail : deliveryTail;
    }
    return bytes;
  };

  // Every output of both records, reused from event to event like the demo does.
  int32_t i32[20];
  int16_t i16[20];
  int64_t i64[8];
  double f64[24];
  BSTR text[10] = {};
  int64_t bytesPerBatch = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string bytes = batch();
    bytesPerBatch = static_cast<int64_t>(bytes.size());
    std::thread writer([&] { feeder.send(bytes); });
    state.ResumeTiming();
    int64_t fetched = 0;
    while (fetched < perBatch) {
      if (const int32_t res = lib.ProcessEvents(); res != 0) {
        std::fprintf(stderr, "ProcessEvents: %d after %lld events\n", res, static_cast<long long>(fetched));
        state.SkipWithError("ProcessEvents failed");
        break;
      }
      int16_t type = 0;
      while (lib.GetNextEventType(&type) == 0 && type != 0) {
        int32_t res = -1;
        if (type == 1) {
          res = lib.GetNextPumpEventEx3(
              &i32[0], &i32[1], &i16[0], &i16[1], &i32[2], &i32[3], &i32[4], &i32[5], &i32[6], &i32[7], &text[0],
              &text[1], &i16[2], &f64[0], &f64[1], &f64[2], &i16[3], &text[2], &i32[8], &i16[4], &i16[5], &i16[6],
              &i16[7], &i16[8], &i32[9], &i16[9], &i16[10], &i16[11], &i16[12], &i16[13], &i16[14], &i16[15], &i64[0],
              &i32[10], &i32[11], &text[3], &i64[1], &i32[12], &i32[13], &text[4], &i64[2], &f64[3], &f64[4]);
        } else {
          res = lib.GetNextDeliveryEventEx4(
              &i32[0], &i32[1], &i32[2], &i32[3], &i32[4], &i32[5], &text[0], &i32[6], &i32[7], &text[1], &i32[8],
              &i32[9], &text[2], &text[3], &text[4], &i16[0], &i16[1], &f64[0], &i16[2], &f64[1], &f64[2], &f64[3],
              &f64[4], &i32[10], &i32[11], &i32[12], &i32[13], &f64[5], &f64[6], &f64[7], &f64[8], &f64[9], &f64[10],
              &f64[11], &i64[0], &i32[14], &i32[15], &text[5], &i64[1], &i32[16], &i32[17], &text[6], &i64[2],
              &f64[12]);
        }
        if (res != 0) {
          std::fprintf(stderr, "fetch of type %d: %d\n", type, res);
          state.SkipWithError("fetch failed");
        }
        ++fetched;
      }
    }
    state.PauseTiming();
    if (fetched < perBatch) lib.ClientLogoff();  // unblocks the writer after a failure
    writer.join();
    state.ResumeTiming();
  }
  for (BSTR t : text) SysFreeString(t);
  lib.ClientLogoff();
  state.SetItemsProcessed(state.iterations() * perBatch);
  state.counters["bytes_per_event"] = static_cast<double>(bytesPerBatch) / static_cast<double>(perBatch);
}


void BM_DrainServerEvents(benchmark::State& state) {
  const int64_t perBatch = state.range(0);
  pomra::server::testing::TestServer server({.traffic = false, .manualClock = true, .seed = 1, .stationFile = {}});
  Library& lib = library();
  if (lib.logon(server.callPort(), server.eventsPort(), 7) != 0) {
    state.SkipWithError("logon failed");
    return;
  }
  Reused<api::GetNextPumpEventEx3_fn> pump;
  Reused<api::GetNextDeliveryEventEx4_fn> delivery;
  Reused<api::GetNextServerEvent_fn> serverEvent;
  Reused<api::GetNextClientEvent_fn> clientEvent;
  Reused<api::GetNextDBHoseETotalsEventEx_fn> totals;
  Reused<api::GetNextDBTankStatusEventEx2_fn> tank;
  Reused<api::GetNextCardReadEvent_fn> card;
  Reused<api::GetNextZB2GStatusEvent_fn> zigBee;
  Reused<api::GetNextLogEventEvent_fn> logEvent;
  int64_t drained = 0;
  for (auto _ : state) {
    // The batch ends with a server event whose text is the marker.
    const std::string marker = server.sim("EmitEvents", {{"Count", perBatch}}).at("Marker");
    const std::u16string wanted(marker.begin(), marker.end());
    bool done = false;
    while (!done) {
      if (lib.ProcessEvents() != 0) {
        state.SkipWithError("ProcessEvents failed");
        break;
      }
      int16_t type = 0;
      while (!done && lib.GetNextEventType(&type) == 0 && type != 0) {
        int32_t res = 0;
        switch (type) {
          case 1: res = pump.call(lib.GetNextPumpEventEx3); break;
          case 2: res = delivery.call(lib.GetNextDeliveryEventEx4); break;
          case 3: {
            res = serverEvent.call(lib.GetNextServerEvent);
            const BSTR text = std::get<1>(serverEvent.values);
            done = res == 0 && text != nullptr && std::u16string(text, SysStringLen(text)) == wanted;
            break;
          }
          case 4: res = clientEvent.call(lib.GetNextClientEvent); break;
          case 9: res = totals.call(lib.GetNextDBHoseETotalsEventEx); break;
          case 13: res = tank.call(lib.GetNextDBTankStatusEventEx2); break;
          case 22: res = card.call(lib.GetNextCardReadEvent); break;
          case 23: res = zigBee.call(lib.GetNextZB2GStatusEvent); break;
          case 24: res = logEvent.call(lib.GetNextLogEventEvent); break;
          default: res = lib.DiscardNextEvent(); break;
        }
        if (res != 0) {
          std::fprintf(stderr, "event type %d: %d\n", type, res);
          state.SkipWithError("fetch failed");
          done = true;
        }
        ++drained;
      }
    }
  }
  lib.ClientLogoff();
  state.SetItemsProcessed(drained);
}

}  // namespace

BENCHMARK(BM_LibraryGetPumpsCount)->Repetitions(7)->ReportAggregatesOnly(true)->MinTime(0.5);
BENCHMARK(BM_RawLoopbackPingPong)->Repetitions(7)->ReportAggregatesOnly(true)->MinTime(0.5);
BENCHMARK(BM_DrainServerEvents)->Arg(1000)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrainEvents)->Arg(10000)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
