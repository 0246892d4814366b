# Writes ShippedScenarios.cpp, which holds the shipped scenarios' texts by name, at
# configure time (their files are configure dependencies). Included from workbench/.
file(GLOB scenario_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/*.json)
list(SORT scenario_files)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${scenario_files})
set(scenario_entries "")
foreach(scenario_file IN LISTS scenario_files)
  get_filename_component(scenario_name ${scenario_file} NAME_WE)
  file(READ ${scenario_file} scenario_text)
  if(scenario_text MATCHES "\\)scenario\"")
    message(FATAL_ERROR "${scenario_file} holds the text that ends its raw string")
  endif()
  string(APPEND scenario_entries "      {\"${scenario_name}\", R\"scenario(${scenario_text})scenario\"},\n")
endforeach()
set(shipped_scenarios_source ${CMAKE_CURRENT_BINARY_DIR}/ShippedScenarios.cpp)
file(WRITE ${shipped_scenarios_source}.new "// Generated from workbench/scenarios/ at configure time; do not edit.
#include \"Shipped.h\"

namespace pomra::server::scenario {

std::span<const ShippedScenario> shippedScenarios() {
  static const ShippedScenario scenarios[] = {
${scenario_entries}  };
  return scenarios;
}

}  // namespace pomra::server::scenario
")
file(COPY_FILE ${shipped_scenarios_source}.new ${shipped_scenarios_source} ONLY_IF_DIFFERENT)
