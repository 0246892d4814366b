// Cost of one AddMessage on the real window's log as the log fills: lines of
// about 700 characters, timed in blocks, past the log's cap of 10 001 lines
// (the line after them empties the log first). Prints microseconds per line
// around 100 and 10 000 lines and just after the cap; then checks the extent
// the log keeps line by line against a full re-measure of every line it holds,
// and times that re-measure: what each line would cost without the kept
// widest line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include <QApplication>
#include <QFontMetrics>
#include <QTimer>

#include "LogBookkeeping.h"

#include "MainForm.h"
#include "RecordingDialogs.h"

namespace {

QString lineOfAbout700(std::mt19937& random, int number) {
  static const char* const kWords[] = {"Bomba", "Bico", "Abastecimento", "Volume", "Valor", "Preco", "Status:", "Tanque"};
  std::uniform_int_distribution<int> word(0, 7);
  std::uniform_int_distribution<int> extra(0, 60);
  QString line = QStringLiteral("Linha %1:").arg(number);
  const int target = 670 + extra(random);
  while (line.size() < target) {
    line += QLatin1Char(' ');
    line += QLatin1String(kWords[word(random)]);
    line += QStringLiteral(" %1,").arg(random() % 100000);
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  pomra::driver::RecordingDialogs dialogs;  // none is expected: the log alone
  TForm1::Options options;
  options.libraryPath = "/nonexistent/PomraClient.dll";  // the log alone: no library, silent ticks
  options.dialogs = &dialogs;
  TForm1 form(options);
  form.show();
  QCoreApplication::processEvents();
  form.findChild<QTimer*>(QStringLiteral("TimerAppLoop"))->stop();

  constexpr int kBlock = 100;
  constexpr int kCap = LogBookkeeping::kLineCap;
  constexpr int kLines = 11100;  // past the cap: line 10 002 empties the log first
  std::mt19937 random(42);
  std::vector<QString> lines;
  lines.reserve(kLines);
  for (int i = 0; i < kLines; ++i) lines.push_back(lineOfAbout700(random, i));

  // A full re-measure of the lines from `first` to `last`: the extent the log must show.
  const QFontMetrics metrics(form.findChild<QWidget*>(QStringLiteral("MsgList"))->font());
  using Clock = std::chrono::steady_clock;
  struct Remeasure {
    int extent;
    double microseconds;
  };
  auto remeasure = [&](int first, int last) {
    const auto start = Clock::now();
    int widest = 0;
    for (int i = first; i < last; ++i) widest = std::max(widest, metrics.horizontalAdvance(lines[static_cast<std::size_t>(i)]));
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return Remeasure{widest + metrics.horizontalAdvance(QLatin1Char('W')), elapsed};
  };

  // Start from an empty log; the window's own start-up line goes first.
  form.btClearMessagesClick();
  std::vector<double> microsecondsPerLine;  // one figure per block of 100 lines
  std::vector<double> catchUpMicroseconds;  // the view's one scroll (and paint) after each block
  Remeasure atCap{};
  int extentAtCap = 0;
  for (int block = 0; block < kLines / kBlock; ++block) {
    const auto start = Clock::now();
    double notTimed = 0;
    for (int i = 0; i < kBlock; ++i) {
      const int number = block * kBlock + i;
      form.AddMessage(lines[static_cast<std::size_t>(number)]);
      if (number + 1 == kCap) {  // the log is full: compare before the next line empties it
        const auto aside = Clock::now();
        extentAtCap = form.logScrollExtent();
        atCap = remeasure(0, kCap);
        notTimed = std::chrono::duration<double, std::micro>(Clock::now() - aside).count();
      }
    }
    const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count() - notTimed;
    microsecondsPerLine.push_back(elapsed / kBlock);
    // Let the window catch up and paint between blocks, as it would between ticks.
    const auto catchUp = Clock::now();
    QCoreApplication::processEvents();
    catchUpMicroseconds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - catchUp).count());
  }
  const Remeasure atEnd = remeasure(kCap, kLines);
  const double atHundred = microsecondsPerLine.front();
  const double atTenThousand = microsecondsPerLine[99];
  std::printf("AddMessage, lines of ~700 characters (the remeasure excluded from the timed blocks)\n");
  std::printf("  lines    1..100:     %8.2f us per line\n", atHundred);
  std::printf("  lines 1001..1100:    %8.2f us per line\n", microsecondsPerLine[10]);
  std::printf("  lines 5001..5100:    %8.2f us per line\n", microsecondsPerLine[50]);
  std::printf("  lines 9901..10000:   %8.2f us per line\n", atTenThousand);
  std::printf("  lines 10001..10100:  %8.2f us per line (line 10 002 empties the log first)\n", microsecondsPerLine[100]);
  std::printf("  lines 11001..11100:  %8.2f us per line\n", microsecondsPerLine.back());
  std::printf("  the view catching up after a block of %d lines: %.0f us at 100 lines, %.0f us at 10000\n", kBlock,
              catchUpMicroseconds.front(), catchUpMicroseconds[99]);
  std::printf("  ratio at 10000 / at 100: %.2f (target <= 2), at 10000 %s 50 us\n", atTenThousand / atHundred,
              atTenThousand <= 50 ? "<=" : ">");
  std::printf("extent kept line by line against a full re-measure of the log's lines:\n");
  std::printf("  full, %d lines:            kept %d px, re-measured %d px (%s); the re-measure took %.0f us\n", kCap,
              extentAtCap, atCap.extent, extentAtCap == atCap.extent ? "equal" : "DIFFERENT", atCap.microseconds);
  std::printf("  after the cap, %d lines:    kept %d px, re-measured %d px (%s)\n", kLines - kCap,
              form.logScrollExtent(), atEnd.extent, form.logScrollExtent() == atEnd.extent ? "equal" : "DIFFERENT");
  std::printf("  a re-measure on every line would cost %.0f us per line at 10 000 lines, against %.2f us kept\n",
              atCap.microseconds, atTenThousand);
  return extentAtCap == atCap.extent && form.logScrollExtent() == atEnd.extent ? 0 : 1;
}
