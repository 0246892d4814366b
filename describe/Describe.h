// The client library's C interface as data: every entry point of the list with
// its parameters parsed out, what it does, whether it needs a logon, the result
// codes it can give and the events it causes. The facts of the calls come from
// the server's method table (a call is the method of the same name); the
// library's own operations are described here. The C header, the reference,
// the manual page, the Python package's entry-point data and the Windows DLL's
// module-definition files are all written from this one description.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pomra::describe {

enum class Kind { Call, Local, Fetch, Discard, Unsupported };

enum class Direction { In, Out, InOut };

struct Parameter {
  std::string name;
  std::string cType;     // as the list writes it: "int32_t", "BSTR", "double"
  std::string type;      // int16 uint16 int32 int64 float64 text
  bool pointer = false;  // passed by address: an output
  Direction direction = Direction::In;
  bool dateTime = false;  // a float64 holding an OLE Automation date
};

struct EventCaused {
  int16_t type;
  std::string name;    // the event type's name (Pump, Delivery, ...)
  std::string reader;  // the entry point that reads it; empty when none does
};

struct EntryPoint {
  std::string name;
  Kind kind;
  std::string returns;  // "int32_t" or "void"
  std::vector<Parameter> params;
  std::string summary;
  int16_t eventType = 0;              // what a fetch reads
  bool needsLogon = false;
  std::string method;                 // the JSON-RPC method it calls; empty when it calls none
  std::vector<int32_t> libraryCodes;  // decided by the library itself
  std::vector<int32_t> serverCodes;   // the server's refusals, returned as they stand
  std::vector<EventCaused> events;
};

struct ResultCode {
  int32_t code;
  std::string name;
  std::string text;  // UTF-8
};

// What an entry point does with a null output address, for the header and
// the reference alike.
std::string nullOutputRule();

// Every entry point, in the order of the list.
std::vector<EntryPoint> entryPoints();
std::vector<ResultCode> resultCodes();
const ResultCode& resultCode(int32_t code);

// "POMRA_" and the upper-case name of a result code (POMRA_NOT_CONNECTED).
std::string resultConstant(int32_t code);
std::string_view directionName(Direction direction);
// The parameter list as C declares it: "(int32_t Index, POMRA_OUT int32_t *pID)".
std::string cParameters(const EntryPoint& entry, bool annotated);

// The outputs written from the description.
std::string cHeader(const std::vector<EntryPoint>& entries, const std::string& version);
std::string entryPointsJson(const std::vector<EntryPoint>& entries);
std::string referenceMarkdown(const std::vector<EntryPoint>& entries, const std::string& version);
std::string manualPage(const std::vector<EntryPoint>& entries, const std::string& version);
// The Windows DLL's module-definition file; with `stdcallDecorated`, each name
// followed by "@" and its arguments' bytes, as 32-bit x86 needs.
std::string moduleDefinition(const std::vector<EntryPoint>& entries, bool stdcallDecorated);

}  // namespace pomra::describe
