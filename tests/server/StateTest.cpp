// What the station owes survives a restart: the state file, its start-up lines,
// files that are not ours, and a storm of kills against the real program.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "LineClient.h"
#include "ServerProcess.h"
#include "TestNames.h"
#include "TestServer.h"
#include "pomra_codes.h"

namespace pomra::server::tests {
namespace {

namespace fs = std::filesystem;
using pomra::testing::PrintTo;

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

uint16_t callPortOf(const std::string& portLine) {
  std::smatch m;
  if (!std::regex_match(portLine, m, std::regex("pomra-server listening calls=(\\d+) events=(\\d+)\n")))
    throw std::runtime_error("no port line: " + portLine);
  return static_cast<uint16_t>(std::stoi(m[1]));
}

uint16_t eventsPortOf(const std::string& portLine) {
  std::smatch m;
  std::regex_match(portLine, m, std::regex("pomra-server listening calls=(\\d+) events=(\\d+)\n"));
  return static_cast<uint16_t>(std::stoi(m[2]));
}

// The control token that a server with this state file wrote beside it.
std::string tokenBeside(const std::string& stateFile) {
  std::string token;
  std::getline(std::ifstream(fs::path(stateFile).replace_filename("control-token")), token);
  return token;
}

std::vector<std::string> serverArgs(const std::string& stateFile) {
  return {"--call-port", "0", "--events-port", "0", "--http-port", "0", "--traffic", "off", "--manual-clock", "--state", stateFile};
}

// ------------------------------------------------------------------ across a restart

// The same station, minus what belongs to a run: its clock, its logons and its locks.
json kept(json state) {
  for (const char* transient : {"ClockMs", "DateTime", "Clients", "Faults", "EventsSent"}) state.erase(transient);
  for (auto& d : state["Deliveries"]) {
    d.erase("CompletedMs");
    d.erase("LockedBy");
  }
  for (auto& p : state["Pumps"]) p.erase("State");  // a price change shows on an idle pump for a moment
  return state;
}

TEST(StateTest, WhatTheStationOwesIsThereAfterARestartAndLocksAreNot) {
  TempFolder folder;
  const std::string file = folder.file("station.db");
  json before;
  int locked = 0;
  {
    testing::TestServer server({.stateFile = file});
    LineClient pos(server.callPort());
    pos.logon(26, 1);
    for (int pump : {1, 2}) {
      server.sim("LiftNozzle", {{"Pump", pump}, {"Hose", 1}});
      pos.call("LoadPreset",
               {{"ID", 100 + pump}, {"LimitType", LimitType::Volume}, {"Value", 2.5}, {"Hose", 1}, {"PriceLevel", 1}});
      server.sim("Advance", {{"Milliseconds", 10000}});
      server.sim("HangNozzle", {{"Pump", pump}});
    }
    server.sim("Advance", {{"Milliseconds", 1000}});
    const json deliveries = server.sim("State")["Deliveries"];
    ASSERT_EQ(deliveries.size(), 2u);
    locked = deliveries[0]["ID"];
    pos.call("LockDelivery", {{"ID", locked}});
    pos.call("LockDelivery", {{"ID", deliveries[1]["ID"]}});
    pos.call("ClearDelivery", {{"ID", deliveries[1]["ID"]}, {"DelType", DeliveryType::Preset}});
    pos.call("SetHosePrices", {{"ID", 1011}, {"DurationType", 1}, {"PriceType", 1}, {"Price1", 6.123}, {"Price2", 6.1}});
    const int read = server.sim("ReadCard", {{"Pump", 3}, {"CardType", CardType::Client}, {"Tag", 77}, {"Name", "JOAO"},
                                             {"Number", 12}})["CardReadID"];
    server.sim("ReadCard", {{"Pump", 4}, {"CardType", CardType::Attendant}, {"Tag", 78}, {"Name", "ANA"}, {"Number", 1}});
    pos.call("DeleteCardRead", {{"ID", read}});
    server.sim("Advance", {{"Milliseconds", 2000}});
    before = server.sim("State");
  }
  testing::TestServer again({.stateFile = file});
  const json after = again.sim("State");
  EXPECT_EQ(kept(after), kept(before));
  ASSERT_EQ(after["Deliveries"].size(), 1u);
  EXPECT_EQ(after["Deliveries"][0]["LockedBy"], -1);  // the lock went with the run that took it
  EXPECT_EQ(after["NextDeliveryID"], 3);
  LineClient other(again.callPort());
  other.logon(27, 1);
  other.call("LockDelivery", {{"ID", locked}});

  // The tag read before the restart still authorises: its card is known.
  again.sim("LiftNozzle", {{"Pump", 5}, {"Hose", 1}});
  other.call("TagAuthorise",
             {{"ID", 105}, {"Tag", 77}, {"LimitType", LimitType::None}, {"Value", 0}, {"Hose", 255}, {"PriceLevel", 1}});
  again.sim("Advance", {{"Milliseconds", 5000}});
  again.sim("HangNozzle", {{"Pump", 5}});
  EXPECT_EQ(again.sim("State")["Deliveries"].back()["ID"], 3);  // a new ID, never one given before
}

// Every change that touches what is kept is written, whichever road it came by: a
// tanker's refill too, which no delivery follows before the restart.
TEST(StateTest, ARefilledTankIsFullAfterARestart) {
  TempFolder folder;
  const std::string file = folder.file("station.db");
  json before;
  {
    testing::TestServer server({.stateFile = file});
    server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 1}});
    server.sim("StartFlow", {{"Pump", 1}});
    server.sim("Advance", {{"Milliseconds", 60000}});
    server.sim("HangNozzle", {{"Pump", 1}});
    const json drawn = server.sim("State")["Tanks"];
    server.sim("RefillTank", {{"Tank", drawn[0]["Number"]}});
    before = server.sim("State")["Tanks"];
    ASSERT_GT(before[0]["VolumeMl"], drawn[0]["VolumeMl"]);
  }
  testing::TestServer again({.stateFile = file});
  EXPECT_EQ(again.sim("State")["Tanks"], before);
}

