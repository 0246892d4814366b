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
// The one of `shipped` with that name; none when there is none.
inline const ShippedScenario* findShipped(std::span<const ShippedScenario> shipped, std::string_view name) {
  for (const auto& s : shipped)
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace pomra::server::scenario
