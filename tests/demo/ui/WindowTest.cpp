// The window as built: its controls, what FormCreate leaves, the masks and
// selectors, and the window without a library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include "Placement.h"
#include "ScriptedLibrary.h"
#include "WindowTesting.h"

using namespace pomra::ui_testing;
using pomra::testing::ScriptedLibrary;

namespace {

// One expected child of the window, checked by name, exact class, place and text. For labels the
// geometry is the least box, since they may grow with the font; for the other controls it is
// exact.
struct ControlCase {
  const char* name;
  const char* className;
  QRect geometry;
  const char* caption;  // null when the control has none
};

// The order of the rows is part of the test: it must equal the order of the window's children,
// with the timer after the last row. A control added to the window needs its row at the matching
// place. The captions of the edits are their empty masks, blanks included.
const ControlCase kControls[] = {
    {"MsgList", "LogListWidget", {8, 190, 744, 325}, nullptr},
    {"edServerAddress", "QLineEdit", {136, 8, 313, 21}, "localhost"},
    {"staticServer", "QLabel", {58, 12, 63, 17}, "PomraForecourt"},
    {"chProcEvents", "QCheckBox", {480, 8, 169, 17}, "Processar por Eventos"},
    {"btLogon", "QPushButton", {8, 35, 113, 25}, "Logon"},
    {"btCheckConnection", "QPushButton", {136, 35, 113, 25}, "Verifica Conexão"},
    {"btLoadConfig", "QPushButton", {263, 35, 113, 25}, "Carrega Configuração"},
    {"btGetAllDeliveries", "QPushButton", {390, 35, 113, 25}, "Ler Abastecimentos"},
    {"btClearMessages", "QPushButton", {519, 35, 113, 25}, "Limpa Mensagens"},
    {"btPreset", "QPushButton", {519, 122, 113, 25}, "Predeterminação"},
    {"PriceChange", "QPushButton", {519, 91, 113, 25}, "Trocar Preço"},
    {"cbPump", "QComboBox", {136, 66, 113, 21}, nullptr},
    {"cbHose", "QComboBox", {390, 66, 113, 21}, nullptr},
    {"staticPump", "QLabel", {85, 66, 36, 17}, "Bomba"},
    {"staticHose", "QLabel", {350, 66, 23, 17}, "Bico"},
    {"edtPrice1", "QLineEdit", {136, 93, 113, 21}, " ,   "},
    {"edtPrice2", "QLineEdit", {390, 93, 113, 21}, " ,   "},
    {"edtPreset", "QLineEdit", {390, 124, 111, 21}, "  ,   "},
    {"StaticText1", "QLabel", {81, 99, 40, 17}, "Preço 1"},
    {"StaticText2", "QLabel", {333, 99, 40, 17}, "Preço 2"},
    {"cbPresetType", "QComboBox", {266, 126, 110, 21}, nullptr},
    {"btAuthorize", "QPushButton", {8, 159, 113, 25}, "Autoriza Bomba"},
    {"btLock", "QPushButton", {136, 159, 113, 25}, "Bloqueia Bomba"},
    {"btTotals", "QPushButton", {266, 159, 107, 25}, "Ler Encerrantes"},
    {"btReadCards", "QPushButton", {390, 159, 113, 25}, "Ler Cartões"},
};

// Edits answer with displayText because text() leaves out the blanks of a mask, and " ,   " would
// not compare equal. Lists and combo boxes fall through to an empty string; their rows have a null
// caption, so it is not compared.
QString captionOf(QWidget* widget) {
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->displayText();
  return {};
}

TEST(Window, HoldsTheDesignedControlsInOrder) {
  ScriptedLibrary fake;
  RecordingDialogs dialogs;
  auto form = makeWindow(&fake, dialogs);
  EXPECT_EQ(form->windowTitle(), "PomraClient Tessal Demo");
  EXPECT_EQ(form->size(), QSize(752, 511));
  EXPECT_FALSE(form->windowIcon().isNull());

  QStringList childOrder;
  // Qt lists children in the order they were added, and raising or lowering one moves it. Helper
  // objects that are neither widget nor timer are left out, so they cannot upset the comparison.
  for (QObject* child : form->children()) {
    if (child->isWidgetType() || qobject_cast<QTimer*>(child)) childOrder.append(child->objectName());
  }
  QStringList expectedOrder;
  for (const ControlCase& c : kControls) expectedOrder.append(QString::fromLatin1(c.name));
  expectedOrder.append(QStringLiteral("TimerAppLoop"));
  EXPECT_EQ(childOrder, expectedOrder);

  for (const ControlCase& c : kControls) {
    SCOPED_TRACE(c.name);
    QWidget* widget = control<QWidget>(*form, c.name);
    // Compares the exact class name; a cast would also accept a derived class.
    EXPECT_STREQ(widget->metaObject()->className(), c.className);
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      // A static text keeps its designed box, or grows about the edge its
      // alignment holds until the font in use shows the whole caption.
      const QRect box = widget->geometry();
      EXPECT_EQ(box.top(), c.geometry.top());
      EXPECT_EQ(box.height(), c.geometry.height());
      // The designed width is a lower bound. If "Bico", designed 23 wide, needs 30 in the font in
      // use, the box must be at least 30.
      EXPECT_GE(box.width(), std::max(c.geometry.width(), label->fontMetrics().horizontalAdvance(label->text())));
      if (label->alignment() & Qt::AlignRight) {
        // Right aligned text grows to the left. StaticText1 starts at 81 and is 40 wide, so its
        // right edge stays at 120 however wide it gets.
        EXPECT_EQ(box.right(), c.geometry.right());
      } else if (label->alignment() & Qt::AlignHCenter) {
        // One pixel of play, because a box that grows by an odd number of pixels cannot keep its
        // centre exactly.
        EXPECT_LE(std::abs(box.center().x() - c.geometry.center().x()), 1);
      } else {
        EXPECT_EQ(box.left(), c.geometry.left());
      }
    } else {
      EXPECT_EQ(widget->geometry(), c.geometry);
    }
    if (c.caption) {
      EXPECT_EQ(captionOf(widget), QString::fromUtf8(c.caption));
    }
  }
  EXPECT_FALSE(control<QCheckBox>(*form, "chProcEvents")->isChecked());
  // The mask strips the vertical flags, so only the horizontal alignment is compared.
  EXPECT_EQ(control<QLabel>(*form, "staticServer")->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
  EXPECT_EQ(control<QLabel>(*form, "StaticText1")->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
  EXPECT_EQ(control<QLabel>(*form, "StaticText2")->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);

  LogListWidget* log = logList(*form);
  EXPECT_EQ(log->selectionMode(), QAbstractItemView::ExtendedSelection);
  EXPECT_FALSE(log->isSortingEnabled());
  // Row 0 must exist for this, or the hint is -1; the lines written at start provide it.
  EXPECT_EQ(log->sizeHintForRow(0), 13);
}

// Rows: a screen's available area, and where the window of the design (752 by 511 at
// 1045,366) opens on it.
struct PlacementCase {
  const char* name;
  QRect available;
  QPoint expected;
};

// Each axis takes the smaller of the designed place and the last place that fits, but not less
// than the area's own left or top. Width 1797 is just enough, as 1045 + 752 = 1797; with 1796 the
// window moves to 1044. On 640 the last fit would be -112, so the left edge 0 wins. On the second
// screen 1920 + 1280 - 752 = 2448 leaves room, yet 1045 lies left of the screen and becomes 1920.
// An empty area changes nothing.
const PlacementCase kPlacements[] = {
    {"FullHdHasRoomAtTheDesignedPlace", {0, 0, 1920, 1080}, {1045, 366}},
    {"ExactlyRoomEnough", {0, 0, 1797, 877}, {1045, 366}},
    {"OnePixelShortOnEachSide", {0, 0, 1796, 876}, {1044, 365}},
    {"Laptop1366x768MovesLeftAndUp", {0, 0, 1366, 768}, {614, 257}},
    {"BottomPanelTakesFortyPixels", {0, 0, 1366, 728}, {614, 217}},
    {"TopPanelKeepsTheWindowBelowIt", {0, 32, 1366, 736}, {614, 257}},
    {"LeftDockOnANarrowScreen", {64, 0, 1216, 1024}, {528, 366}},
    {"NarrowButTallEnough", {0, 0, 1280, 1024}, {528, 366}},
    {"ScreenSmallerThanTheWindowKeepsItsTopLeftInside", {0, 0, 640, 480}, {0, 0}},
    {"SecondScreenToTheRight", {1920, 0, 1280, 1024}, {1920, 366}},
    {"ScreenAboveAndLeftOfTheOrigin", {-1366, -768, 1366, 768}, {-752, -511}},
    {"NoScreenAreaOpensAsDesigned", {}, {1045, 366}},
};

TEST(WindowPlacement, DesignedPlaceWhenItFitsElseJustInside) {
  const QRect designed(TForm1::kDesignedPosition, QSize(752, 511));
  for (const PlacementCase& c : kPlacements) {
    SCOPED_TRACE(c.name);
    const QPoint placed = pomra::ui::placeWithin(designed, c.available);
    EXPECT_EQ(placed, c.expected);
    // Containment can only be asked where the window fits; the 640 by 480 row and the empty area
    // are left to the expected point alone.
    if (c.available.width() >= designed.width() && c.available.height() >= designed.height()) {
      EXPECT_TRUE(c.available.contains(QRect(placed, designed.size())));
    }
  }
}

// The test platform's screen (800 by 600) is smaller than the designed place needs.
TEST(Window, OpensJustInsideAScreenWithoutRoomAtTheDesignedPlace) {
  ScriptedLibrary fake;
  RecordingDialogs dialogs;
  auto form = makeWindow(&fake, dialogs);
  form->show();
  // The frame's size is known once the window is on the screen, so nothing is measured before
  // that.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  const QRect available = form->screen()->availableGeometry();
  // A precondition: on a screen with room at the designed place the checks below would test
  // something else.
  ASSERT_FALSE(available.contains(QRect(TForm1::kDesignedPosition, form->frameGeometry().size())));
  const QRect frame = form->frameGeometry();
  EXPECT_TRUE(available.contains(frame)) << frame.x() << "," << frame.y() << " in " << available.width() << "x"
                                         << available.height();
  // Touching both far edges shows that the window moved no further than needed. With 800 by 600
  // available and no frame around it, it opens at 48,89.
  EXPECT_EQ(frame.right(), available.right());
  EXPECT_EQ(frame.bottom(), available.bottom());
}

TEST(Window, FontIsTahomaOrTheSansSerifAtEightPoints) {
  ScriptedLibrary fake;
  RecordingDialogs dialogs;
  auto form = makeWindow(&fake, dialogs);
  EXPECT_EQ(form->font().pointSize(), 8);
  // The family can be checked only where Tahoma is installed; the size of 8 points holds with any
  // substitute.
  if (QFontDatabase::families().contains(QStringLiteral("Tahoma"))) {
    EXPECT_EQ(form->font().family(), "Tahoma");
  }
  // The log must have the same size as the window, whichever family was found.
  EXPECT_EQ(logList(*form)->font().pointSize(), 8);
}

TEST(Window, TabOrderFollowsTheDesign) {
  ScriptedLibrary fake;
  RecordingDialogs dialogs;
  auto form = makeWindow(&fake, dialogs);
  form->show();
  QStringList chain;
  // The focus chain is a ring that also holds widgets the Tab key skips. The walk starts at the
  // log, keeps those that accept Tab and ends when it is back at the log; the limit of 60 names is
  // a second way out.
  QWidget* widget = logList(*form);
  do {
    if (widget->focusPolicy() & Qt::TabFocus) chain.append(widget->objectName());
    widget = widget->nextInFocusChain();
  } while (widget != logList(*form) && chain.size() < 60);
  chain.removeAll(QString());  // the combo boxes' inner edit fields
  chain.removeAll(QStringLiteral("qt_spinbox_lineedit"));
  const QStringList expected = {"MsgList",     "edServerAddress", "chProcEvents",       "btLogon",
                                "btCheckConnection", "btLoadConfig", "btGetAllDeliveries", "btClearMessages",
                                "btPreset",    "PriceChange",     "cbPump",             "cbHose",
                                "edtPrice1",   "edtPrice2",       "edtPreset",          "cbPresetType",
                                "btAuthorize", "btLock",          "btTotals",           "btReadCards"};
  // Compares the first 20 stops in order; whatever the chain holds after them is not looked at.
  EXPECT_EQ(chain.mid(0, expected.size()), expected);
}

TEST(Window, FormCreateWithTheLibrary) {
  ScriptedLibrary fake;
  RecordingDialogs dialogs;
  auto form = makeWindow(&fake, dialogs);
  EXPECT_EQ(logLines(*form), QStringList({"ScriptedLibrary 1.0", "Processando por Polling!"}));
  // Asking for the version is the one library call made at start; polling must wait for the event
  // loop.
  EXPECT_EQ(fake.callNames(), std::vector<std::string>{"DllVersion"});
  EXPECT_TRUE(dialogs.messages.isEmpty());
  // Fifty zeros: at start each position holds '0', so a first scan has something to compare with.
  EXPECT_EQ(form->lastStatusText(), QString(50, QLatin1Char('0')));
  EXPECT_TRUE(loopTimer(*form)->isActive());
  EXPECT_EQ(loopTimer(*form)->interval(), 300);

  auto* pump = control<QComboBox>(*form, "cbPump");
  ASSERT_EQ(pump->count(), 32);
  // The row is one less than the pump number it shows, which the tests below rely on when they
  // select by index.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(pump->itemText(i), QString::number(i + 1));
  auto* hose = control<QComboBox>(*form, "cbHose");
  EXPECT_EQ(hose->count(), 4);
  EXPECT_EQ(hose->itemText(3), "4");
  auto* type = control<QComboBox>(*form, "cbPresetType");
  EXPECT_EQ(type->count(), 2);
  EXPECT_EQ(type->itemText(0), "Dinheiro");
  EXPECT_EQ(type->itemText(1), "Volume");
  for (QComboBox* combo : {pump, hose, type}) {
    EXPECT_EQ(combo->currentIndex(), 0);
    EXPECT_TRUE(combo->isEditable());
    // Text typed into the box and confirmed with Return must not become a new row.
    EXPECT_EQ(combo->insertPolicy(), QComboBox::NoInsert);
  }
  EXPECT_EQ(pump->currentText(), "1");
  EXPECT_EQ(type->currentText(), "Dinheiro");
}

TEST(Window, FormCreateWithoutTheLibrary) {
  RecordingDialogs dialogs;
  auto form = makeWindow(nullptr, dialogs);
  EXPECT_EQ(dialogs.messages, QStringList{"Erro carregando PomraClient.dll"});
  // Without the library there is no version line, so the mode line comes first.
  EXPECT_EQ(logLines(*form), QStringList{"Processando por Polling!"});
  EXPECT_FALSE(form->binding()->IsLoaded());
  EXPECT_EQ(form->lastStatusText(), QString(50, QLatin1Char('0')));
  EXPECT_EQ(control<QComboBox>(*form, "cbPump")->count(), 32);
  EXPECT_TRUE(loopTimer(*form)->isActive());
}

TEST(Window, WithoutTheLibraryButtonsWriteOneLineAndTicksStaySilent) {
  RecordingDialogs dialogs;
  auto form = makeWindow(nullptr, dialogs);
  form->show();
  form->btClearMessagesClick();
  // Even a preset whose text cannot be read stops at the missing library.
  for (const char* name : {"btLogon", "btCheckConnection", "btLoadConfig", "btGetAllDeliveries", "btPreset",
                           "PriceChange", "btAuthorize", "btLock", "btTotals", "btReadCards"}) {
    SCOPED_TRACE(name);
    QTest::mouseClick(control<QPushButton>(*form, name), Qt::LeftButton);
    // Compared with the whole log, which is emptied after each button, so a second line or a
    // missing one fails under the name of that button.
    EXPECT_EQ(logLines(*form), QStringList{"Biblioteca PomraClient.dll nao carregada"});
    form->btClearMessagesClick();
  }
  // The clicks included btLogon, which must not have switched the controls to their logged on
  // state.
  EXPECT_EQ(connectionControls(*form), kLoggedOff);

  int ticks = 0;
  // Counts the timeouts themselves, as there is no scripted library here to record what a tick
  // does.
  QObject::connect(loopTimer(*form), &QTimer::timeout, [&] { ++ticks; });
  QTRY_VERIFY_WITH_TIMEOUT(ticks >= 2, 5000);
  form->TimerAppLoopTimer();
  EXPECT_TRUE(logLines(*form).isEmpty());

  QTest::mouseClick(control<QCheckBox>(*form, "chProcEvents"), Qt::LeftButton);
  EXPECT_EQ(logLines(*form), QStringList{"Processando por Evento!"});
  EXPECT_EQ(dialogs.messages.size(), 1);  // only the load error
}

TEST(Window, TicksWaitForFormCreate) {
  // The load error's message box opens inside FormCreate; the timer is already
  // running and ticks arrive while it is open. They must leave everything alone.
  RecordingDialogs dialogs;
  int ticksDuringBox = 0;
  // Starts at -1, so a callback that never ran, or left early, is told apart from a log with no
  // lines.
  int linesDuringBox = -1;
  dialogs.onShow = [&](const QString&) {
    TForm1* form = nullptr;
    // makeWindow has not returned while the box is open, so the window has to be found among the
    // application's top level widgets.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* candidate = qobject_cast<TForm1*>(widget)) form = candidate;
    }
    // A fatal assertion leaves just this callback, not the test; linesDuringBox then stays at -1
    // and the check after makeWindow fails as well.
    ASSERT_NE(form, nullptr);
    QTimer* timer = loopTimer(*form);
    ASSERT_TRUE(timer->isActive());
    auto connection = QObject::connect(timer, &QTimer::timeout, [&] { ++ticksDuringBox; });
    QElapsedTimer deadline;
    // Ends the wait after five seconds if no ticks come; the count of ticks below then fails
    // instead of the test hanging.
    deadline.start();
    while (ticksDuringBox < 2 && deadline.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    // Ticks after the box has closed must not be counted, and the lambda refers to variables of
    // this test.
    QObject::disconnect(connection);
    linesDuringBox = logList(*form)->count();
  };
  auto form = makeWindow(nullptr, dialogs);
  EXPECT_GE(ticksDuringBox, 2);
  // Neither a tick nor FormCreate has written a line yet; the mode line follows once the box is
  // closed.
  EXPECT_EQ(linesDuringBox, 0);
  EXPECT_EQ(logLines(*form), QStringList{"Processando por Polling!"});
}

TEST(Window, MasksKeepTheCommaAndABlankPerPosition) {
  ScriptedLibrary fake;
  RecordingDialogs dialogs;
  auto form = makeWindow(&fake, dialogs);
  form->show();
  auto* price1 = control<QLineEdit>(*form, "edtPrice1");
  auto* price2 = control<QLineEdit>(*form, "edtPrice2");
  auto* preset = control<QLineEdit>(*form, "edtPreset");
  EXPECT_EQ(price1->displayText(), " ,   ");
  EXPECT_EQ(price2->displayText(), " ,   ");
  EXPECT_EQ(preset->displayText(), "  ,   ");
  // With a mask the maximum length is that of the mask: one digit, the comma and three decimals
  // make 5, and the preset has one digit more.
  EXPECT_EQ(price1->maxLength(), 5);
  EXPECT_EQ(preset->maxLength(), 6);

  struct Typing {
    QLineEdit* edit;
    const char* keys;
    const char* shown;
  };
  // The cursor jumps over the comma: "12500" fills two places, then three, and shows "12,500".
  // With "-25" in a price the sign takes the single place before the comma, so 2 and 5 become
  // decimals and the last place stays blank.
  const Typing typings[] = {
      {preset, "12500", "12,500"}, {preset, "-5000", "-5,000"}, {preset, "x", "  ,   "},  // a letter is refused
      {preset, "+1", "+1,   "},    {price1, "4799", "4,799"},   {price2, "5", "5,   "},
      {price2, "-25", "-,25 "},    // the sign takes the first position, digits the rest
  };
  for (const Typing& t : typings) {
    SCOPED_TRACE(t.keys);
    t.edit->clear();
    t.edit->setFocus();
    // Typing fills the mask from the cursor on, so each case has to start at the first position.
    t.edit->home(false);
    QTest::keyClicks(t.edit, QString::fromLatin1(t.keys));
    EXPECT_EQ(t.edit->displayText(), QString::fromLatin1(t.shown));
  }
  // A digit typed in the second position of the preset only.
  preset->clear();
  preset->setCursorPosition(1);
  QTest::keyClicks(preset, QStringLiteral("7"));
  // The first position stays blank; the digit is not moved to the left.
  EXPECT_EQ(preset->displayText(), " 7,   ");
}

TEST(Window, SelectorFollowsTypedText) {
  ScriptedLibrary fake;
  RecordingDialogs dialogs;
  auto form = makeWindow(&fake, dialogs);
  form->show();
  auto* pump = control<QComboBox>(*form, "cbPump");
  QLineEdit* edit = pump->lineEdit();
  // The typed text has to replace the "1" already there, not follow it.
  edit->selectAll();
  QTest::keyClicks(edit, QStringLiteral("12"));
  // Typing the full text of a row selects it: "12" is at row 11, as the rows start with pump 1.
  EXPECT_EQ(pump->currentIndex(), 11);
  EXPECT_EQ(edit->text(), "12");
  QTest::keyClicks(edit, QStringLiteral("x"));
  // Text that matches no row clears the selection but stays in the edit, so the index and the text
  // can disagree.
  EXPECT_EQ(pump->currentIndex(), -1);
  EXPECT_EQ(edit->text(), "12x");
  QTest::keyClick(edit, Qt::Key_Return);
  // Return neither adds "12x" as a row nor falls back to an earlier one.
  EXPECT_EQ(pump->currentIndex(), -1);
  QTest::keyClick(edit, Qt::Key_Backspace);
  // Removing the x leaves "12", which matches again without any other action.
  EXPECT_EQ(pump->currentIndex(), 11);

  auto* type = control<QComboBox>(*form, "cbPresetType");
  type->lineEdit()->selectAll();
  QTest::keyClicks(type->lineEdit(), QStringLiteral("volume"));
  // The match ignores case: "volume" finds "Volume".
  EXPECT_EQ(type->currentIndex(), 1);
}

TEST(Window, LogFollowsTheWindowsEdges) {
  ScriptedLibrary fake;
  RecordingDialogs dialogs;
  auto form = makeWindow(&fake, dialogs);
  form->show();
  form->resize(1000, 700);
  // The log keeps its distance to all four edges. As designed it ends at the right edge (8 + 744 =
  // 752) and 4 below the bottom (190 + 325 = 515 against 511), so at 1000 by 700 it is 992 wide
  // and 700 - 190 + 4 = 514 high.
  EXPECT_EQ(logList(*form)->geometry(), QRect(8, 190, 992, 514));
  form->resize(600, 400);
  EXPECT_EQ(logList(*form)->geometry(), QRect(8, 190, 592, 214));
  // Buttons do not follow: this one ends at 632 and is cut off by the window of 600.
  EXPECT_EQ(control<QPushButton>(*form, "btClearMessages")->geometry(), QRect(519, 35, 113, 25));
}

TEST(Window, ButtonsPassTheSelectorsToTheirCommands) {
  ScriptedLibrary fake;
  RecordingDialogs dialogs;
  auto form = makeWindow(&fake, dialogs);
  form->show();
  // Polling ticks make library calls of their own, which would mix with those of the buttons.
  loopTimer(*form)->stop();
  control<QComboBox>(*form, "cbPump")->setCurrentIndex(6);
  fake.calls.clear();
  QTest::mouseClick(control<QPushButton>(*form, "btAuthorize"), Qt::LeftButton);
  QTest::mouseClick(control<QPushButton>(*form, "btLock"), Qt::LeftButton);
  EXPECT_EQ(fake.count("Authorise"), 1) << fake.transcript();
  EXPECT_EQ(fake.count("CancelAuthorise"), 1) << fake.transcript();
  int ordinalCalls = 0;
  for (const auto& call : fake.calls) {
    if (call.name == "GetPumpByOrdinal") {
      ++ordinalCalls;
      // Index 6 is pump 7, and the library must get the number shown, not the index. The recorded
      // arguments are text.
      EXPECT_EQ(call.args.at(0), "7");
    }
  }
  // One lookup for each of the two commands, so the second does not reuse the first one's result.
  EXPECT_EQ(ordinalCalls, 2) << fake.transcript();
  EXPECT_TRUE(logLines(*form).contains("Bomba 7 Autorizada!"));
  EXPECT_TRUE(logLines(*form).contains("Bomba 7 Desautorizada!"));
}

TEST(Window, PresetSendsTheSelectedTypeHoseAndTypedValue) {
  ScriptedLibrary fake;
  RecordingDialogs dialogs;
  auto form = makeWindow(&fake, dialogs);
  form->show();
  loopTimer(*form)->stop();
  // The indexes 2, 3 and 1 stand for pump 3, hose 4 and Volume.
  control<QComboBox>(*form, "cbPump")->setCurrentIndex(2);
  control<QComboBox>(*form, "cbHose")->setCurrentIndex(3);
  control<QComboBox>(*form, "cbPresetType")->setCurrentIndex(1);
  auto* preset = control<QLineEdit>(*form, "edtPreset");
  preset->setFocus();
  preset->home(false);
  // Shown as "12,500" by the mask, which is read as 12.5.
  QTest::keyClicks(preset, QStringLiteral("12500"));
  fake.calls.clear();
  QTest::mouseClick(control<QPushButton>(*form, "btPreset"), Qt::LeftButton);
  ASSERT_EQ(fake.count("LoadPreset"), 1) << fake.transcript();
  for (const auto& call : fake.calls) {
    // The first argument, the pump's ID, is skipped below. The hose travels as a bit: hose 4 is 1
    // shifted left by 3, which is 8.
    if (call.name == "LoadPreset") {
      // ID, LimitType 3 (Volume), Value 12.5, hose mask of hose 4, price level 1
      EXPECT_EQ(std::vector<std::string>(call.args.begin() + 1, call.args.end()),
                (std::vector<std::string>{"3", "12.5", "8", "1"}));
    }
  }
  // The log writes the value with the decimal comma of the settings, while the recorded argument
  // has a point.
  EXPECT_EQ(logLines(*form).last(), "Preset Enviado: Bomba 3, Bico 4, Tipo 3, Valor 12,5, Nivel de Preco 1");
}

TEST(Window, ConversionErrorIsShownAndTheWindowGoesOn) {
  ScriptedLibrary fake;
  RecordingDialogs dialogs;
  pomra::format::RegionalSettings pointSettings = commaSettings();
  // The masks show a comma whatever the settings say, so with a point as separator the untouched
  // edits cannot be read as numbers.
  pointSettings.decimalSeparator = QLatin1Char('.');
  auto form = makeWindow(&fake, dialogs, pointSettings);
  form->show();
  const QStringList before = logLines(*form);
  fake.calls.clear();
  QTest::mouseClick(control<QPushButton>(*form, "btPreset"), Qt::LeftButton);
  EXPECT_EQ(dialogs.messages, QStringList{"'  ,   ' is not a valid floating point value"});
  QTest::mouseClick(control<QPushButton>(*form, "PriceChange"), Qt::LeftButton);
  // One more message, although both price edits hold the same unreadable text: the command ends at
  // its first failed conversion.
  EXPECT_EQ(dialogs.messages.size(), 2);
  EXPECT_EQ(dialogs.messages.last(), "' ,   ' is not a valid floating point value");
  // The text is converted before the connection is tested, so a bad value reaches neither the
  // library nor the log. Polling ticks do not call TestConnection and cannot blur this count.
  EXPECT_EQ(fake.count("TestConnection"), 0);
  EXPECT_EQ(logLines(*form), before);
  EXPECT_TRUE(loopTimer(*form)->isActive());
  // The window goes on: the next click is served.
  QTest::mouseClick(control<QPushButton>(*form, "btClearMessages"), Qt::LeftButton);
  EXPECT_TRUE(logLines(*form).isEmpty());
}

}  // namespace
