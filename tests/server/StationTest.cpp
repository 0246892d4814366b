// Station files: a valid one is served; an invalid one is refused with the field named.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "LineClient.h"
#include "StationFile.h"
#include "TestNames.h"
#include "TestServer.h"

namespace pomra::server::tests {
namespace {

using pomra::testing::PrintTo;

// Checks station descriptions at three levels: a running server started on a file, the JSON
// converter called directly, and the loaders for files and the built-in station. The first tests
// share one small valid document. It is either written to a temporary file and served, or damaged
// by a table row, so that a refusal can be traced to that damage. Its lists are deliberately
// uneven: pump 3 comes before pump 1, and one hose has a price of its own, which makes ordering
// and price inheritance visible.
json smallStation() {
  return json::parse(R"({
    "name": "Posto Teste",
    "grades": [{"number": 2, "name": "Etanol", "shortName": "ET", "code": "03", "price1": 3.999}],
    "tanks": [{"number": 5, "name": "Tanque 5", "grade": 2, "capacity": 10000, "diameter": 2.0, "volume": 8000}],
    "pumps": [{"number": 3, "name": "Bomba 3", "flowRate": 30, "stackLimit": 2,
               "hoses": [{"number": 2, "tank": 5, "price2": 3.5}]},
              {"number": 1, "name": "Bomba 1", "hoses": [{"number": 1, "tank": 5}]}]
  })");
}

// Owns a file on disk for the object's lifetime, so it must live as long as anything that may
// still read the path.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/pomra-station-XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it,
    // so the text is in the file before the constructor returns.
    std::ofstream(path_) << text;
    close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(StationTest, AStationFileIsServedInNumberOrder) {
  TempFile file(smallStation().dump());
  testing::TestServer server({.stationFile = file.path()});
  EXPECT_EQ(server.call("GetPumpsCount")["pCount"], 2);
  // Pump 1 is second in the file, so getting 101 for ordinal 1 shows that ordinals follow pump
  // numbers. The ID is 100 plus the number.
  EXPECT_EQ(server.call("GetPumpByOrdinal", {{"Index", 1}})["pID"], 101);
  const int hose = server.call("GetPumpHoseByNumber", {{"ID", 103}, {"Number", 2}})["pHoseID"];
  const json h = server.call("GetHoseSummaryEx", {{"ID", hose}});
  EXPECT_EQ(h["pGradeName"], "Etanol");
  EXPECT_DOUBLE_EQ(h["pPrice1"].get<double>(), 3.999);  // from the grade
  EXPECT_DOUBLE_EQ(h["pPrice2"].get<double>(), 3.5);    // the hose's own
  EXPECT_EQ(server.call("GetAllPumpStatuses")["pStates"], "33");
}

// One row of the refusal table: `spoil` edits a valid document in place, and `field` is text that
// the error message must contain, which may be just the tail of the full path.
struct BadStation {
  const char* name;
  std::function<void(json&)> spoil;
  const char* field;
};

class BadStationTest : public ::testing::TestWithParam<BadStation> {};

TEST_P(BadStationTest, IsRefusedNamingTheField) {
  json station = smallStation();
  // Each row damages its own freshly parsed copy, so rows cannot affect one another.
  GetParam().spoil(station);
  try {
    stationFromJson(station);
    FAIL() << "accepted";
  } catch (const StationError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().field), std::string::npos) << e.what();
  }
}

