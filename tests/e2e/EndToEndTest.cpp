// End to end: the real window under X, our PomraClient.dll at its fixed path
// and a real pomra-server, driven as an operator drives them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTimer>

#include "Formats.h"
#include "MainForm.h"
#include "RecordingDialogs.h"
#include "ServerProcess.h"
#include "WindowDriver.h"
#include "pomra_codes.h"

namespace fs = std::filesystem;
namespace d = pomra::driver;
using pomra::driver::RecordingDialogs;

namespace {

// Both FixedPathLibrary and the test without the library change what lies at this path, and each
// puts it back when its test ends.
const fs::path kFixedPath = kLibraryPath;

// A loopback address of its own for each test process, so that servers of tests running
// side by side never share the fixed ports.
std::string loopbackAddressForThisProcess() {
  return "127.0." + std::to_string(1 + (getpid() / 250) % 250) + "." + std::to_string(2 + getpid() % 250);
}

// Puts the library we built at the fixed path the window loads it from, and
// puts back what was there when the test ends. Files change by renames, so a
// program that has the old library loaded keeps working.
class FixedPathLibrary {
 public:
  // Copies the build to a staging file beside the target, moves any present library to a backup
  // name, then renames the staging file into place. Returns false with the reason in `why`, which
  // SetUp() shows as the skip message.
  bool install(std::string& why) {
    std::error_code error;
    fs::create_directories(kFixedPath.parent_path(), error);
    const std::string suffix = std::to_string(getpid());
    // Staging in the target's own directory keeps the last step a rename within one file system,
    // so the fixed path never holds a half-written library.
    const fs::path staging = kFixedPath.string() + ".e2e-" + suffix;
    // `error` may still hold a failure to create the directory; it is tested first because
    // copy_file would overwrite it.
    if (error || !fs::copy_file(POMRA_TEST_LIBRARY_PATH, staging, fs::copy_options::overwrite_existing, error)) {
      why = "cannot write " + kFixedPath.parent_path().string() + " (" + error.message() +
            "): the end-to-end tests load the library from its fixed path and need root there";
      return false;
    }
    if (fs::exists(kFixedPath)) {
      backup_ = kFixedPath.string() + ".before-e2e-" + suffix;
      fs::rename(kFixedPath, backup_, error);
    }
    // Skipped when the backup rename failed, so a library that could not be set aside is not
    // overwritten.
    if (!error) fs::rename(staging, kFixedPath, error);
    if (error) {
      why = "cannot place " + kFixedPath.string() + ": " + error.message();
      return false;
    }
    installed_ = true;
    return true;
  }

  // An empty backup_ means the path was vacant before, so our copy is removed; otherwise the
  // backup is renamed over it. The error codes are ignored because a destructor must not throw.
  ~FixedPathLibrary() {
    if (!installed_) return;
    std::error_code ignored;
    if (backup_.empty()) {
      fs::remove(kFixedPath, ignored);
    } else {
      fs::rename(backup_, kFixedPath, ignored);
    }
  }

 private:
  bool installed_ = false;
  fs::path backup_;
};

class EndToEnd : public ::testing::Test {
 protected:
  // The library has to be in place before the window is built, since the window looks for it at
  // the fixed path. A skip ends SetUp() early and leaves server and form null.
  void SetUp() override {
    std::string why;
    if (!library.install(why)) GTEST_SKIP() << why;
    // The window speaks to the fixed ports, on an address it is given.
    server = std::make_unique<pomra::testing::ServerProcess>(pomra::testing::ServerOptions{
        .listen = loopbackAddressForThisProcess(),
        .callPort = pomra::Defaults::CallPort,
        .eventsPort = pomra::Defaults::EventsPort});
    TForm1::Options options;  // the fixed library path and the fixed ports
    options.dialogs = &dialogs;
    // Fixed settings make the decimal comma in the expected log lines independent of the machine's
    // locale.
    options.settings = pomra::format::RegionalSettings::brazilian();
    form = std::make_unique<TForm1>(options);
    form->show();
    ASSERT_TRUE(form->binding() && form->binding()->IsLoaded());
  }

  // GoogleTest calls this after a skipped or failed SetUp() too, hence the check of form. The
  // window logs off and is destroyed while the server still runs, so that it never has to deal
  // with a lost connection here.
  void TearDown() override {
    if (form) {
      saveScreenshot();
      // A disabled address field means the window is still logged on, as in a test that stopped at
      // a failed assertion; the same button then logs off.
      if (!form->findChild<QWidget*>(QStringLiteral("edServerAddress"))->isEnabled()) d::click(w(), "btLogon");
    }
    form.reset();
    server.reset();
  }