// A change that cannot be kept stops the server: the process ends with status 1 and
// says why, instead of lingering until a signal while its changes go unkept.
TEST(StateTest, AStateFileThatCannotBeWrittenEndsTheProgramWithStatusOne) {
  TempFolder folder;
  const std::string file = folder.file("station.db");
  Program program(serverArgs(file));
  LineClient control(callPortOf(program.stdoutLine()));
  control.authenticate(tokenBeside(file));
  control.call("sim.ReadCard", {{"Pump", 1}, {"CardType", CardType::Attendant}, {"Tag", 4}});  // written while it may grow
  // From now on no file of the program's may grow: the next write into the state file fails.
  const rlimit none{0, 0};
  ASSERT_EQ(prlimit(program.pid(), RLIMIT_FSIZE, &none, nullptr), 0);
  control.send({{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "sim.ReadCard"},
                {"params", {{"Pump", 1}, {"CardType", CardType::Attendant}, {"Tag", 5}}}});
  EXPECT_EQ(program.exitStatus(), 1);
  const std::string log = program.allStderr();
  EXPECT_NE(log.find("state file " + file), std::string::npos) << log;
  EXPECT_NE(log.find("stopping"), std::string::npos) << log;
}

TEST(StateTest, InMemoryKeepsNothing) {
  json first;
  {
    testing::TestServer server;
    server.sim("ReadCard", {{"Pump", 1}, {"CardType", CardType::UnknownTag}, {"Tag", 5}});
    first = server.sim("State");
  }
  testing::TestServer server;
  EXPECT_EQ(first["CardReads"].size(), 1u);
  EXPECT_TRUE(server.sim("State")["CardReads"].empty());
}

// ------------------------------------------------------------------ start-up

TEST(StateTest, TheFirstStartSeedsTheFileAndLaterStartsSayTheyCarryOn) {
  TempFolder folder;
  const std::string file = folder.file("station.db");
  std::string firstLog, secondLog;
  {
    Program p(serverArgs(file));
    LineClient c(callPortOf(p.stdoutLine()));
    c.authenticate(tokenBeside(file));
    c.call("sim.ReadCard", {{"Pump", 1}, {"CardType", CardType::UnknownTag}, {"Tag", 5}});
    p.signal(SIGTERM);
    EXPECT_EQ(p.exitStatus(), 0);
    firstLog = p.allStderr();
  }
  {
    Program p(serverArgs(file));
    LineClient c(callPortOf(p.stdoutLine()));
    c.authenticate(tokenBeside(file));
    EXPECT_EQ(c.call("sim.State")["CardReads"].size(), 1u);
    p.signal(SIGTERM);
    EXPECT_EQ(p.exitStatus(), 0);
    secondLog = p.allStderr();
  }
  std::cout << "first start:\n" << firstLog << "second start:\n" << secondLog;
  EXPECT_NE(firstLog.find("state: new state file " + file + ", seeded from the station"), std::string::npos) << firstLog;
  EXPECT_NE(secondLog.find("state: carrying on from " + file + ": 0 completed deliveries not cleared, 1 card reads"),
            std::string::npos)
      << secondLog;
}

