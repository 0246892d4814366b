// Our PomraClient.dll exports exactly the entry points of the one list.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <set>
#include <string>

#include "pomra_api.h"

namespace {

TEST(EntryPointList, HoldsAllTwoHundredThirtyFourDistinctNames) {
  // A set drops repeats, so a name listed twice would leave it smaller than the array. Both
  // figures being 234 means 234 entries and no duplicate.
  std::set<std::string> names(std::begin(pomra::api::kEntryPointNames), std::end(pomra::api::kEntryPointNames));
  EXPECT_EQ(pomra::api::kEntryPointCount, 234);
  EXPECT_EQ(names.size(), 234u);
}

TEST(LibraryExports, EveryEntryPointOfTheListIsFound) {
  void* handle = dlopen(POMRA_TEST_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  // The assertion ends the test here because dlsym with a null handle searches the whole process
  // on glibc and could find names elsewhere.
  ASSERT_NE(handle, nullptr) << dlerror();
  for (const char* name : pomra::api::kEntryPointNames) {
    EXPECT_NE(dlsym(handle, name), nullptr) << name;
  }
}

TEST(LibraryExports, NothingElseIsExported) {
  const std::set<std::string> listed(std::begin(pomra::api::kEntryPointNames),
                                     std::end(pomra::api::kEntryPointNames));
  const std::string command = std::string("nm -D --defined-only '") + POMRA_TEST_LIBRARY_PATH + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[1024];
  std::set<std::string> exported;
  while (std::fgets(line, sizeof line, pipe)) {
    char address[64], kind[8], name[900];
    // Each nm line wanted has three fields, address, kind and name. Widths are one less than the
    // buffers, leaving room for the terminator.
    if (std::sscanf(line, "%63s %7s %899s", address, kind, name) != 3) continue;
    // Names beginning with an underscore belong to the C++ runtime and the toolchain.
    if (name[0] == '_') continue;
    exported.insert(name);
  }
  ASSERT_EQ(pclose(pipe), 0);
  for (const auto& name : exported) EXPECT_TRUE(listed.count(name)) << "unexpected export " << name;
  // The loop above shows that each export is listed, so equal sizes make the two sets equal.
  EXPECT_EQ(exported.size(), listed.size());
}

}  // namespace
