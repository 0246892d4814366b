// pomra-server: a simulated forecourt controller server.
#include <csignal>
#include <iostream>

#include "ListenAddress.h"
#include "Options.h"
#include "Program.h"
#include "StationFile.h"

int main(int argc, char** argv) {
  pomra::program::ProgramOptions options = pomra::program::parseCommandLine(argc, argv);
  // A state file grown past the process's file size limit is a write error that stops the
  // server with its reason, not a signal that kills it without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return pomra::program::run(options);
  } catch (const pomra::server::PortInUse& e) {
    std::cerr << "pomra-server: " << e.what() << " — is the pomra-server service running?\n";
  } catch (const pomra::server::StationError& e) {
    std::cerr << "pomra-server: station: " << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "pomra-server: " << e.what() << "\n";
  }
  return 1;
}