  QWidget* w() { return form.get(); }

  void saveScreenshot() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    QDir().mkpath(QStringLiteral(POMRA_ARTIFACTS_DIR));
    // The picture takes the test's name, so each test of the fixture keeps its own file.
    const QString path = QStringLiteral(POMRA_ARTIFACTS_DIR "/%1.png").arg(QString::fromLatin1(info->name()));
    EXPECT_TRUE(d::screenshot(w(), path)) << path.toStdString();
  }

  // Looks at the whole log, so a matching line written before the call satisfies it at once.
  // Callers need a text that nothing earlier in the test has produced.
  bool waitForLine(const QString& part, int milliseconds = 10000) {
    return d::waitUntil([&] { return d::countLines(w(), part) > 0; }, milliseconds);
  }

  // Logs on in the chosen mode with the test server's address typed in.
  void logon(bool events) {
    // Mode and address are set before the click, because both controls are disabled once the
    // window is logged on.
    d::setChecked(w(), "chProcEvents", events);
    d::typeInto(w(), "edServerAddress", QString::fromStdString(server->host()));
    d::click(w(), "btLogon");
    ASSERT_TRUE(waitForLine(QStringLiteral("Data e Hora do concentrador atualizada com sucesso")))
        << d::logLines(w()).join(QLatin1Char('\n')).toStdString();
  }

  std::string transcript() { return d::logLines(w()).join(QLatin1Char('\n')).toStdString(); }

  // Declared first and so destroyed last: the library is put back only after window and server are
  // gone.
  FixedPathLibrary library;
  RecordingDialogs dialogs;
  // Logs the control connection on as a second, polling client, so that the test can read
  // the station as any client sees it.
  void logonAsObserver() { server->call("ClientLogonEx", {{"ClientID", 99}, {"ClientType", 1}}); }

  std::unique_ptr<pomra::testing::ServerProcess> server;
  std::unique_ptr<TForm1> form;
};

TEST_F(EndToEnd, StartupWritesTheLibraryVersionThenThePollingLine) {
  const QStringList lines = d::logLines(w());
  // Fatal, because the next lines index the list.
  ASSERT_GE(lines.size(), 2);
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("PomraClient"))) << lines[0].toStdString();
  EXPECT_EQ(lines[1], QStringLiteral("Processando por Polling!"));
  EXPECT_TRUE(dialogs.messages.isEmpty());
}

TEST_F(EndToEnd, EventsModeReportsADeliveryAndClearsItOnTheServer) {
  logon(true);
  EXPECT_FALSE(d::control(w(), "edServerAddress")->isEnabled());
  EXPECT_FALSE(d::control(w(), "chProcEvents")->isEnabled());

  server->sim("LiftNozzle", {{"Pump", 1}, {"Hose", 1}});
  ASSERT_TRUE(waitForLine(QStringLiteral("PumpEvent:  PumpID="))) << transcript();
  // List positions start at 0 and pump numbers at 1, so entry 0 is the pump whose nozzle was
  // lifted.
  d::choose(w(), "cbPump", 0);
  d::click(w(), "btAuthorize");
  EXPECT_EQ(d::countLines(w(), QStringLiteral("Bomba 1 Autorizada!")), 1) << transcript();
  // The simulated clock is moved by hand: 20 seconds for fuel to flow, then 5 more after the
  // hang-up for the delivery to complete.
  server->sim("Advance", {{"Milliseconds", 20000}});
  server->sim("HangNozzle", {{"Pump", 1}});
  server->sim("Advance", {{"Milliseconds", 5000}});
  ASSERT_TRUE(waitForLine(QStringLiteral("DeliveryEvent:  DeliveryID="))) << transcript();
  EXPECT_GE(d::countLines(w(), QStringLiteral("            Bico Equivalente CBC: 04")), 1) << transcript();

  // The demo locked and cleared it: no stored delivery is left.
  logonAsObserver();
  // Polled rather than read once, since the delivery's log line does not prove that the clear has
  // already reached the server.
  ASSERT_TRUE(d::waitUntil([&] { return server->call("GetDeliveriesCount")["pCount"] == 0; }, 10000))
      << transcript();
  EXPECT_EQ(d::countLines(w(), QStringLiteral("*** Error")), 0) << transcript();

  d::click(w(), "btLogon");
  // value(0) yields an empty string when no line matches, so a missing line fails the comparison
  // instead of reading past the list.
  EXPECT_EQ(d::logLines(w()).filter(QStringLiteral("Desconectando do servidor: ")).value(0),
            QStringLiteral("Desconectando do servidor: ") + QString::fromStdString(server->host()));
  EXPECT_TRUE(d::control(w(), "edServerAddress")->isEnabled());
  EXPECT_TRUE(d::control(w(), "chProcEvents")->isEnabled());
}

