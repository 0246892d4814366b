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

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "RawPeer.h"
#include "TestServer.h"
#include "pomra_api.h"

namespace {

using nlohmann::json;
using pomra::testing::LineConnection;
using pomra::testing::LineListener;
using pomra::testing::RawClient;
using pomra::testing::ScriptedServer;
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
  LineListener listener;
  std::thread echo([&] {
    LineConnection peer = listener.accept();
    std::string line;
    while (peer.readLine(line, std::chrono::hours(1))) peer.writeAll(reply);
  });
  LineConnection connection = LineConnection::connectTo(listener.port());
  std::string line;
  for (auto _ : state) {
    connection.writeAll(request);
    if (!connection.readLine(line)) state.SkipWithError("echo ended");
  }
  connection.close();
  echo.join();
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
    RawClient client(server.callPort(), server.eventsPort(), 26, 7);
    // Events go only to a subscription the server has taken in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server.sim("State").at("Clients").at(0).at("Subscribed").get<bool>()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no subscription");
    }
    server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 1}});
    client.call("Authorise", {{"ID", 101}});
    server.sim("Advance", {{"Milliseconds", 5000}});
    server.sim("HangNozzle", {{"Pump", 1}});
    CapturedRecords found;
    // nextEvent() throws when none comes in time, so a capture that finds nothing fails instead of hanging.
    while (found.pump.is_null() || found.delivery.is_null()) {
      const json params = client.nextEvent();
      if (params.at("Type") == 1 && found.pump.is_null()) found.pump = params.at("Record");
      if (params.at("Type") == 2 && found.delivery.is_null()) found.delivery = params.at("Record");
    }
    return found;
  }();
  return records;
}

void BM_DrainEvents(benchmark::State& state) {
  const int64_t perBatch = state.range(0);
  const CapturedRecords& records = capturedRecords();
  // Answers the logon, takes the subscription, and writes the events it is given.
  ScriptedServer feeder;
  Library& lib = library();
  if (lib.logon(feeder.callPort(), feeder.eventsPort(), 7) != 0) {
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
    std::thread writer([&] { feeder.sendEvents(bytes); });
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
