// pomra-server --exam: examines a point-of-sale program that is not ours, on a server of
// the run's own (its state file, control token and recordings in a private folder that
// goes with it), which may restart on that state file while the exam runs.
#pragma once

#include <string>

#include "Options.h"

namespace pomra::program {

// Runs the exam the options name; returns the process's status (0 passed, 1 a check
// failed, 2 no exam or no program under test).
int runExam(ProgramOptions& options);

// The shipped exams, one a line: the name, then its purpose.
std::string examList();

}  // namespace pomra::program
