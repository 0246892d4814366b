// The server's methods, one row each: who may call it, whether it changes
// anything, its parameters and result, and its handler. The endpoint dispatches
// through this table alone, and the same rows describe the service.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Change.h"
#include "ControlToken.h"
#include "Forecourt.h"
#include "JsonRpc.h"
#include "Simulation.h"
#include "pomra_codes.h"

namespace pomra::server {

// Where the server listens unless told, and where the description's servers point.
constexpr const char* kDefaultAddress = "127.0.0.1";

using ConnectionId = uint64_t;
// The peer inside the process (the panel); no network connection has this ID.
constexpr ConnectionId kInProcess = 0;

class Clients;
class Faults;

// Recording the session to a file the server names (sim.Record); the server serves it.
// Each answers the result of sim.Record, or throws a Refusal.
class Recordings {
 public:
  virtual ~Recordings() = default;
  virtual nlohmann::json startRecording() = 0;
  virtual nlohmann::json stopRecording() = 0;
};

// Who may call a method.
enum class Access {
  Anyone,        // any connection, before anything else
  LoggedOn,      // a connection that logged on with ClientLogonEx
  ControlToken,  // a connection that presented the control token (sim.Authenticate)
};

// The client library's methods, the control methods (sim.) that play the field and
// the simulator's operator, and the service's own (rpc.discover); injected faults
// spare all but the client library's.
enum class Family { Client, Control, Service };

// Which port a method is called on.
enum class Port { Calls, Events };

enum class Type { Int16, Int32, Int64, Integer, Real, Boolean, Text, Object, Array };

// Names the type in the service's description.
std::string_view typeName(Type type);

// The values a parameter takes where they are narrower than its type: the handler
// (integerIn, contains) or the forecourt checks them, from the same constants
// (limits::), and the description states them. Both ends are included unless marked.
struct Range {
  double minimum;
  double maximum;
  bool aboveMinimum = false;  // the minimum itself is refused
  bool belowMaximum = false;  // the maximum itself is refused

  bool contains(double v) const {
    return (aboveMinimum ? v > minimum : v >= minimum) && (belowMaximum ? v < maximum : v <= maximum);
  }
  // "above 0, at most 600", as a refusal names the range.
  std::string text() const;
};

// A range that holds while another parameter has a given value: a preset's Value by
// its LimitType.
struct RangeWhen {
  std::string_view param;
  int64_t value;
  Range range;
};

struct Field {
  std::string_view name;
  Type type;
  bool required = true;
  std::string_view example = {};  // JSON text of a value that a fresh built-in station takes
  bool secret = false;            // never logged; a result's is described, never shown
  std::optional<Range> range = {};
  std::string_view codes = {};  // the code list (pomra_code_list.h) its values come from: "LimitType"
  // Ranges that depend on another parameter; the description states the widest as its range.
  std::vector<RangeWhen> rangesWhen = {};
};

// The scripted scenarios shipped with the program, which the program lends the control
// methods (the scenario runner sits above the server). Empty: this server has none.
struct ScenarioHooks {
  std::function<nlohmann::json()> list;                 // sim.Scenarios' answer
  std::function<void(const std::string& name)> run;     // starts one; throws Refusal
};

// What a handler works with: the station and the caller.
struct Call {
  Forecourt& forecourt;
  Simulation& simulation;
  Clients& clients;
  Faults& faults;
  const ControlToken& token;
  bool manualClock;
  const std::function<void(const Change&)>& report;  // changes that the forecourt does not report itself
  ConnectionId connection;
  std::optional<int32_t> client;  // the connection's logon
  Recordings* recordings = nullptr;  // none: this server cannot record
  const ScenarioHooks& scenarios;
};

struct Method {
  using Handler = nlohmann::json (*)(Call& call, const Params& params);

  std::string_view name;
  Family family;
  Access access;
  bool changes;  // false: a query, which is not logged
  Port port;
  std::string_view summary;
  std::vector<Field> params;
  std::vector<Field> result;  // the members of the result object
  Handler handler;            // none for Subscribe, which the events port serves itself
  // The result codes its handler may refuse with, beyond those of access
  // and parameters that every method shares (isSharedRefusal).
  std::vector<Result> refusals = {};
  // The event types (pomra::EventType) of the records it may send to events clients.
  std::vector<int16_t> events = {};
};

// The codes any handler may refuse with, whatever its row says: not logged on (1),
// the control token missing or wrong (-32001), invalid params (-32602).
bool isSharedRefusal(int32_t code);

// The rows keep themselves honest: in builds with assertions (not NDEBUG), a handler
// that refuses with a code its row does not list, or a call that causes a record of an
// event type its row does not list, ends the program with a message naming the method
// and the code. The endpoint marks the row whose handler runs (on the io thread; one
// per thread), and whatever renders records asks for it.
void checkRefusal(const Method& method, int32_t code);
void checkEvent(const Method& method, int16_t type);
// The row whose handler runs on this thread now; none between calls.
const Method* runningMethod();
class RunningMethod {
 public:
  explicit RunningMethod(const Method& method);
  ~RunningMethod();
  RunningMethod(const RunningMethod&) = delete;
  RunningMethod& operator=(const RunningMethod&) = delete;

 private:
  const Method* previous_;
};

// The service's description, an OpenRPC document (openrpc 1.3.2) built once from the
// rows: what rpc.discover answers.
const nlohmann::json& description();
// Every code a call of the method may be answered with, ascending: the shared ones
// that apply to it (access, parameters, an injected refusal), then its refusals.
std::set<int32_t> errorCodes(const Method& method);

// Every method, in the order of the description.
std::span<const Method> methods();
// The row of a method; none for a name the server does not know.
const Method* findMethod(std::string_view name);

}  // namespace pomra::server
