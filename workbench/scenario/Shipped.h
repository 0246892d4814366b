// The scenarios and exams shipped with the server (workbench/scenarios/*.json,
// workbench/exams/*.json), built into the program so that a run picks one by name and
// never by a path.
#pragma once

#include <span>
#include <string_view>

namespace pomra::server::scenario {

struct ShippedScenario {
  std::string_view name;  // the file's name without .json
  std::string_view text;
};

// In the order of their names.
std::span<const ShippedScenario> shippedScenarios();
std::span<const ShippedScenario> shippedExams();

}  // namespace pomra::server::scenario
