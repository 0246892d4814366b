// Runs a scenario against a running server: its forecourt actions as control lines, its
// clients over real loopback connections, the manual clock moved by the steps' times.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include <asio.hpp>

#include "Scenario.h"

namespace pomra::server {
class Server;
}

namespace pomra::server::scenario {

struct RunOptions {
  // One control (sim.) line in, its reply line out, as a connection holding the control token.
  std::function<std::optional<std::string>(const std::string&)> control;
  std::string host = "127.0.0.1";  // where the scripted clients connect
  uint16_t callPort = 0;
  uint16_t eventsPort = 0;
  // Simulated seconds per wall second; 0: as fast as possible.
  double speed = 0;
};

// Runs the scenario, one transcript line per step and check, then a summary; stops at the
// first failed check. True when every check passed. Nothing in the transcript comes from
// the wall clock, a random source, an address or a port, and no secret is shown.
bool runScenario(const Scenario& scenario, const RunOptions& options, std::ostream& transcript);

// The runner's way into a server whose io_context runs on another thread: each control
// line is handed to Server::handleControlLine on the io thread, the first after the control
// token (which the in-process connection presents like any control client), and its reply
// waited for here. Once `stopped` is set (the io_context has returned), a line waits no
// longer and gets no reply.
std::function<std::optional<std::string>(const std::string&)> controlOn(asio::io_context& io, Server& server,
                                                                        std::string token,
                                                                        const std::atomic<bool>& stopped);

}  // namespace pomra::server::scenario
