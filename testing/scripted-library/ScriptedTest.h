// The one fixture of the tests that run demo code on the scripted library:
// the stand-in, a binding bound to it, a log that keeps its lines and the
// Brazilian settings. Tests add their handlers in their own fixtures.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Formats.h"
#include "PomraClient.h"
#include "QtPrinting.h"
#include "ScriptedLibrary.h"

namespace pomra::testing {

using pomra::format::RegionalSettings;

// Operation names in call order.
using Names = std::vector<std::string>;

class ScriptedTest : public ::testing::Test {
 protected:
  // Every call so far, each as Call::text(), in order.
  std::vector<std::string> callTexts() const {
    std::vector<std::string> out;
    for (const auto& call : fake.calls) out.push_back(call.text());
    return out;
  }
  // The calls of one operation, each as Call::text(), in order.
  std::vector<std::string> callTextsOf(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& call : fake.calls)
      if (call.name == name) out.push_back(call.text());
    return out;
  }

  ScriptedLibrary fake;
  std::unique_ptr<TPomraClient> lib = fake.makeClient();
  RecordingLog log;
  pomra::format::RegionalSettings settings = pomra::format::RegionalSettings::brazilian();
};

}  // namespace pomra::testing
