// The entry points, result codes and named codes as JSON, for bindings in
// other languages (the Python package builds its functions from it).
#include <nlohmann/json.hpp>

#include "Describe.h"
#include "pomra_named_codes.h"

namespace pomra::describe {
namespace {

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::Call:
      return "call";
    case Kind::Local:
      return "local";
    case Kind::Fetch:
      return "fetch";
    case Kind::Discard:
      return "discard";
    case Kind::Unsupported:
      return "unsupported";
  }
  return "unsupported";
}

}  // namespace

// The ordered JSON type keeps keys in the order they are inserted, so the same input gives the
// same text.
std::string entryPointsJson(const std::vector<EntryPoint>& entries) {
  using json = nlohmann::ordered_json;
  json list = json::array();
  for (const EntryPoint& e : entries) {
    json item = {{"name", e.name}, {"kind", kindName(e.kind)}};
    // Present only for a fetch, so a binding must look at the kind before reading it.
    if (e.kind == Kind::Fetch) item["event_type"] = e.eventType;
    // Any return type other than void is reported as int32.
    item["returns"] = e.returns == "void" ? "void" : "int32";
    item["summary"] = e.summary;
    json params = json::array();
    for (const Parameter& p : e.params) {
      params.push_back({{"name", p.name}, {"type", p.type}, {"direction", directionName(p.direction)}});
    }
    item["params"] = std::move(params);
    list.push_back(std::move(item));
  }
  json results = json::array();
  for (const ResultCode& r : resultCodes()) results.push_back({{"code", r.code}, {"name", r.name}, {"text", r.text}});
  json constants = json::object();
  // The first constant of a group creates the group's object. A name repeated within a group would
  // replace the earlier value.
  for (const NamedCode& c : kNamedCodes) constants[std::string(c.group)][std::string(c.name)] = c.value;
  const json document = {{"entry_points", std::move(list)}, {"results", std::move(results)}, {"constants", std::move(constants)}};
  // Indents by one space. With its default settings dump throws on text that is not valid UTF-8,
  // so summaries and result texts must be UTF-8.
  return document.dump(1) + "\n";
}

}  // namespace pomra::describe
