// The server's methods, one row each: who may call it, whether it changes
// anything, its parameters and result, and its handler. The endpoint dispatches
// through this table alone, and the same rows describe the service.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Change.h"
#include "ControlToken.h"
#include "Forecourt.h"
#include "JsonRpc.h"
#include "Simulation.h"

namespace pomra::server {

using ConnectionId = uint64_t;
// The peer inside the process (the panel); no network connection has this ID.
constexpr ConnectionId kInProcess = 0;

class Clients;
class Faults;

// Who may call a method.
enum class Access {
  Anyone,        // any connection, before anything else
  LoggedOn,      // a connection that logged on with ClientLogonEx
  ControlToken,  // a connection that presented the control token (sim.Authenticate)
};

// The client library's methods, and the control methods (sim.) that play the field
// and the simulator's operator; injected faults spare the control methods.
enum class Family { Client, Control };

// Which port a method is called on.
enum class Port { Calls, Events };

enum class Type { Int16, Int32, Int64, Integer, Real, Boolean, Text, Object, Array };

// Names the type in the service's description.
std::string_view typeName(Type type);

struct Field {
  std::string_view name;
  Type type;
  bool required = true;
  std::string_view example = {};  // JSON text of a value that a fresh built-in station takes
  bool secret = false;            // never logged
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
};

// Every method, in the order of the description.
std::span<const Method> methods();
// The row of a method; none for a name the server does not know.
const Method* findMethod(std::string_view name);

}  // namespace pomra::server
