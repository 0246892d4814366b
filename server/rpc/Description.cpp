// The service's description, OpenRPC 1.3.2 (the meta-schema of @open-rpc/meta-schema
// 1.14.9, tests/fixtures/openrpc/), made from the method table alone, once.
#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "EventRecords.h"
#include "ExampleResults.h"
#include "Methods.h"
#include "pomra_api.h"
#include "pomra_codes.h"
#include "pomra_named_codes.h"
#include "pomra_pump_state_words.h"

#ifndef POMRA_SERVER_VERSION
// A build that defines POMRA_SERVER_VERSION itself keeps its own value; this fallback lets
// info.version be written as a string when it does not.
#define POMRA_SERVER_VERSION "0.0.0"
#endif

namespace pomra::server {

using nlohmann::json;

namespace {

constexpr const char* kOpenRpcVersion = "1.3.2";

// The bounds come from Int while the format is only a label, so the caller has to keep the two in
// step: integerSchema<int16_t>("int16") writes -32768 and 32767.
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

// The keys have to be the very names that integerRef() appends to "#/components/schemas/"; a key
// renamed here alone would leave those references pointing at nothing.
json integerSchemas() {
  return {{"int16", integerSchema<int16_t>("int16")},
          {"int32", integerSchema<int32_t>("int32")},
          {"int64", integerSchema<int64_t>("int64")}};
}

// The code lists whose values parameters, results and event records carry, each an
// enum under components with the codes' names (and, for pump states, the demo's words).
constexpr std::string_view kCodeLists[] = {"PumpState", "DeliveryState", "DeliveryType",
                                           "LimitType", "CardType",      "EventType"};

// Only the lists in kCodeLists get a schema in build(), so a list named by a field or by
// kCodedMembers must also stand there for this reference to resolve.
json codesRef(std::string_view list) { return {{"$ref", "#/components/schemas/" + std::string(list)}}; }

// A Latin-1 byte is its own Unicode code point, at most 0xFF, so two UTF-8 bytes are enough. For
// example 0xE9 becomes 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. JSON text has to be UTF-8, and
// nlohmann's dump() throws by default on bytes that are not.
std::string utf8OfLatin1(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Where char is signed, 0xE9 would be negative and pass the test below as ASCII; the cast
    // makes it 233.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

// The arrays run in parallel: the n-th name, and for pump states the n-th word, belongs to the
// n-th enum value. All are filled in the same pass over kNamedCodes, so any filter added here has
// to skip a code for all of them together.
json codeListSchema(std::string_view list) {
  json values = json::array();
  json names = json::array();
  json words = json::array();
  for (const NamedCode& c : kNamedCodes) {
    if (c.group != list) continue;
    values.push_back(c.value);
    names.push_back(c.name);
    // The state's number is itself the index of its word, so the word table has to follow the
    // numbering of the states.
    if (list == "PumpState") words.push_back(utf8OfLatin1(kPumpStateWords.at(static_cast<size_t>(c.value))));
  }
  json schema = {{"type", "integer"}, {"enum", values}, {"x-enum-varnames", names}};
  // Words are collected for PumpState alone; the other lists leave the array empty and so go
  // without this key.
  if (!words.empty()) schema["x-enum-descriptions"] = words;
  return schema;
}

// The switch has no default, so a compiler can warn when a new Type is not handled. Should a value
// slip past it, the empty object is the JSON Schema that accepts anything.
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

// A bound as the field's type writes it: 1, not 1.0, for an integer.
json boundOf(Type type, double value) {
  // The integer path drops any fraction towards zero, 2.5 becoming 2, so the ranges of integer
  // fields should be given in whole numbers.
  if (type == Type::Real) return value;
  return static_cast<int64_t>(value);
}

// The field's range, or the widest of those that depend on another parameter.
std::optional<Range> widestRange(const Field& field) {
  // With no fixed range, the first conditional one is the starting point, and each further one can
  // only widen it: 1 to 100 and 0.01 to 50 give 0.01 to 100. A field with neither kind gives an
  // empty optional, which schemaOf() takes as no bounds beyond those of the type.
  std::optional<Range> widest = field.range;
  for (const RangeWhen& when : field.rangesWhen) {
    // This has to come before the two lines below, which dereference the optional.
    if (!widest) widest = when.range;
    widest->minimum = std::min(widest->minimum, when.range.minimum);
    widest->maximum = std::max(widest->maximum, when.range.maximum);
  }
  return widest;
}

// A field's schema: its code list, or its type narrowed to its range; a range that
// depends on another parameter is listed in x-ranges-when.
json schemaOf(const Field& field) {
  // The code list wins over everything else: a field that has one gets the bare reference, and a
  // range it may also carry is not written.
  if (!field.codes.empty()) return codesRef(field.codes);
  const std::optional<Range> range = widestRange(field);
  if (!range) return schemaOf(field.type);
  // A ranged integer is written out in place of the shared reference, because its bounds replace
  // those of the whole type; typeName() supplies the format that the shared schema would have
  // carried.
  json schema = field.type == Type::Real ? json{{"type", "number"}}
                                         : json{{"type", "integer"}, {"format", typeName(field.type)}};
  // The exclusive keywords take the bound itself as their value. A minimum of 0 with aboveMinimum
  // set becomes "exclusiveMinimum": 0, which rejects 0 but accepts 0.01.
  schema[range->aboveMinimum ? "exclusiveMinimum" : "minimum"] = boundOf(field.type, range->minimum);
  schema[range->belowMaximum ? "exclusiveMaximum" : "maximum"] = boundOf(field.type, range->maximum);
  // The first push_back turns the null that operator[] creates into an array, so a field without
  // conditional ranges never gets the key.
  for (const RangeWhen& when : field.rangesWhen)
    schema["x-ranges-when"].push_back({{"param", when.param},
                                       {"value", when.value},
                                       {"minimum", boundOf(field.type, when.range.minimum)},
                                       {"maximum", boundOf(field.type, when.range.maximum)}});
  return schema;
}

// "With LimitType 2: at least 0.01, at most 9999.99; ...": the exact rule of a range
// that depends on another parameter.
std::string rangesWhenText(const Field& field) {
  // Needs at least one conditional range, because back() is called below; paramOf() checks that
  // first. The closing words name the parameter of the last range only, so the text reads
  // correctly when all the ranges of a field depend on the same parameter.
  std::string text;
  for (const RangeWhen& when : field.rangesWhen)
    text += std::string(text.empty() ? "With " : "; with ") + std::string(when.param) + " " +
            std::to_string(when.value) + ": " + when.range.text();
  return text + "; with another " + std::string(field.rangesWhen.back().param) + ", not used.";
}

json paramOf(const Field& field) {
  json param = {{"name", field.name}, {"required", field.required}, {"schema", schemaOf(field)}};
  if (!field.rangesWhen.empty()) param["description"] = rangesWhenText(field);
  // This runs after the range text is set and assigns the same key, so for a secret field the
  // notice replaces the range text.
  if (field.secret) {
    param["description"] = "A secret: never logged, and never given an example here.";
    param["x-secret"] = true;
  }
  return param;
}

json resultOf(const Method& method) {
  // Every member of the row's result is listed as required. A method without result members still
  // gets an object schema, with empty properties and no required list.
  json properties = json::object();
  json required = json::array();
  for (const Field& member : method.result) {
    // schema is a reference into properties, so the marks set below for a secret land in the
    // stored schema and not in a copy.
    json& schema = properties[std::string(member.name)] = schemaOf(member);
    if (member.secret) {
      schema["description"] = "A secret: never logged; the example shows a placeholder.";
      schema["x-secret"] = true;
    }
    required.push_back(member.name);
  }
  json schema = {{"type", "object"}, {"properties", properties}};
  if (!required.empty()) schema["required"] = required;
  return {{"name", std::string(method.name) + " result"}, {"schema", schema}};
}

// ---------------------------------------------------------------- the events port

// An event record's member as its reader in the client library gives it back.
template <class Out>
json outputSchema() {
  // The branch is picked at compile time by the exact pointer type of the output. The
  // static_assert is reached only when no other branch matches, so a reader with a new kind of
  // output stops the build instead of being described wrongly.
  if constexpr (std::is_same_v<Out, int16_t*>) {
    return integerRef("int16");
  } else if constexpr (std::is_same_v<Out, int32_t*>) {
    return integerRef("int32");
  } else if constexpr (std::is_same_v<Out, int64_t*>) {
    return integerRef("int64");
  } else if constexpr (std::is_same_v<Out, double*>) {
    return {{"type", "number"}};
  } else {
    static_assert(std::is_same_v<Out, BSTR*>, "an output type the description does not know");
    return {{"type", "string"}};
  }
}
// The function pointer serves only to deduce the parameter types and is never called, so a null
// one will do. The schemas come in parameter order: a reader taking (int32_t*, double*) gives the
// int32 reference, then the number schema.
template <class... Outs>
std::vector<json> outputSchemas(int32_t (*)(Outs...)) {
  return {outputSchema<Outs>()...};
}

// The members of an event record whose values come from a code list.
struct CodedMember {
  int16_t type;
  std::string_view member;
  std::string_view codes;
};
// A row applies only when both the event type and the member's name match, with the name spelt as
// wire::recordMembers gives it. A row that matches nothing has no effect, and the member then
// keeps the plain schema of its output type.
constexpr CodedMember kCodedMembers[] = {{EventType::Pump, "State", "PumpState"},
                                         {EventType::Delivery, "pDeliveryState", "DeliveryState"},
                                         {EventType::Delivery, "pDeliveryType", "DeliveryType"},
                                         {EventType::CardRead, "pCardType", "CardType"}};

// names and schemas are matched by position, and the loop indexes schemas without a check, so
// there must be at least one schema for each name. All the names are also listed as required.
json recordSchema(int16_t type, std::string_view reader, const std::vector<std::string>& names,
                  const std::vector<json>& schemas) {
  json properties = json::object();
  for (size_t i = 0; i < names.size(); ++i) {
    json schema = schemas[i];
    for (const CodedMember& c : kCodedMembers)
      if (c.type == type && c.member == names[i]) schema = codesRef(c.codes);
    properties[names[i]] = schema;
  }
  json schema = {{"type", "object"}, {"properties", properties}, {"required", names}};
  // An empty reader means that no client function returns this record; the caller then writes a
  // description of its own.
  if (!reader.empty()) schema["description"] = "The outputs of the client library's " + std::string(reader) + ", by name.";
  return schema;
}

// A type without a name falls back to its number, so recordName() always has something to build
// on: an unnamed 99 gives "99Record".
std::string eventTypeName(int16_t type) {
  for (const NamedCode& c : kNamedCodes)
    if (c.group == "EventType" && c.value == type) return std::string(c.name);
  return std::to_string(type);
}

// Both the schema keys in recordSchemas() and the references in eventNotification() go through
// this function, which is what makes them meet.
std::string recordName(int16_t type) { return eventTypeName(type) + "Record"; }

// One record schema per event type: the outputs of the library's reader of that type
// (the entry-point list), and the delivery-cleared record, which no reader takes; the
// members' names as the records go out (wire::recordMembers).
json recordSchemas() {
  json schemas = json::object();
// The entry-point list is included below inside this function, and each POMRA_FETCH entry in it
// expands to one assignment to schemas. Name##_fn{} is a null function pointer that gives
// outputSchemas() the reader's signature. The result of recordMembers() is dereferenced unchecked,
// so it must know each type that is fetched.
#define POMRA_FETCH(Type, Ret, Name, Params, Args)                                                          \
  schemas[recordName(EventType::Type)] = recordSchema(EventType::Type, #Name, *wire::recordMembers(EventType::Type), \
                                                      outputSchemas(api::Name##_fn{}));
// Entries of the other two kinds expand to nothing, as they return no event record.
#define POMRA_OPERATION(Ret, Name, Params, Args)
#define POMRA_UNSUPPORTED(Name)
#include "pomra_entry_points.h"
  // Without a reader there is no signature to take the types from, so they are written by hand and
  // must stay in the order of the names that recordMembers() gives for this type.
  json cleared = recordSchema(EventType::DeliveryCleared, {}, *wire::recordMembers(EventType::DeliveryCleared),
                              {integerRef("int32"), integerRef("int32"), {{"type", "number"}}});
  cleared["description"] = "A delivery was cleared (paid); no reader of the client library takes it: a reader discards it.";
  schemas[recordName(EventType::DeliveryCleared)] = cleared;
  return schemas;
}

// The notification the events port sends for every event, after Subscribe.
json eventNotification() {
  // Each EventType code gets a reference, so each needs a schema under the same recordName() in
  // recordSchemas(). The map is keyed by the code as text, because JSON object keys are strings.
  json byType = json::object();
  json records = json::array();
  for (const NamedCode& c : kNamedCodes) {
    if (c.group != "EventType") continue;
    const json ref = {{"$ref", "#/components/schemas/" + recordName(static_cast<int16_t>(c.value))}};
    byType[std::to_string(c.value)] = ref;
    records.push_back(ref);
  }
  return {{"name", "Event"},
          {"summary", "One event, sent on the events port in the order the events happened, without an id."},
          {"x-port", "events"},
          {"params",
           {{{"name", "Seq"},
             {"required", true},
             {"description", "Counts from 1 per subscription; a gap shows a lost event."},
             {"schema", {{"type", "integer"}, {"format", "int64"}, {"minimum", 1}}}},
            {{"name", "Type"}, {"required", true}, {"schema", codesRef("EventType")}},
            {{"name", "Record"},
             {"required", true},
             {"description", "The record of its type: x-record-by-type names the schema for each Type."},
             {"schema", {{"oneOf", records}}}}}},
          {"x-record-by-type", byType}};
}

// The default address: the server listens on the calls and the events port.
json servers() {
  // The x-port values are the words that methodOf() writes for each method, so a reader can find
  // the address for a method by matching them.
  const std::string host = kDefaultAddress;
  return json::array({{{"name", "calls"},
                       {"url", "tcp://" + host + ":" + std::to_string(Defaults::CallPort)},
                       {"summary", "The calls port: one request a line, each answered by one reply line."},
                       {"x-port", "calls"}},
                      {{"name", "events"},
                       {"url", "tcp://" + host + ":" + std::to_string(Defaults::EventsPort)},
                       {"summary", "The events port: one Subscribe line, then Event notifications."},
                       {"x-port", "events"}}});
}

// ---------------------------------------------------------------- errors

std::string textOf(int32_t code) {
  // These two codes are answered before resultText() is asked. A null from it becomes a text with
  // the number, so an error always has a message.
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
  // The included list adds one case per result code, so two entries with the same number would not
  // compile. A code found nowhere is keyed by its number: -32601 would give "Error-32601".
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
  // Uses the same errorCodes() and errorName() as errorComponents(), so each reference made here
  // has its entry there.
  json errors = json::array();
  for (int32_t number : errorCodes(method)) errors.push_back({{"$ref", "#/components/errors/" + errorName(number)}});
  return errors;
}

json errorComponents() {
  // Methods share many codes; a repeated one just overwrites its entry with the same content,
  // since both parts depend on the number alone.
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
  // The sentences are joined in order, and each one after the first brings its own leading space.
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
  // The same condition adds CallRefused in errorCodes(); the two have to change together, or the
  // text and the error list would disagree.
  if (method.family == Family::Client && method.port == Port::Calls) text += " Injected faults (sim.Fault) apply to it.";
  if (!method.events.empty()) {
    text += " Events it may cause (x-events, EventType codes):";
    // Events 1 and 4 end the text with "codes): 1, 4."
    for (size_t i = 0; i < method.events.size(); ++i) text += (i ? ", " : " ") + std::to_string(method.events[i]);
    text += ".";
  }
  return text;
}

// What each example answers: the results recorded from a run of every example against
// a fresh server on the manual clock (ExampleResults.h), which a test repeats.
const json& exampleResults() {
  // Parsed on the first call and kept. Text that is not valid JSON would throw from here and,
  // through build(), out of description().
  static const json results = json::parse(kExampleResults);
  return results;
}

// The row's example with its result; a secret parameter is described but never given
// a value, and a secret result member shows a placeholder.
json examplesOf(const Method& method) {
  json params = json::array();
  // An example is stored as JSON text and parsed, so a string value needs its own quotes inside
  // it. A parameter with no example is left out of the list.
  for (const Field& field : method.params)
    if (!field.secret && !field.example.empty())
      params.push_back({{"name", field.name}, {"value", json::parse(field.example)}});
  json example = {{"name", std::string(method.name) + " example"}, {"params", params}};
  // A method with no recorded answer keeps an example with parameters only.
  const auto answer = exampleResults().find(method.name);
  if (answer != exampleResults().end()) {
    // OpenRPC's example pairing has a result but no member for an error, hence the extension key.
    if (answer->contains("error"))
      example["x-error"] = (*answer)["error"];
    else
      example["result"] = {{"name", std::string(method.name) + " example result"}, {"value", (*answer)["result"]}};
  }
  // json::array() is spelt out because nlohmann::json may read a braced list of one element as
  // that element itself.
  return json::array({example});
}

json methodOf(const Method& method) {
  json params = json::array();
  for (const Field& field : method.params) params.push_back(paramOf(field));
  json events = json::array();
  for (int16_t type : method.events) events.push_back(type);
  json described = {{"name", method.name},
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
  // "Event" is the name that eventNotification() gives its entry in the document's own
  // x-notifications.
  if (method.port == Port::Events) described["x-notifications"] = json::array({"Event"});
  return described;
}

json build() {
  json methodsArray = json::array();
  for (const Method& method : methods()) methodsArray.push_back(methodOf(method));
  json schemas = integerSchemas();
  for (std::string_view list : kCodeLists) schemas[std::string(list)] = codeListSchema(list);
  // update() would overwrite an equal key, but record names end in "Record", which no integer or
  // code list name does.
  schemas.update(recordSchemas());
  return {{"openrpc", kOpenRpcVersion},
          {"info",
           {{"title", "pomra-server"},
            {"version", POMRA_SERVER_VERSION},
            {"description",
             "A simulated fuel forecourt controller: newline-delimited JSON-RPC 2.0, one message a line, calls on one "
             "port, events on another (interface/PROTOCOL.md). Every method of the server's method table, with who "
             "may call it (x-access), its port (x-port), whether it changes anything (x-changes), the event types of "
             "the records it may cause (x-events), the codes it may answer with (errors) and an example with what a "
             "fresh server answers (its result, or x-error). On the events port a client sends Subscribe, then reads "
             "the Event notifications (x-notifications), whose Record schema each event type names "
             "(x-record-by-type). The code lists are enums under components.schemas."}}},
          {"servers", servers()},
          {"methods", methodsArray},
          {"x-notifications", json::array({eventNotification()})},
          {"components", {{"schemas", schemas}, {"errors", errorComponents()}}}};
}

}  // namespace

// Follows the refusals that Endpoint makes before a handler runs, then adds those of the method's
// row. The set keeps each code once and in ascending order, even when a row repeats one. A client
// method on the calls port that needs a logon has InvalidParams, NotConnected and CallRefused
// before its row adds anything.
std::set<int32_t> errorCodes(const Method& method) {
  std::set<int32_t> codes = {JsonRpc::InvalidParams};
  if (method.access == Access::LoggedOn) codes.insert(code(Result::NotConnected));
  // This goes by family and not by access, so a control method that is open to anyone lists the
  // code too.
  if (method.family == Family::Control) codes.insert(JsonRpc::Unauthorised);
  if (method.family == Family::Client && method.port == Port::Calls)  // sim.Fault RefuseCalls
    codes.insert(code(Result::CallRefused));
  for (Result refusal : method.refusals) codes.insert(code(refusal));
  return codes;
}

// Built on the first call; C++ makes that initialisation happen once even when threads race for
// it. The reference stays valid until the program ends. If build() throws, the next call tries
// again.
const json& description() {
  static const json document = build();
  return document;
}

}  // namespace pomra::server
