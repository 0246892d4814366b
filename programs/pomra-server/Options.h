// pomra-server's command line: one table of options that both reads the
// arguments and writes --help.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Server.h"

namespace pomra::program {

// What the command line asks for: the server's own options, and what the program does
// around it (its files, the panel, a scenario).
struct ProgramOptions {
  server::ServerOptions server;
  std::string stationFile;                                  // empty: the built-in station
  std::optional<std::string> stateFile;                     // none: the default path
  std::optional<std::filesystem::path> controlTokenFile;   // none: a new token beside the state file
  std::optional<std::string> controlTokenGroup;
  uint16_t httpPort = Defaults::PanelPort;
  std::string scenarioFile;  // empty: no scenario
  double scenarioSpeed = 0;  // 0: as fast as possible
};

// Reads the arguments. --help and --version print and exit with 0; a bad option or value
// ends the program with a message on stderr and status 2.
ProgramOptions parseCommandLine(int argc, char** argv);

// The --help text: the start-up lines, the control methods of the method table, every
// option of the table and the files.
std::string usage();

}  // namespace pomra::program
