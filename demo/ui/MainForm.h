// TForm1: the demo's one window. It holds the controls, the message log, the
// binding of the client library and the 300 ms loop; the work of each button
// and tick is done by the subsystems (connection/, monitor/, listings/,
// commands/) and the log's bookkeeping by log/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QString>
#include <QWidget>

#include "Connection.h"
#include "Dialogs.h"
#include "Formats.h"
#include "LogBookkeeping.h"
#include "MessageLog.h"
#include "PomraClient.h"

class QTimer;
class QComboBox;
namespace Ui {
class Form1;
}

// How the window is built: tests pass their own library, dialogs and settings.
struct TForm1Options {
  // Where the client library is loaded from; only tests pass another.
  std::string libraryPath = kLibraryPath;
  // When set, the binding takes its entry points from here (a test fake).
  SymbolSource* symbols = nullptr;
  // Message boxes; null for real ones.
  Dialogs* dialogs = nullptr;
  pomra::format::RegionalSettings settings;
  // The server's ports given at logon; only tests pass others.
  uint16_t callPort = pomra::Defaults::CallPort;
  uint16_t eventsPort = pomra::Defaults::EventsPort;
};

class TForm1 : public QWidget, public MessageLog {
  Q_OBJECT

 public:
  using Options = TForm1Options;

  // Where the window opens on a screen with room for it there.
  static constexpr QPoint kDesignedPosition{1045, 366};

  // Builds the controls from the form (the timer starts), then runs FormCreate.
  explicit TForm1(Options options = Options{}, QWidget* parent = nullptr);
  ~TForm1() override;

  bool GoodResult(int32_t res);
  QString CompanyID(int16_t HoseNumber, int16_t PumpNumber);

  // Appends one line to the log (MessageLog).
  void AddMessage(const QString& text) override;

  // Handlers, run through the guard when the operator acts.
  void FormCreate();
  void btLogonClick();
  void btCheckConnectionClick();
  void btLoadConfigClick();
  void btGetAllDeliveriesClick();
  void btClearMessagesClick();
  void btPresetClick();
  void PriceChangeClick();
  void btAuthorizeClick();
  void btLockClick();
  void btTotalsClick();
  void btReadCardsClick();
  void chProcEventsClick();
  void TimerAppLoopTimer();

  // What the window shows and keeps, for tests.
  int logScrollExtent() const;
  const QString& lastStatusText() const { return lastStatus; }
  const TPomraClient* binding() const { return PomraInterface.get(); }

  // The line written when a button needs the client library and it is not loaded.
  static const QString kNoLibraryLine;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // The first show places the window again, now that its frame's size is known.
  void showEvent(QShowEvent* event) override;

 private:
  void placeOnScreen();
  void ShowGrades();
  void ShowTanks();
  void ShowPumps();
  void ShowHoses();
  void PollPumpStatuses();
  void ProcessServerEvents();

  // Runs a handler; an error that it raises is shown in a message box and the
  // window goes on. Every handler and the tick go through here.
  void runGuarded(const std::function<void()>& handler);
  // True when the library is bound; otherwise writes kNoLibraryLine.
  bool libraryReady();
  // What a logon sends, from the controls and the options.
  LogonRequest logonRequest() const;
  // Runs logon, logoff or the check on the connection state, then shows it.
  using ConnectionStep = void (*)(TPomraClient&, MessageLog&, ConnectionState&, const LogonRequest&);
  void runConnectionStep(ConnectionStep step);
  // Shows the connection state on the address box, the mode box and the logon button.
  void showConnection();
  void connectHandlers();
  static void keepSelectionWithTypedText(QComboBox* combo);

  std::unique_ptr<Ui::Form1> ui;
  QTimer* TimerAppLoop = nullptr;
  QString lastStatus;
  std::unique_ptr<TPomraClient> PomraInterface;

  Options options_;
  bool placedWithFrame_ = false;
  std::unique_ptr<Dialogs> ownDialogs_;
  Dialogs* dialogs_ = nullptr;
  bool created_ = false;  // FormCreate has finished: ticks may work

  ConnectionState connection_;
  LogBookkeeping logBook_;
};
