#include "MainForm.h"

#include <exception>

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTimer>

#include "BStr.h"
#include "Commands.h"
#include "EventLines.h"
#include "EventProcessor.h"
#include "Listings.h"
#include "StatusPoller.h"
#include "Placement.h"
#include "ui_MainForm.h"

// The icon lives in this library's resources, which a static library must
// register itself (outside any namespace).
static void registerResources() { Q_INIT_RESOURCE(resources); }

namespace {

constexpr int kTickMilliseconds = 300;

// Where the log's edges sit relative to the window's, as designed: the list
// keeps these distances when the window is resized.
constexpr int kLogLeft = 8;
constexpr int kLogTop = 190;
constexpr int kLogRightMargin = 752 - (8 + 744);
constexpr int kLogBottomMargin = 511 - (190 + 325);  // -4: the list reaches below the client area

// Tahoma 8 pt as designed; where it is not installed, Liberation Sans, whose
// widths come closest, and otherwise the platform's sans-serif.
QFont windowFont() {
  const QStringList families = QFontDatabase::families();
  for (const char* family : {"Tahoma", "Liberation Sans"}) {
    if (families.contains(QLatin1String(family))) return QFont(QLatin1String(family), 8);
  }
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(8);
  return font;
}

// A static text grows to show its whole caption when the font in use is wider
// than the one the form was drawn with, keeping the edge its alignment holds.
void fitStaticText(QLabel* label) {
  const int needed = label->fontMetrics().horizontalAdvance(label->text()) + 2;
  QRect box = label->geometry();
  if (needed <= box.width()) return;
  const int grow = needed - box.width();
  if (label->alignment() & Qt::AlignRight) {
    box.setLeft(box.left() - grow);
  } else if (label->alignment() & Qt::AlignHCenter) {
    box.setLeft(box.left() - grow / 2);
    box.setWidth(needed);
  } else {
    box.setWidth(needed);
  }
  label->setGeometry(box);
}

}  // namespace

const QString TForm1::kNoLibraryLine = QStringLiteral("Biblioteca PomraClient.dll nao carregada");

TForm1::TForm1(Options options, QWidget* parent)
    : QWidget(parent),
      ui(std::make_unique<Ui::Form1>()),
      options_(std::move(options)),
      logBook_([this](const QString& line) { return QFontMetrics(ui->MsgList->font()).horizontalAdvance(line); }) {
  if (options_.dialogs != nullptr) {
    dialogs_ = options_.dialogs;
  } else {
    ownDialogs_ = std::make_unique<MessageBoxDialogs>(this);
    dialogs_ = ownDialogs_.get();
  }

  // The form's components; the timer runs from here on.
  registerResources();
  ui->setupUi(this);
  setFont(windowFont());
  for (QLabel* label : {ui->staticServer, ui->staticPump, ui->staticHose, ui->StaticText1, ui->StaticText2})
    fitStaticText(label);
  setWindowIcon(QIcon(QStringLiteral(":/icons/pomra-demo.png")));
  placeOnScreen();
  for (QComboBox* combo : {ui->cbPump, ui->cbHose, ui->cbPresetType}) keepSelectionWithTypedText(combo);
  TimerAppLoop = new QTimer(this);
  TimerAppLoop->setObjectName(QStringLiteral("TimerAppLoop"));
  TimerAppLoop->setInterval(kTickMilliseconds);
  connectHandlers();
  TimerAppLoop->start();

  FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::connectHandlers() {
  auto onClick = [this](QPushButton* button, void (TForm1::*handler)()) {
    connect(button, &QPushButton::clicked, this, [this, handler] { runGuarded([this, handler] { (this->*handler)(); }); });
  };
  onClick(ui->btLogon, &TForm1::btLogonClick);
  onClick(ui->btCheckConnection, &TForm1::btCheckConnectionClick);
  onClick(ui->btLoadConfig, &TForm1::btLoadConfigClick);
  onClick(ui->btGetAllDeliveries, &TForm1::btGetAllDeliveriesClick);
  onClick(ui->btClearMessages, &TForm1::btClearMessagesClick);
  onClick(ui->btPreset, &TForm1::btPresetClick);
  onClick(ui->PriceChange, &TForm1::PriceChangeClick);
  onClick(ui->btAuthorize, &TForm1::btAuthorizeClick);
  onClick(ui->btLock, &TForm1::btLockClick);
  onClick(ui->btTotals, &TForm1::btTotalsClick);
  onClick(ui->btReadCards, &TForm1::btReadCardsClick);
  // Whenever the checked state changes, by the operator or by the program.
  connect(ui->chProcEvents, &QCheckBox::toggled, this, [this] { runGuarded([this] { chProcEventsClick(); }); });
  connect(TimerAppLoop, &QTimer::timeout, this, [this] { runGuarded([this] { TimerAppLoopTimer(); }); });

}

// An editable selector's selected position follows what the operator types:
// the entry with that text, or none when no entry matches. The typed text stays.
void TForm1::keepSelectionWithTypedText(QComboBox* combo) {
  combo->setCompleter(nullptr);
  QLineEdit* edit = combo->lineEdit();
  connect(edit, &QLineEdit::textEdited, combo, [combo, edit](const QString& text) {
    const int match = combo->findText(text, Qt::MatchFixedString);
    if (match == combo->currentIndex()) return;
    const int cursor = edit->cursorPosition();
    combo->setCurrentIndex(match);
    if (edit->text() != text) {
      edit->setText(text);
      edit->setCursorPosition(cursor);
    }
  });
}

void TForm1::runGuarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    dialogs_->showMessage(QString::fromUtf8(error.what()));
  }
}

