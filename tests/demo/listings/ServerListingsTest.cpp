// The listings against our real server through our real client library.
#include <gtest/gtest.h>

#include "Listings.h"
#include "RealForecourt.h"

using namespace pomra::testing;
using namespace pomra::listings;

namespace {

// The prefix must match the start of the error line exactly, spaces included. If that text
// changes, this has to change too, or errors would no longer be found.
bool hasErrorLine(const QStringList& lines) {
  for (const QString& line : lines)
    if (line.startsWith(QStringLiteral("        *** Error:"))) return true;
  return false;
}

class ServerListings : public RealForecourtTest {
 protected:
  int32_t countOf(int32_t (*counter)(int32_t*)) {
    // Starting at -1 makes a count that was never filled in fail the checks that follow. EXPECT is
    // used because ASSERT cannot return from a function that has a result.
    int32_t n = -1;
    EXPECT_EQ(counter(&n), 0);
    return n;
  }
};

TEST_F(ServerListings, ConfigurationListsTheWholeStation) {
  ShowGrades(lib, log, settings);
  ShowTanks(lib, log, settings);
  ShowPumps(lib, log, settings);
  ShowHoses(lib, log, settings);
  // Checked first, since an error line would shift the positions used below.
  ASSERT_FALSE(hasErrorLine(log.lines)) << log.lines.join(QLatin1Char('\n')).toStdString();

  const int32_t grades = countOf(lib.GetGradesCount), tanks = countOf(lib.GetTanksCount),
                pumps = countOf(lib.GetPumpsCount), hoses = countOf(lib.GetHosesCount);
  EXPECT_GT(grades, 0);
  EXPECT_GT(tanks, 0);
  EXPECT_GT(pumps, 0);
  // Holds when each pump has at least one hose.
  EXPECT_GE(hoses, pumps);
  ASSERT_EQ(log.lines.size(), 4 + grades + tanks + pumps + hoses);

  // Each list: its header, then one line per item with the item's own prefix.
  struct Section {
    QString header;
    int32_t count;
    QString prefix;
  };
  // The sections stand in the order of the calls above, and the indentation differs from list to
  // list.
  const Section sections[] = {{gradesHeader(), grades, QStringLiteral("      Grade: ")},
                              {tanksHeader(), tanks, QStringLiteral("     Tanque: ")},
                              {pumpsHeader(), pumps, QStringLiteral("            Bomba: ")},
                              {hosesHeader(), hoses, QStringLiteral("            Bico: ")}};
  // Runs on across the sections without being reset: with 3 grades, the tanks header is expected
  // at index 4.
  qsizetype at = 0;
  for (const Section& section : sections) {
    EXPECT_EQ(log.lines[at++], section.header);
    for (int32_t i = 0; i < section.count; ++i) {
      EXPECT_TRUE(log.lines[at].startsWith(section.prefix)) << log.lines[at].toStdString();
      ++at;
    }
  }
  // The first pump line is the first pump's record, as the library reads it.
  int32_t pumpID = 0;
  ASSERT_EQ(lib.GetPumpByOrdinal(1, &pumpID), 0);
  PumpProperties pump;
  ASSERT_EQ(fetchPump(lib, pumpID, pump), 0);
  // Skips three headers, the grades and the tanks: with 3 grades and 2 tanks the first pump is at
  // index 8.
  EXPECT_EQ(log.lines[1 + grades + 1 + tanks + 1], pumpLine(pump));
}

TEST_F(ServerListings, DeliveryListingLeavesNoUnlockedCompletedDeliveryBehind) {
  // Two completed deliveries on two pumps.
  for (int32_t pump : {1, 2}) {
    // The nozzle is lifted, the pump authorised, time advanced and the nozzle hung up. Waiting for
    // idle makes sure the sale has ended before the next pump starts.
    forecourt.server.sim("LiftNozzle", {{"Pump", pump}, {"Hose", 1}});
    int32_t pumpID = 0;
    ASSERT_EQ(lib.GetPumpByOrdinal(pump, &pumpID), 0);
    ASSERT_EQ(lib.Authorise(pumpID), 0);
    forecourt.server.sim("Advance", {{"Milliseconds", 20000}});
    forecourt.server.sim("HangNozzle", {{"Pump", pump}});
    ASSERT_TRUE(forecourt.advanceUntil([&] { return forecourt.pumpState(pump) == kPumpIdle; }));
  }
  int32_t before = 0;
  ASSERT_EQ(lib.GetDeliveriesCount(&before), 0);
  // At least, not exactly, two: the server may hold other deliveries already.
  ASSERT_GE(before, 2);

  ListDeliveries(lib, log, settings);
  ASSERT_FALSE(hasErrorLine(log.lines)) << log.lines.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(log.lines[0], deliveriesHeader());
  EXPECT_EQ(log.lines[1], deliveryCountLine(before));
  ASSERT_EQ(log.lines.size(), 2 + before);
  // The walk starts at the highest ordinal. Its line still shows -1 because the record is read
  // before the lock.
  EXPECT_TRUE(log.lines[2].contains(QStringLiteral(", LockedBy: -1, ")));

  // Whatever the server still holds is held by some client.
  int32_t after = 0;
  ASSERT_EQ(lib.GetDeliveriesCount(&after), 0);
  // Counting upward works here because this loop only reads and so removes nothing.
  for (int32_t ordinal = 1; ordinal <= after; ++ordinal) {
    int32_t id = 0;
    ASSERT_EQ(lib.GetDeliveryByOrdinal(ordinal, &id), 0);
    DeliveryProperties delivery;
    ASSERT_EQ(fetchDelivery(lib, id, delivery), 0);
    EXPECT_NE(delivery.lockedBy, -1) << "delivery " << id << " left unlocked";
  }
  // The server's own record agrees: no completed delivery is left unlocked.
  const auto state = forecourt.server.sim("State");
  // CompletedMs is nonzero once a delivery is complete, so unfinished ones are not held against
  // the listing.
  for (const auto& delivery : state.at("Deliveries"))
    EXPECT_FALSE(delivery.at("LockedBy") == -1 && delivery.at("CompletedMs") != 0) << delivery.dump();
  // A second listing finds nothing left to lock.
  log.lines.clear();
  // The log was emptied first, as the lines of the first listing contain the -1 that must not
  // appear now.
  ListDeliveries(lib, log, settings);
  EXPECT_FALSE(hasErrorLine(log.lines));
  for (const QString& line : log.lines) EXPECT_FALSE(line.contains(QStringLiteral(", LockedBy: -1, ")));
}

}  // namespace
