// Scripted scenarios: the format's errors name their place, `pomra-server --scenario`
// runs one deterministically, and a failed check ends it with status 1 and what came.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "LineClient.h"
#include "ScopedEnv.h"
#include "ServerProcess.h"
#include "Scenario.h"
#include "StationFile.h"
#include "TestNames.h"
#include "pomra_codes.h"

namespace pomra::server::tests {
namespace {

using nlohmann::json;
using pomra::testing::PrintTo;
using scenario::parseScenario;
using scenario::ScenarioError;

// A valid scenario that each bad row spoils in one place.
json goodScenario() {
  // The table below refers to these steps by index: 0 logon, 1 lift, 2 Authorise, 3 expect, 4
  // LockDelivery. Step 3 saves the delivery's ID and step 4 uses it, so a change to one of them
  // can make the other invalid.
  return json::parse(R"({
    "name": "good",
    "clients": [{"name": "pos", "id": 25}],
    "steps": [
      {"do": "logon", "client": "pos"},
      {"at": "1s", "do": "lift", "pump": 3, "hose": 1},
      {"do": "call", "client": "pos", "method": "Authorise", "params": {"ID": 103}},
      {"do": "expect", "client": "pos", "event": 2, "within": "1min", "save": {"delivery": "pDeliveryID"}},
      {"do": "call", "client": "pos", "method": "LockDelivery", "params": {"ID": "$delivery"}}
    ]})");
}

// Turns both outcomes into text, so one string comparison covers acceptance and refusal. An
// exception of another type is not caught and fails the calling test.
std::string messageOf(const std::string& text) {
  try {
    parseScenario(text, builtInStation());
  } catch (const ScenarioError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(ScenarioFormatTest, TheGoodOneIsAccepted) {
  const auto s = parseScenario(goodScenario().dump(), builtInStation());
  EXPECT_EQ(s.name, "good");
  ASSERT_EQ(s.steps.size(), 5u);
  // The short form of a step is translated while parsing: "lift" becomes the control method and
  // its lower-case members become that method's parameters. The steps are therefore checked here
  // without running them.
  EXPECT_EQ(s.steps[1].method, "sim.LiftNozzle");
  EXPECT_EQ(s.steps[1].params, json({{"Pump", 3}, {"Hose", 1}}));
  EXPECT_EQ(s.steps[3].withinMs, 60000);
  // The good scenario gives neither seed nor start, so these two lines pin the defaults. The start
  // is a day number with the time as a fraction of a day, 8 hours being 8/24.
  EXPECT_EQ(s.seed, 1u);
  EXPECT_DOUBLE_EQ(s.startDateTime, 45658.0 + 8.0 / 24.0);  // 1 January 2025, 08:00
}

// `spoil` changes a scenario in place, and `message` is the complete expected text, not a part of
// it. Rewording an error in the parser therefore means changing its row as well.
struct BadScenario {
  const char* name;
  std::function<void(json&)> spoil;
  const char* message;
};

class BadScenarioTest : public ::testing::TestWithParam<BadScenario> {};

TEST_P(BadScenarioTest, IsRefusedNamingItsPlace) {
  // Each row starts from a newly built scenario, so what one row spoils cannot reach the next.
  json s = goodScenario();
  GetParam().spoil(s);
  EXPECT_EQ(messageOf(s.dump()), GetParam().message);
}

// Most limits are hit just past their edge: 30001 litres where 30000 is the most, 10001 steps
// where 10000 is. PastADay adds 24 hours to a step that already stands at 1 s, giving 86401 s
// against 86400. ValueNotSavedYet uses $delivery in step 2, one step before it is saved.
// EventsOfAnotherType sets only the type, yet the error is about events: a client takes events
// unless it says otherwise, so one of type 1 needs "events": false.
INSTANTIATE_TEST_SUITE_P(
    Table, BadScenarioTest,
    ::testing::Values(
        BadScenario{"NoSuchPump", [](json& s) { s["steps"][1]["pump"] = 9; }, "scenario.steps[1].pump: no such pump"},
        BadScenario{"NoSuchHose", [](json& s) { s["steps"][1] = {{"do", "lift"}, {"pump", 5}, {"hose", 2}}; },
                    "scenario.steps[1].hose: no such hose on pump 5"},
        BadScenario{"NoSuchTank", [](json& s) { s["steps"][1] = {{"do", "refill"}, {"tank", 7}}; },
                    "scenario.steps[1].tank: no such tank"},
        BadScenario{"TankOverfilled", [](json& s) { s["steps"][1] = {{"do", "tankLevel"}, {"tank", 3}, {"litres", 30001}}; },
                    "scenario.steps[1].litres: expected a number from 0 to 30000"},
        BadScenario{"UnknownMember", [](json& s) { s["steps"][1]["nozzle"] = 1; },
                    "scenario.steps[1].nozzle: unknown member"},
        BadScenario{"UnknownTopMember", [](json& s) { s["clock"] = "fast"; }, "scenario.clock: unknown member"},
        BadScenario{"UnknownAction", [](json& s) { s["steps"][1]["do"] = "explode"; },
                    "scenario.steps[1].do: no such action: explode"},
        BadScenario{"MissingMember", [](json& s) { s["steps"][1].erase("hose"); }, "scenario.steps[1].hose: missing"},
        BadScenario{"NoSuchClient", [](json& s) { s["steps"][2]["client"] = "till"; },
                    "scenario.steps[2].client: no such client: till"},
        BadScenario{"SecondClientId", [](json& s) { s["clients"].push_back({{"name", "pos2"}, {"id", 25}}); },
                    "scenario.clients[1].id: a second client with ClientID 25"},
        BadScenario{"LogonAsACall", [](json& s) { s["steps"][2]["method"] = "ClientLogonEx"; },
                    "scenario.steps[2].method: ClientLogonEx is not a client call here (use the logon, logoff or "
                    "forecourt steps)"},
        BadScenario{"ControlMethodAsACall", [](json& s) { s["steps"][2]["method"] = "sim.Advance"; },
                    "scenario.steps[2].method: sim.Advance is not a client call here (use the logon, logoff or "
                    "forecourt steps)"},
        BadScenario{"ValueNotSavedYet", [](json& s) { s["steps"][2]["params"]["ID"] = "$delivery"; },
                    "scenario.steps[2].params.ID: $delivery is not saved by an earlier step"},
        BadScenario{"TimeGoesBack", [](json& s) { s["steps"][2]["at"] = "500ms"; },
                    "scenario.steps[2].at: 0.500s is before the previous step's time, 1.000s"},
        BadScenario{"BadTime", [](json& s) { s["steps"][1]["at"] = "1 second"; },
                    "scenario.steps[1].at: expected a time such as \"12.5s\", \"500ms\", \"2min\" or whole milliseconds"},
        BadScenario{"BothAtAndAfter", [](json& s) { s["steps"][1]["after"] = "1s"; },
                    "scenario.steps[1]: give either at or after"},
        BadScenario{"PastADay", [](json& s) { s["steps"][4]["after"] = "24h"; },
                    "scenario.steps[4]: past 86400.000s of simulated time"},
        BadScenario{"WithinTooLong", [](json& s) { s["steps"][3]["within"] = "2h"; },
                    "scenario.steps[3].within: at most 3600.000s"},
        BadScenario{"NoSteps", [](json& s) { s["steps"] = json::array(); },
                    "scenario.steps: expected a list of 1 to 10000 steps"},
        BadScenario{"TooManySteps", [](json& s) { s["steps"] = json::array(); for (int i = 0; i < 10001; ++i) s["steps"].push_back({{"do", "wait"}}); },
                    "scenario.steps: expected a list of 1 to 10000 steps"},
        BadScenario{"NoSuchFault", [](json& s) { s["steps"][1] = {{"do", "fault"}, {"kind", "Explode"}}; },
                    "scenario.steps[1].kind: no such fault: Explode"},
        BadScenario{"PumpFaultAtNoSuchPump", [](json& s) { s["steps"][1] = {{"do", "pumpFault"}, {"pump", 9}, {"kind", "Stop"}}; },
                    "scenario.steps[1].pump: no such pump"},
        BadScenario{"PumpFaultOfNoTime",
                    [](json& s) { s["steps"][1] = {{"do", "pumpFault"}, {"pump", 1}, {"kind", "PriceChange"}, {"milliseconds", 0}}; },
                    "scenario.steps[1].milliseconds: expected a whole number from 1 to 3600000"},
        BadScenario{"PresetOfBoth", [](json& s) { s["steps"][1] = {{"do", "preset"}, {"pump", 1}, {"litres", 5}, {"reais", 5}}; },
                    "scenario.steps[1]: give either litres or reais"},
        BadScenario{"EventsOfAnotherType", [](json& s) { s["clients"][0]["type"] = 1; },
                    "scenario.clients[0].events: only a client of type 7 takes events"},
        BadScenario{"BadStart", [](json& s) { s["start"] = "2025-02-29T08:00:00"; },
                    "scenario.start: no such date-time from 1990 to 2099: 2025-02-29T08:00:00"},
        BadScenario{"ControlCharacterInName", [](json& s) { s["name"] = "a\nb"; },
                    "scenario.name: control characters are not allowed"},
        BadScenario{"ExpectNoneWithoutWithin", [](json& s) { s["steps"][3] = {{"do", "expectNone"}, {"client", "pos"}, {"event", 2}}; },
                    "scenario.steps[3].within: missing"},
        BadScenario{"MisspeltEventMember", [](json& s) { s["steps"][3]["fields"] = {{"pPumpNumber", 3}, {"pVolme", 10}}; },
                    "scenario.steps[3].fields.pVolme: event 2 has no member pVolme"},
        BadScenario{"MemberOfAnotherEventType", [](json& s) { s["steps"][3]["fields"] = {{"State", 8}}; },
                    "scenario.steps[3].fields.State: event 2 has no member State"},
        BadScenario{"MisspeltMemberOfExpectNone",
                    [](json& s) { s["steps"][3] = {{"do", "expectNone"}, {"client", "pos"}, {"event", 1}, {"fields", {{"Volme", 1}}}, {"within", "1s"}}; },
                    "scenario.steps[3].fields.Volme: event 1 has no member Volme"},
        BadScenario{"NoSuchEventType", [](json& s) { s["steps"][3]["event"] = 5; },
                    "scenario.steps[3].event: the server sends no event 5"},
        BadScenario{"DropEventsOfNoSuchType", [](json& s) { s["steps"][1] = {{"do", "fault"}, {"kind", "DropEvents"}, {"event", 0}}; },
                    "scenario.steps[1].event: expected a whole number from 1 to 32767"},
        BadScenario{"DropEventsOfATypeNeverSent", [](json& s) { s["steps"][1] = {{"do", "fault"}, {"kind", "DropEvents"}, {"event", 11}}; },
                    "scenario.steps[1].event: the server sends no event 11"}),
    ::testing::PrintToStringParamName());

// Every event type the server sends is expected with members of its record, the one a
// reader of the client library does not take (10, a delivery cleared) as well.
TEST(ScenarioFormatTest, ExpectationsNameTheMembersOfEachEventsRecord) {
  // Event type to one member of its record. A new event type needs a row here to be covered, since
  // the loop visits only what the map holds.
  const std::map<int, const char*> memberOf{
      {EventType::Pump, "Volume"},           {EventType::Delivery, "pVolume"},
      {EventType::Server, "pEventText"},     {EventType::Client, "pClientID"},
      {EventType::HoseTotals, "pVolumeETot"}, {EventType::DeliveryCleared, "pClearedBy"},
      {EventType::TankStatus, "pGaugeVolume"}, {EventType::CardRead, "pTag"},
      {EventType::ZigBeeStatus, "pLQI"},     {EventType::LogEvent, "pEventDesc"}};
  for (const auto& [type, member] : memberOf) {
    json s = goodScenario();
    s["steps"][3]["event"] = type;
    // The value 1 is given even to text members such as pEventText: parsing checks that the member
    // exists, not that the value suits it.
    s["steps"][3]["fields"] = {{member, 1}};
    // The saved pDeliveryID belongs to the delivery event and not to the other records. Once the
    // save is gone $delivery is undefined, so step 4 has to be given a plain number, or it would
    // be refused for a reason this test is not about.
    s["steps"][3].erase("save");
    s["steps"][4]["params"]["ID"] = 1;
    EXPECT_EQ(messageOf(s.dump()), "(accepted)") << type;
  }
}

// A DropEvents fault takes the events of one type, for a scripted client or all.
TEST(ScenarioFormatTest, ADropEventsFaultNamesItsEventType) {
  json s = goodScenario();
  // Replaces the Authorise step. The client is given by its scenario name and comes out as its
  // ClientID: "pos" becomes 25 in the parameters checked below.
  s["steps"][2] = {{"do", "fault"}, {"kind", "DropEvents"}, {"client", "pos"}, {"event", 2}, {"count", 2}};
  const auto parsed = parseScenario(s.dump(), builtInStation());
  EXPECT_EQ(parsed.steps[2].method, "sim.Fault");
  EXPECT_EQ(parsed.steps[2].params, json({{"Kind", "DropEvents"}, {"Client", 25}, {"Count", 2}, {"Event", 2}}));
}

TEST(ScenarioFormatTest, TooLargeAFileOrNotJsonIsRefused) {
  // One byte over the limit, and all blanks. Blanks are not JSON either, so getting the size
  // message shows that the size is checked before the text is parsed.
  EXPECT_EQ(messageOf(std::string(scenario::Limits::kMaxFileBytes + 1, ' ')), "scenario: larger than 1048576 bytes");
  // rfind with position 0 matches only at the start of the text. Just the prefix is pinned, so the
  // detail after it may vary.
  EXPECT_EQ(messageOf("{\"name\": ").rfind("scenario: not JSON: ", 0), 0u);
}

TEST(ScenarioFormatTest, TimesAreReadInEveryUnit) {
  // An empty `ms` means that the value must be refused.
  struct Row {
    json value;
    std::optional<int64_t> ms;
  };
  // A bare whole number is milliseconds, while text needs a unit, so 1500 is taken and "5" is not.
  // A fraction is fine as long as the result is a whole number of milliseconds: "0.25s" is 250,
  // but "1.5ms" is refused, as is the bare number 1.5.
  for (const Row& row : {Row{1500, 1500}, Row{"12.5s", 12500}, Row{"500ms", 500}, Row{"2min", 120000},
                         Row{"1h", 3600000}, Row{"0.25s", 250}, Row{"1.5ms", std::nullopt}, Row{-1, std::nullopt},
                         Row{"5", std::nullopt}, Row{"s", std::nullopt}, Row{1.5, std::nullopt}})
    EXPECT_EQ(scenario::parseDuration(row.value), row.ms) << row.value.dump();
}

// ---------------------------------------------------------------- the program

// A scenario file of a test's own.
struct ScenarioFile {
  // Must stay declared before `path`: members are initialised in the order of declaration, and
  // `path` is made from the folder.
  TempFolder folder;
  std::string path = folder.file("scenario.json");
  // The stream is a temporary, so it is flushed and closed at the end of this statement and a
  // program started afterwards finds the whole file.
  explicit ScenarioFile(const json& scenario) { std::ofstream(path) << scenario.dump(2); }
};

// Port 0 lets the system choose free ports, so several programs can run at the same time. A test
// that needs the real ports reads them from the program's log.
std::vector<std::string> scenarioArgs(const std::string& path) {
  return {"--scenario", path, "--call-port", "0", "--events-port", "0", "--http-port", "0"};
}

// Traffic at a high rate, drawn from the scenario's seed, and a client that echoes
// every event and reply into the transcript.
json busyScenario() {
  // The clock reaches 3 minutes at the fourth step and 4 at the last, which gives the 240.000s in
  // the expected summary. The steps with no time of their own run at the time of the step before.
  // The card read is recognised by its tag, 99, and its ID is saved as $read so that the other
  // client can delete it.
  return json::parse(R"({
    "name": "busy",
    "seed": 7,
    "start": "2025-03-10T17:30:00",
    "clients": [{"name": "pos", "id": 25, "echo": true}, {"name": "till", "id": 26, "events": false, "type": 1}],
    "steps": [
      {"do": "logon", "client": "pos"},
      {"do": "logon", "client": "till"},
      {"do": "traffic", "on": true, "rate": 30},
      {"at": "3min", "do": "call", "client": "pos", "method": "GetAllPumpStatuses"},
      {"do": "call", "client": "pos", "method": "GetDeliveriesCount"},
      {"do": "card", "pump": 2, "cardType": 4, "tag": 99, "name": "FROTA"},
      {"do": "expect", "client": "pos", "event": 22, "fields": {"pTag": 99}, "save": {"read": "pCardReadID"}},
      {"do": "call", "client": "till", "method": "DeleteCardRead", "params": {"ID": "$read"}},
      {"do": "traffic", "on": false},
      {"after": "1min", "do": "logoff", "client": "pos"}
    ]})");
}

// The same scenario and seed give the same transcript, byte for byte, with every event
// and reply of the echoing client; no session, token or port appears in it.
TEST(ScenarioProgramTest, TheSameScenarioGivesTheSameTranscriptByteForByte) {
  ScenarioFile file(busyScenario());
  std::string transcripts[2];
  // The runs follow one another, each in a new process on ports chosen by the system, so any port,
  // session or token that slipped into the transcript would be likely to make the two differ.
  for (auto& transcript : transcripts) {
    Program p(scenarioArgs(file.path));
    transcript = p.allStdout();
    const std::string log = p.allStderr();
    ASSERT_EQ(p.exitStatus(), 0) << transcript << log;
    // The ports are on stderr, never in the transcript.
    std::smatch ports;
    ASSERT_TRUE(std::regex_search(log, ports, std::regex(R"(listening calls=(\d+) events=(\d+))"))) << log;
    // Searched for with "=" or ":" in front, because the bare digits could turn up by chance
    // inside an ordinary number in the transcript.
    EXPECT_EQ(transcript.find("=" + ports[1].str()), std::string::npos);
    EXPECT_EQ(transcript.find(":" + ports[1].str()), std::string::npos);
  }
  EXPECT_EQ(transcripts[0], transcripts[1]);
  const std::string& t = transcripts[0];
  // The program writes a fixed placeholder where the session would be, since the real value would
  // differ from run to run and break the comparison above.
  EXPECT_NE(t.find("pos logs on as client 25 and subscribes to events: ok, session <session>"), std::string::npos) << t;
  EXPECT_FALSE(std::regex_search(t, std::regex("[0-9a-f]{32}"))) << "a session or token in the transcript";
  // The traffic ran: the echoing client saw customers' deliveries.
  EXPECT_NE(t.find("pos event 2 {"), std::string::npos) << t;
  EXPECT_NE(t.find("pos reply {\"pCount\":"), std::string::npos) << t;
  EXPECT_NE(t.find("\npassed: 10 steps, 10 checks, 240.000s simulated\n"), std::string::npos) << t;
}

TEST(ScenarioProgramTest, ADifferentSeedGivesOtherCustomers) {
  json other = busyScenario();
  other["seed"] = 8;
  ScenarioFile a(busyScenario()), b(other);
  Program first(scenarioArgs(a.path)), second(scenarioArgs(b.path));
  const std::string one = first.allStdout(), two = second.allStdout();
  // Both runs have to pass, so that neither transcript is one cut short by a failed check.
  EXPECT_EQ(first.exitStatus(), 0) << one;
  EXPECT_EQ(second.exitStatus(), 0) << two;
  EXPECT_NE(one, two);
}

// Two deliveries: pump 1 (10 L), then pump 2 (5 L), which ends first.
json twoDeliveries(int eventType, const json& fields) {
  // Both pumps start at 1 s, because the steps after the first lift give no time. The smaller
  // preset ends first: the messages expected below put pump 2's delivery at 9.900s and pump 1's at
  // 17.800s. The expectation is appended as step 5 and waits one minute from 1 s, so it fails at
  // 61.000s.
  json s = json::parse(R"({
    "name": "nearest",
    "clients": [{"name": "pos", "id": 25}],
    "steps": [
      {"do": "logon", "client": "pos"},
      {"at": "1s", "do": "lift", "pump": 1, "hose": 1},
      {"do": "preset", "pump": 1, "litres": 10},
      {"do": "lift", "pump": 2, "hose": 1},
      {"do": "preset", "pump": 2, "litres": 5}
    ]})");
  s["steps"].push_back(
      {{"do", "expect"}, {"client", "pos"}, {"event", eventType}, {"fields", fields}, {"within", "1min"}});
  return s;
}

// The first failed check ends the run with status 1, naming the step, what was expected
// and what came; the steps after it do not run.
TEST(ScenarioProgramTest, AFailedCheckEndsTheRunWithStatusOne) {
  // Pump 1 is preset to 10 litres, so a volume of 11 never comes and the expectation has to run
  // out.
  json wrongVolume = twoDeliveries(EventType::Delivery, {{"pPumpNumber", 1}, {"pVolume", 11}});
  // This becomes step 6, right after the failing one. It is there only so that its absence from
  // the transcript proves that the run stopped.
  wrongVolume["steps"].push_back({{"do", "hang"}, {"pump", 1}});
  ScenarioFile file(wrongVolume);
  Program p(scenarioArgs(file.path));
  const std::string transcript = p.allStdout();
  EXPECT_EQ(p.exitStatus(), 1) << transcript;
  // Pump 1's event has one of the two members right and pump 2's has none, so pump 1's is the
  // nearest. Only the member that differs is shown: the volume, not the pump number.
  EXPECT_NE(transcript.find("\nFAILED at scenario.steps[5] (expect, 61.000s): expected event 2 with "
                            "{\"pPumpNumber\":1,\"pVolume\":11} within 60.000s, none came; nearest: event 2 at "
                            "17.800s with pVolume 10.0 (expected 11)\n"),
            std::string::npos)
      << transcript;
  EXPECT_EQ(transcript.find("steps[6]"), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find("passed"), std::string::npos) << transcript;
}

// A failed expectation shows the event of its type that came nearest to matching: the
// most members equal, of those the latest, with the members that differ; or that none came.
TEST(ScenarioProgramTest, AFailedExpectationShowsTheNearestEventOfItsType) {
  struct Row {
    const char* name;
    int eventType;
    json fields;
    std::string shown;
  };
  // First row: pump 2's event matches the pump but not the volume, and pump 1's matches the volume
  // but not the pump. With one member equal each, the later one at 17.800s is shown. Second row:
  // pump 2's event matches in pump and volume and misses only the hose, so it wins although it
  // came earlier. Third row: no card is presented, so there is no event of that type to show.
  for (const Row& row :
       {Row{"a tie goes to the latest", EventType::Delivery, {{"pPumpNumber", 2}, {"pVolume", 10}},
            "none came; nearest: event 2 at 17.800s with pPumpNumber 1 (expected 2)\n"},
        Row{"the most members equal win", EventType::Delivery, {{"pPumpNumber", 2}, {"pVolume", 5}, {"pHoseNumber", 2}},
            "none came; nearest: event 2 at 9.900s with pHoseNumber 1 (expected 2)\n"},
        Row{"none of its type", EventType::CardRead, {{"pTag", 7}}, "none came; no event 22 came\n"}}) {
    ScenarioFile file(twoDeliveries(row.eventType, row.fields));
    Program p(scenarioArgs(file.path));
    const std::string transcript = p.allStdout();
    EXPECT_EQ(p.exitStatus(), 1) << row.name << "\n" << transcript;
    // The json type keeps object members sorted by name, so dump() gives them in the order the
    // program prints, whatever order the row lists them in.
    EXPECT_NE(transcript.find("\nFAILED at scenario.steps[5] (expect, 61.000s): expected event " +
                              std::to_string(row.eventType) + " with " + row.fields.dump() + " within 60.000s, " +
                              row.shown),
              std::string::npos)
        << row.name << "\n" << transcript;
  }
}

TEST(ScenarioProgramTest, AWrongReplyCodeFailsNamingBoth) {
  // Pump 4 is taken offline just before it is authorised, so the call fails with 21 where the step
  // expects 11. No step moves the clock, hence the 0.000s in the message.
  ScenarioFile file(json::parse(R"({
    "name": "refused",
    "clients": [{"name": "pos", "id": 25, "events": false}],
    "steps": [
      {"do": "logon", "client": "pos"},
      {"do": "offline", "pump": 4},
      {"do": "call", "client": "pos", "method": "Authorise", "params": {"ID": 104}, "expect": {"code": 11}}
    ]})"));
  Program p(scenarioArgs(file.path));
  const std::string transcript = p.allStdout();
  EXPECT_EQ(p.exitStatus(), 1) << transcript;
  // Stops at the opening bracket, so the description that follows the code is not pinned.
  EXPECT_NE(transcript.find("FAILED at scenario.steps[2] (call, 0.000s): expected error 11, got error 21 ("),
            std::string::npos)
      << transcript;
}

// Expecting that nothing comes fails at the event that came; a dropped reply is told
// from a late one; a client dropped by a fault is gone before the next step.
TEST(ScenarioProgramTest, NoneComingAndDroppedRepliesAreChecked) {
  // Each of the first three faults is used up by the one call after it: step 2 loses its reply,
  // and step 3, the same call, is answered normally. Steps 5 and 7 do the same for a malformed and
  // a refused reply. The last step is meant to fail, because the lift at 1 s causes the very event
  // it forbids.
  ScenarioFile file(json::parse(R"({
    "name": "faults",
    "clients": [{"name": "pos", "id": 25}],
    "steps": [
      {"do": "logon", "client": "pos"},
      {"do": "fault", "kind": "DropReplies", "client": "pos"},
      {"do": "call", "client": "pos", "method": "GetPumpsCount", "expect": {"reply": false}},
      {"do": "call", "client": "pos", "method": "GetPumpsCount", "expect": {"result": {"pCount": 8}}},
      {"do": "fault", "kind": "MalformedLine", "client": "pos"},
      {"do": "call", "client": "pos", "method": "GetPumpsCount", "expect": {"malformed": true}},
      {"do": "fault", "kind": "RefuseCalls", "client": "pos"},
      {"do": "call", "client": "pos", "method": "GetPumpsCount", "expect": {"code": 18}},
      {"do": "fault", "kind": "CloseConnection", "client": "pos"},
      {"do": "logon", "client": "pos"},
      {"at": "1s", "do": "lift", "pump": 6, "hose": 2},
      {"do": "expectNone", "client": "pos", "event": 1, "fields": {"PumpNumber": 6}, "within": "5s"}
    ]})"));
  Program p(scenarioArgs(file.path));
  const std::string transcript = p.allStdout();
  EXPECT_EQ(p.exitStatus(), 1) << transcript;
  EXPECT_NE(transcript.find("steps[2] pos GetPumpsCount {}: no reply"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("steps[5] pos GetPumpsCount {}: a reply that is not JSON"), std::string::npos) << transcript;
  // The connection was closed by the fault in step 8, so this logon with the same ClientID
  // succeeds only if the old one has already ended.
  EXPECT_NE(transcript.find("steps[9] pos logs on as client 25 and subscribes to events: ok"), std::string::npos)
      << transcript;
  // Two times appear: the event came at 1.000s, but the check is reported at 6.000s, the end of
  // its window of 5 s from 1 s.
  EXPECT_NE(transcript.find("FAILED at scenario.steps[11] (expectNone, 6.000s): expected no event 1 with "
                            "{\"PumpNumber\":6} within 5.000s, got one at 1.000s"),
            std::string::npos)
      << transcript;
}

TEST(ScenarioProgramTest, AFileThatIsNotAScenarioEndsTheStartWithStatusTwo) {
  json bad = goodScenario();
  // Spoils one value in a file that is otherwise valid. Status 2 tells a file that could not be
  // used from a failed check, which gives 1.
  bad["steps"][1]["pump"] = 12;
  ScenarioFile file(bad);
  Program p(scenarioArgs(file.path));
  EXPECT_EQ(p.exitStatus(), 2);
  EXPECT_NE(p.allStderr().find("pomra-server: " + file.path + ": scenario.steps[1].pump: no such pump"),
            std::string::npos);
}

// What a program wrote to stderr once it holds `text`; fails naming it when it does not come in time.
std::string logOnceItHolds(Program& p, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Takes a new copy of the log each time round and looks for the text before looking at the
  // clock, so text that arrives just at the deadline still counts.
  for (std::string log = p.log();; log = p.log()) {
    if (log.find(text) != std::string::npos) return log;
    if (std::chrono::steady_clock::now() > deadline) {
      // Marks the test as failed without leaving it, so the caller gets whatever was logged and
      // its own checks go on from there.
      ADD_FAILURE() << "no \"" << text << "\" on stderr within 20 s:\n" << log;
      return log;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the reader thread takes the next bytes
  }
}

// A scenario run's token and state are its own: two started at once both pass and serve,
// each with a token that opens its own control connection only, kept in a private folder
// under TMPDIR that goes when it ends. Nothing is read or written in the home or state folder.
TEST(ScenarioProgramTest, TwoRunsAtOnceHaveTokensOfTheirOwnAndLeaveNoFileBehind) {
  TempFolder home;
  // Both folders lie inside the temporary home, so a single listing of the home at the end finds
  // anything left in any of the three.
  const std::filesystem::path tmp = home.path() / "tmp", stateHome = home.path() / "state";
  std::filesystem::create_directory(tmp);
  std::filesystem::create_directory(stateHome);
  // Has to come before the programs are started, because a process gets its environment when it is
  // created.
  const testing::ScopedEnv homeVariable("HOME", home.path().c_str()), tmpVariable("TMPDIR", tmp.c_str());
  ScenarioFile file(json::parse(R"({"name": "short", "steps": [{"at": "200ms", "do": "lift", "pump": 1, "hose": 1}]})"));
  auto args = scenarioArgs(file.path);
  args.insert(args.end(), {"--scenario-speed", "1000"});
  // Both are started before either is read, so their runs overlap.
  Program first(args, {.stateHome = stateHome.string()}), second(args, {.stateHome = stateHome.string()});
  struct Run {
    uint16_t callPort;
    std::string token;
  };
  std::vector<Run> runs;
  for (Program* p : {&first, &second}) {
    EXPECT_EQ(p->stdoutLine(), "scenario short: 1 steps, seed 1\n");
    // The line of the step itself is read only to get to the summary after it.
    p->stdoutLine();
    EXPECT_EQ(p->stdoutLine(), "passed: 1 steps, 1 checks, 0.200s simulated\n");
    // The two searches below work on this one copy of the log, so it is taken only once the panel
    // line is there.
    const std::string log = logOnceItHolds(*p, "pomra-server panel ");
    std::smatch token, port;
    ASSERT_TRUE(std::regex_search(log, token, std::regex("control token: (\\S+)\n"))) << log;
    ASSERT_TRUE(std::regex_search(log, port, std::regex("listening calls=(\\d+) "))) << log;
    const std::filesystem::path tokenFile = token[1].str();
    // The file lies in a folder of the run's own directly under TMPDIR, so two steps up from it is
    // TMPDIR itself. The next check wants that folder open to its owner and to nobody else.
    EXPECT_EQ(tokenFile.parent_path().parent_path(), tmp) << tokenFile;
    EXPECT_EQ(std::filesystem::status(tokenFile.parent_path()).permissions(), std::filesystem::perms::owner_all);
    std::string line;
    // Reads the token from the file, since the log gives only its path. This has to happen while
    // the program runs, as the folder goes when it ends.
    std::getline(std::ifstream(tokenFile), line);
    runs.push_back({static_cast<uint16_t>(std::stoi(port[1].str())), line});
  }
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].token, runs[1].token);
  // While both serve, each one's token opens its own control connection, and not the other's.
  for (size_t i = 0; i < 2; ++i) {
    LineClient own(runs[i].callPort), other(runs[i].callPort);
    own.authenticate(runs[i].token);
    EXPECT_EQ(own.call("sim.State")["ManualClock"], true);
    // 1 - i picks the other run: 0 gives 1, and 1 gives 0. Both connections go to the same port,
    // so the token is the only difference between the one that is accepted and the one that is
    // refused.
    EXPECT_EQ(other.errorCode("sim.Authenticate", {{"Token", runs[1 - i].token}}), JsonRpc::Unauthorised);
  }
  for (Program* p : {&first, &second}) {
    p->signal(SIGTERM);
    // Waiting for both to end also matters for the listing below: a program still running would
    // still have its token folder under TMPDIR.
    EXPECT_EQ(p->exitStatus(), 0);
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) left.push_back(entry.path());
  // A directory listing comes in no set order, so it is sorted before the comparison. What remains
  // must be exactly the two folders the test made.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{stateHome.string(), tmp.string()}));
}

// With a speed, outside programs take part: the ports are open while the scenario runs
// and after it, until a signal; the status is still the scenario's.
TEST(ScenarioProgramTest, AtASpeedTheServerGoesOnServingUntilASignal) {
  ScenarioFile file(json::parse(R"({"name": "short", "steps": [{"at": "200ms", "do": "lift", "pump": 1, "hose": 1}]})"));
  auto args = scenarioArgs(file.path);
  args.insert(args.end(), {"--scenario-speed", "1000"});
  Program p(args);
  EXPECT_EQ(p.stdoutLine(), "scenario short: 1 steps, seed 1\n");
  // Only the part from the step's index on is looked for, so what stands before it on the line is
  // not pinned.
  EXPECT_NE(p.stdoutLine().find("steps[0] lift pump 1 hose 1: ok"), std::string::npos);
  EXPECT_EQ(p.stdoutLine(), "passed: 1 steps, 1 checks, 0.200s simulated\n");
  // It ended the scenario but not itself: the signal stops it.
  p.signal(SIGTERM);
  // The status is that of the scenario, which passed, and not one that reports the signal.
  EXPECT_EQ(p.exitStatus(), 0);
  EXPECT_NE(p.allStderr().find(" signal 15\n"), std::string::npos);
}

}  // namespace
}  // namespace pomra::server::tests

