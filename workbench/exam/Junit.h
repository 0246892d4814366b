// An exam's report as JUnit XML, which CI systems read: one testsuite per exam, one
// testcase per check, a failed check's text as its failure.
#pragma once

#include <string>
#include <vector>

#include "Runner.h"

namespace pomra::server::scenario {

std::string junitXml(const std::vector<ExamReport>& exams);
// Writes it to `path` whole (through a file beside it, renamed); throws std::runtime_error.
void writeJunit(const std::string& path, const std::vector<ExamReport>& exams);

}  // namespace pomra::server::scenario