// The designed place is for a large screen; on a small one the window moves just inside.
void TForm1::placeOnScreen() {
  move(pomra::ui::placeWithin(QRect(kDesignedPosition, frameGeometry().size()), screen()->availableGeometry()));
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!placedWithFrame_ && !event->spontaneous()) {
    placedWithFrame_ = true;
    placeOnScreen();
  }
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const QSize size = event->size();
  ui->MsgList->setGeometry(kLogLeft, kLogTop, size.width() - kLogLeft - kLogRightMargin,
                           size.height() - kLogTop - kLogBottomMargin);
}

// ---- Creation ------------------------------------------------------------

void TForm1::FormCreate() {
  const ShowMessage showMessage = [this](const QString& text) { dialogs_->showMessage(text); };
  if (options_.symbols != nullptr) {
    PomraInterface = std::make_unique<TPomraClient>(showMessage, *options_.symbols);
  } else {
    PomraInterface = std::make_unique<TPomraClient>(showMessage, options_.libraryPath);
  }

  if (PomraInterface->IsLoaded()) {
    BStr version;
    PomraInterface->DllVersion(version.out());  // its result is not looked at
    AddMessage(version.toQString());
  }

  chProcEventsClick();

  for (int i = 1; i <= 32; ++i) ui->cbPump->addItem(pomra::format::integer(i));
  ui->cbPump->setCurrentIndex(0);
  for (int i = 1; i <= 4; ++i) ui->cbHose->addItem(pomra::format::integer(i));
  ui->cbHose->setCurrentIndex(0);
  ui->cbPresetType->addItem(QStringLiteral("Dinheiro"));
  ui->cbPresetType->addItem(QStringLiteral("Volume"));
  ui->cbPresetType->setCurrentIndex(0);

  lastStatus = QString(50, QLatin1Char('0'));
  created_ = true;
}

// ---- The message log -------------------------------------------------------

void TForm1::AddMessage(const QString& text) {
  LogListWidget* list = ui->MsgList;
  const LogBookkeeping::Added added = logBook_.add(text);
  if (added.emptyFirst) list->clear();
  list->addItem(text);
  list->setHorizontalExtent(added.extent);
  // Only the caret moves to the new line; the operator's selection stays. The
  // view is told nothing now and catches up when the event loop next turns.
  {
    const QSignalBlocker quiet(list->selectionModel());
    list->selectionModel()->setCurrentIndex(list->model()->index(added.row, 0), QItemSelectionModel::NoUpdate);
  }
  list->revealCurrentSoon();
}

int TForm1::logScrollExtent() const { return ui->MsgList->horizontalExtent(); }

void TForm1::btClearMessagesClick() {
  ui->MsgList->clear();
  logBook_.emptied();
}

bool TForm1::GoodResult(int32_t res) { return ::GoodResult(*PomraInterface, *this, res); }

QString TForm1::CompanyID(int16_t HoseNumber, int16_t PumpNumber) { return ::CompanyID(HoseNumber, PumpNumber); }

