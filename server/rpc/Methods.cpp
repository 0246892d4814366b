/*
 * Joins the families' rows into one table and answers look-ups in it by name. The table is built
 * at first use and not changed afterwards, which lets the name index and the callers hold pointers
 * into it. A per-thread pointer, set for the lifetime of a RunningMethod, tells which row's
 * handler is running; builds with assertions use the rows to check refusals and events against
 * what was declared.
 */
#include "Methods.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unordered_map>

#include "MethodRows.h"
#include "pomra_codes.h"

namespace pomra::server {

namespace {

// Every row, by family: the client library's, the control methods, the service's own.
const std::vector<Method>& table() {
  // Built inside the function, so the first caller gets a complete table whatever the order in
  // which the program's static objects start.
  static const std::vector<Method> rows = [] {
    std::vector<Method> all;
    for (auto family : {clientMethods, controlMethods, serviceMethods}) {
      std::vector<Method> part = family();
      all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return all;
  }();
  return rows;
}

}  // namespace

std::string_view typeName(Type type) {
  switch (type) {
    case Type::Int16: return "int16";
    case Type::Int32: return "int32";
    case Type::Int64: return "int64";
    case Type::Integer: return "integer";
    case Type::Real: return "float64";
    case Type::Boolean: return "boolean";
    case Type::Text: return "string";
    case Type::Object: return "object";
    case Type::Array: return "array";
  }
  // Reached just for a value outside the enum; a new Type needs a case above, or the description
  // shows this mark.
  return "?";
}

std::string Range::text() const {
  std::ostringstream text;
  // The stream's default of six digits would print 9999.999 as 10000.
  text.precision(10);  // every decimal of the bounds, none made up
  text << (aboveMinimum ? "above " : "at least ") << minimum << ", " << (belowMaximum ? "below " : "at most ") << maximum;
  return text.str();
}

std::span<const Method> methods() { return table(); }

bool isSharedRefusal(int32_t code) {
  return code == pomra::code(Result::NotConnected) || code == JsonRpc::Unauthorised || code == JsonRpc::InvalidParams;
}

namespace {
thread_local const Method* running = nullptr;

#ifndef NDEBUG
// The name is a string_view, which need not end in a null, so it is printed with its length.
[[noreturn]] void tableLies(const Method& method, const std::string& what) {
  std::fprintf(stderr, "method table: %.*s %s; fix its row in server/rpc/ (ClientMethods.cpp, ControlMethods.cpp or ServiceMethods.cpp)\n",
               static_cast<int>(method.name.size()), method.name.data(), what.c_str());
  std::fflush(stderr);
  std::abort();
}
#endif
}  // namespace

// With NDEBUG the body is empty, which is why both parameters are marked as possibly unused.
void checkRefusal([[maybe_unused]] const Method& method, [[maybe_unused]] int32_t code) {
#ifndef NDEBUG
  if (isSharedRefusal(code)) return;
  for (Result listed : method.refusals)
    if (pomra::code(listed) == code) return;
  tableLies(method, "refused with code " + std::to_string(code) + ", which its row's refusals do not list");
#endif
}

void checkEvent([[maybe_unused]] const Method& method, [[maybe_unused]] int16_t type) {
#ifndef NDEBUG
  if (std::find(method.events.begin(), method.events.end(), type) == method.events.end())
    tableLies(method, "caused an event record of type " + std::to_string(type) + ", which its row's events do not list");
#endif
}

const Method* runningMethod() { return running; }

// The earlier row is kept and put back by the destructor, also when the handler throws, so a
// nested call leaves the outer row current.
RunningMethod::RunningMethod(const Method& method) : previous_(running) { running = &method; }
RunningMethod::~RunningMethod() { running = previous_; }

const Method* findMethod(std::string_view name) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const Method*> byName;
    // Keys and values point into table()'s rows, so nothing is copied. Should two rows share a
    // name, emplace keeps the first.
    for (const Method& m : table()) byName.emplace(m.name, &m);
    return byName;
  }();
  const auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace pomra::server
