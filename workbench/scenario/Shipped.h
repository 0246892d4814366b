// The scenarios shipped with the server (workbench/scenarios/*.json), built into the program
// so that the panel picks one by name and never by a path.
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

}  // namespace pomra::server::scenario
