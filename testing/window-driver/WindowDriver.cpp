/*
 * Acts on a live window by looking up child widgets by object name, then sending them mouse and
 * key events through Qt's test library or, for a combo box, setting the index. Each of these
 * steps, and the reading of the log, goes through one lookup that throws on an unknown name, so a
 * renamed control stops a scene at that step. The log is read afresh from the list named MsgList
 * at each call, and waiting keeps the event loop running so that the window can go on working
 * between two checks.
 */
#include "WindowDriver.h"

#include <stdexcept>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWindow>

namespace pomra::driver {

QWidget* control(QWidget* window, const char* name) {
  auto* found = window->findChild<QWidget*>(QString::fromLatin1(name));
  if (found == nullptr) throw std::runtime_error(std::string("no control named ") + name);
  return found;
}

void click(QWidget* window, const char* button) {
  QWidget* target = control(window, button);
  QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, target->rect().center());
}

void setChecked(QWidget* window, const char* checkBox, bool checked) {
  auto* box = qobject_cast<QAbstractButton*>(control(window, checkBox));
  if (box->isChecked() != checked) {
    // Click the indicator at the left edge, where a click always toggles.
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(6, box->height() / 2));
  }
}

void typeInto(QWidget* window, const char* edit, const QString& text) {
  auto* line = qobject_cast<QLineEdit*>(control(window, edit));
  line->setFocus();
  line->selectAll();
  QTest::keyClick(line, Qt::Key_Delete);
  // Back to the first position without selecting, so that the keys fill an input mask from its
  // start.
  line->home(false);
  QTest::keyClicks(line, text);
}

// Set from code, the index makes Qt emit currentIndexChanged but not activated, which it keeps for
// a choice made by the user.
void choose(QWidget* window, const char* combo, int index) {
  qobject_cast<QComboBox*>(control(window, combo))->setCurrentIndex(index);
}

QStringList logLines(QWidget* window) {
  auto* list = qobject_cast<QListWidget*>(control(window, "MsgList"));
  QStringList lines;
  for (int i = 0; i < list->count(); ++i) lines.append(list->item(i)->text());
  return lines;
}

int countLines(QWidget* window, const QString& part) {
  int n = 0;
  for (const auto& line : logLines(window)) n += line.contains(part);
  return n;
}

QString lineWith(QWidget* window, const QString& part) {
  for (const auto& line : logLines(window)) {
    if (line.contains(part)) return line;
  }
  return {};
}

bool waitUntil(const std::function<bool()>& done, int milliseconds) {
  QDeadlineTimer deadline(milliseconds);
  // The condition is tested before the deadline, so even a wait of 0 ms checks it once.
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QTest::qWait(20);
  }
  return true;
}

bool screenshot(QWidget* window, const QString& path) {
  QPixmap picture;
  QWindow* handle = window->windowHandle();
  if (handle != nullptr && QGuiApplication::platformName() != QLatin1String("offscreen") &&
      QTest::qWaitForWindowExposed(handle, 5000)) {
    // Let the window finish painting what it has, then take it from the screen.
    window->repaint();
    QCoreApplication::processEvents();
    picture = window->screen()->grabWindow(window->winId());
  }
  // Without a usable screen picture (no native window, the offscreen platform, not exposed within
  // 5 seconds) the widget is rendered into the picture instead.
  if (picture.isNull()) picture = window->grab();
  return picture.save(path, "PNG");
}

}  // namespace pomra::driver
