// The 300 ms loop: which work a tick runs, errors raised in a tick, overruns.
#include <gtest/gtest.h>

#include <stdexcept>

#include <QElapsedTimer>
#include <QTest>

#include "WindowTesting.h"

using namespace pomra::ui_testing;

namespace {

// A tick's mode is read from the calls the scripted library records: GetPumpsCount marks a polling
// tick, TestConnection an events tick. Some tests let the real timer run, others stop it and call
// TimerAppLoopTimer for an exact count.
class Loop : public ScriptedWindowTest {
 protected:
  void SetUp() override {
    ScriptedWindowTest::SetUp();
    // Drops what building the window recorded, so the counts start with the ticks.
    fake.calls.clear();
  }
};

TEST_F(Loop, PollingModeTicksPollThePumps) {
  QTRY_VERIFY_WITH_TIMEOUT(fake.count("GetPumpsCount") >= 2, 5000);
  EXPECT_EQ(fake.count("TestConnection"), 0);
}

TEST_F(Loop, EventsModeTicksDrainTheQueue) {
  // Stopped while the mode changes, so no polling tick can be recorded after the clear below.
  loopTimer(*form)->stop();
  QTest::mouseClick(control<QCheckBox>(*form, "chProcEvents"), Qt::LeftButton);
  EXPECT_EQ(logLines(*form).last(), "Processando por Evento!");
  fake.calls.clear();
  loopTimer(*form)->start();
  QTRY_VERIFY_WITH_TIMEOUT(fake.count("TestConnection") >= 2, 5000);
  EXPECT_EQ(fake.count("GetPumpsCount"), 0);

  loopTimer(*form)->stop();
  QTest::mouseClick(control<QCheckBox>(*form, "chProcEvents"), Qt::LeftButton);
  EXPECT_EQ(logLines(*form).last(), "Processando por Polling!");
  fake.calls.clear();
  form->TimerAppLoopTimer();
  EXPECT_EQ(fake.count("GetPumpsCount"), 1);
  EXPECT_EQ(fake.count("TestConnection"), 0);
}

TEST_F(Loop, SilentEventTickWhenTheConnectionTestFails) {
  loopTimer(*form)->stop();
  control<QCheckBox>(*form, "chProcEvents")->setChecked(true);
  // Removes the line the mode change wrote; an empty log then means that the tick wrote nothing.
  form->btClearMessagesClick();
  fake.on.TestConnection = [] { return int32_t{1}; };
  form->TimerAppLoopTimer();
  EXPECT_TRUE(logLines(*form).isEmpty());
}

TEST_F(Loop, AnErrorRaisedInATickIsShownAndTheTimerGoesOn) {
  int calls = 0;
  fake.on.GetPumpsCount = [&](int32_t*) -> int32_t {
    if (++calls == 1) throw std::runtime_error("falha no meio do ciclo");
    return 1;
  };
  // Two more calls after the one that threw show that the timer kept firing.
  QTRY_VERIFY_WITH_TIMEOUT(calls >= 3, 5000);
  EXPECT_EQ(dialogs.messages, QStringList{"falha no meio do ciclo"});
  EXPECT_TRUE(loopTimer(*form)->isActive());
}

TEST_F(Loop, AnOverrunningTickIsFollowedByOneTickNotABurst) {
  QElapsedTimer clock;
  int ticks = 0;
  qint64 overrunEnded = -1;
  fake.on.GetPumpsCount = [&](int32_t*) -> int32_t {
    ++ticks;
    if (ticks == 1) {
      // Work that takes as long as four periods.
      QElapsedTimer work;
      work.start();
      // Busy waiting keeps the event loop from turning, so four periods of 300 ms pass with no
      // tick delivered.
      while (work.elapsed() < 1200) {
      }
      overrunEnded = clock.elapsed();
    }
    return 1;
  };
  clock.start();
  QTRY_VERIFY_WITH_TIMEOUT(ticks >= 1 && overrunEnded >= 0, 5000);
  // Right after the long tick the missed periods give one tick, at once.
  QTRY_VERIFY_WITH_TIMEOUT(ticks >= 2, 1000);
  const qint64 secondTick = clock.elapsed();
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  // Checked only while the next regular tick cannot be due yet; a slow machine may already have
  // reached it.
  if (clock.elapsed() - overrunEnded < 250) {
    EXPECT_EQ(ticks, 2) << "missed periods were queued up";
  }
  // Then the period starts over.
  QTRY_VERIFY_WITH_TIMEOUT(ticks >= 3, 2000);
  // 250 rather than 300, because secondTick is read a little after the tick itself and the timer
  // has some tolerance.
  EXPECT_GE(clock.elapsed() - secondTick, 250);
}

}  // namespace
