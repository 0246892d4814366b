// The forecourt panel: a page in the browser that shows the station live and
// acts on it, served over HTTP on a loopback port.
//
// The panel has no powers of its own. What it shows is sim.State at first, then
// the parts of the station that each change touched, as the server reports them;
// everything it does is a control method (sim.*), each handed as one JSON-RPC
// line to the server's own endpoint, exactly as a control client's line would be.
// It runs on the server's io thread, and its connections hold places in the
// server's room like every other. Every request under /api/ needs the control
// token; the page, its style and its script (built into the program) are served
// to anyone, and hold no secret.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "Admission.h"
#include "HttpMessage.h"
#include "StationDelta.h"
#include "pomra_codes.h"

namespace pomra::server::panel {

// How the panel reaches the server: one JSON-RPC line in, and zero or one reply line
// handed to `done` on the io thread, at once or once what the line changed is kept.
struct PanelSeam {
  using Done = std::function<void(std::optional<std::string> reply)>;
  std::function<void(const std::string& line, Done done)> call;
};

// Where the control token is to be had, for the page to tell a visitor who lacks it.
struct TokenWhereabouts {
  std::string file;       // the file that holds the token
  std::string group;      // a group whose members may read the file too; empty: the server's user alone
  bool kept = false;      // the file's token stays across starts; otherwise a new one at every start
  bool printed = true;    // the page's address with the token was printed at start-up (not under a service manager)
};

struct PanelOptions {
  std::string listenAddress = "127.0.0.1";
  uint16_t port = Defaults::PanelPort;                 // 0: the system picks one
  std::string token;                     // the control token every /api/ request presents
  HttpLimits http;                       // what a request may carry, and its deadlines
  TokenWhereabouts tokenWhereabouts;     // named in the answer to a request without the token
  size_t maxJsonDepth = 8;               // nesting of an action's body; deeper gets 400
  size_t maxStreams = 8;                 // live state streams open at once; one more gets 503
  std::chrono::milliseconds minPushInterval{100};  // at most this often per stream
  std::chrono::milliseconds keepAlive{15000};      // a comment on an idle stream, so that dead peers are noticed
  std::function<void(const std::string&)> log;     // notable happenings; empty: silent
};

class Panel {
 public:
  // Binds the port at once (throws PortInUse when another socket holds it,
  // std::system_error when it cannot for another reason); serves on the io
  // thread, which must be the server's, once it runs.
  Panel(asio::io_context& io, PanelOptions options, PanelSeam seam, Admission& admission);
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  uint16_t port() const;
  // The page's address with the token, to be printed once at start-up (on a
  // wildcard listen address, the loopback's). The token rides in the fragment,
  // which browsers never send to any server.
  std::string address() const;

  // True while a live page has the station: only then are changes worth telling.
  bool watched() const;
  // The parts of the station that one change touched; call it on the server's thread,
  // in the order of the changes. The live pages are sent them, merged, at their next push.
  void changed(const wire::StationDelta& delta);

  // Stops serving: the port and every connection close. On the io thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pomra::server::panel
