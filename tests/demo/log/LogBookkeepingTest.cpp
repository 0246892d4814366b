// The message log's bookkeeping without a widget: the cap, the caret's row,
// and the extent that follows the widest line.
#include <gtest/gtest.h>

#include <vector>

#include <QStringList>

#include "LogBookkeeping.h"

namespace {

// Every character is 7 pixels wide, so a "W" is 7 and a line of n characters 7n.
constexpr int kCharWidth = 7;
int measure(const QString& line) { return kCharWidth * static_cast<int>(line.size()); }
QString ofLength(int n) { return QString(n, QLatin1Char('x')); }

// One step of a table: a line of that length arrives (or, with -1, the
// operator empties the log), then the extent the view must show.
struct Step {
  int length;
  int extent;
};

void play(LogBookkeeping& log, const std::vector<Step>& steps) {
  int n = 0;
  for (const Step& step : steps) {
    ++n;
    if (step.length < 0) {
      log.emptied();
    } else {
      EXPECT_EQ(log.add(ofLength(step.length)).extent, step.extent) << "step " << n;
    }
    EXPECT_EQ(log.extent(), step.extent) << "step " << n;
  }
}

TEST(LogBookkeeping, ExtentIsTheWidestLinePlusAWFromTheSecondLineOn) {
  LogBookkeeping log(measure);
  play(log, {{30, 0}, {10, 31 * kCharWidth}, {50, 51 * kCharWidth}, {5, 51 * kCharWidth}});
}

TEST(LogBookkeeping, AfterEmptyingTheExtentStaysUntilTheSecondLine) {
  LogBookkeeping log(measure);
  play(log, {{100, 0}, {1, 101 * kCharWidth},  // wide
             {-1, 101 * kCharWidth},           // emptied: the extent is not changed
             {5, 101 * kCharWidth},            // one line: still not changed
             {5, 6 * kCharWidth},              // two: it shrinks to what is left
             {-1, 6 * kCharWidth}, {100, 6 * kCharWidth}, {-1, 6 * kCharWidth},  // a wide line, emptied
             {1, 6 * kCharWidth}, {1, 2 * kCharWidth}});                        // no longer counts
}

TEST(LogBookkeeping, TheLineAfterTheCapEmptiesTheLogFirst) {
  LogBookkeeping log(measure);
  EXPECT_EQ(LogBookkeeping::kLineCap, 10001);
  log.add(ofLength(100));
  for (int row = 1; row < LogBookkeeping::kLineCap; ++row) {
    const LogBookkeeping::Added added = log.add(ofLength(1));
    ASSERT_FALSE(added.emptyFirst) << "row " << row;
    ASSERT_EQ(added.row, row);
  }
  EXPECT_EQ(log.count(), LogBookkeeping::kLineCap);
  EXPECT_EQ(log.extent(), 101 * kCharWidth);

  const LogBookkeeping::Added first = log.add(ofLength(3));
  EXPECT_TRUE(first.emptyFirst);
  EXPECT_EQ(first.row, 0);
  EXPECT_EQ(first.extent, 101 * kCharWidth);  // one line: the extent stays
  EXPECT_EQ(log.count(), 1);
  const LogBookkeeping::Added second = log.add(ofLength(2));
  EXPECT_FALSE(second.emptyFirst);
  EXPECT_EQ(second.row, 1);
  EXPECT_EQ(second.extent, 4 * kCharWidth);  // the wide line left with the others
}

TEST(LogBookkeeping, EachLineIsMeasuredOnceWhenItArrives) {
  QStringList measured;
  LogBookkeeping log([&](const QString& line) {
    measured.append(line);
    return measure(line);
  });
  log.add(QStringLiteral("um"));
  log.add(QStringLiteral("dois"));
  log.add(QStringLiteral("tres"));
  measured.removeAll(QStringLiteral("W"));
  EXPECT_EQ(measured, QStringList({"um", "dois", "tres"}));
}

TEST(LogBookkeeping, EmptyingResetsTheRows) {
  LogBookkeeping log(measure);
  log.add(QStringLiteral("a"));
  log.add(QStringLiteral("b"));
  log.emptied();
  EXPECT_EQ(log.count(), 0);
  EXPECT_EQ(log.add(QStringLiteral("c")).row, 0);
}

}  // namespace
