// A scripted forecourt: what happens at the pumps and tanks, what scripted POS clients
// call, and what they must see, over simulated time. Read from a strict JSON file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Station.h"

namespace pomra::server::scenario {

// A file that is not a valid scenario; the message names the place, for instance
// "scenario.steps[3].pump: no such pump".
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bounds of a scenario.
struct Limits {
  static constexpr size_t kMaxFileBytes = 1 << 20;
  static constexpr size_t kMaxSteps = 10000;
  static constexpr size_t kMaxClients = 32;
  static constexpr int64_t kMaxDurationMs = 24LL * 3600 * 1000;  // the last step's time
  static constexpr int64_t kMaxWithinMs = 3600LL * 1000;
};

// A POS client the scenario logs on over real connections.
struct Client {
  std::string name;
  int32_t id = 0;      // its ClientID
  int16_t type = 7;    // its ClientType
  bool events = true;  // it subscribes to events (needs type 7)
  bool echo = false;   // the transcript shows every event it is sent and every reply in full
};

// What a call (a client's or a control one) must answer: a code (0: a result) and, on
// success, members of the result; or no reply at all (a dropped reply).
struct ReplyCheck {
  int32_t code = 0;
  nlohmann::json result = nlohmann::json::object();  // members the result must have, with these values
  bool reply = true;
  bool malformed = false;  // the reply must be a line that is not JSON (an injected fault)
};

struct Step {
  enum class Kind {
    Control,     // a forecourt action: one control (sim.) method
    Logon,       // a client logs on (and subscribes to events)
    Logoff,      // a client logs off
    Disconnect,  // a client closes its connections without a logoff
    Call,        // a client's call
    Expect,      // a client sees an event within a time
    ExpectNone,  // a client sees no such event within a time
    Wait,        // nothing: the clock moves to the step's time
    // An exam's observations of the program under test, and its restart of the server.
    ExpectCall,    // the program makes a call within a time
    ExpectNoCall,  // the program makes no such call (or at most `most`) within a time
    ExpectState,   // the station reaches a state within a time
    Restart,       // the server stops and starts again on its state file and ports
  };
  std::string place;   // "scenario.steps[3]"
  std::string action;  // the step's "do"
  Kind kind = Kind::Wait;
  int64_t atMs = 0;                                  // "at": no earlier than this time
  std::optional<int64_t> afterMs;                    // "after": this long after the previous step ended
  std::string client;                                // a client's name, for client steps and faults aimed at one
  std::string method;                                // Control and Call
  nlohmann::json params = nlohmann::json::object();  // may hold "$name" values saved before
  std::string summary;                               // what the transcript says was done
  ReplyCheck reply;                                  // Control and Call
  int16_t eventType = 0;                             // Expect, ExpectNone
  nlohmann::json fields = nlohmann::json::object();  // the event record's members to match
  int64_t withinMs = 0;                              // Expect, ExpectNone
  std::map<std::string, std::string> save;           // name -> member of the result or record
  // An exam's observation: the check's name and the behaviour it expects, in plain words;
  // without a name, a state the station must reach for the exam to go on.
  std::string check;
  std::string statement;
  std::vector<std::string> methods;   // ExpectCall, ExpectNoCall: any of these
  std::optional<int32_t> pump;        // a pump's number: the call's ID, or the state's pump
  std::optional<int32_t> code;        // ExpectCall: the reply must have this code
  int64_t most = 0;                   // ExpectNoCall: calls allowed
  bool paid = false;                  // ExpectState: every completed delivery cleared by the program
  nlohmann::json delivery;            // ExpectState: members of a delivery the station had (null: none)
  bool toProgram = false;             // an exam's fault aimed at the program under test
};

struct Scenario {
  std::string name;
  std::string description;
  uint32_t seed = 1;
  double startDateTime = 45658.0 + 8.0 / 24.0;  // 1 January 2025, 08:00 (OLE date)
  std::vector<Client> clients;
  std::vector<Step> steps;
  bool exam = false;  // read as an exam: observations of the program under test allowed
};

// Reads and checks a scenario (or, with `exam`, an exam) against the station it will run
// on; throws ScenarioError.
Scenario parseScenario(const std::string& text, const Station& station, bool exam = false);
// Reads a file (at most Limits::kMaxFileBytes), then parses it; throws ScenarioError.
Scenario loadScenarioFile(const std::string& path, const Station& station, bool exam = false);

// "12.5s", "500ms", "2min", "1h", or a whole number of milliseconds; nullopt when malformed.
std::optional<int64_t> parseDuration(const nlohmann::json& value);
// A time as the transcript shows it: seconds with milliseconds, "12.500s".
std::string formatTime(int64_t ms);

}  // namespace pomra::server::scenario
