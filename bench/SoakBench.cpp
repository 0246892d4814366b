// Soak: the demo's window in events mode against the real library and server,
// draining one million events through its 300 ms tick handler. Prints the
// resident memory after warm-up and at the end, and the events per second.
//
//   soak_bench [events]      (default 1000000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <QApplication>
#include <QListWidget>

#include "Dialogs.h"
#include "Formats.h"
#include "MainForm.h"
#include "TestServer.h"
#include "WindowDriver.h"

namespace {

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 16, '\n');
  }
  return -1;
}

class SilentDialogs final : public Dialogs {
 public:
  void showMessage(const QString& text) override { std::fprintf(stderr, "message box: %s\n", qPrintable(text)); }
};

}  // namespace

int main(int argc, char* argv[]) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  const long total = argc > 1 ? std::atol(argv[1]) : 1000000;
  // Batches stay well under the server's backlog limit for one client.
  constexpr long kBatch = 500;

  pomra::server::testing::TestServer server({.traffic = false, .manualClock = true, .seed = 7});
  SilentDialogs dialogs;
  TForm1::Options options;
  options.libraryPath = POMRA_BENCH_LIBRARY_PATH;
  options.dialogs = &dialogs;
  options.settings = pomra::format::RegionalSettings::brazilian();
  options.callPort = server.callPort();
  options.eventsPort = server.eventsPort();
  TForm1 form(options);
  namespace d = pomra::driver;
  d::setChecked(&form, "chProcEvents", true);
  d::typeInto(&form, "edServerAddress", QStringLiteral("127.0.0.1"));
  d::click(&form, "btLogon");
  if (d::countLines(&form, QStringLiteral("Data e Hora do concentrador")) != 1) {
    std::fprintf(stderr, "logon failed\n");
    return 1;
  }

  auto* log = form.findChild<QListWidget*>(QStringLiteral("MsgList"));
  long drained = 0;
  long warmRss = 0;
  const long warmUp = total / 10;
  auto start = std::chrono::steady_clock::now();
  auto warmStart = start;
  while (drained < total) {
    const long batch = std::min(kBatch, total - drained);
    // Every eighth event of the load stores a card read; the store holds 10 000.
    if (drained % (80 * kBatch) == 0) server.sim("ClearCardReads");
    const auto emitted = server.sim("EmitEvents", {{"Count", batch}});
    // The batch ends with a server event that names it; tick until its line
    // is the log's last line.
    const QString marker = QString::fromStdString(emitted.at("Marker").get<std::string>());
    for (int ticks = 0; ticks < 100000; ++ticks) {
      form.TimerAppLoopTimer();
      if (log->count() > 0 && log->item(log->count() - 1)->text().contains(marker)) break;
      application.processEvents();
    }
    drained += batch;
    if (warmRss == 0 && drained >= warmUp) {
      warmRss = residentKiB();
      warmStart = std::chrono::steady_clock::now();
    }
  }
  const auto end = std::chrono::steady_clock::now();
  const long endRss = residentKiB();
  const double seconds = std::chrono::duration<double>(end - warmStart).count();
  d::click(&form, "btLogon");

  std::printf("soak: %ld events drained through the window's tick\n", total);
  std::printf("soak: resident memory after warm-up (%ld events): %ld KiB\n", warmUp, warmRss);
  std::printf("soak: resident memory at the end: %ld KiB (%+.1f %%)\n", endRss,
              100.0 * static_cast<double>(endRss - warmRss) / static_cast<double>(warmRss));
  std::printf("soak: %.0f events per second after warm-up\n", static_cast<double>(total - warmUp) / seconds);
  return 0;
}
