// The service's description, OpenRPC 1.3.2 (the meta-schema of @open-rpc/meta-schema
// 1.14.9, tests/fixtures/openrpc/), made from the method table alone, once.
#include <limits>
#include <set>
#include <string>

#include "Methods.h"
#include "pomra_codes.h"

#ifndef POMRA_SERVER_VERSION
#define POMRA_SERVER_VERSION "0.0.0"
#endif

namespace pomra::server {

using nlohmann::json;

namespace {

constexpr const char* kOpenRpcVersion = "1.3.2";

template <class Int>
json integerSchema(std::string_view format) {
  return {{"type", "integer"},
          {"format", format},
          {"minimum", std::numeric_limits<Int>::min()},
          {"maximum", std::numeric_limits<Int>::max()}};
}

// The sized integers are described once, under components, and referred to:
// the whole description is one reply line and must stay within the line limit.
json integerRef(std::string_view format) { return {{"$ref", "#/components/schemas/" + std::string(format)}}; }

json integerSchemas() {
  return {{"int16", integerSchema<int16_t>("int16")},
          {"int32", integerSchema<int32_t>("int32")},
          {"int64", integerSchema<int64_t>("int64")}};
}

json schemaOf(Type type) {
  switch (type) {
    case Type::Int16: return integerRef("int16");
    case Type::Int32: return integerRef("int32");
    case Type::Int64: return integerRef("int64");
    case Type::Integer: return {{"type", "integer"}};
    case Type::Real: return {{"type", "number"}};
    case Type::Boolean: return {{"type", "boolean"}};
    case Type::Text: return {{"type", "string"}};
    case Type::Object: return {{"type", "object"}};
    case Type::Array: return {{"type", "array"}};
  }
  return json::object();
}

json paramOf(const Field& field) {
  json param = {{"name", field.name}, {"required", field.required}, {"schema", schemaOf(field.type)}};
  if (field.secret) {
    param["description"] = "A secret: never logged, and never given an example here.";
    param["x-secret"] = true;
  }
  return param;
}

json resultOf(const Method& method) {
  json properties = json::object();
  json required = json::array();
  for (const Field& member : method.result) {
    properties[std::string(member.name)] = schemaOf(member.type);
    required.push_back(member.name);
  }
  json schema = {{"type", "object"}, {"properties", properties}};
  if (!required.empty()) schema["required"] = required;
  return {{"name", std::string(method.name) + " result"}, {"schema", schema}};
}

std::string textOf(int32_t code) {
  switch (code) {
    case JsonRpc::InvalidParams: return "Invalid params";
    case JsonRpc::Unauthorised: return "Unauthorised: the control token is needed (sim.Authenticate)";
    default: break;
  }
  const char* text = resultText(code);
  return text ? text : "Error " + std::to_string(code);
}

// The key of an error under components: the result code's name.
std::string errorName(int32_t code) {
  switch (code) {
    case JsonRpc::InvalidParams: return "InvalidParams";
    case JsonRpc::Unauthorised: return "Unauthorised";
#define POMRA_RESULT(Code, Name, Text) \
  case Code:                           \
    return #Name;
#include "pomra_result_codes.h"
  }
  return "Error" + std::to_string(code);
}

// Each error is described once, under components, and referred to from each method.
json errorsOf(const Method& method) {
  json errors = json::array();
  for (int32_t number : errorCodes(method)) errors.push_back({{"$ref", "#/components/errors/" + errorName(number)}});
  return errors;
}

json errorComponents() {
  json errors = json::object();
  for (const Method& method : methods())
    for (int32_t number : errorCodes(method)) errors[errorName(number)] = {{"code", number}, {"message", textOf(number)}};
  return errors;
}

std::string_view accessName(Access access) {
  switch (access) {
    case Access::Anyone: return "anyone";
    case Access::LoggedOn: return "logon";
    case Access::ControlToken: return "control-token";
  }
  return "?";
}

std::string_view familyName(Family family) {
  switch (family) {
    case Family::Client: return "client";
    case Family::Control: return "control";
    case Family::Service: return "service";
  }
  return "?";
}

std::string descriptionOf(const Method& method) {
  std::string text;
  switch (method.access) {
    case Access::Anyone: text = "Open to any connection, before a logon."; break;
    case Access::LoggedOn: text = "Needs a logon (ClientLogonEx) on this connection."; break;
    case Access::ControlToken:
      text = "Needs the control token, presented on this connection with sim.Authenticate.";
      break;
  }
  text += method.port == Port::Calls ? " Called on the calls port."
                                     : " The first line on the events port; answered only when refused.";
  text += method.changes ? " Changes the station or the session, and is logged." : " Changes nothing.";
  if (method.family == Family::Client && method.port == Port::Calls) text += " Injected faults (sim.Fault) apply to it.";
  if (!method.events.empty()) {
    text += " Events it may cause (x-events, EventType codes):";
    for (size_t i = 0; i < method.events.size(); ++i) text += (i ? ", " : " ") + std::to_string(method.events[i]);
    text += ".";
  }
  return text;
}

// The row's examples; a secret parameter is described but never given a value.
json examplesOf(const Method& method) {
  json params = json::array();
  for (const Field& field : method.params)
    if (!field.secret && !field.example.empty())
      params.push_back({{"name", field.name}, {"value", json::parse(field.example)}});
  return json::array({{{"name", std::string(method.name) + " example"}, {"params", params}}});
}

json methodOf(const Method& method) {
  json params = json::array();
  for (const Field& field : method.params) params.push_back(paramOf(field));
  json events = json::array();
  for (int16_t type : method.events) events.push_back(type);
  return {{"name", method.name},
          {"summary", method.summary},
          {"description", descriptionOf(method)},
          {"tags", json::array({{{"name", familyName(method.family)}}})},
          {"paramStructure", "by-name"},
          {"params", params},
          {"result", resultOf(method)},
          {"errors", errorsOf(method)},
          {"examples", examplesOf(method)},
          {"x-access", accessName(method.access)},
          {"x-port", method.port == Port::Calls ? "calls" : "events"},
          {"x-changes", method.changes},
          {"x-events", events}};
}

json build() {
  json methodsArray = json::array();
  for (const Method& method : methods()) methodsArray.push_back(methodOf(method));
  return {{"openrpc", kOpenRpcVersion},
          {"info",
           {{"title", "pomra-server"},
            {"version", POMRA_SERVER_VERSION},
            {"description",
             "A simulated fuel forecourt controller: newline-delimited JSON-RPC 2.0, calls on one port, events on "
             "another (interface/PROTOCOL.md). Every method of the server's method table, with who may call it "
             "(x-access), its port (x-port), whether it changes anything (x-changes), the event types of the records "
             "it may cause (x-events) and the codes it may answer with (errors)."}}},
          {"methods", methodsArray},
          {"components", {{"schemas", integerSchemas()}, {"errors", errorComponents()}}}};
}

}  // namespace

std::set<int32_t> errorCodes(const Method& method) {
  std::set<int32_t> codes = {JsonRpc::InvalidParams};
  if (method.access == Access::LoggedOn) codes.insert(code(Result::NotConnected));
  if (method.family == Family::Control) codes.insert(JsonRpc::Unauthorised);
  if (method.family == Family::Client && method.port == Port::Calls)  // sim.Fault RefuseCalls
    codes.insert(code(Result::CallRefused));
  for (Result refusal : method.refusals) codes.insert(code(refusal));
  return codes;
}

const json& description() {
  static const json document = build();
  return document;
}

}  // namespace pomra::server
