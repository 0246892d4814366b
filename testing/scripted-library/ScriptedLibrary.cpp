/*
 * Turns calls to plain functions into calls on the one live ScriptedLibrary. The entry-point list
 * is expanded here into functions, then into a table of names and addresses that find() searches.
 * A function records its call, runs the test's handler or else the fallback, and, if it reads the
 * head event, settles the queue with the result. The functions reach the object through `current`,
 * which the constructor sets and the destructor clears, so they may run only in between. Nothing
 * here locks, so concurrent calls would race on the call list and the queue.
 */
#include "ScriptedLibrary.h"

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "BStr.h"
#include "pomra_codes.h"

namespace pomra::testing {
namespace {

ScriptedLibrary* current = nullptr;

QString defaultResultText(int32_t res) {
  const char* known = pomra::resultText(res);
  return known ? QString::fromUtf8(known) : QStringLiteral("codigo %1").arg(res);
}

// Null and empty text both come out as a pair of quotes. As a non-template overload this wins over
// describe(T*) for a BSTR input, while a BSTR* output still falls to the template.
std::string describe(BSTR text) {
  std::string quoted(1, '"');
  if (text != nullptr) quoted.append(BStr::toQString(text).toStdString());
  quoted.push_back('"');
  return quoted;
}
// to_chars without a precision gives the shortest text that reads back as the same double,
// whatever the locale: 12.5 gives "12.5". The longest such text fits easily in 64 characters.
std::string describe(double value) {
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}
// The pointer is not followed: at the time of recording, its target may not have been set yet.
template <class T>
std::string describe(T* /*output*/) {
  return "out";
}
template <class T>
  requires std::is_integral_v<T>
std::string describe(T value) {
  return std::to_string(value);
}

template <class... A>
std::vector<std::string> describeAll(A... args) {
  return {describe(args)...};
}

// Runs an entry point's body; the result of a reader of the event queue
// settles its head event.
template <class Ret, class F>
Ret run(bool readsHead, F&& body) {
  if constexpr (std::is_void_v<Ret>) {
    body();
  } else {
    // The result is held until after the body because handlers use head() and the fallback reads
    // the front event; settling earlier would take that event away. If a handler throws, settle()
    // is skipped and the event stays.
    Ret result = body();
    if (readsHead) current->settle(result);
    return result;
  }
}

template <class Ret>
Ret fallbackAs(bool readsHead) {
  if constexpr (!std::is_void_v<Ret>) return current->fallback(readsHead);
}

// The entry points: each records its call, then runs the test's handler or
// the fallback. Fetches and the discard read the head event (their kind in
// the list says so); every other operation does not.
#define POMRA_SCRIPTED_ENTRY(Ret, Name, Params, Args, readsHead) \
  Ret Name##_entry Params {                                       \
    current->record(#Name, describeAll Args);                     \
    return run<Ret>(readsHead, [&]() -> Ret {                     \
      if (current->on.Name) return current->on.Name Args;         \
      return fallbackAs<Ret>(readsHead);                          \
    });                                                           \
  }
#define POMRA_OPERATION(Ret, Name, Params, Args) POMRA_SCRIPTED_ENTRY(Ret, Name, Params, Args, false)
#define POMRA_FETCH(Type, Ret, Name, Params, Args) POMRA_SCRIPTED_ENTRY(Ret, Name, Params, Args, true)
#define POMRA_DISCARD(Ret, Name, Params, Args) POMRA_SCRIPTED_ENTRY(Ret, Name, Params, Args, true)
// These take no arguments and bypass run(), so they leave the event queue alone.
#define POMRA_UNSUPPORTED(Name)                                   \
  int32_t Name##_entry() {                                        \
    current->record(#Name, {});                                   \
    if (current->on.Name) return current->on.Name();              \
    return current->fallback(false);                              \
  }
#include "pomra_entry_points.h"
#undef POMRA_SCRIPTED_ENTRY

struct EntryPoint {
  const char* name;
  void* address;
};
const EntryPoint kEntryPoints[] = {
#define POMRA_OPERATION(Ret, Name, Params, Args) {#Name, reinterpret_cast<void*>(&Name##_entry)},
#define POMRA_UNSUPPORTED(Name) {#Name, reinterpret_cast<void*>(&Name##_entry)},
#include "pomra_entry_points.h"
};

}  // namespace

std::string Call::text() const {
  std::string out = name + "(";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += args[i];
  }
  return out + ")";
}

ScriptedLibrary::ScriptedLibrary() {
  // Throwing before the assignment leaves the first object in charge, as the destructor of the
  // failed one does not run.
  if (current != nullptr) throw std::logic_error("only one ScriptedLibrary may exist at a time");
  current = this;
  // The defaults are ordinary handlers that a test may replace. Setting one to nullptr brings in
  // the plain fallback, which leaves the outputs untouched. This one only peeks at the queue.
  on.GetNextEventType = [this](int16_t* type) {
    *type = events.empty() ? 0 : events.front().type;
    return 0;
  };
  on.DllVersion = [](BSTR* name) {
    putText(name, QStringLiteral("ScriptedLibrary 1.0"));
    return 0;
  };
  on.ResultString = [](BSTR* text, int32_t res) { putText(text, defaultResultText(res)); };
}

ScriptedLibrary::~ScriptedLibrary() { current = nullptr; }

std::unique_ptr<TPomraClient> ScriptedLibrary::makeClient() {
  return std::make_unique<TPomraClient>(ShowMessage{}, *this);
}

const ScriptedEvent& ScriptedLibrary::head() const {
  if (events.empty()) throw std::logic_error("the scripted event queue is empty");
  return events.front();
}

void* ScriptedLibrary::find(const char* name) {
  for (const auto& entry : kEntryPoints) {
    if (std::strcmp(entry.name, name) == 0) return entry.address;
  }
  return nullptr;
}

// Runs before the handler, so a handler that looks at `calls` finds its own call last.
void ScriptedLibrary::record(const char* name, std::vector<std::string> args) {
  calls.push_back({name, std::move(args)});
}

int32_t ScriptedLibrary::fallback(bool readsHead) {
  if (readsHead) {
    return events.empty() ? pomra::code(pomra::Result::EventQueueEmpty) : events.front().result;
  }
  return defaultResult;
}

// With keepFailedEvents set, a result of 5 keeps the head event and 0 removes it; without it, both
// remove it. The empty check matters because a fetch on an empty queue also ends here, and
// pop_front() needs an element.
void ScriptedLibrary::settle(int32_t result) {
  if (events.empty()) return;
  if (keepFailedEvents && result != 0) return;
  events.pop_front();
}

std::vector<std::string> ScriptedLibrary::callNames() const {
  std::vector<std::string> names;
  names.reserve(calls.size());
  for (const auto& call : calls) names.push_back(call.name);
  return names;
}

std::string ScriptedLibrary::transcript() const {
  std::string out;
  for (const auto& call : calls) out += call.text() + "\n";
  return out;
}

int ScriptedLibrary::count(const std::string& name) const {
  int n = 0;
  for (const auto& call : calls) n += call.name == name;
  return n;
}

QString errorLineFor(int32_t code) { return errorLine(code, defaultResultText(code)); }

// The variable must hold null or a valid BSTR, since its old value is freed first. The length is
// passed in UTF-16 units, so text with embedded zeros is kept whole.
void putText(BSTR* variable, const QString& text) {
  SysFreeString(*variable);
  *variable = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.utf16()), static_cast<uint32_t>(text.size()));
}

}  // namespace pomra::testing
