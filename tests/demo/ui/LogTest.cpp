// The message log: its cap, its caret and the horizontal extent it keeps.
#include <gtest/gtest.h>

#include <random>

#include <QFontMetrics>
#include <QScrollBar>
#include <QTest>

#include "WindowTesting.h"

using namespace pomra::ui_testing;

namespace {

class Log : public ScriptedWindowTest {
 protected:
  void SetUp() override {
    ScriptedWindowTest::SetUp();
    quiet();
  }
  int width(const QString& text) const { return QFontMetrics(logList(*form)->font()).horizontalAdvance(text); }
  // What measuring every line of the log gives.
  int measuredExtent() const {
    int widest = 0;
    for (const QString& line : logLines(*form)) widest = std::max(widest, width(line));
    return widest + width(QStringLiteral("W"));
  }
};

TEST_F(Log, HoldsAtMost10001Lines) {
  for (int i = 0; i < 10000; ++i) form->AddMessage(QStringLiteral("linha %1").arg(i));
  EXPECT_EQ(logList(*form)->count(), 10000);
  form->AddMessage(QStringLiteral("linha 10000"));
  EXPECT_EQ(logList(*form)->count(), 10001);
  EXPECT_EQ(logList(*form)->item(10000)->text(), "linha 10000");
  form->AddMessage(QStringLiteral("depois"));
  EXPECT_EQ(logLines(*form), QStringList{"depois"});
  EXPECT_EQ(logList(*form)->currentRow(), 0);
}

TEST_F(Log, CaretMovesToTheNewLineAndTheSelectionStays) {
  for (int i = 0; i < 5; ++i) form->AddMessage(QStringLiteral("linha %1").arg(i));
  LogListWidget* list = logList(*form);
  list->item(1)->setSelected(true);
  list->item(2)->setSelected(true);
  form->AddMessage(QStringLiteral("nova"));
  EXPECT_EQ(list->currentRow(), 5);
  QList<int> selected;
  for (QListWidgetItem* item : list->selectedItems()) selected.append(list->row(item));
  std::sort(selected.begin(), selected.end());
  EXPECT_EQ(selected, QList<int>({1, 2}));
}

bool fullyVisible(LogListWidget* list, int row) {
  const QRect rect = list->visualItemRect(list->item(row));
  return list->viewport()->rect().contains(QRect(0, rect.top(), 1, rect.height()));
}

TEST_F(Log, NewLineIsScrolledIntoView) {
  LogListWidget* list = logList(*form);
  for (int i = 0; i < 200; ++i) form->AddMessage(QStringLiteral("linha %1").arg(i));
  // The view scrolls once the event loop turns, however many lines came.
  QTRY_VERIFY_WITH_TIMEOUT(fullyVisible(list, 199), 5000);
  EXPECT_GT(list->verticalScrollBar()->value(), 0);
  // The operator scrolls up; the next line brings the end back.
  list->verticalScrollBar()->setValue(0);
  QCoreApplication::processEvents();
  ASSERT_FALSE(fullyVisible(list, 199));
  form->AddMessage(QStringLiteral("mais uma"));
  QTRY_VERIFY_WITH_TIMEOUT(fullyVisible(list, 200), 5000);
  EXPECT_EQ(list->currentRow(), 200);
}

TEST_F(Log, ExtentIsTheWidestLinePlusAW) {
  const QString narrow(20, QLatin1Char('i'));
  const QString wide(200, QLatin1Char('M'));
  form->AddMessage(narrow);
  form->AddMessage(wide);
  EXPECT_EQ(form->logScrollExtent(), width(wide) + width(QStringLiteral("W")));
  form->AddMessage(narrow);
  EXPECT_EQ(form->logScrollExtent(), width(wide) + width(QStringLiteral("W")));
  // Applied as the scroll range: the widest line scrolls fully into view.
  LogListWidget* list = logList(*form);
  QTRY_COMPARE_WITH_TIMEOUT(list->horizontalScrollBar()->maximum(), form->logScrollExtent() - list->viewport()->width(),
                            5000);
}

TEST_F(Log, ExtentEqualsMeasuringEveryLine) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> length(0, 300);
  std::uniform_int_distribution<int> letter(0, 25);
  for (int i = 0; i < 500; ++i) {
    QString line;
    const int n = length(random);
    for (int k = 0; k < n; ++k) line += QChar(u'a' + letter(random) + (k % 3 == 0 ? u'A' - u'a' : 0));
    form->AddMessage(line);
    if (i >= 1) {
      ASSERT_EQ(form->logScrollExtent(), measuredExtent()) << "after line " << i;
    }
  }
}

TEST_F(Log, AfterEmptyingTheFirstLineKeepsTheExtentAndTheSecondSetsIt) {
  const QString wide(300, QLatin1Char('M'));
  form->AddMessage(wide);
  form->AddMessage(QStringLiteral("x"));
  const int wideExtent = form->logScrollExtent();
  ASSERT_EQ(wideExtent, measuredExtent());

  form->btClearMessagesClick();  // the extent is not changed by emptying
  EXPECT_EQ(form->logScrollExtent(), wideExtent);
  form->AddMessage(QStringLiteral("curta"));
  EXPECT_EQ(form->logScrollExtent(), wideExtent);
  form->AddMessage(QStringLiteral("outra"));
  EXPECT_EQ(form->logScrollExtent(), measuredExtent());
  EXPECT_LT(form->logScrollExtent(), wideExtent);  // it shrank

  // A wide line that was the only one, emptied: it no longer counts.
  form->btClearMessagesClick();
  form->AddMessage(wide);
  form->btClearMessagesClick();
  form->AddMessage(QStringLiteral("a"));
  form->AddMessage(QStringLiteral("b"));
  EXPECT_EQ(form->logScrollExtent(), measuredExtent());
  EXPECT_LT(form->logScrollExtent(), wideExtent);

  // The same after the cap empties the log.
  form->btClearMessagesClick();
  form->AddMessage(wide);
  for (int i = 1; i < 10001; ++i) form->AddMessage(QStringLiteral("l"));
  ASSERT_EQ(logList(*form)->count(), 10001);
  EXPECT_EQ(form->logScrollExtent(), wideExtent);
  form->AddMessage(QStringLiteral("primeira"));
  EXPECT_EQ(form->logScrollExtent(), wideExtent);
  form->AddMessage(QStringLiteral("segunda"));
  EXPECT_EQ(form->logScrollExtent(), measuredExtent());
}

TEST_F(Log, ExtentStaysForOneLineOrNone) {
  // Without a library the only line at start is the mode line: no extent yet.
  RecordingDialogs otherDialogs;
  auto bare = makeWindow(nullptr, otherDialogs);
  EXPECT_EQ(bare->logScrollExtent(), 0);
  EXPECT_EQ(logList(*bare)->horizontalScrollBar()->maximum(), 0);
}

}  // namespace
