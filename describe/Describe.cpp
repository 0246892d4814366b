/*
 * Builds the records that the header, the reference, the manual page and the other outputs are
 * written from. entryPoints() works in two passes: the list in pomra_entry_points.h is expanded
 * through macros into records holding only the parsed signature, then each record is completed by
 * its kind from the server's method table, the local table or fixed texts. The second pass needs
 * the whole list, because an event's reader may stand anywhere in it. A name, type, event or
 * result code that one table uses and another lacks raises runtime_error, so the tables have to be
 * changed together.
 */
#include "Describe.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string_view>

#include "Methods.h"
#include "pomra_codes.h"
#include "pomra_named_codes.h"

namespace pomra::describe {
namespace {

using R = Result;

// What the library itself may answer for every entry point that goes to the
// server: not logged on, no reply in time, the connection lost, a reply it
// cannot read, a float64 input that is not finite, a refusal without a known
// code, and an internal failure (out of memory).
const std::vector<R> kCallCodes = {R::NotConnected,     R::Timeout,     R::ConnectionLost, R::BadReply,
                                   R::InvalidParameter, R::CallRefused, R::InternalError};

// The library's own operations: what each does and answers. The server's part
// of those that call a method (logon, logoff, the connection test) comes from
// its table.
struct LocalFacts {
  // Compared letter for letter with the entry point's name in the list.
  std::string_view name;
  std::string_view summary;
  bool needsLogon;
  // Becomes libraryCodes. ResultString has none because it returns no code.
  std::vector<R> codes;
};

// A Local or Discard entry of the list without a row here makes entryPoints() throw, so a new
// operation of the library needs its row at the same time.
const std::vector<LocalFacts>& localFacts() {
  static const std::vector<LocalFacts> facts = {
      {"DllVersion", "The library's name and version, as a text.", false, {R::InvalidParameter, R::InternalError}},
      {"ClientLogonEx",
       "Connects to the server and logs on as ClientID within CallTimeout ms; an events client (type 7) also opens "
       "the events connection.",
       false,
       {R::ConnectFailed, R::Timeout, R::ConnectionLost, R::BadReply, R::AlreadyConnected, R::InvalidParameter,
        R::CallRefused, R::InvalidAddress, R::InternalError}},
      {"ClientLogoff", "Ends the logon and closes the connections.", true,
       {R::NotConnected, R::ConnectionLost, R::InternalError}},
      {"TestConnection", "Asks the server whether the logon still holds.", true,
       {R::NotConnected, R::Timeout, R::ConnectionLost, R::BadReply, R::InternalError}},
      {"ResultString", "Stores the text that explains a result code in the caller's text variable.", false, {}},
      {"ProcessEvents", "Reads, without waiting, the events that have arrived and queues them in order.", true,
       {R::NotConnected, R::ConnectionLost, R::BadReply, R::EventQueueFull, R::InternalError}},
      {"GetEventsCount", "How many events the queue holds.", true, {R::NotConnected, R::InvalidParameter}},
      {"GetNextEventType", "The type of the event at the head of the queue; 0 when the queue is empty.", true,
       {R::NotConnected, R::InvalidParameter}},
      {"DiscardNextEvent", "Removes the event at the head of the queue unread.", true,
       {R::NotConnected, R::EventQueueEmpty}},
  };
  return facts;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n");
  // Blank text ends here, so the second search below is sure to find a character.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n");
  return std::string(text.substr(first, last - first + 1));
}

bool endsWith(std::string_view text, std::string_view tail) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the tail.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Matches the exact C spelling. A new type in the list must be added here, and the type names are
// tested again where the module-definition file counts stack bytes.
std::string portableType(std::string_view cType) {
  static const std::map<std::string_view, std::string_view> types = {
      {"int16_t", "int16"}, {"uint16_t", "uint16"}, {"int32_t", "int32"},
      {"int64_t", "int64"}, {"double", "float64"},  {"BSTR", "text"}};
  const auto found = types.find(cType);
  if (found == types.end()) throw std::runtime_error("a type the description does not know: " + std::string(cType));
  return std::string(found->second);
}

// "(int32_t Index, int32_t * pID)", as the preprocessor spells a parameter list.
std::vector<Parameter> parsed(std::string_view list) {
  // Drops the two parentheses, so "()" leaves nothing and gives no parameters. The text must hold
  // at least those two characters.
  list = list.substr(1, list.size() - 2);
  std::vector<Parameter> params;
  // Each round takes the text up to the next comma: "int32_t Index, int32_t * pID" gives "int32_t
  // Index", then "int32_t * pID". Without a comma the rest is taken whole and the list becomes
  // empty, which ends the loop.
  while (!trimmed(list).empty()) {
    const auto comma = list.find(',');
    const std::string piece = trimmed(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    // The name is what follows the last space or star, so "int32_t * pID" and "int32_t *pID" both
    // give pID and the type "int32_t *". A piece with neither, such as "void", becomes a name with
    // an empty type, which portableType refuses; an empty list must therefore be written "()".
    const auto split = piece.find_last_of(" *");
    Parameter p;
    p.name = piece.substr(split + 1);
    std::string type = trimmed(std::string_view(piece).substr(0, split + 1));
    // Removes one star only. A pointer to a pointer keeps its second star and is then refused by
    // portableType.
    if (!type.empty() && type.back() == '*') {
      p.pointer = true;
      type = trimmed(std::string_view(type).substr(0, type.size() - 1));
    }
    p.cType = type;
    p.type = portableType(type);
    // A value is an input. A text behind a pointer is both read and written, since the library
    // releases the old text before storing the new one; other pointers are plain outputs.
    p.direction = !p.pointer ? Direction::In : p.type == "text" ? Direction::InOut : Direction::Out;
    // C has just double for a date, so the end of the name decides, with upper and lower case told
    // apart. Renaming such a parameter can change what the reference says about it.
    p.dateTime = p.type == "float64" &&
                 (endsWith(p.name, "DT") || endsWith(p.name, "DateTime") || endsWith(p.name, "TimeStamp"));
    params.push_back(std::move(p));
  }
  return params;
}

// Fills in only what the list itself tells; the summary, codes and events stay empty until the
// second pass of entryPoints(). The event type stays 0 except for a fetch.
EntryPoint entry(Kind kind, std::string_view returns, std::string_view name, std::string_view params,
                 int16_t eventType = 0) {
  EntryPoint e;
  e.name = name;
  e.kind = kind;
  e.returns = returns;
  e.params = parsed(params);
  e.eventType = eventType;
  return e;
}

std::vector<int32_t> codesOf(const std::vector<R>& results) {
  std::vector<int32_t> codes;
  for (const R r : results) codes.push_back(code(r));
  return codes;
}

// The order matters: unique removes only neighbours that are equal, so the sort must come first.
// {5, 1} with {3, 1} added becomes {1, 3, 5}.
void addSorted(std::vector<int32_t>& into, const std::vector<int32_t>& more) {
  into.insert(into.end(), more.begin(), more.end());
  std::sort(into.begin(), into.end());
  into.erase(std::unique(into.begin(), into.end()), into.end());
}

// An event type used by a fetch or a server method must have a name in the EventType group, or
// building the description stops here.
std::string eventTypeName(int16_t type) {
  for (const NamedCode& c : kNamedCodes) {
    if (c.group == "EventType" && c.value == type) return std::string(c.name);
  }
  throw std::runtime_error("an event type without a name: " + std::to_string(type));
}

// The facts the server's row gives: its access, its refusals and the events it causes.
void takeMethod(EntryPoint& e, const server::Method& m, const std::map<int16_t, std::string>& readers) {
  // A filled method name also tells the reference that this entry point goes over the wire.
  e.method = m.name;
  e.needsLogon = m.access == server::Access::LoggedOn;
  // The server's codes as the library returns them: its invalid params (-32602)
  // arrive as InvalidParameter, and only for a method that takes parameters.
  for (const int32_t c : server::errorCodes(m)) {
    if (c == JsonRpc::InvalidParams) {
      if (!m.params.empty()) addSorted(e.serverCodes, {code(R::InvalidParameter)});
    } else if (c > 0) {
      // Only positive codes are kept as they stand; zero and the other negative JSON-RPC codes are
      // left out of the list.
      addSorted(e.serverCodes, {c});
    }
  }
  for (const int16_t type : m.events) {
    // An event that no fetch reads keeps an empty reader, which the reference words as one to
    // discard.
    const auto reader = readers.find(type);
    e.events.push_back({type, eventTypeName(type), reader == readers.end() ? std::string() : reader->second});
  }
}

}  // namespace

// The backquotes are meant for Markdown; the C header and the manual page strip them. The number
// and the constant are looked up, so they follow the result table.
std::string nullOutputRule() {
  const int32_t refused = code(R::InvalidParameter);
  return "Every output parameter must be the address of a variable: an entry point given a null output pointer "
         "writes nothing, does nothing (it sends nothing to the server and leaves the event queue as it is) and "
         "returns " + std::to_string(refused) + " (`" + resultConstant(refused) + "`); `ResultString`, which has "
         "no result code, just returns.";
}

std::vector<EntryPoint> entryPoints() {
  std::vector<EntryPoint> list;
// The list is included once with these definitions, each turning a line into a record. Params
// arrives in its own parentheses, so its commas do not split the macro's arguments and #Params
// gives the whole list as one string. Args is not used here.
#define POMRA_CALL(Ret, Name, Params, Args) list.push_back(entry(Kind::Call, #Ret, #Name, #Params));
#define POMRA_LOCAL(Ret, Name, Params, Args) list.push_back(entry(Kind::Local, #Ret, #Name, #Params));
#define POMRA_FETCH(Type, Ret, Name, Params, Args) \
  list.push_back(entry(Kind::Fetch, #Ret, #Name, #Params, EventType::Type));
#define POMRA_DISCARD(Ret, Name, Params, Args) list.push_back(entry(Kind::Discard, #Ret, #Name, #Params));
#define POMRA_UNSUPPORTED(Name) list.push_back(entry(Kind::Unsupported, "int32_t", #Name, "()"));
#include "pomra_entry_points.h"

  // Collected before any record is completed, because a call may cause an event whose fetch stands
  // later in the list. Should two fetches share a type, the later one is kept.
  std::map<int16_t, std::string> readers;
  for (const EntryPoint& e : list) {
    if (e.kind == Kind::Fetch) readers[e.eventType] = e.name;
  }
  const auto& locals = localFacts();
  for (EntryPoint& e : list) {
    switch (e.kind) {
      case Kind::Call: {
        const server::Method* m = server::findMethod(e.name);
        // A call has no row of its own in this file, so its name in the list must equal the
        // server's method name.
        if (m == nullptr) throw std::runtime_error("a call the server does not serve: " + e.name);
        e.summary = m->summary;
        e.libraryCodes = codesOf(kCallCodes);
        takeMethod(e, *m, readers);
        break;
      }
      case Kind::Local:
      case Kind::Discard: {
        const auto facts = std::find_if(locals.begin(), locals.end(), [&](const LocalFacts& f) { return f.name == e.name; });
        if (facts == locals.end()) throw std::runtime_error("a library operation without a description: " + e.name);
        // Only some local operations have a server method; the others skip this step. It must run
        // before the assignments below, whose needsLogon replaces the one taken from the method's
        // access.
        if (const server::Method* m = server::findMethod(e.name)) takeMethod(e, *m, readers);
        e.summary = facts->summary;
        e.needsLogon = facts->needsLogon;
        e.libraryCodes = codesOf(facts->codes);
        break;
      }
      case Kind::Fetch:
        e.summary = "Reads the " + eventTypeName(e.eventType) + " event at the head of the queue and removes it.";
        e.needsLogon = true;
        // A fetch works on events already queued, so it has no time-out and no server codes.
        e.libraryCodes = codesOf({R::NotConnected, R::BadReply, R::EventQueueEmpty, R::WrongEventType});
        break;
      case Kind::Unsupported:
        e.summary = "Not supported by this library.";
        e.libraryCodes = codesOf({R::NotSupported});
        break;
    }
    // A null output address is refused before anything else.
    if (std::any_of(e.params.begin(), e.params.end(), [](const Parameter& p) { return p.pointer; })) {
      // The table's row may already name this code; addSorted keeps it once and puts the whole
      // list in ascending order. Lists of entry points without an output keep the order they were
      // written in.
      addSorted(e.libraryCodes, {code(R::InvalidParameter)});
    }
  }
  return list;
}

// Builds a new vector on each call, in the order of pomra_result_codes.h.
std::vector<ResultCode> resultCodes() {
  return {
#define POMRA_RESULT(Code, Name, Text) {Code, #Name, Text},
#include "pomra_result_codes.h"
  };
}

// The reference points into a static vector and stays valid after the call. An unknown code
// throws, so a code used in a description must be in the result table.
const ResultCode& resultCode(int32_t code) {
  static const std::vector<ResultCode> codes = resultCodes();
  for (const ResultCode& c : codes) {
    if (c.code == code) return c;
  }
  throw std::runtime_error("a result code outside the table: " + std::to_string(code));
}

std::string resultConstant(int32_t code) { return "POMRA_" + upperSnake(resultCode(code).name); }

std::string_view directionName(Direction direction) {
  switch (direction) {
    case Direction::In:
      return "in";
    case Direction::Out:
      return "out";
    case Direction::InOut:
      return "inout";
  }
  // Reached only by a value outside the enumeration, since the switch handles all three
  // directions.
  return "in";
}

std::string cParameters(const EntryPoint& entry, bool annotated) {
  // In C before C23, empty parentheses leave the parameters unspecified; (void) declares that
  // there are none.
  if (entry.params.empty()) return "(void)";
  std::string out = "(";
  for (size_t i = 0; i < entry.params.size(); ++i) {
    const Parameter& p = entry.params[i];
    if (i > 0) out += ", ";
    if (annotated) out += p.direction == Direction::In ? "POMRA_IN " : p.direction == Direction::Out ? "POMRA_OUT " : "POMRA_INOUT ";
    out += p.cType + (p.pointer ? " *" : " ") + p.name;
  }
  // The result starts and ends with a parenthesis. The C header's writer relies on this when it
  // cuts off one character at each end to put parameters on separate lines.
  return out + ")";
}

}  // namespace pomra::describe
