# embed_shipped(FOLDER FUNCTION OUTPUT): writes a source file that holds the texts of the
# JSON files in FOLDER by name, returned by pomra::server::scenario::FUNCTION() (declared
# in Shipped.h), at configure time (the files are configure dependencies); its path goes
# to OUTPUT. The shipped scenarios and exams are built into the server so that a run
# picks one by name and never by a path.
function(embed_shipped folder function output)
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.json)
  list(SORT files)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${files})
  set(entries "")
  foreach(file IN LISTS files)
    get_filename_component(name ${file} NAME_WE)
    file(READ ${file} text)
    if(text MATCHES "\\)shipped\"")
      message(FATAL_ERROR "${file} holds the text that ends its raw string")
    endif()
    string(APPEND entries "      {\"${name}\", R\"shipped(${text})shipped\"},\n")
  endforeach()
  if(entries STREQUAL "")
    set(body "  return {};")
  else()
    set(body "  static const ShippedScenario shipped[] = {\n${entries}  };\n  return shipped;")
  endif()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${function}.cpp)
  file(WRITE ${source}.new "// Generated from workbench/${folder}/ at configure time; do not edit.
#include \"Shipped.h\"

namespace pomra::server::scenario {

std::span<const ShippedScenario> ${function}() {
${body}
}

}  // namespace pomra::server::scenario
")
  file(COPY_FILE ${source}.new ${source} ONLY_IF_DIFFERENT)
  set(${output} ${source} PARENT_SCOPE)
endfunction()
