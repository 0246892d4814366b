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
  // An exam of a program that is not ours: a shipped exam's name or a file (empty: none).
  std::string exam;
  std::string examRun;                  // the program under test, as a shell command (empty: started by others)
  std::optional<int32_t> examClient;    // the program under test's ClientID (none: the first to log on)
  std::string junitFile;                // the report as JUnit XML (empty: none)
};

// Reads the arguments. --help and --version print and exit with 0; a bad option or value
// ends the program with a message on stderr and status 2.
ProgramOptions parseCommandLine(int argc, char** argv);

// The --help text: the start-up lines, the control methods of the method table, every
// option of the table and the files.
std::string usage();

}  // namespace pomra::program
