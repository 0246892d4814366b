// Cost of one AddMessage on the real window's log as the log fills: 10 000
// lines of about 700 characters, timed in blocks; prints microseconds per line
// around 100 lines and around 10 000 lines.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include <QApplication>
#include <QTimer>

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

  constexpr int kLines = 10000;
  constexpr int kBlock = 100;
  std::mt19937 random(42);
  std::vector<QString> lines;
  lines.reserve(kLines);
  for (int i = 0; i < kLines; ++i) lines.push_back(lineOfAbout700(random, i));

  // Start from an empty log; the window's own start-up line goes first.
  form.btClearMessagesClick();
  std::vector<double> microsecondsPerLine;  // one figure per block of 100 lines
  std::vector<double> catchUpMicroseconds;  // the view's one scroll (and paint) after each block
  using Clock = std::chrono::steady_clock;
  for (int block = 0; block < kLines / kBlock; ++block) {
    const auto start = Clock::now();
    for (int i = 0; i < kBlock; ++i) form.AddMessage(lines[static_cast<std::size_t>(block * kBlock + i)]);
    const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    microsecondsPerLine.push_back(elapsed / kBlock);
    // Let the window catch up and paint between blocks, as it would between ticks.
    const auto catchUp = Clock::now();
    QCoreApplication::processEvents();
    catchUpMicroseconds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - catchUp).count());
  }
  const double atHundred = microsecondsPerLine.front();
  const double atTenThousand = microsecondsPerLine.back();
  std::printf("AddMessage, lines of ~700 characters, log extent %d px\n", form.logScrollExtent());
  std::printf("  lines    1..100:   %8.2f us per line\n", atHundred);
  std::printf("  lines 1001..1100:  %8.2f us per line\n", microsecondsPerLine[10]);
  std::printf("  lines 5001..5100:  %8.2f us per line\n", microsecondsPerLine[50]);
  std::printf("  lines 9901..10000: %8.2f us per line\n", atTenThousand);
  std::printf("  the view catching up after a block of %d lines: %.0f us at 100 lines, %.0f us at 10000\n", kBlock,
              catchUpMicroseconds.front(), catchUpMicroseconds.back());
  std::printf("  ratio at 10000 / at 100: %.2f (target <= 2), at 10000 %s 50 us\n", atTenThousand / atHundred,
              atTenThousand <= 50 ? "<=" : ">");
  return 0;
}