TEST_F(EndToEnd, PollingModeReportsPumpStateChanges) {
  logon(false);
  server->sim("LiftNozzle", {{"Pump", 2}, {"Hose", 1}});
  // The status text after the colon is left open; pump, hose and the count of pending deliveries
  // are fixed.
  ASSERT_TRUE(waitForLine(QStringLiteral("Bomba 2, Bico 1, Pendentes 0, Status: "))) << transcript();
}

TEST_F(EndToEnd, VolumePresetEndsTheDeliveryAtTheLimit) {
  logon(false);
  d::choose(w(), "cbPump", 1);
  d::choose(w(), "cbHose", 0);
  d::choose(w(), "cbPresetType", 1);  // Volume
  // The last three digits are decimals: 02000 is 2.000 litres, logged as Valor 2 and stored as
  // 2.0.
  d::typeInto(w(), "edtPreset", QStringLiteral("02000"));
  d::click(w(), "btPreset");
  EXPECT_EQ(d::countLines(w(), QStringLiteral("Preset Enviado: Bomba 2, Bico 1, Tipo 3, Valor 2, Nivel de Preco 1")), 1)
      << transcript();
  server->sim("LiftNozzle", {{"Pump", 2}, {"Hose", 1}});
  // The nozzle stays out for two minutes of simulated time, so that the preset and not the hang-up
  // ends the flow.
  server->sim("Advance", {{"Milliseconds", 120000}});
  server->sim("HangNozzle", {{"Pump", 2}});
  server->sim("Advance", {{"Milliseconds", 5000}});
  logonAsObserver();
  // In polling mode the finished delivery stays stored until the button below fetches it, so the
  // count goes from 1 here to 0 at the end.
  ASSERT_EQ(server->call("GetDeliveriesCount")["pCount"], 1);
  const int id = server->call("GetDeliveryByOrdinal", {{"Index", 1}})["pID"];
  EXPECT_DOUBLE_EQ(server->call("GetDeliveryPropertiesEx4", {{"ID", id}})["pVolume"].get<double>(), 2.0);

  d::click(w(), "btGetAllDeliveries");
  EXPECT_EQ(d::countLines(w(), QStringLiteral("      Existem 1 na lista.")), 1) << transcript();
  EXPECT_EQ(server->call("GetDeliveriesCount")["pCount"], 0) << transcript();
}

TEST_F(EndToEnd, PriceChangeReachesTheHose) {
  logon(false);
  d::choose(w(), "cbPump", 0);
  d::choose(w(), "cbHose", 0);
  // Prices also carry three implied decimals: 5499 becomes 5.499, which the log writes as 5,499
  // and the server returns as a number.
  d::typeInto(w(), "edtPrice1", QStringLiteral("5499"));
  d::typeInto(w(), "edtPrice2", QStringLiteral("5399"));
  d::click(w(), "PriceChange");
  EXPECT_EQ(d::countLines(w(), QStringLiteral("Novo preco: Bomba 1, Bico 1, Duration 2, Tipo 1, Preo 1: 5,499, Preo 2: 5,399")),
            1)
      << transcript();
  EXPECT_EQ(d::countLines(w(), QStringLiteral("*** Error")), 0) << transcript();
  logonAsObserver();
  // IDs are looked up step by step, from the pump's ordinal to its ID and from there to the hose's
  // ID, so the test assumes no ID values.
  const int pump = server->call("GetPumpByOrdinal", {{"Index", 1}})["pID"];
  const int hose = server->call("GetPumpHoseByNumber", {{"ID", pump}, {"Number", 1}})["pHoseID"];
  const auto summary = server->call("GetHoseSummaryEx", {{"ID", hose}});
  EXPECT_DOUBLE_EQ(summary["pPrice1"].get<double>(), 5.499);
  EXPECT_DOUBLE_EQ(summary["pPrice2"].get<double>(), 5.399);
}

