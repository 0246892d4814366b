// pomra-server put together: the station's state file, the forecourt, its clock
// and traffic, the JSON-RPC endpoint and the network, on one io thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "Forecourt.h"
#include "Methods.h"
#include "Staff.h"
#include "Station.h"
#include "StationDelta.h"
#include "pomra_codes.h"

namespace pomra::server {

class Admission;
namespace record {
class Tap;
}

struct ServerOptions {
  std::string listenAddress = kDefaultAddress;
  uint16_t callPort = Defaults::CallPort;
  uint16_t eventsPort = Defaults::EventsPort;
  bool traffic = true;
  double customersPerMinute = 4.0;
  uint32_t seed = 1;
  StaffOptions staff;  // the cashier and the manager, at work while the traffic is on
  bool manualClock = false;
  double startDateTime = 0;  // the controller's clock at start (OLE date); 0: the local time now
  std::string stateFile = ":memory:";  // the state file; ":memory:" keeps nothing across runs
  std::string controlToken;  // what the control methods (sim.) need; empty: a fresh one that nobody knows
  size_t maxLineBytes = Defaults::MaxLineBytes;          // a line, newline included
  size_t maxQueuedBytes = 1 << 20;      // unsent output per connection before the client is dropped
  bool ioUring = true;  // the output of many connections in one io_uring submission, where the kernel allows
  // The room on every port, the panel's included (see Admission): open at once, kept for the
  // control token beyond them, and of them on the panel's port.
  size_t maxConnections = 512;
  size_t operatorReserve = 16;
  size_t panelConnections = 64;
  // A logged-on client idle this long, holding no lock and no events connection, may be
  // closed to make room when the server is full.
  std::chrono::milliseconds idleClientAfter{120000};
  std::function<void(const std::string&)> log;  // one line per notable happening; empty: silent
  // Whoever watches the whole station (the panel), on the io thread: `watched` says
  // whether anybody looks now, and `changed` is told the parts of every change while
  // somebody does. Empty: nobody watches.
  std::function<bool()> watched;
  std::function<void(const wire::StationDelta&)> changed;
  // Called on the io thread when the server stops on its own (the state file could
  // not be written), with the reason, so that whatever else runs on the io_context ends too.
  std::function<void(const std::string&)> failed;

  // Recording the session (server/record). recordFile: recorded from the start (the
  // operator's path); recordingsDir: the folder, made with mode 0700, where sim.Record
  // writes files it names itself (empty: sim.Record is refused). stationDescription: the
  // station as JSON, for the recording's header (null: the built-in one).
  std::string recordFile;
  size_t recordLimitBytes = size_t{64} << 20;
  std::string recordingsDir;
  nlohmann::json stationDescription;
  // A replay: the station starts from what a recording's header holds (unless the state
  // file holds something), and with wallClock false the real clock's steps come from
  // step() instead of the wall clock.
  std::optional<SavedStation> startFrom;
  bool wallClock = true;
  // The shipped scenarios that sim.Scenarios lists and sim.RunScenario runs; empty: none.
  ScenarioHooks scenarios;
};

// The local date and time now, as an OLE Automation date.
double localOleNow();

class Server {
 public:
  // Opens the state file (throws StateError), binds both ports at once (throws
  // std::system_error when it cannot); serving starts when the io_context runs.
  // The io_context must run on one thread only.
  Server(asio::io_context& io, ServerOptions options, Station station);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t callPort() const;
  uint16_t eventsPort() const;

  // Closes the ports and every connection and stops the clock; call it on the io thread.
  // io_context::run returns once the last handler has run.
  void stop();

  // A control line's reply line; none for a notification.
  using ControlReply = std::function<void(std::optional<std::string> reply)>;
  // Serves one request line from inside the process (the panel, a scenario, a replay) as a
  // connection that never logged on, and hands its reply to `done` on the io thread: at
  // once, or, when the line changed what the state file keeps, once that is on the disk.
  // It never waits itself. Call it on the io thread. Once the server has stopped on its
  // own, every line is refused, a line whose reply waited included.
  void handleControlLine(const std::string& line, ControlReply done);

  // The room on every port, which the panel's connections share.
  Admission& admission();

  // A replay's clock: moves the model on as the recorded real clock did; on the io thread.
  void step(int64_t milliseconds);
  // A replay's count of events given out (sim.State's EventsSent), as the recorded run's was.
  void setEventsSent(int64_t count);
  // Hears every connection, line, event and clock step from now on (a replay watches its
  // server so); none: nobody. Call it on the io thread.
  void watch(record::Tap* tap);

  // Why the server stopped on its own (the state file could not be written); none otherwise.
  std::optional<std::string> failure() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pomra::server
