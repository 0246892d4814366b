// The scripted stand-in behaves as its header promises; later tests lean on it.
#include <gtest/gtest.h>

#include "BStr.h"
#include "ScriptedLibrary.h"

namespace {
using pomra::testing::ScriptedEvent;
using pomra::testing::ScriptedLibrary;

// Pins down the scripted library through the same client interface that its users call. Each
// library test sets up the fake with handlers, a default result or queued events, makes calls
// through the client, then checks result codes, outputs or the transcript. The transcript holds
// one line per call, with text quoted and output pointers shown as "out".
TEST(ScriptedLibrary, RecordsCallsWithTheirArgumentsInOrder) {
  ScriptedLibrary fake;
  auto lib = fake.makeClient();
  ASSERT_TRUE(lib->IsLoaded());
  BStr server(QStringLiteral("localhost"));
  lib->ClientLogonEx(25, 7, server.get(), 5123, 5124, 10000, 0, 0, 0);
  lib->LoadPreset(9, 2, 12.5, 2, 1);
  int32_t id = 0;
  lib->GetPumpByOrdinal(3, &id);
  EXPECT_EQ(fake.transcript(),
            "ClientLogonEx(25, 7, \"localhost\", 5123, 5124, 10000, 0, 0, 0)\n"
            "LoadPreset(9, 2, 12.5, 2, 1)\n"
            "GetPumpByOrdinal(3, out)\n");
}

TEST(ScriptedLibrary, HandlersDecideResultsAndOutputs) {
  ScriptedLibrary fake;
  fake.on.GetPumpsCount = [](int32_t* n) {
    *n = 6;
    return 0;
  };
  // Applies only to calls without a handler: GetPumpsCount still returns its handler's 0, while
  // TestConnection returns 5.
  fake.defaultResult = 5;
  auto lib = fake.makeClient();
  int32_t n = 0;
  EXPECT_EQ(lib->GetPumpsCount(&n), 0);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(lib->TestConnection(), 5);
}

TEST(ScriptedLibrary, EventQueueRemovesTheHeadOnEveryFetchOrDiscard) {
  ScriptedLibrary fake;
  // The first value is the type reported for the head, the second the result that fetching or
  // discarding it returns.
  fake.events = {ScriptedEvent{1, 0, {}}, ScriptedEvent{7, 9, {}}, ScriptedEvent{3, 0, {}}};
  auto lib = fake.makeClient();
  int16_t type = -1;
  lib->GetNextEventType(&type);
  EXPECT_EQ(type, 1);
  int32_t id = 0;
  BStr text;
  EXPECT_EQ(lib->GetNextServerEvent(&id, text.out()), 0);  // wrong kind: still removed
  lib->GetNextEventType(&type);
  EXPECT_EQ(type, 7);
  EXPECT_EQ(lib->DiscardNextEvent(), 9);
  lib->GetNextEventType(&type);
  EXPECT_EQ(type, 3);
  EXPECT_EQ(lib->DiscardNextEvent(), 0);
  lib->GetNextEventType(&type);
  EXPECT_EQ(type, 0);
  // With the queue empty, the type reads as 0 and a discard returns 16, not the default result.
  EXPECT_EQ(lib->DiscardNextEvent(), 16);
}

TEST(ScriptedLibrary, CanKeepAFailedEventAtTheHead) {
  ScriptedLibrary fake;
  fake.keepFailedEvents = true;
  fake.events = {ScriptedEvent{7, 9, {}}};
  auto lib = fake.makeClient();
  // The result 9 counts as a failure, so the event stays and the second discard meets it again.
  EXPECT_EQ(lib->DiscardNextEvent(), 9);
  EXPECT_EQ(lib->DiscardNextEvent(), 9);
  EXPECT_EQ(fake.events.size(), 1u);
}

TEST(ScriptedLibrary, PutTextReleasesTheOldText) {
  BSTR variable = nullptr;
  pomra::testing::putText(&variable, QStringLiteral("primeiro"));
  // The variable holds a single pointer, so the first text must be freed here or it would leak.
  // The test itself frees only the second.
  pomra::testing::putText(&variable, QStringLiteral("segundo"));
  EXPECT_EQ(BStr::toQString(variable), QStringLiteral("segundo"));
  SysFreeString(variable);
}

}  // namespace
