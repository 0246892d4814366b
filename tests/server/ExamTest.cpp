// Exams: the scenario format with observations of the program under test, whose errors
// name their place; only an exam may observe or restart; and the JUnit report CI reads.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "Junit.h"
#include "Scenario.h"
#include "StationFile.h"
#include "TestNames.h"

namespace pomra::server::tests {
namespace {

using nlohmann::json;
using pomra::testing::PrintTo;
using scenario::parseScenario;
using scenario::ScenarioError;

// A valid exam that each bad row spoils in one place.
json goodExam() {
  // The tests below reach these steps by their index from 0, so a step added or moved shifts the
  // numbers in their edits and expected messages. Order also counts inside the exam: steps[4]
  // saves the delivery's ID as sale, and steps[5] can ask for $sale only because it comes later.
  return json::parse(R"({
    "name": "good-exam",
    "description": "A customer lifts a nozzle; the POS authorises and clears.",
    "steps": [
      {"at": "1s", "do": "lift", "pump": 1, "hose": 1},
      {"do": "expectCall", "check": "authorises", "statement": "authorises pump 1", "method": "Authorise",
       "pump": 1, "code": 0, "within": "5s"},
      {"do": "fault", "kind": "RefuseCalls", "count": 1, "program": true},
      {"after": "3s", "do": "hang", "pump": 1},
      {"do": "expectState", "delivery": {"Pump": 1, "State": 2}, "within": "2s", "save": {"sale": "ID"}},
      {"do": "expectNoCall", "check": "no-foreign-clear", "statement": "never clears it",
       "method": ["ClearDelivery", "LockDelivery"], "params": {"ID": "$sale"}, "most": 1, "within": "2s"},
      {"do": "restart"},
      {"do": "expectState", "check": "paid", "statement": "clears it", "pump": 1, "paid": true, "within": "10s"}
    ]
  })");
}

// Turns a parse into one comparable string: the error's text, or "(accepted)" when nothing is
// thrown, so a text wrongly let through shows up as a plain mismatch. Another kind of exception is
// not caught here and fails the test by itself.
std::string messageOf(const std::string& text, bool exam = true) {
  try {
    parseScenario(text, builtInStation(), exam);
  } catch (const ScenarioError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(ExamFormatTest, TheGoodOneIsAccepted) {
  const auto e = parseScenario(goodExam().dump(), builtInStation(), true);
  EXPECT_TRUE(e.exam);
  // An ASSERT, since the lines below index up to steps[7] and would read past the end of a shorter
  // vector.
  ASSERT_EQ(e.steps.size(), 8u);
  EXPECT_EQ(e.steps[1].kind, scenario::Step::Kind::ExpectCall);
  EXPECT_EQ(e.steps[1].check, "authorises");
  EXPECT_EQ(e.steps[1].pump, 1);
  EXPECT_EQ(e.steps[1].code, 0);
  EXPECT_TRUE(e.steps[2].toProgram);
  EXPECT_EQ(e.steps[4].check, "");  // a state the exam waits for, no check
  EXPECT_EQ(e.steps[5].methods, (std::vector<std::string>{"ClearDelivery", "LockDelivery"}));
  EXPECT_EQ(e.steps[5].most, 1);
  EXPECT_EQ(e.steps[6].kind, scenario::Step::Kind::Restart);
  EXPECT_TRUE(e.steps[7].paid);
}

TEST(ExamFormatTest, AScenarioMayNeitherObserveNorRestart) {
  json s = goodExam();
  // Keeps one action that a scenario may take, the lift, and one that it may not, so the refusal
  // has to come from index 1. The lift at index 0 passing shows that the action is refused and not
  // the whole text.
  s["steps"] = json::array({goodExam()["steps"][0], goodExam()["steps"][1]});
  EXPECT_EQ(messageOf(s.dump(), false), "scenario.steps[1].do: no such action: expectCall");
  // A braced list of pairs that start with a string becomes a JSON object, so the second step is
  // now {"do": "restart"} and nothing else.
  s["steps"][1] = {{"do", "restart"}};
  EXPECT_EQ(messageOf(s.dump(), false), "scenario.steps[1].do: no such action: restart");
}

// One row: an edit to a good exam and the whole error text it must lead to. The name ends up in
// the test's name, where GoogleTest takes letters, digits and underscores only and wants no
// duplicates.
struct BadExam {
  const char* name;
  std::function<void(json&)> spoil;
  const char* message;
};

class BadExamTest : public ::testing::TestWithParam<BadExam> {};

TEST_P(BadExamTest, IsRefusedNamingItsPlace) {
  json e = goodExam();
  // The edit works on this test's own copy, so rows cannot affect each other. The result is dumped
  // to text again because the parser takes text, not a JSON value.
  GetParam().spoil(e);
  EXPECT_EQ(messageOf(e.dump()), GetParam().message);
}

// Messages are compared whole, so a row that breaks two places relies on which one is reported
// first. MatchWithoutPump does: replacing steps[4] also takes away its save, which leaves $sale in
// steps[5] without a source, and the expected message still names steps[4].
INSTANTIATE_TEST_SUITE_P(
    Rows, BadExamTest,
    ::testing::Values(
        BadExam{"NoPurpose", [](json& e) { e.erase("description"); }, "scenario.description: missing"},
        BadExam{"NoChecks",
                [](json& e) { e["steps"] = json::array({{{"do", "lift"}, {"pump", 1}, {"hose", 1}}}); },
                "scenario.steps: an exam makes at least one check"},
        BadExam{"CheckWithoutName", [](json& e) { e["steps"][1].erase("check"); },
                "scenario.steps[1].check: missing"},
        BadExam{"CheckWithoutStatement", [](json& e) { e["steps"][1].erase("statement"); },
                "scenario.steps[1].statement: missing"},
        BadExam{"SecondCheckOfAName", [](json& e) { e["steps"][5]["check"] = "authorises"; },
                "scenario.steps[5].check: a second check named authorises"},
        BadExam{"BadCheckName", [](json& e) { e["steps"][1]["check"] = "Authorises Pump"; },
                "scenario.steps[1].check: a check's name is a-z, 0-9 and -, from a letter"},
        BadExam{"ObservationWithoutTime", [](json& e) { e["steps"][1].erase("within"); },
                "scenario.steps[1].within: missing"},
        BadExam{"NoMethod", [](json& e) { e["steps"][1]["method"] = json::array(); },
                "scenario.steps[1].method: expected a method's name or a list of them"},
        BadExam{"NoSuchPump", [](json& e) { e["steps"][1]["pump"] = 42; }, "scenario.steps[1].pump: no such pump"},
        BadExam{"ValueNotSavedYet", [](json& e) { e["steps"][1]["params"] = {{"ID", "$sale"}}; },
                "scenario.steps[1].params.ID: $sale is not saved by an earlier step"},
        BadExam{"StateOfNothing", [](json& e) { e["steps"][7].erase("paid"); },
                "scenario.steps[7]: an expectState needs paid, match or delivery"},
        BadExam{"MatchWithoutPump", [](json& e) { e["steps"][4] = {{"do", "expectState"}, {"match", {{"State", 3}}}, {"within", "1s"}}; },
                "scenario.steps[4].match: the pump whose state to match is missing"},
        BadExam{"MostOnACall", [](json& e) { e["steps"][1]["most"] = 2; }, "scenario.steps[1].most: unknown member"},
        BadExam{"FaultToClientAndProgram",
                [](json& e) {
                  // Declares the client that the next line names, so that the fault's target
                  // exists and the clash with the program is what is left to refuse.
                  e["clients"] = json::array({{{"name", "office"}, {"id", 9}, {"events", false}}});
                  // This step already has "program": true from the good exam, so adding a client
                  // gives it both targets.
                  e["steps"][2]["client"] = "office";
                },
                "scenario.steps[2].program: a fault goes to a client or to the program, not both"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExamReportTest, JunitHasASuitePerExamACasePerCheckAndTheFailuresText) {
  using scenario::CheckOutcome;
  // One check of each outcome, with texts chosen to be awkward in XML: angle brackets, an
  // ampersand, quotes, a line break and a control character that XML 1.0 does not allow. Times are
  // in milliseconds here and in seconds in the report.
  scenario::ExamReport sale{"attended-sale", "A <sale> & \"more\"", 1,
                            {{"authorises", "authorises pump 1", CheckOutcome::Result::Passed, "", 12},
                             {"clears-sale", "clears it", CheckOutcome::Result::Failed,
                              "delivery 1 is still owed; its calls since 4.000s:\n      4.100s LockDelivery "
                              "{\"ID\":1} -> error 12\x01",
                              10000},
                             {"no-loop", "no loop", CheckOutcome::Result::Skipped, "not reached", 0}},
                            15000};
  // A second exam with a single passed check, so that totals over the whole report differ from
  // those of the first suite.
  scenario::ExamReport other{"card-sale", "Cards.", 0, {{"tag", "tags", CheckOutcome::Result::Passed, "", 1}}, 2000};
  const std::string xml = scenario::junitXml({sale, other});
  // Sums over both exams: 3 + 1 checks make 4 tests, while the one failure and the one skip both
  // come from the first.
  EXPECT_NE(xml.find("<testsuites name=\"pomra-server exams\" tests=\"4\" failures=\"1\" skipped=\"1\">"),
            std::string::npos)
      << xml;
  // The suite counts its own checks only, and its 15000 ms are written as 15.000 seconds.
  EXPECT_NE(xml.find("<testsuite name=\"attended-sale\" tests=\"3\" failures=\"1\" errors=\"0\" skipped=\"1\" "
                     "time=\"15.000\">"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("value=\"A &lt;sale&gt; &amp; &quot;more&quot;\""), std::string::npos) << xml;
  // A passed check is an empty element whose name joins the check's name and its statement with a
  // colon; 12 ms become 0.012.
  EXPECT_NE(xml.find("<testcase classname=\"exam.attended-sale\" name=\"authorises: authorises pump 1\" "
                     "time=\"0.012\"/>"),
            std::string::npos)
      << xml;
  // The failure's message is its first line; its text is whole, escaped, without the control character.
  EXPECT_NE(xml.find("<failure message=\"delivery 1 is still owed; its calls since 4.000s:\" type=\"check\">"
                     "delivery 1 is still owed; its calls since 4.000s:\n      4.100s LockDelivery "
                     "{&quot;ID&quot;:1} -&gt; error 12</failure>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<skipped message=\"not reached\"/>"), std::string::npos) << xml;
  // Matches only the start of the tag, which is enough to show that the second exam has its own
  // suite and did not inherit the first one's failure.
  EXPECT_NE(xml.find("<testsuite name=\"card-sale\" tests=\"1\" failures=\"0\""), std::string::npos) << xml;
}

}  // namespace
}  // namespace pomra::server::tests