TEST(StateTest, WithoutStateTheDefaultFileIsUnderTheStateHome) {
  TempFolder home;
  {
    Program p({"--call-port", "0", "--events-port", "0", "--http-port", "0", "--traffic", "off"}, {.stateHome = home.path().string()});
    callPortOf(p.stdoutLine());
    p.signal(SIGTERM);
    EXPECT_EQ(p.exitStatus(), 0);
  }
  const fs::path file = home.path() / "pomra-server" / "station.db";
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

struct BadStateFile {
  const char* name;
  std::function<void(const std::string& path)> make;  // writes what is at the path
  const char* message;
};

class BadStateFileTest : public ::testing::TestWithParam<BadStateFile> {};

void sql(const std::string& path, const char* statements) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, statements, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST_P(BadStateFileTest, IsAClearErrorAtStartUpAndLeftAsItIs) {
  TempFolder folder;
  const std::string file = folder.file("station.db");
  GetParam().make(file);
  const std::string before = fs::exists(file) ? contents(file) : std::string();
  Program p(serverArgs(file));
  EXPECT_EQ(p.allStdout(), "");  // no port line: it never served
  EXPECT_EQ(p.exitStatus(), 1);
  const std::string log = p.allStderr();
  EXPECT_NE(log.find(GetParam().message), std::string::npos) << log;
  if (fs::exists(file)) {
    EXPECT_EQ(contents(file), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadStateFileTest,
    ::testing::Values(
        BadStateFile{"NotADatabase", [](const std::string& p) { std::ofstream(p) << "delivery 1: 20 L\n"; },
                     "file is not a database"},
        BadStateFile{"SomeoneElsesDatabase", [](const std::string& p) { sql(p, "CREATE TABLE sales(id INTEGER)"); },
                     "is not a pomra-server state file"},
        BadStateFile{"NewerSchema",
                     [](const std::string& p) {
                       { testing::TestServer seed({.stateFile = p}); }
                       sql(p, "PRAGMA user_version = 2");
                     },
                     "written by a newer pomra-server (schema 2; this one reads up to 1)"}),
    pomra::testing::PrintedName{});

TEST(StateTest, AFolderThatDoesNotExistIsAnErrorToo) {
  Program p(serverArgs("/nonexistent-folder/station.db"));
  EXPECT_EQ(p.exitStatus(), 1);
  EXPECT_NE(p.allStderr().find("cannot open it"), std::string::npos);
}

TEST(StateTest, TwoServersCannotShareOneStateFile) {
  TempFolder folder;
  const std::string file = folder.file("station.db");
  Program first(serverArgs(file));
  callPortOf(first.stdoutLine());
  Program second(serverArgs(file));
  EXPECT_EQ(second.exitStatus(), 1);
  EXPECT_NE(second.allStderr().find("is in use by another pomra-server"), std::string::npos);
}

// ------------------------------------------------------------------ the kill storm

// What a client saw of one delivery; the same fields must come back after any restart.
json deliveryFields(const json& record) {
  json fields;
  for (const char* key : {"pHoseID", "pVolume", "pValue", "pPrice", "pPriceLevel", "pCompletedDT", "pOldVolumeETot",
                          "pNewVolumeETot", "pOldValueETot", "pNewValueETot", "pTag", "pDuration"})
    fields[key] = record[key];
  fields["Type"] = record.contains("pDeliveryType") ? record["pDeliveryType"] : record["pType"];
  return fields;
}

TEST(StateTest, KillStorm) {
  TempFolder folder;
  const std::string file = folder.file("station.db");
  constexpr int kKills = 25;
  std::mt19937 random(20261215);

  std::map<int, json> seen;            // every delivery ever seen, by ID
  std::set<int> cleared;               // clears the server confirmed
  std::set<int> clearing;              // clears sent when the server died: they may or may not have happened
  std::map<int, int64_t> meters;       // the highest electronic volume meter seen, by hose, in mL
  int lost = 0, duplicated = 0, metersBack = 0, kills = 0;

  auto meterOf = [](const json& litres) { return std::llround(litres.get<double>() * 1000.0); };

  for (int round = 0; round <= kKills; ++round) {
    // The station's cashier never comes within the storm: every clear is the test's own.
    Program server({"--call-port", "0", "--events-port", "0", "--http-port", "0", "--traffic", "on", "--rate", "120", "--seed",
                    std::to_string(round + 1), "--manual-clock", "--state", file, "--cashier-delay", "86400"});
    const std::string portLine = server.stdoutLine();
    ASSERT_FALSE(portLine.empty()) << server.allStderr();
    const uint16_t callPort = callPortOf(portLine);

    const std::string token = tokenBeside(file);
    LineClient pos(callPort);
    pos.authenticate(token);
    const std::string session = pos.logon(25, ClientType::Events);
    EventStream events(eventsPortOf(portLine), session);

    // ---- after a start: everything seen and not cleared is listed once, with its fields; no meter went back
    const json state = pos.call("sim.State");
    std::set<int> listed;
    for (const auto& d : state["Deliveries"]) {
      const int id = d["ID"];
      if (!listed.insert(id).second) ++duplicated;  // listed twice
      const json now = deliveryFields(pos.call("GetDeliveryPropertiesEx4", {{"ID", id}}));
      if (seen.count(id) && seen[id] != now) {
        ++duplicated;  // another delivery under a known ID
        ADD_FAILURE() << "delivery " << id << " was " << seen[id].dump() << ", is " << now.dump();
      }
      if (cleared.count(id)) ADD_FAILURE() << "cleared delivery " << id << " is back";
      seen[id] = now;  // committed before the server died, even when its event never arrived
    }
    for (const auto& [id, fields] : seen) {
      if (listed.count(id) || cleared.count(id)) continue;
      if (clearing.count(id)) {
        cleared.insert(id);  // the clear was committed before the kill
        continue;
      }
      ++lost;
      ADD_FAILURE() << "delivery " << id << " is lost";
    }
    clearing.clear();
    for (int id : listed) EXPECT_LT(id, state["NextDeliveryID"].get<int>());
    for (const auto& h : state["Hoses"]) {
      const int id = h["ID"];
      const int64_t meter = h["ElecVolumeMl"];
      if (meter < meters[id]) {
        ++metersBack;
        ADD_FAILURE() << "hose " << id << " meter went back from " << meters[id] << " to " << meter;
      }
      meters[id] = meter;
    }
    if (round == kKills) break;

    // ---- traffic, a client that clears most deliveries, and a kill at a random moment
    const int killAfter = std::uniform_int_distribution<int>(20, 400)(random);
    std::thread driver([callPort, token] {
      try {
        LineClient clock(callPort);
        clock.authenticate(token);
        for (;;) clock.call("sim.Advance", {{"Milliseconds", 5000}});
      } catch (const std::exception&) {
        // the server was killed
      }
    });
    std::bernoulli_distribution clearIt(0.7);
    int received = 0;
    try {
      for (;;) {
        const json e = events.next();
        if (++received == killAfter) {
          ::kill(server.pid(), SIGKILL);
          ++kills;
        }
        if (e["Type"] == EventType::HoseTotals) {
          const int hose = e["Record"]["pHoseID"];
          meters[hose] = std::max<int64_t>(meters[hose], meterOf(e["Record"]["pVolumeETot"]));
        }
        if (e["Type"] != EventType::Delivery) continue;
        const int id = e["Record"]["pDeliveryID"];
        if (seen.count(id) && seen[id] != deliveryFields(e["Record"])) {
          ++duplicated;
          ADD_FAILURE() << "delivery ID " << id << " given twice";
        }
        seen[id] = deliveryFields(e["Record"]);
        if (!clearIt(random)) continue;
        clearing.insert(id);
        pos.call("LockDelivery", {{"ID", id}});
        pos.call("ClearDelivery", {{"ID", id}, {"DelType", e["Record"]["pDeliveryType"]}});
        clearing.erase(id);
        cleared.insert(id);
      }
    } catch (const std::exception&) {
      // the connection ended with the server
    }
    driver.join();
    ASSERT_EQ(kills, round + 1) << "the server ended before it was killed:\n" << server.allStderr();
  }

  int uncleared = 0;
  for (const auto& [id, fields] : seen) uncleared += !cleared.count(id);
  std::cout << "kill storm: " << kills << " kills, " << seen.size() << " deliveries completed, " << cleared.size()
            << " cleared, " << uncleared << " kept, " << lost << " lost, " << duplicated << " duplicated, "
            << metersBack << " meters went back\n";
  EXPECT_GT(seen.size(), 50u) << "too little traffic to show anything";
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(metersBack, 0);
}

}  // namespace
}  // namespace pomra::server::tests