bool TForm1::libraryReady() {
  if (PomraInterface != nullptr && PomraInterface->IsLoaded()) return true;
  AddMessage(kNoLibraryLine);
  return false;
}

// ---- Connection -----------------------------------------------------------

LogonRequest TForm1::logonRequest() const {
  return {ui->edServerAddress->text(), ui->chProcEvents->isChecked(), options_.callPort, options_.eventsPort};
}

void TForm1::runConnectionStep(ConnectionStep step) {
  // The controls show the state the step reached, even when it raised an error.
  try {
    step(*PomraInterface, *this, connection_, logonRequest());
  } catch (...) {
    showConnection();
    throw;
  }
  showConnection();
}

void TForm1::showConnection() {
  ui->edServerAddress->setEnabled(connection_.addressEnabled);
  ui->chProcEvents->setEnabled(connection_.modeEnabled);
  ui->btLogon->setText(connection_.showsLogoff ? QStringLiteral("Logoff") : QStringLiteral("Logon"));
}

void TForm1::btLogonClick() {
  if (!libraryReady()) return;
  runConnectionStep(LogonOrLogoff);
}

void TForm1::btCheckConnectionClick() {
  if (!libraryReady()) return;
  runConnectionStep(CheckConnection);
}

// ---- The loop ---------------------------------------------------------------

void TForm1::TimerAppLoopTimer() {
  // Until FormCreate has finished there is no binding and no lastStatus; with
  // no library there is nothing to ask. Either way the tick stays silent.
  if (!created_ || !PomraInterface->IsLoaded()) return;
  if (ui->chProcEvents->isChecked()) {
    ProcessServerEvents();
  } else {
    PollPumpStatuses();
  }
}

void TForm1::chProcEventsClick() {
  AddMessage(ui->chProcEvents->isChecked() ? QStringLiteral("Processando por Evento!")
                                           : QStringLiteral("Processando por Polling!"));
}

void TForm1::PollPumpStatuses() { ::PollPumpStatuses(*PomraInterface, *this, lastStatus); }

void TForm1::ProcessServerEvents() { ::ProcessServerEvents(*PomraInterface, *this, options_.settings); }

// ---- Listings and commands ----------------------------------------------

void TForm1::ShowGrades() { ::ShowGrades(*PomraInterface, *this, options_.settings); }
void TForm1::ShowTanks() { ::ShowTanks(*PomraInterface, *this, options_.settings); }
void TForm1::ShowPumps() { ::ShowPumps(*PomraInterface, *this, options_.settings); }
void TForm1::ShowHoses() { ::ShowHoses(*PomraInterface, *this, options_.settings); }

void TForm1::btLoadConfigClick() {
  if (!libraryReady()) return;
  ShowGrades();
  ShowTanks();
  ShowPumps();
  ShowHoses();
}

void TForm1::btGetAllDeliveriesClick() {
  if (!libraryReady()) return;
  ListDeliveries(*PomraInterface, *this, options_.settings);
}

void TForm1::btAuthorizeClick() {
  if (!libraryReady()) return;
  AuthorisePump(*PomraInterface, *this, ui->cbPump->currentIndex() + 1);
}

void TForm1::btLockClick() {
  if (!libraryReady()) return;
  StopPump(*PomraInterface, *this, ui->cbPump->currentIndex() + 1);
}

void TForm1::btPresetClick() {
  if (!libraryReady()) return;
  SendPreset(*PomraInterface, *this, options_.settings, ui->cbPump->currentIndex() + 1,
             ui->cbHose->currentIndex() + 1, static_cast<int16_t>(ui->cbPresetType->currentIndex() + 2),
             ui->edtPreset->displayText());
}

void TForm1::PriceChangeClick() {
  if (!libraryReady()) return;
  ChangeHosePrices(*PomraInterface, *this, options_.settings, ui->cbPump->currentIndex() + 1,
                   ui->cbHose->currentIndex() + 1, ui->edtPrice1->displayText(), ui->edtPrice2->displayText());
}

void TForm1::btTotalsClick() {
  if (!libraryReady()) return;
  ReadHoseTotals(*PomraInterface, *this, options_.settings, ui->cbPump->currentIndex() + 1,
                 ui->cbHose->currentIndex() + 1);
}

void TForm1::btReadCardsClick() {
  if (!libraryReady()) return;
  ReadCardReads(*PomraInterface, *this, options_.settings);
}
