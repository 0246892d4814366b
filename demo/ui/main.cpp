// pomra-demo: the operator's window onto the forecourt server.
#include <cstdio>
#include <cstring>

#include <QApplication>

#include "Formats.h"
#include "MainForm.h"

namespace {

// Printed exactly as written: the raw string begins right at its first word and already ends with
// a newline, which fputs would not add.
const char* const kHelp = R"(Uso: pomra-demo [opções do Qt]

Janela do operador de um controlador de pista de combustível: logon no
servidor, bombas e abastecimentos (por eventos ou por consulta), autorização,
predeterminação, troca de preço, encerrantes, leitura de abastecimentos e de
cartões. Chega ao servidor pela biblioteca /PomraForecourt/PomraClient.dll.

Digite o endereço do servidor (localhost para o serviço pomra-server desta
máquina), marque "Processar por Eventos" para o modo de eventos e pressione
"Logon". Os campos de preço e de predeterminação usam vírgula decimal: a
janela foi feita para as configurações regionais do Brasil
(LANG=pt_BR.UTF-8 pomra-demo).

Opções:
  -h, --help             esta ajuda
  -platform <nome>       a plataforma do Qt, por exemplo offscreen ou xcb

Veja também: pomra-server(1).
)";

}  // namespace

int main(int argc, char* argv[]) {
  // Before the application object, which needs a display: the help needs none.
  for (int i = 1; i < argc; ++i) {
    // Whole arguments are compared at any position, so "-platform offscreen -h" prints the help as
    // well.
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  QApplication application(argc, argv);
  TForm1::Options options;
  // Must be set before the form is built, because the form takes its options by value.
  options.settings = pomra::format::RegionalSettings::fromEnvironment();
  // Declared after the application, so it is destroyed first; a widget needs a living
  // QApplication.
  TForm1 Form1(options);
  // The icon exists only once the form's constructor has registered the resources.
  application.setWindowIcon(Form1.windowIcon());
  Form1.show();
  return application.exec();
}
