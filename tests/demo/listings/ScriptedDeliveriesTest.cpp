// The delivery listing against the scripted library: ordinals walked
// downward, the lock-and-clear rule, and each failure path.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Listings.h"
#include "ScriptedTest.h"
#include "TestNames.h"
#include "pomra_codes.h"

using namespace pomra::listings;
using namespace pomra::testing;

namespace {

using pomra::testing::PrintTo;

// Holds one table of deliveries that the scripted count, ordinal lookup and property read all
// answer from. A test fills the table, runs the listing, then checks the log lines and the
// recorded calls.
class DeliveriesTest : public ScriptedTest {
 protected:
  // The stored deliveries by ordinal; the ID of ordinal i is 5000 + i.
  std::map<int32_t, DeliveryProperties> stored;

  void SetUp() override {
    // The handlers capture the fixture and look at the table when they are called, so a test can
    // fill it after SetUp. It can also replace a single handler and keep the others.
    fake.on.GetDeliveriesCount = [this](int32_t* n) {
      *n = static_cast<int32_t>(stored.size());
      return 0;
    };
    // The ID is worked out without looking in the table, so an ordinal with no stored delivery
    // still gets one. The gap only shows at the property read.
    fake.on.GetDeliveryByOrdinal = [](int32_t index, int32_t* id) {
      *id = 5000 + index;
      return 0;
    };
    fake.on.GetDeliveryPropertiesEx4 =
        [this](int32_t id, int32_t* hoseID, int16_t* state, int16_t* type, double* volume, int16_t* priceLevel,
               double* price, double* value, double* volume2, double* completedDT, int32_t* lockedBy,
               int32_t* reservedBy, int32_t* attendantID, int32_t* age, double* clearedDT, double* oldVolume,
               double* oldVolume2, double* oldValue, double* newVolume, double* newVolume2, double* newValue,
               int64_t* tag, int32_t* duration, int32_t* cardClientID, double* peakFlowRate) {
          // Turns the ID back into its ordinal: 5003 - 5000 = 3.
          const auto found = stored.find(id - 5000);
          // An ID with no stored delivery returns 10 and leaves the outputs untouched. Tests that
          // expect errorLineFor(10) after a failed read depend on this number.
          if (found == stored.end()) return 10;
          const DeliveryProperties& d = found->second;
          *hoseID = d.hoseID;
          *state = d.state;
          *type = d.type;
          *volume = d.volume;
          *priceLevel = d.priceLevel;
          *price = d.price;
          *value = d.value;
          *volume2 = d.volume2;
          *completedDT = d.completedDT;
          *lockedBy = d.lockedBy;
          *reservedBy = d.reservedBy;
          *attendantID = d.attendantID;
          *age = d.age;
          *clearedDT = d.clearedDT;
          *oldVolume = d.oldVolumeETot;
          *oldVolume2 = d.oldVolume2ETot;
          *oldValue = d.oldValueETot;
          *newVolume = d.newVolumeETot;
          *newVolume2 = d.newVolume2ETot;
          *newValue = d.newValueETot;
          *tag = d.tag;
          *duration = d.duration;
          *cardClientID = d.cardClientID;
          *peakFlowRate = d.peakFlowRate;
          return 0;
        };
  }

  // Sets just the three fields that decide whether a delivery is locked and cleared; the rest stay
  // as DeliveryProperties creates them.
  static DeliveryProperties delivery(int32_t lockedBy, int16_t state, int16_t type) {
    DeliveryProperties d;
    d.lockedBy = lockedBy;
    d.state = state;
    d.type = type;
    return d;
  }

