// The binding loads the library all or nothing and tells the operator once
// when it cannot.
#include <gtest/gtest.h>

#include "TestNames.h"

#include <QStringList>
#include <string>
#include <vector>

#include "PomraClient.h"

namespace {

using pomra::testing::PrintTo;

// Collects the messages that a client shows. The callback holds this object's address, so a Prompt
// must stay in place and outlive the client it was given to.
struct Prompt {
  QStringList shown;
  ShowMessage show() {
    return [this](const QString& text) { shown.append(text); };
  }
};

// The slots in the order of the list, as untyped addresses.
std::vector<void*> slotsInListOrder(const TPomraClient& lib) {
  // The included list expands once per entry, and both macros give the slot's address, so
  // supported and unsupported operations stand in one sequence.
  return {
#define POMRA_OPERATION(Ret, Name, Params, Args) reinterpret_cast<void*>(lib.Name),
#define POMRA_UNSUPPORTED(Name) reinterpret_cast<void*>(lib.Name),
#include "pomra_entry_points.h"
  };
}

// The position of a name in the list, or -1 when the list lacks it.
int indexOf(const char* name) {
  for (int i = 0; i < pomra::api::kEntryPointCount; ++i) {
    if (std::string(pomra::api::kEntryPointNames[i]) == name) return i;
  }
  return -1;
}

struct LoadCase {
  const char* name;
  const char* path;
  bool loads;
};

class LoadingLibraries : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadingLibraries, LoadsAllOrNothingAndPromptsOnceOnFailure) {
  Prompt prompt;
  TPomraClient lib(prompt.show(), GetParam().path);
  EXPECT_EQ(lib.IsLoaded(), GetParam().loads);
  if (GetParam().loads) {
    EXPECT_TRUE(prompt.shown.isEmpty());
  } else {
    // Comparing the whole list also proves that the message came once: a second prompt would make
    // it two entries long.
    EXPECT_EQ(prompt.shown, QStringList{QStringLiteral("Erro carregando PomraClient.dll")});
  }
}

// The rows cover a full library, one that lacks a single entry point, a file that is no library, a
// path without a file, and the real library.
INSTANTIATE_TEST_SUITE_P(
    Binding, LoadingLibraries,
    ::testing::Values(LoadCase{"complete", FAKE_COMPLETE_LIBRARY, true},
                      LoadCase{"lacking_FlashLEDS", FAKE_WITHOUT_FLASHLEDS_LIBRARY, false},
                      LoadCase{"not_a_library", NOT_A_LIBRARY_FILE, false},
                      LoadCase{"no_file", NO_SUCH_FILE, false},
                      LoadCase{"our_real_library", POMRA_TEST_LIBRARY_PATH, true}),
    pomra::testing::PrintedName{});

TEST(Binding, CompleteLibraryFillsEverySlotWithItsEntryPoint) {
  TPomraClient lib(ShowMessage{}, FAKE_COMPLETE_LIBRARY);
  ASSERT_TRUE(lib.IsLoaded());
  for (void* slot : slotsInListOrder(lib)) EXPECT_NE(slot, nullptr);
  int32_t count = 0;
  // The fake answers 4242, a result that an empty or wrongly bound slot would hardly give.
  EXPECT_EQ(lib.GetPumpsCount(&count), 4242) << "the slot must call the fake's entry point";
  EXPECT_EQ(lib.FlashLEDS(), 4242);
}

TEST(Binding, MissingEntryPointKeepsTheSlotsBoundBeforeItAndLeavesTheRestEmpty) {
  TPomraClient lib(ShowMessage{}, FAKE_WITHOUT_FLASHLEDS_LIBRARY);
  ASSERT_FALSE(lib.IsLoaded());
  const auto bound = slotsInListOrder(lib);
  const int missing = indexOf("FlashLEDS");
  // Rejects -1, for a name not in the list, and also 0, which would leave no earlier slot to
  // check.
  ASSERT_GT(missing, 0);
  // One index serves both the slots and the names, so both must follow the order of the same list.
  // Slots before the missing entry are bound; its own and those after it stay null.
  for (int i = 0; i < static_cast<int>(bound.size()); ++i) {
    if (i < missing) {
      EXPECT_NE(bound[i], nullptr) << pomra::api::kEntryPointNames[i];
    } else {
      EXPECT_EQ(bound[i], nullptr) << pomra::api::kEntryPointNames[i];
    }
  }
}

TEST(Binding, UnloadableFileLeavesEverySlotEmpty) {
  TPomraClient lib(ShowMessage{}, NOT_A_LIBRARY_FILE);
  for (void* slot : slotsInListOrder(lib)) EXPECT_EQ(slot, nullptr);
}

TEST(Binding, FixedPathIsTheLibrarysOwnNameAtTheRoot) {
  EXPECT_STREQ(kLibraryPath, "/PomraForecourt/PomraClient.dll");
}

}  // namespace
