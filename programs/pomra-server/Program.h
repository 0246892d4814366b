// pomra-server put together from its options: the files it keeps, the server, the
// panel, the shipped scenarios and a scripted one, and the signals that stop it.
#pragma once

#include <string>

#include "Options.h"

namespace pomra::program {

// Serves until SIGINT or SIGTERM, or runs the scenario the options name; returns the
// process's status. Throws what stops a start (a port in use, a bad station or state file).
int run(ProgramOptions& options);

// A line of the log on stderr, with the time of day.
void logLine(const std::string& line);
// Sizes the room on every port from the descriptors the process may open; returns the log line that says so.
std::string sizeRoom(server::ServerOptions& options);

}  // namespace pomra::program