  // The lock and clear calls, as text.
  std::vector<std::string> actions() const {
    // Keeps the order of the calls, so a test can check that a lock comes before its clear without
    // listing the reads in between.
    std::vector<std::string> out;
    for (const auto& call : fake.calls)
      if (call.name == "LockDelivery" || call.name == "ClearDelivery") out.push_back(call.text());
    return out;
  }
};

TEST_F(DeliveriesTest, LineCarriesEveryFieldInOrderAsReadBeforeTheLock) {
  // Each field gets a value that no other field has, so two outputs stored in each other's place
  // would change the line.
  DeliveryProperties d;
  d.hoseID = 1011;
  d.state = 2;
  d.type = 4;
  d.volume = 20.5;
  d.priceLevel = 1;
  d.price = 5.499;
  d.value = 112.73;
  d.volume2 = 0.25;
  // The whole part counts days and the fraction is the time of day: 0.59375 of 24 hours is 14.25
  // hours, or 14:15.
  d.completedDT = 46006 + 0.59375;  // 15/12/2025 14:15:00
  d.lockedBy = -1;
  d.reservedBy = 7;
  d.attendantID = 8;
  d.age = 9;
  // Zero is printed as day zero of this date format, 30/12/1899, and without a time because it has
  // no fraction.
  d.clearedDT = 0;  // never cleared
  d.oldVolumeETot = 1000.5;
  d.oldVolume2ETot = 10.25;
  d.oldValueETot = 5000.75;
  d.newVolumeETot = 1021;
  d.newVolume2ETot = 10.5;
  d.newValueETot = 5113.48;
  // The number is 1000 times 2^32 plus 123, so a tag cut to 32 bits would print as 123.
  d.tag = 4294967296123;  // does not fit in 32 bits
  d.duration = 95;
  d.cardClientID = 11;
  d.peakFlowRate = 40.5;
  stored[1] = d;

  ListDeliveries(*lib, log, settings);
  // The labels are compared exactly as the listing writes them, odd spellings such as "Duraction"
  // and "OldvalueETot" included.
  EXPECT_EQ(log.lines,
            QStringList({QStringLiteral("[Abastecimentos]---------------------------------------------------"),
                         QStringLiteral("      Existem 1 na lista."),
                         QStringLiteral("      Abastecimento: 5001, HoseID: 1011, State: 2, Type: 4, Volume: 20,5, "
                                        "PriceLevel: 1, Price: 5,499, Value: 112,73, Volume2: 0,25, "
                                        "CompleteDT: 15/12/2025 14:15:00, LockedBy: -1, ReservedBy: 7, "
                                        "AttendantID: 8, Age: 9, ClearedDT: 30/12/1899, OldVolumeETot: 1000,5, "
                                        "OldVolume2ETot: 10,25, OldvalueETot: 5000,75, NewVolumeETot: 1021, "
                                        "NewVolume2ETot: 10,5, NewValueETot: 5113,48, Tag: 4294967296123, "
                                        "Duraction: 95, ClientID: 11, PeakFlowRate: 40,5")}));
}

TEST_F(DeliveriesTest, CompletionAtMidnightShowsTheDateAlone) {
  DeliveryProperties d = delivery(25, 3, 1);
  // A whole number has no time part. It is 18 days after 46006 (15/12/2025), which gives
  // 02/01/2026; the comma straight after the date in the check proves that no time follows.
  d.completedDT = 46024;
  EXPECT_TRUE(deliveryLine(1, d, settings).contains(QStringLiteral(", CompleteDT: 02/01/2026, LockedBy: ")));
}

TEST_F(DeliveriesTest, CountOfZeroWritesTheHeaderAndTheCountLineOnly) {
  ListDeliveries(*lib, log, settings);
  // An empty list still gets its count line, which tells it apart from a count that failed.
  EXPECT_EQ(log.lines, QStringList({deliveriesHeader(), QStringLiteral("      Existem 0 na lista.")}));
  EXPECT_EQ(fake.callNames(), Names{"GetDeliveriesCount"});
}

TEST_F(DeliveriesTest, FailingCountWritesTheHeaderAndTheErrorLineWithoutACountLine) {
  fake.on.GetDeliveriesCount = [](int32_t*) { return 1; };
  ListDeliveries(*lib, log, settings);
  EXPECT_EQ(log.lines, QStringList({deliveriesHeader(), errorLineFor(1)}));
}

TEST_F(DeliveriesTest, OrdinalsAreWalkedFromTheCountDownToOne) {
  // LockedBy 25 keeps these deliveries from being locked, so the test is about the order of the
  // walk alone.
  for (int32_t i = 1; i <= 3; ++i) stored[i] = delivery(25, 3, 1);
  ListDeliveries(*lib, log, settings);
  std::vector<std::string> lookups;
  for (const auto& call : fake.calls)
    if (call.name == "GetDeliveryByOrdinal") lookups.push_back(call.args.at(0));
  // Going down keeps the remaining ordinals valid if a cleared delivery drops out of the list:
  // taking out 3 leaves 1 and 2 where they were.
  EXPECT_EQ(lookups, (std::vector<std::string>{"3", "2", "1"}));
  // Header, count line and three deliveries. This has to hold before the lines are read by index.
  ASSERT_EQ(log.lines.size(), 5);
  EXPECT_EQ(log.lines[1], QStringLiteral("      Existem 3 na lista."));
  EXPECT_TRUE(log.lines[2].startsWith(QStringLiteral("      Abastecimento: 5003, ")));
  EXPECT_TRUE(log.lines[4].startsWith(QStringLiteral("      Abastecimento: 5001, ")));
}

// One row of the rule: the three fields that decide, and the calls expected in order. An empty
// list means the delivery must be left alone.
struct RuleCase {
  int32_t lockedBy;
  int16_t state;
  int16_t type;
  std::vector<std::string> actions;
};

TEST_F(DeliveriesTest, LockAndClearRule) {
  // A delivery is locked only when LockedBy is exactly -1, and then cleared unless the low byte of
  // its state is 3. So 0x0103 (259) is kept while 0x0302 (770) is cleared, although both contain a
  // 3.
  const std::vector<RuleCase> cases = {
      {-1, 2, 4, {"LockDelivery(5001)", "ClearDelivery(5001, 4)"}},
      {-1, 0, 1, {"LockDelivery(5001)", "ClearDelivery(5001, 1)"}},
      {-1, 3, 4, {"LockDelivery(5001)"}},                                         // locked, kept
      {-1, 0x0103, 2, {"LockDelivery(5001)"}},                                   // low byte 3
      {-1, 0x0302, 2, {"LockDelivery(5001)", "ClearDelivery(5001, 2)"}},          // low byte 2
      {-1, static_cast<int16_t>(0xFF03), -7, {"LockDelivery(5001)"}},            // negative, low byte 3
      {-1, 2, -7, {"LockDelivery(5001)", "ClearDelivery(5001, -7)"}},            // type handed back as it is
      {25, 2, 4, {}},                                                             // held by a client
      {0, 2, 4, {}},
      {-2, 2, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "LockedBy " << c.lockedBy << ", State " << c.state);
    // The rows share one fake and one log, so both are emptied first; otherwise the calls and
    // lines of earlier rows would be counted again.
    fake.calls.clear();
    log.lines.clear();
    stored[1] = delivery(c.lockedBy, c.state, c.type);
    ListDeliveries(*lib, log, settings);
    EXPECT_EQ(actions(), c.actions);
    EXPECT_EQ(log.lines.size(), 3);  // header, count, the delivery: no error lines
    // The delivery is listed in each row, also when it is not locked, with LockedBy as it was
    // read.
    EXPECT_TRUE(log.lines.last().contains(QStringLiteral(", LockedBy: ") + QString::number(c.lockedBy) + ", "));
  }
}

TEST_F(DeliveriesTest, FailingPropertyReadSkipsThatDeliveryWithoutLockingIt) {
  for (int32_t i : {1, 3}) stored[i] = delivery(-1, 2, 1);  // ordinal 2 cannot be read
  // The table has two entries, so its size would give 2. The count is fixed at 3 to make the walk
  // pass over the gap at ordinal 2.
  fake.on.GetDeliveriesCount = [](int32_t* n) {
    *n = 3;
    return 0;
  };
  ListDeliveries(*lib, log, settings);
  EXPECT_EQ(actions(), (std::vector<std::string>{"LockDelivery(5003)", "ClearDelivery(5003, 1)", "LockDelivery(5001)",
                                                 "ClearDelivery(5001, 1)"}));
  ASSERT_EQ(log.lines.size(), 5);
  // The error line stands where the unread delivery would have been, between 5003 and 5001.
  EXPECT_EQ(log.lines[3], errorLineFor(10));
}

// The newest of two deliveries fails its lock or its clear: its error line
// follows its line, and the older one is still listed, locked and cleared.
struct ActionFailure {
  const char* name;
  // These results apply to delivery 5002 only; 5001 succeeds in both calls.
  pomra::Result lockResult;
  pomra::Result clearResult;
  Names actions;  // a failed lock skips the clear
};

class FailingAction : public DeliveriesTest, public ::testing::WithParamInterface<ActionFailure> {};

TEST_P(FailingAction, WritesItsErrorLineAndTheListingGoesOn) {
  const ActionFailure& f = GetParam();
  for (int32_t i = 1; i <= 2; ++i) stored[i] = delivery(-1, 2, 1);
  // The walk goes downward, so 5002 comes first and its failure can be seen not to stop 5001.
  fake.on.LockDelivery = [&](int32_t id) { return id == 5002 ? pomra::code(f.lockResult) : 0; };
  fake.on.ClearDelivery = [&](int32_t id, int16_t) { return id == 5002 ? pomra::code(f.clearResult) : 0; };
  ListDeliveries(*lib, log, settings);
  EXPECT_EQ(actions(), f.actions);
  ASSERT_EQ(log.lines.size(), 5);
  // The lock's result is expected if the lock failed, otherwise the clear's, since a clear is
  // tried only after a good lock.
  EXPECT_EQ(log.lines[3], errorLineFor(pomra::code(f.lockResult != pomra::Result::Ok ? f.lockResult : f.clearResult)));
  EXPECT_TRUE(log.lines[4].startsWith(QStringLiteral("      Abastecimento: 5001, ")));
}

// A failed clear is still a recorded call, so the second case lists four calls and the first only
// three.
INSTANTIATE_TEST_SUITE_P(
    LockAndClear, FailingAction,
    ::testing::Values(ActionFailure{"FailingLockSkipsTheClear", pomra::Result::LockedByOtherClient, pomra::Result::Ok,
                                    {"LockDelivery(5002)", "LockDelivery(5001)", "ClearDelivery(5001, 1)"}},
                      ActionFailure{"FailingClear", pomra::Result::Ok, pomra::Result::WrongDeliveryType,
                                    {"LockDelivery(5002)", "ClearDelivery(5002, 1)", "LockDelivery(5001)",
                                     "ClearDelivery(5001, 1)"}}),
    PrintedName{});

TEST_F(DeliveriesTest, FailingOrdinalLookupEndsTheListing) {
  for (int32_t i = 1; i <= 3; ++i) stored[i] = delivery(25, 2, 1);
  // The ID is filled in even when the lookup fails, so only the returned code can tell the listing
  // to stop.
  fake.on.GetDeliveryByOrdinal = [](int32_t index, int32_t* id) {
    *id = 5000 + index;
    return index == 2 ? 10 : 0;
  };
  ListDeliveries(*lib, log, settings);
  // Ordinals 3 and 2 are asked for and 1 is not. Unlike a failed property read, a failed lookup
  // ends the walk.
  EXPECT_EQ(fake.count("GetDeliveryByOrdinal"), 2);
  ASSERT_EQ(log.lines.size(), 4);
  EXPECT_EQ(log.lines[3], errorLineFor(10));
}

}  // namespace
