// Writes the client library's C header, its reference (Markdown and a manual
// page) and the entry-point data of the bindings into one folder:
//
//   pomra_describe_interface <folder>
//
// giving <folder>/include/pomra_client.h, doc/PomraClient-reference.md,
// man/PomraClient.3, pomra_entry_points.json and the Windows DLL's
// module-definition files windows/x64/PomraClient.def and
// windows/x86/PomraClient.def.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "Describe.h"

namespace {

void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pomra_describe_interface <folder>\n");
    return 2;
  }
  try {
    namespace d = pomra::describe;
    const std::filesystem::path folder = argv[1];
    const auto entries = d::entryPoints();
    write(folder / "include" / "pomra_client.h", d::cHeader(entries, POMRA_VERSION));
    write(folder / "doc" / "PomraClient-reference.md", d::referenceMarkdown(entries, POMRA_VERSION));
    write(folder / "man" / "PomraClient.3", d::manualPage(entries, POMRA_VERSION));
    write(folder / "pomra_entry_points.json", d::entryPointsJson(entries));
    write(folder / "windows" / "x64" / "PomraClient.def", d::moduleDefinition(entries, false));
    write(folder / "windows" / "x86" / "PomraClient.def", d::moduleDefinition(entries, true));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pomra_describe_interface: %s\n", e.what());
    return 1;
  }
  return 0;
}
