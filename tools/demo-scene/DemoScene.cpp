// pomra-demo-scene: opens the real window against a running pomra-server with
// traffic (localhost, ports 5123 and 5124), plays a short scene as an
// operator would (logon in events mode, watch a few deliveries, authorise a
// pump, list the stored deliveries), then saves a screenshot and logs off.
//
//   pomra-demo-scene <screenshot.png>
#include <cstdio>

#include <QApplication>

#include "Formats.h"
#include "MainForm.h"
#include "WindowDriver.h"

namespace d = pomra::driver;

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pomra-demo-scene <screenshot.png>\n");
    return 2;
  }
  QApplication application(argc, argv);
  TForm1::Options options;
  options.settings = pomra::format::RegionalSettings::fromEnvironment();
  TForm1 form(options);
  form.show();
  if (!form.binding() || !form.binding()->IsLoaded()) {
    std::fprintf(stderr, "pomra-demo-scene: the client library could not be loaded from %s\n", kLibraryPath);
    return 1;
  }

  d::setChecked(&form, "chProcEvents", true);
  d::click(&form, "btLogon");
  if (!d::waitUntil([&] { return d::countLines(&form, QStringLiteral("Data e Hora do concentrador")) > 0; }, 15000)) {
    std::fprintf(stderr, "pomra-demo-scene: logon did not succeed:\n%s\n",
                 qPrintable(d::logLines(&form).join(QLatin1Char('\n'))));
    return 1;
  }
  // Watch the traffic until a few deliveries have been reported.
  d::waitUntil([&] { return d::countLines(&form, QStringLiteral("DeliveryEvent:")) >= 2; }, 60000);
  d::choose(&form, "cbPump", 0);
  d::click(&form, "btAuthorize");
  d::waitUntil([] { return false; }, 3000);
  d::click(&form, "btGetAllDeliveries");
  d::waitUntil([] { return false; }, 2000);

  const bool saved = d::screenshot(&form, QString::fromLocal8Bit(argv[1]));
  d::click(&form, "btLogon");  // logoff
  std::printf("pomra-demo-scene: %d log lines, %d delivery events reported\n", static_cast<int>(d::logLines(&form).size()),
              d::countLines(&form, QStringLiteral("DeliveryEvent:")));
  if (!saved) {
    std::fprintf(stderr, "pomra-demo-scene: could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
