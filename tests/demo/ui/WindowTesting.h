// Helpers for the window's tests: the window built on the scripted library or
// on no library at all, message boxes that tests answer, controls by name.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include "LogListWidget.h"
#include "MainForm.h"
#include "RecordingDialogs.h"
#include "ScriptedLibrary.h"
#include "TestSettings.h"

namespace pomra::ui_testing {

using pomra::driver::RecordingDialogs;

using pomra::testing::commaSettings;

inline std::unique_ptr<TForm1> makeWindow(SymbolSource* symbols, Dialogs& dialogs,
                                          pomra::format::RegionalSettings settings = commaSettings()) {
  TForm1::Options options;
  options.symbols = symbols;
  options.dialogs = &dialogs;
  options.settings = settings;
  if (symbols == nullptr) options.libraryPath = "/nonexistent/PomraForecourt/PomraClient.dll";
  return std::make_unique<TForm1>(options);
}

template <class W>
W* control(const TForm1& form, const char* name) {
  W* widget = form.findChild<W*>(QString::fromLatin1(name));
  if (widget == nullptr) throw std::runtime_error(std::string("no control ") + name);
  return widget;
}

inline LogListWidget* logList(const TForm1& form) { return control<LogListWidget>(form, "MsgList"); }
inline QTimer* loopTimer(const TForm1& form) { return control<QTimer>(form, "TimerAppLoop"); }

// The fixture of the window's tests on the scripted library: the window built
// on it and shown, its message boxes recorded.
class ScriptedWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    form = makeWindow(&fake, dialogs);
    form->show();
  }
  // Stops the loop and empties the log and the list of calls, so that only
  // what the test does is called and written.
  void quiet() {
    loopTimer(*form)->stop();
    form->btClearMessagesClick();
    fake.calls.clear();
  }

  pomra::testing::ScriptedLibrary fake;
  RecordingDialogs dialogs;
  std::unique_ptr<TForm1> form;
};

inline QStringList logLines(const TForm1& form) {
  QStringList lines;
  const LogListWidget* list = logList(form);
  for (int i = 0; i < list->count(); ++i) lines.append(list->item(i)->text());
  return lines;
}

// The connection state as the three controls show it.
struct ConnectionControls {
  bool addressEnabled;
  bool modeEnabled;
  QString logonCaption;
  bool operator==(const ConnectionControls&) const = default;
};

inline ConnectionControls connectionControls(const TForm1& form) {
  return {control<QLineEdit>(form, "edServerAddress")->isEnabled(), control<QCheckBox>(form, "chProcEvents")->isEnabled(),
          control<QPushButton>(form, "btLogon")->text()};
}

inline const ConnectionControls kLoggedOff{true, true, QStringLiteral("Logon")};
inline const ConnectionControls kLoggedOn{false, false, QStringLiteral("Logoff")};
inline const ConnectionControls kReconnectFailed{true, false, QStringLiteral("Logoff")};

}  // namespace pomra::ui_testing

inline std::ostream& operator<<(std::ostream& out, const pomra::ui_testing::ConnectionControls& c) {
  return out << "{address " << (c.addressEnabled ? "enabled" : "disabled") << ", mode "
             << (c.modeEnabled ? "enabled" : "disabled") << ", \"" << c.logonCaption.toStdString() << "\"}";
}
