// pomra-server put together from its options: the files it keeps, the server, the
// panel, the shipped scenarios and a scripted one, and the signals that stop it.
#pragma once

#include "Options.h"

namespace pomra::program {

// Serves until SIGINT or SIGTERM, or runs the scenario the options name; returns the
// process's status. Throws what stops a start (a port in use, a bad station or state file).
int run(ProgramOptions& options);

}  // namespace pomra::program
