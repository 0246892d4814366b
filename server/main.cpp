// pomra-server: a simulated forecourt controller server.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <asio.hpp>

#include "ControlToken.h"
#include "Panel.h"
#include "Server.h"
#include "StateStore.h"
#include "StationFile.h"

namespace {

const char* const kUsage = R"(Usage: pomra-server [options]

Simulates a fuel forecourt controller: pumps, hoses, grades, tanks, deliveries,
card reads, meters and gauges, spoken to over JSON-RPC (one message per line).

Options:
  --call-port <port>     port for calls (default @CALL@; 0: the system picks one)
  --events-port <port>   port for events (default @EVENTS@; 0: the system picks one)
  --http-port <port>     port of the forecourt panel, a live page of the station
                         for the browser (default @PANEL@; 0: the system picks one)
  --listen <address>     address to listen on (default 127.0.0.1). Any other than
                         the loopback lets every host that reaches it command the pumps.
  --station <file.json>  the station to simulate (default: the built-in station)
  --traffic on|off       simulated customers (default on)
  --rate <n>             customers per minute (default 4)
  --seed <n>             seed of the simulated traffic (default 1)
  --manual-clock         the clock moves only with sim.Advance
  --no-io-uring          one send per connection, never io_uring (which otherwise
                         sends the replies and events ready at once in one system
                         call, where the kernel allows it)
  --state <file>         the state file: completed deliveries not yet cleared,
                         delivery IDs, meters, tank volumes, prices and card reads
                         survive a restart there (default
                         $XDG_STATE_HOME/pomra-server/station.db, else
                         ~/.local/state/pomra-server/station.db; :memory: keeps
                         nothing). A new file starts from the station; delete it
                         to start afresh.
  --control-token-file <file>
                         the file that holds the control token, which the control
                         methods (sim.*) need: a token already in it is used, else
                         a new one is written there. Default: a new token at every
                         start, in control-token beside the server's state
                         ($XDG_STATE_HOME/pomra-server, else ~/.local/state/pomra-server)
  --control-token-group <group>
                         that group may read the token file as well (mode 0640);
                         default: its owner only (mode 0600)
  --help                 this text

On start it prints two lines to stdout:
  pomra-server listening calls=<port> events=<port>
  pomra-server panel http://<address>:<port>/#token=<control token>
(when stdout is a socket, as under a service manager that logs it, the second
line names the token's file instead of holding the token)
and one line per notable happening to stderr, the first naming the control
token's file. SIGINT or SIGTERM stop it.
)";

// The usage text with the default ports filled in.
std::string usage() {
  std::string text = kUsage;
  for (const auto& [mark, port] : {std::pair{"@CALL@", pomra::Defaults::CallPort},
                                   std::pair{"@EVENTS@", pomra::Defaults::EventsPort},
                                   std::pair{"@PANEL@", pomra::Defaults::PanelPort}})
    text.replace(text.find(mark), std::string_view(mark).size(), std::to_string(port));
  return text;
}

void logLine(const std::string& line) {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  std::cerr << std::put_time(&local, "%H:%M:%S") << " " << line << std::endl;
}

[[noreturn]] void usageError(const std::string& message) {
  std::cerr << "pomra-server: " << message << "\n(see pomra-server --help)\n";
  std::exit(2);
}

long long number(const std::string& option, const std::string& text, long long min, long long max) {
  size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    usageError(option + ": not a number: " + text);
  }
  if (used != text.size() || value < min || value > max)
    usageError(option + ": expected a whole number from " + std::to_string(min) + " to " + std::to_string(max));
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  pomra::server::ServerOptions options;
  options.log = logLine;
  std::string stationFile;
  std::optional<std::filesystem::path> controlTokenFile;
  std::optional<std::string> controlTokenGroup;
  uint16_t httpPort = pomra::Defaults::PanelPort;
  std::optional<std::string> stateFile;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << usage();
      return 0;
    } else if (arg == "--call-port") {
      options.callPort = static_cast<uint16_t>(number(arg, value(), 0, 65535));
    } else if (arg == "--events-port") {
      options.eventsPort = static_cast<uint16_t>(number(arg, value(), 0, 65535));
    } else if (arg == "--http-port") {
      httpPort = static_cast<uint16_t>(number(arg, value(), 0, 65535));
    } else if (arg == "--listen") {
      options.listenAddress = value();
    } else if (arg == "--station") {
      stationFile = value();
    } else if (arg == "--traffic") {
      const std::string v = value();
      if (v != "on" && v != "off") usageError("--traffic: expected on or off");
      options.traffic = v == "on";
    } else if (arg == "--rate") {
      const std::string v = value();
      std::istringstream in(v);
      double rate = 0;
      if (!(in >> rate) || !in.eof() || rate <= 0 || rate > 600) usageError("--rate: expected a number above 0, at most 600");
      options.customersPerMinute = rate;
    } else if (arg == "--seed") {
      options.seed = static_cast<uint32_t>(number(arg, value(), 0, 4294967295LL));
    } else if (arg == "--state") {
      stateFile = value();
    } else if (arg == "--manual-clock") {
      options.manualClock = true;
    } else if (arg == "--no-io-uring") {
      options.ioUring = false;
    } else if (arg == "--control-token-file") {
      controlTokenFile = value();
      if (controlTokenFile->empty()) usageError("--control-token-file: expected a file name");
    } else if (arg == "--control-token-group") {
      controlTokenGroup = value();
    } else {
      usageError("unknown option " + arg);
    }
  }

  std::error_code addressError;
  const auto address = asio::ip::make_address(options.listenAddress, addressError);
  if (addressError) usageError("--listen: not an IP address: " + options.listenAddress);
  if (!address.is_loopback())
    std::cerr << "pomra-server: WARNING: listening on " << options.listenAddress
              << ": any host that can reach this address can command the pumps\n";

  // A state file grown past the process's file size limit is a write error that stops the
  // server with its reason, not a signal that kills it without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    options.stateFile = stateFile ? *stateFile : pomra::server::StateStore::defaultPath();
    if (const auto folder = std::filesystem::path(options.stateFile).parent_path();
        options.stateFile != pomra::server::StateStore::kInMemory && !folder.empty() &&
        !std::filesystem::is_directory(folder))
      throw pomra::server::StateError("state file " + options.stateFile + ": cannot open it: no folder " +
                                      folder.string());
    pomra::server::ControlTokenFileOptions tokenOptions;
    // The token lives beside the state file unless named.
    tokenOptions.file = controlTokenFile                                            ? *controlTokenFile
                        : options.stateFile == pomra::server::StateStore::kInMemory ? pomra::server::defaultControlTokenFile()
                        : std::filesystem::path(options.stateFile).replace_filename("control-token");
    tokenOptions.group = controlTokenGroup;
    tokenOptions.keepExisting = controlTokenFile.has_value();
    options.controlToken = pomra::server::setUpControlToken(tokenOptions).value();
    logLine("control token: " + tokenOptions.file.string());
    pomra::server::Station station =
        stationFile.empty() ? pomra::server::builtInStation() : pomra::server::loadStationFile(stationFile);
    // One thread runs every handler; the panel's threads only post into it.
    asio::io_context io(1);
    // The signals are caught before the port line tells anyone that the server is up.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The server tells the panel of every change; the panel comes after the server, which it calls into.
    std::unique_ptr<pomra::server::panel::Panel> panel;
    options.watched = [&panel] { return panel && panel->watched(); };
    options.changed = [&panel](const pomra::server::wire::StationDelta& delta) {
      if (panel) panel->changed(delta);
    };
    // A server that stops on its own takes everything else on the io thread with it, so that the
    // process ends (with status 1, below) instead of waiting for a signal.
    options.failed = [&](const std::string&) {
      signals.cancel();
      if (panel) panel->stop();
    };
    pomra::server::Server server(io, options, std::move(station));
    // Under a service manager stdout is a socket into the system's log, which must never hold
    // the token: the page's address goes there without it, and the token stays in its file.
    struct stat out {};
    const bool toLog = ::fstat(STDOUT_FILENO, &out) == 0 && S_ISSOCK(out.st_mode);
    pomra::server::panel::PanelOptions panelOptions;
    panelOptions.listenAddress = options.listenAddress;
    panelOptions.port = httpPort;
    panelOptions.token = options.controlToken;
    panelOptions.tokenWhereabouts = {.file = tokenOptions.file.string(),
                                     .group = controlTokenGroup.value_or(""),
                                     .kept = tokenOptions.keepExisting,
                                     .printed = !toLog};
    panelOptions.log = logLine;
    panel = std::make_unique<pomra::server::panel::Panel>(
        panelOptions,
        pomra::server::panel::PanelSeam{[&server](const std::string& line) { return server.handleControlLine(line); },
                                        [&io](std::function<void()> task) { asio::post(io, std::move(task)); }});
    signals.async_wait([&](std::error_code ec, int signal) {
      if (!ec) logLine("signal " + std::to_string(signal));
      panel->stop();
      server.stop();
    });
    const std::string address = panel->address();
    std::cout << "pomra-server listening calls=" << server.callPort() << " events=" << server.eventsPort() << "\n"
              << "pomra-server panel "
              << (toLog ? address.substr(0, address.find('#')) + " (token in " + tokenOptions.file.string() + ")" : address)
              << std::endl;
    logLine("serving " + std::string(stationFile.empty() ? "the built-in station" : stationFile) + ", traffic " +
            (options.traffic ? "on" : "off") + (options.manualClock ? ", manual clock" : ""));
    io.run();
    panel.reset();  // joins the panel's threads while the server they call into still exists
    if (const auto failure = server.failure()) {
      std::cerr << "pomra-server: " << *failure << "\n";
      return 1;
    }
    logLine("stopped");
  } catch (const pomra::server::ControlTokenError& e) {
    std::cerr << "pomra-server: " << e.what() << "\n";
    return 1;
  } catch (const pomra::server::StationError& e) {
    std::cerr << "pomra-server: station: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "pomra-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
