// A null output address: every entry point refuses it before doing anything.
// Each operation with outputs is called with each of its outputs null in turn
// (the rows come from the entry-point list), while an event waits in the queue
// and a scripted server counts what reaches it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Library.h"
#include "LibraryFixture.h"
#include "RawPeer.h"
#include "pomra_codes.h"

namespace pomra::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct NullOutputRow {
  std::string name;  // the entry point
  bool hasResult;    // false for the one entry point without a result code (it answers 0 here)
  std::vector<std::string> outputs;
  // Calls the entry point with the output at `position` null, the others
  // holding sentinels; `untouched` tells whether they all kept them.
  std::function<int32_t(TPomraClient&, std::size_t position, bool* untouched)> call;
  std::vector<std::size_t> positions;
};

// The parameter names of a parenthesised argument list as the list spells it.
std::vector<std::string> argumentNames(std::string_view args) {
  std::vector<std::string> names;
  args.remove_prefix(1);
  args.remove_suffix(1);
  while (!args.empty()) {
    const auto comma = args.find(',');
    std::string_view name = args.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    names.emplace_back(name);
    args = comma == std::string_view::npos ? std::string_view{} : args.substr(comma + 1);
  }
  return names;
}

template <typename Ret, typename... A>
void addRow(std::vector<NullOutputRow>& rows, const char* name, const char* args, Ret (*TPomraClient::*slot)(A...)) {
  constexpr std::array<bool, sizeof...(A)> isOutput{library::isOutput<A>...};
  const std::vector<std::string> names = argumentNames(args);
  NullOutputRow row{name, !std::is_void_v<Ret>, {}, {}, {}};
  for (std::size_t i = 0; i < isOutput.size(); ++i) {
    if (!isOutput[i]) continue;
    row.outputs.push_back(names.at(i));
    row.positions.push_back(i);
  }
  if (row.outputs.empty()) return;
  row.call = [slot](TPomraClient& lib, std::size_t position, bool* untouched) {
    return callWithDefaults(lib.*slot, untouched, position);
  };
  rows.push_back(std::move(row));
}

std::vector<NullOutputRow> everyOperationWithOutputs() {
  std::vector<NullOutputRow> rows;
#define POMRA_OPERATION(Ret, Name, Params, Args) addRow(rows, #Name, #Args, &TPomraClient::Name);
#define POMRA_UNSUPPORTED(Name)
#include "pomra_entry_points.h"
  return rows;
}

void PrintTo(const NullOutputRow& row, std::ostream* os) { *os << row.name; }

class NullOutputTest : public ::testing::TestWithParam<NullOutputRow> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib.IsLoaded());
    fake.respond = [](const json& request) { return ScriptedServer::Action{ScriptedServer::replyTo(request, json::object())}; };
    ASSERT_EQ(logon(lib, "127.0.0.1", fake.callPort(), fake.eventsPort(), kEventsClient, 2000), 0);
    const json record = {{"pEventID", 7}, {"pEventText", "evento"}};
    ASSERT_TRUE(fake.sendEvents(json{{"jsonrpc", "2.0"},
                                     {"method", "Event"},
                                     {"params", {{"Seq", 1}, {"Type", EventType::Server}, {"Record", record}}}}
                                    .dump() +
                                "\n"));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (queued() < 1) ASSERT_LT(Clock::now(), deadline) << "the event never reached the queue";
    requestsBefore = fake.requestsSeen();
  }
  void TearDown() override { lib.ClientLogoff(); }

  int32_t queued() {
    EXPECT_EQ(lib.ProcessEvents(), 0);
    int32_t count = -1;
    EXPECT_EQ(lib.GetEventsCount(&count), 0);
    return count;
  }

  TPomraClient& lib = realLibrary();
  ScriptedServer fake;
  int requestsBefore = 0;
};

TEST_P(NullOutputTest, EachNullOutputIsRefusedAndNothingElseHappens) {
  const NullOutputRow& row = GetParam();
  for (std::size_t i = 0; i < row.outputs.size(); ++i) {
    SCOPED_TRACE(row.name + " with " + row.outputs[i] + " null");
    bool untouched = false;
    const int32_t result = row.call(lib, row.positions[i], &untouched);
    EXPECT_EQ(result, row.hasResult ? code(Result::InvalidParameter) : 0);
    EXPECT_TRUE(untouched) << "another output was written";
    EXPECT_EQ(fake.requestsSeen(), requestsBefore) << "a request reached the server";
    EXPECT_EQ(queued(), 1) << "the queued event was taken";
  }
  // With every output in place the same call is not refused.
  bool untouched = false;
  const int32_t result = row.call(lib, SIZE_MAX, &untouched);
  if (row.hasResult) {
    EXPECT_NE(result, code(Result::InvalidParameter));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, NullOutputTest, ::testing::ValuesIn(everyOperationWithOutputs()),
                         [](const auto& info) { return info.param.name; });

TEST(NullOutputTable, CoversTheOutputsOfEveryKindOfEntryPoint) {
  std::vector<std::string> names;
  for (const auto& row : everyOperationWithOutputs()) names.push_back(row.name);
  for (const char* expected : {"DllVersion", "ResultString", "GetEventsCount", "GetNextEventType", "GetPumpsCount",
                               "GetAllPumpStatuses", "GetNextPumpEventEx3", "GetDeliveryPropertiesEx4"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  for (const char* inputsOnly : {"ClientLogonEx", "Authorise", "SetHosePrices", "DiscardNextEvent"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), inputsOnly), names.end()) << inputsOnly;
  }
}

TEST(NullOutputWithoutConnection, IsRefusedBeforeTheConnectionIsLookedAt) {
  TPomraClient& lib = realLibrary();
  ASSERT_TRUE(lib.IsLoaded());
  EXPECT_EQ(lib.GetPumpsCount(nullptr), code(Result::InvalidParameter));
  EXPECT_EQ(lib.GetEventsCount(nullptr), code(Result::InvalidParameter));
  EXPECT_EQ(lib.DllVersion(nullptr), code(Result::InvalidParameter));
  lib.ResultString(nullptr, code(Result::Timeout));  // nothing to write to, nothing to answer
}

}  // namespace
}  // namespace pomra::testing