TEST_F(EndToEnd, TotalsLineShowsTheServersMeters) {
  logon(false);
  d::choose(w(), "cbPump", 0);
  d::choose(w(), "cbHose", 0);
  d::click(w(), "btTotals");
  logonAsObserver();
  const int pump = server->call("GetPumpByOrdinal", {{"Index", 1}})["pID"];
  const int hose = server->call("GetPumpHoseByNumber", {{"ID", pump}, {"Number", 1}})["pHoseID"];
  // The expected line is built from the server's own meters. The test starts no delivery, so
  // reading them after the click gives the figures the window was shown.
  const auto meters = server->call("GetHosePropertiesEx2", {{"ID", hose}});
  const auto settings = pomra::format::RegionalSettings::brazilian();
  const QString expected = QStringLiteral(" --- Encerrantes:  Bomba= 1, Bico= 1, Enc Volume= ") +
                           pomra::format::real(meters["pMtrElecVolume"].get<double>(), settings) +
                           QStringLiteral(", Enc Value= ") +
                           pomra::format::real(meters["pMtrElecValue"].get<double>(), settings);
  EXPECT_TRUE(d::lineWith(w(), QStringLiteral(" --- Encerrantes:")).startsWith(expected)) << transcript();
}

TEST_F(EndToEnd, StoredCardReadsAreAuthorisedAndDeleted) {
  logon(false);
  server->sim("ReadCard", {{"Pump", 3}, {"CardType", 4}, {"Tag", 255}, {"Name", "ANA"}});
  d::click(w(), "btReadCards");
  // The tag is logged as ten hexadecimal digits, 255 being FF, while the authorisation line shows
  // it in decimal.
  EXPECT_EQ(d::countLines(w(), QStringLiteral(", Tag= 00000000FF, TimeStamp= ")), 1) << transcript();
  EXPECT_EQ(d::countLines(w(), QStringLiteral("Autorizada com Cartao 255")), 1) << transcript();
  logonAsObserver();
  // A refused read of the first ordinal shows that no card read is left stored.
  EXPECT_THROW(server->call("GetCardReadByOrdinal", {{"Index", 1}}), std::runtime_error);
}

TEST_F(EndToEnd, ConfigurationListingListsTheStation) {
  logon(false);
  d::click(w(), "btLoadConfig");
  for (const char* header : {"[Produtos]", "[Tanques]", "[Bombas]", "[Bicos]"}) {
    // Each header is followed by exactly 51 dashes and must appear once.
    EXPECT_EQ(d::countLines(w(), QString::fromLatin1(header) + QString(51, QLatin1Char('-'))), 1) << header;
  }
  EXPECT_GE(d::countLines(w(), QStringLiteral("      Grade: ")), 1) << transcript();
  EXPECT_GE(d::countLines(w(), QStringLiteral("            Bico: ")), 1) << transcript();
  EXPECT_EQ(d::countLines(w(), QStringLiteral("*** Error")), 0) << transcript();
}

// Without the library: the real message box, then the polling line alone.
TEST(EndToEndWithoutLibrary, MessageBoxThenThePollingLineAlone) {
  std::error_code error;
  const fs::path aside = kFixedPath.string() + ".aside-" + std::to_string(getpid());
  if (fs::exists(kFixedPath)) {
    fs::rename(kFixedPath, aside, error);
    if (error) GTEST_SKIP() << "cannot move " << kFixedPath << " aside: " << error.message() << " (needs root)";
  }
  // Restores the library on every way out of the test. It is declared before the window and so
  // runs after the window is destroyed; when nothing was moved, the aside file does not exist and
  // nothing happens.
  struct Restore {
    fs::path aside;
    ~Restore() {
      std::error_code ignored;
      if (fs::exists(aside)) fs::rename(aside, kFixedPath, ignored);
    }
  } restore{aside};

  QStringList boxes;
  QTimer closer;
  // A modal box holds up the code that opened it, but its own event loop still fires this timer,
  // which notes the text and accepts the box. The timer must therefore start before the window is
  // built.
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      boxes.append(box->text());
      box->accept();
    }
  });
  closer.start(50);
  TForm1::Options options;  // real message boxes
  options.settings = pomra::format::RegionalSettings::brazilian();
  TForm1 form(options);
  form.show();
  closer.stop();
  EXPECT_EQ(boxes, QStringList{QStringLiteral("Erro carregando PomraClient.dll")});
  // The condition never holds, so this waits out the full second.
  d::waitUntil([] { return false; }, 1000);  // a few ticks: they stay silent
  EXPECT_EQ(d::logLines(&form), QStringList{QStringLiteral("Processando por Polling!")});
  QDir().mkpath(QStringLiteral(POMRA_ARTIFACTS_DIR));
  EXPECT_TRUE(d::screenshot(&form, QStringLiteral(POMRA_ARTIFACTS_DIR "/WithoutLibrary.png")));
}

}  // namespace

int main(int argc, char** argv) {
  // Widgets need a QApplication first. Qt also takes its own options out of argv before GoogleTest
  // reads the rest.
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
