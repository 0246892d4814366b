// ScriptedLibrary: an in-process stand-in for the client library, built from
// the one entry-point list. A test decides what each operation answers, feeds
// a queue of events, and reads back every call made, in order, with its
// arguments. It is for the failure paths that the real server cannot be made
// to show; happy paths run against the real library and server.
//
//   pomra::testing::ScriptedLibrary fake;
//   fake.on.GetPumpsCount = [](int32_t* n) { *n = 3; return 0; };
//   auto client = fake.makeClient();          // IsLoaded() is true
//   ... run the code under test with *client ...
//   EXPECT_EQ(fake.callNames(), (std::vector<std::string>{"GetPumpsCount"}));
//
// One ScriptedLibrary may exist at a time (entry points are plain functions).
#pragma once

#include <any>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "MessageLog.h"
#include "PomraClient.h"

namespace pomra::testing {

struct Call {
  std::string name;
  std::vector<std::string> args;  // inputs as text ("12.5", "\"localhost\""), outputs as "out"
  std::string text() const;       // "Name(arg, arg)"
};

// One queued event. GetNextEventType reports `type` while it is at the head.
struct ScriptedEvent {
  int16_t type = 0;
  int32_t result = 0;  // what a fetch or discard without a handler returns
  std::any payload;    // free for the test's fetch handlers (see head())
};

// One handler per entry point, typed like it and named like it.
struct Handlers {
#define POMRA_OPERATION(Ret, Name, Params, Args) std::function<Ret Params> Name;
#define POMRA_UNSUPPORTED(Name) std::function<int32_t()> Name;
#include "pomra_entry_points.h"
};

class ScriptedLibrary final : public SymbolSource {
 public:
  ScriptedLibrary();
  ~ScriptedLibrary() override;
  ScriptedLibrary(const ScriptedLibrary&) = delete;
  ScriptedLibrary& operator=(const ScriptedLibrary&) = delete;

  // A binding bound to this fake; it stays valid while the fake lives.
  std::unique_ptr<TPomraClient> makeClient();

  // What each operation does. Without a handler an operation returns
  // `defaultResult` and leaves its outputs alone, except:
  //  - GetNextEventType reports the head event's type, 0 when the queue is empty;
  //  - the nine event fetches and DiscardNextEvent return the head event's
  //    `result` (16, queue empty, when there is none);
  //  - DllVersion gives "ScriptedLibrary 1.0" and ResultString the text of the
  //    result-code table ("codigo <n>" for a code outside it).
  // After any fetch or discard the head event is removed, whatever the result,
  // unless `keepFailedEvents` is set and the result is not 0: that models a
  // library that leaves a failed event at the head.
  Handlers on;
  int32_t defaultResult = 0;
  std::deque<ScriptedEvent> events;
  bool keepFailedEvents = false;

  // The head event (for fetch handlers); throws when the queue is empty.
  const ScriptedEvent& head() const;

  std::vector<Call> calls;
  std::vector<std::string> callNames() const;
  // The calls, each as Call::text(), one per line; handy in failure messages.
  std::string transcript() const;
  // How many times the operation `name` was called.
  int count(const std::string& name) const;

  // SymbolSource
  bool open() override { return true; }
  void* find(const char* name) override;

  // Internal: used by the generated entry points.
  void record(const char* name, std::vector<std::string> args);
  // What an operation without a handler returns; readsHead for the fetches
  // and the discard.
  int32_t fallback(bool readsHead);
  // Removes the head event after a fetch or discard that returned `result`.
  void settle(int32_t result);
};

// Replaces the text held by an output variable, releasing the old one, exactly
// as the library does with its out text parameters.
void putText(BSTR* variable, const QString& text);

// The error line that GoodResult writes for `code` while ResultString keeps
// its default answer.
QString errorLineFor(int32_t code);

// A message log that keeps the lines it is given.
class RecordingLog final : public MessageLog {
 public:
  void AddMessage(const QString& text) override { lines.append(text); }
  QStringList lines;
};

}  // namespace pomra::testing
