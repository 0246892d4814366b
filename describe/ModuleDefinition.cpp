// The module-definition files of the Windows DLL. The exports keep their plain
// names on both architectures. On 32-bit x86 a stdcall function's symbol
// carries the bytes its arguments take on the stack (ClientLogonEx@24): the
// linker exports each such symbol under its plain name (--kill-at), fails
// when a function's convention or arguments differ from the list, and the
// import libraries made from the same file give callers the decorated names
// their compilers ask for.
#include <stdexcept>

#include "Describe.h"

namespace pomra::describe {
namespace {

// Bytes an argument takes on a 32-bit x86 stack: a pointer or anything up to
// 32 bits takes one 4-byte slot, a 64-bit integer or a double two.
int stackBytes(const Parameter& p) {
  if (p.pointer) return 4;
  if (p.type == "int64" || p.type == "float64") return 8;
  if (p.type == "int16" || p.type == "uint16" || p.type == "int32" || p.type == "text") return 4;
  throw std::runtime_error("no stack size known for " + p.cType);
}

}  // namespace

std::string moduleDefinition(const std::vector<EntryPoint>& entries, bool stdcallDecorated) {
  std::string out = "LIBRARY PomraClient.dll\nEXPORTS\n";
  for (const EntryPoint& e : entries) {
    out += "  " + e.name;
    if (stdcallDecorated) {
      int bytes = 0;
      for (const Parameter& p : e.params) bytes += stackBytes(p);
      out += "@" + std::to_string(bytes);
    }
    out += "\n";
  }
  return out;
}

}  // namespace pomra::describe
