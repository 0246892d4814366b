// Events mode under load: one tick drains 10 000 queued events of mixed kinds
// from the real client library, connected to the real server, into the
// window's message log. Prints events per second, log included, and the
// same figure with a log that keeps nothing, to show the log's share.
//
//   monitor_events_bench [events]      (default 10000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QFontMetrics>
#include "MainForm.h"
#include "ScriptedLibrary.h"

#include "BStr.h"
#include "EventProcessor.h"
#include "MessageLog.h"
#include "PomraClient.h"
#include "TestServer.h"

namespace {

using pomra::server::testing::TestServer;
using Clock = std::chrono::steady_clock;

// The window's own log: every line goes through TForm1::AddMessage (the
// 10001-line cap, the horizontal extent, the caret). The window's ticks answer
// to a scripted library that reports nothing, so only the drained events write.
class WindowLog final : public MessageLog {
 public:
  explicit WindowLog(TForm1& window) : window_(window) {}
  void AddMessage(const QString& text) override {
    ++lines;
    window_.AddMessage(text);
  }
  long lines = 0;

 private:
  TForm1& window_;
};

class CountingLog final : public MessageLog {
 public:
  void AddMessage(const QString&) override { ++lines; }
  long lines = 0;
};

int32_t queuedEvents(TPomraClient& lib) {
  int32_t count = 0;
  lib.ProcessEvents();
  lib.GetEventsCount(&count);
  return count;
}

// Drives the simulated forecourt until the library holds at least `target`
// events: card reads of every type, pumps going off line and back (pump and
// log events), tank alarms (log and tank status events) and nozzles lifted and
// hung up (pump events).
int32_t queueEvents(TestServer& server, TPomraClient& lib, int32_t target) {
  int32_t queued = queuedEvents(lib);
  for (long step = 0; queued < target; ++step) {
    switch (step % 4) {
      case 0:
        server.sim("ReadCard", {{"Pump", 5 + step % 4}, {"CardType", step % 8}, {"Tag", 1000 + step}, {"Name", "ANA"}});
        break;
      case 1:
        server.sim("SetPumpOnline", {{"Pump", 3}, {"Online", (step / 4) % 2 == 1}});
        break;
      case 2:
        server.sim("RaiseTankAlarm", {{"Tank", 1}, {"Mask", (step / 4) % 2 == 0 ? 9 : 0}});
        break;
      case 3:
        server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 1}});
        server.sim("HangNozzle", {{"Pump", 1}});
        break;
    }
    // Keeps the events connection read, so the server never drops this client.
    if (step % 16 == 15) queued = queuedEvents(lib);
  }
  // Lets the last events arrive.
  for (int32_t previous = -1; previous != queued;) {
    previous = queued;
    queued = queuedEvents(lib);
  }
  return queued;
}

struct Figures {
  int32_t events;
  long lines;
  double seconds;
};

Figures drainOnce(TestServer& server, TPomraClient& lib, MessageLog& log, const std::function<long()>& linesOf,
                  int32_t target) {
  const pomra::format::RegionalSettings settings = pomra::format::RegionalSettings::brazilian();
  const int32_t events = queueEvents(server, lib, target);
  const long linesBefore = linesOf();
  const auto start = Clock::now();
  ProcessServerEvents(lib, log, settings);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  int32_t left = 0;
  lib.GetEventsCount(&left);
  return {events - left, linesOf() - linesBefore, seconds};
}

Figures median(std::vector<Figures> rounds) {
  std::sort(rounds.begin(), rounds.end(),
            [](const Figures& a, const Figures& b) { return a.events / a.seconds < b.events / b.seconds; });
  return rounds[rounds.size() / 2];
}

void print(const char* what, const Figures& f) {
  std::printf("%-28s %6d events  %6ld lines  %8.3f s  %10.0f events/s\n", what, f.events, f.lines, f.seconds,
              f.events / f.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int32_t target = argc > 1 ? std::atoi(argv[1]) : 10000;

  TestServer server({.traffic = false, .manualClock = true, .seed = 1, .stationFile = {}});
  TPomraClient lib(ShowMessage{}, POMRA_BENCH_LIBRARY_PATH);
  if (!lib.IsLoaded()) {
    std::fprintf(stderr, "the client library could not be loaded\n");
    return 1;
  }
  BStr address(QStringLiteral("127.0.0.1"));
  if (const int32_t res = lib.ClientLogonEx(25, 7, address.get(), server.callPort(), server.eventsPort(), 10000, 0, 0, 0)) {
    std::fprintf(stderr, "logon failed: %d\n", res);
    return 1;
  }

  pomra::testing::ScriptedLibrary quiet;
  TForm1::Options options;
  options.symbols = &quiet;
  options.settings = pomra::format::RegionalSettings::brazilian();
  TForm1 window(options);

  // Three rounds each, on a machine that others share: the median counts.
  std::printf("One events-mode tick, real library and server, mixed kinds (target >= 10000 events/s)\n");
  std::vector<Figures> withList;
  std::vector<Figures> withoutLog;
  for (int round = 0; round < 3; ++round) {
    WindowLog listLog(window);
    withList.push_back(drainOnce(server, lib, listLog, [&] { return listLog.lines; }, target));
    print("log of the window:", withList.back());
    CountingLog countingLog;
    withoutLog.push_back(drainOnce(server, lib, countingLog, [&] { return countingLog.lines; }, target));
    print("log that keeps nothing:", withoutLog.back());
  }
  lib.ClientLogoff();
  print("median, window's log:", median(withList));
  print("median, no log:", median(withoutLog));
  return 0;
}
