// Changes merged for a page that looks less often than the station changes: each
// part is sent once, as it last stood, and nothing dropped comes back.
#include <gtest/gtest.h>

#include <functional>

#include "StationDelta.h"
#include "TestNames.h"

namespace pomra::server::tests {
namespace {

using nlohmann::json;
using wire::StationDelta;

// One row of the table: make fills two separate deltas, and the test merges the second into the
// first before comparing.
struct Merge {
  const char* name;
  std::function<void(StationDelta& first, StationDelta& later)> make;
  json expected;  // the first with the later merged into it
};
using pomra::testing::PrintTo;

class StationDeltaTest : public ::testing::TestWithParam<Merge> {};

// The whole JSON is compared, so a leftover Put or Drop entry, or an empty list still written out,
// fails as surely as a wrong value.
TEST_P(StationDeltaTest, Merges) {
  StationDelta first, later;
  GetParam().make(first, later);
  first.merge(later);
  EXPECT_EQ(first.toJson(), GetParam().expected);
}

const json kPump1 = {{"ID", 101}, {"State", 3}};
const json kPump1Later = {{"ID", 101}, {"State", 13}};
const json kClient = {{"ClientID", 25}, {"ClientType", 7}, {"Subscribed", false}};

INSTANTIATE_TEST_SUITE_P(
    Table, StationDeltaTest,
    ::testing::Values(
        Merge{"a later value of a member wins",
              [](StationDelta& a, StationDelta& b) {
                a.set("ClockMs", 100);
                a.set("EventsSent", 4);
                b.set("ClockMs", 200);
              },
              {{"Set", {{"ClockMs", 200}, {"EventsSent", 4}}}}},
        Merge{"a record put twice is sent as it stood last",
              [](StationDelta& a, StationDelta& b) {
                // Both records carry ID 101, so the merge keeps one entry, with State 13 from the
                // later delta.
                a.put("Pumps", kPump1);
                b.put("Pumps", kPump1Later);
              },
              {{"Put", {{"Pumps", {kPump1Later}}}}}},
        Merge{"a record put and then dropped is only dropped",
              [](StationDelta& a, StationDelta& b) {
                // The drop must remove the pending put as well, or a page would receive a record
                // that is already gone.
                a.put("Deliveries", {{"ID", 7}});
                b.drop("Deliveries", 7);
              },
              {{"Drop", {{"Deliveries", {7}}}}}},
        Merge{"a client that logs off and on again is put",
              [](StationDelta& a, StationDelta& b) {
                // The later put cancels the drop, so no Drop is expected. Clients are matched by
                // ClientID, here 25, where the other lists use ID.
                a.drop("Clients", 25);
                b.put("Clients", kClient);
              },
              {{"Put", {{"Clients", {kClient}}}}}},
        Merge{"records of a list come in the order of their keys",
              [](StationDelta& a, StationDelta& b) {
                // Key 9 goes in before key 2, yet 2 comes out first. The drop of 4 matches neither
                // record, so it stands beside both.
                a.put("CardReads", {{"ID", 9}});
                b.put("CardReads", {{"ID", 2}});
                b.drop("CardReads", 4);
              },
              {{"Put", {{"CardReads", {{{"ID", 2}}, {{"ID", 9}}}}}}, {"Drop", {{"CardReads", {4}}}}}},
        Merge{"nothing merged into nothing is empty", [](StationDelta&, StationDelta&) {}, json::object()}),
    pomra::testing::PrintedName());

TEST(StationDelta, ARecordWithoutItsKeyIsRefused) {
  StationDelta delta;
  // A Clients record needs ClientID, so one with only ID is refused, as is a list name the delta
  // does not know. The final check shows that a refused put leaves nothing behind.
  EXPECT_ANY_THROW(delta.put("Clients", {{"ID", 25}}));
  EXPECT_ANY_THROW(delta.put("NoSuchList", {{"ID", 1}}));
  EXPECT_TRUE(delta.empty());
}

}  // namespace
}  // namespace pomra::server::tests
