// pomra-demo: the operator's window onto the forecourt server.
#include <QApplication>

#include "Formats.h"
#include "MainForm.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  TForm1::Options options;
  options.settings = pomra::format::RegionalSettings::fromEnvironment();
  TForm1 Form1(options);
  application.setWindowIcon(Form1.windowIcon());
  Form1.show();
  return application.exec();
}
