// The real forecourt server, run in-process on its own thread for tests.
//
// It listens on 127.0.0.1 on ports that the system picks; call() speaks to it
// over a real TCP connection, exactly as any client does.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace pomra::server::testing {

// The error reply of a call: what() is "error <code>: <message>".
class CallError : public std::runtime_error {
 public:
  CallError(int32_t code, const std::string& message)
      : std::runtime_error("error " + std::to_string(code) + ": " + message), code_(code) {}
  int32_t code() const { return code_; }

 private:
  int32_t code_;
};

struct TestServerOptions {
  bool traffic = false;      // simulated customers
  bool manualClock = true;   // the clock moves only with sim.Advance
  uint32_t seed = 1;         // seed of the simulated traffic
  int64_t cashierDelayMs = 0;  // the station's cashier, while the traffic is on; 0: the server's default
  std::string stationFile = {};  // empty: the built-in station
  std::string stateFile = ":memory:";  // the state file; ":memory:" keeps nothing
  bool ioUring = true;       // false: one send per connection
};

class TestServer {  // the real server, in-process on its own thread, on 127.0.0.1 ports the system picks
 public:
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();  // stops cleanly, joins the thread
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t callPort() const;
  uint16_t eventsPort() const;
  // The control token that the control methods (sim.) need; call() presents it itself.
  const std::string& controlToken() const;

  // Calls a method (a sim. one or any other) over a real TCP connection, first presenting the control
  // token for a sim. one and logging on for any other; returns "result", throws
  // std::runtime_error with the error's code and message on an error reply.
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object());
  nlohmann::json sim(const std::string& method, const nlohmann::json& params = nlohmann::json::object()) {
    return call("sim." + method, params);
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pomra::server::testing
