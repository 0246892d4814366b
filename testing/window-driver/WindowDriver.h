// Drives the real window the way an operator does: finds controls by object
// name, clicks, types, reads the log, waits on conditions with deadlines and
// takes screenshots. Used by the end-to-end tests and the demo scene.
#pragma once

#include <functional>

#include <QString>
#include <QStringList>

class QWidget;

namespace pomra::driver {

// The control named `name` inside `window`; throws when there is none.
QWidget* control(QWidget* window, const char* name);

void click(QWidget* window, const char* button);
// Checks or unchecks the check box by clicking it, as the operator does.
void setChecked(QWidget* window, const char* checkBox, bool checked);
// Empties the edit box and types `text` into it.
void typeInto(QWidget* window, const char* edit, const QString& text);
// Selects the entry at `index` of a combo box.
void choose(QWidget* window, const char* combo, int index);

QStringList logLines(QWidget* window);
// The number of log lines that contain `part`.
int countLines(QWidget* window, const QString& part);
// The first log line that contains `part`, or an empty text.
QString lineWith(QWidget* window, const QString& part);

// Runs the event loop until `done` holds or `milliseconds` pass; true when it held.
bool waitUntil(const std::function<bool()>& done, int milliseconds);

// Saves a picture of the window as it shows on the screen; true when written.
bool screenshot(QWidget* window, const QString& path);

}  // namespace pomra::driver