// Indexes in the expected paths are zero-based positions in the file, not numbers: pumps[0] is
// pump 3 and pumps[1] is pump 1. Several rows sit just past a limit, such as a volume of 10001 in
// a tank with capacity 10000.
INSTANTIATE_TEST_SUITE_P(
    Table, BadStationTest,
    ::testing::Values(
        BadStation{"NoGrades", [](json& s) { s["grades"] = json::array(); }, "station.grades"},
        BadStation{"DuplicatePump", [](json& s) { s["pumps"][1]["number"] = 3; }, "station.pumps[1].number"},
        BadStation{"PumpNumberTooHigh", [](json& s) { s["pumps"][0]["number"] = 51; }, "station.pumps[0].number"},
        BadStation{"UnknownTank", [](json& s) { s["pumps"][0]["hoses"][0]["tank"] = 9; }, "hoses[0].tank"},
        BadStation{"UnknownGrade", [](json& s) { s["tanks"][0]["grade"] = 1; }, "station.tanks[0].grade"},
        BadStation{"FiveHoses", [](json& s) { for (int i = 0; i < 4; ++i) s["pumps"][0]["hoses"].push_back({{"number", i + 1}, {"tank", 5}}); }, "hoses"},
        BadStation{"HoseNumberFive", [](json& s) { s["pumps"][0]["hoses"][0]["number"] = 5; }, "hoses[0].number"},
        BadStation{"OverfullTank", [](json& s) { s["tanks"][0]["volume"] = 10001; }, "station.tanks[0].volume"},
        BadStation{"PriceZero", [](json& s) { s["grades"][0]["price1"] = 0; }, "station.grades[0].price1"},
        BadStation{"PriceFourDecimals", [](json& s) { s["grades"][0]["price1"] = 3.9999; }, "price1"},
        BadStation{"NameNotText", [](json& s) { s["pumps"][0]["name"] = 3; }, "station.pumps[0].name"},
        BadStation{"EmptyName", [](json& s) { s["grades"][0]["name"] = ""; }, "station.grades[0].name"},
        BadStation{"MisspeltField", [](json& s) { s["pumps"][0]["flowrate"] = 30; }, "station.pumps[0].flowrate"},
        BadStation{"ValueThousandths", [](json& s) { s["pumps"][0]["hoses"][0]["elecValue"] = 1.005; }, "elecValue"},
        BadStation{"NotAnObject", [](json& s) { s = json::array(); }, "station"}),
    pomra::testing::PrintedName{});

TEST(StationTest, AFileThatIsNotJsonIsRefused) {
  TempFile file("{ not json");
  EXPECT_THROW(loadStationFile(file.path()), StationError);
  // A path that cannot be opened must give the same exception type as bad content, so callers need
  // to catch only one.
  EXPECT_THROW(loadStationFile("/nonexistent/station.json"), StationError);
}

TEST(StationTest, TheExampleStationFileLoads) {
  const Station s = loadStationFile(POMRA_SERVER_SOURCE_DIR "/stations/small.json");
  EXPECT_EQ(s.pumps.size(), 2u);
  // Loaded prices are compared as integers, unlike the decimals such as 3.999 that the JSON
  // carries.
  EXPECT_EQ(s.pumps[0].hoses[1].price1, 3890);
  EXPECT_EQ(s.pumps[0].stackLimit, 3);
}

TEST(StationTest, TheBuiltInStationIsBrazilian) {
  const Station s = builtInStation();
  // This has to stop the test on a mismatch, because the lines below index grades 0 to 3 and would
  // read past the end of a shorter list.
  ASSERT_EQ(s.grades.size(), 4u);
  EXPECT_EQ(s.grades[0].name, "Gasolina Comum");
  EXPECT_EQ(s.grades[1].name, "Gasolina Aditivada");
  EXPECT_EQ(s.grades[2].name, "Etanol");
  EXPECT_EQ(s.grades[3].name, "Diesel S10");
  EXPECT_EQ(s.grades[0].price1, 5490);
  EXPECT_EQ(s.grades[3].price1, 6090);
  EXPECT_GE(s.pumps.size(), 6u);
  for (const auto& p : s.pumps) {
    EXPECT_GE(p.hoses.size(), 1u);
    EXPECT_LE(p.hoses.size(), 4u);
  }
}

}  // namespace
}  // namespace pomra::server::tests