namespace pomra::server::tests {
namespace {

// A server program on the manual clock (or the real one) whose control token the test knows.
struct ControlledProgram {
  // Held by pointer because the options depend on a constructor argument and must be complete
  // before the process is started.
  std::unique_ptr<ServerProcess> program;
  uint16_t callPort = 0;
  uint16_t eventsPort = 0;
  std::string token;

  explicit ControlledProgram(bool manualClock) {
    // Customer traffic is off, so the pumps do not move unless the test or its scenario moves
    // them, and the state is kept in memory, so none carries over from one program to the next.
    ServerOptions options{.args = {"--traffic", "off", "--state", ":memory:"}, .control = false};
    if (manualClock) options.args.push_back("--manual-clock");
    program = std::make_unique<ServerProcess>(options);
    callPort = program->callPort();
    eventsPort = program->eventsPort();
    token = program->controlToken();
  }

  // Every call opens a new connection and authenticates it, so the result can be used for control
  // methods at once.
  LineClient control() {
    LineClient c(callPort);
    c.authenticate(token);
    return c;
  }
};

// The panel's way: a shipped scenario picked by name runs against the server's own ports;
// the events clients hear when it ended, and sim.Scenarios shows its transcript.
TEST(ScenarioServiceTest, AShippedScenarioRunsByNameOnTheManualClock) {
  ControlledProgram server(true);
  LineClient control = server.control();
  const json listed = control.call("sim.Scenarios");
  std::vector<std::string> names;
  for (const auto& s : listed["Scenarios"]) names.push_back(s["Name"]);
  // Compares the complete list in order, so adding, removing or renaming a shipped scenario means
  // changing it here too.
  EXPECT_EQ(names, (std::vector<std::string>{"dropped-client-lock", "pump-faults", "pump-offline-mid-delivery",
                                             "refused-card", "rush-hour", "tank-runs-dry"}));
  EXPECT_EQ(listed["Run"]["State"], "none");

  LineClient watcher(server.callPort);
  // Subscribed before the run is started, so that the notice of its end cannot be missed.
  EventStream events(server.eventsPort, watcher.logon(99, 7));
  control.call("sim.RunScenario", {{"Name", "refused-card"}});
  json notice;
  // Passes over texts that are not about this scenario. The loop asks only for the scenario's name
  // and leaves the outcome to the check below, so a notice with another outcome fails there and
  // does not keep the loop waiting.
  do notice = events.nextOfType(3);
  while (notice["Record"]["pEventText"].get<std::string>().rfind("scenario refused-card ", 0) != 0);
  EXPECT_EQ(notice["Record"]["pEventText"], "scenario refused-card passed");
  // Read only after the notice, when the run has ended and its transcript holds the closing
  // summary.
  const json run = control.call("sim.Scenarios")["Run"];
  EXPECT_EQ(run["Name"], "refused-card");
  EXPECT_EQ(run["State"], "passed");
  EXPECT_NE(run["Transcript"].get<std::string>().find("\npassed: 17 steps, 17 checks, 31.000s simulated\n"),
            std::string::npos)
      << run["Transcript"];
}

// Only a shipped scenario's name is taken: no path, no file of the caller's choosing.
TEST(ScenarioServiceTest, OnlyAShippedNameIsRun) {
  ControlledProgram server(true);
  LineClient control = server.control();
  // The last name is a shipped one with a file ending added, so it shows that a name has to match
  // exactly. The others are an unknown name, a relative path and an absolute one.
  for (const char* name : {"no-such-scenario", "../stations/small", "/etc/passwd", "refused-card.json"})
    EXPECT_EQ(control.errorCode("sim.RunScenario", {{"Name", name}}), 10) << name;
  // A refused request leaves no trace: the run still reads as it does on a server that has not
  // been asked for one.
  EXPECT_EQ(control.call("sim.Scenarios")["Run"]["State"], "none");
}

// A scenario moves the clock itself: on the real clock it is refused.
TEST(ScenarioServiceTest, OnTheRealClockAScenarioIsRefused) {
  ControlledProgram server(false);
  LineClient control = server.control();
  // The name is one that runs on the manual clock, so only the clock can be the reason for the
  // refusal. The code is 2, not the 10 given for an unknown name.
  EXPECT_EQ(control.errorCode("sim.RunScenario", {{"Name", "refused-card"}}), 2);
  EXPECT_EQ(control.call("sim.Scenarios")["Run"]["State"], "none");
}

}  // namespace
}  // namespace pomra::server::tests
