// pomra-server: a simulated forecourt controller server.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <asio.hpp>

#include "Admission.h"
#include "ControlToken.h"
#include "ListenAddress.h"
#include "Methods.h"
#include "Panel.h"
#include "Runner.h"
#include "Scenario.h"
#include "Service.h"
#include "Server.h"
#include "StateStore.h"
#include "StationFile.h"

namespace {

// Template text, not yet fit to print: usage() puts values in place of the marks between @ signs.
// Each of the four marks must stand here exactly once, since usage() replaces the first match
// only, and a missing one makes std::string::replace throw std::out_of_range.
const char* const kUsage = R"(Usage: pomra-server [options]

Simulates a fuel forecourt controller: pumps, hoses, grades, tanks, deliveries,
card reads, meters and gauges, spoken to over JSON-RPC (one message per line).

Start-up:
  Once it listens it prints two lines on stdout:

  pomra-server listening calls=<port> events=<port>
                         the ports of calls and of events
  pomra-server panel http://<address>:<port>/#token=<control token>
                         the forecourt panel's address for the browser (the
                         loopback's when listening on 0.0.0.0 or ::). When
                         stdout is a socket, as under a service manager that
                         logs it, it names the token's file instead of holding
                         the token.

  Then one line per notable happening goes to stderr, the first naming the
  control token's file, the next the room it keeps: the connections it takes
  on all ports, sized from the descriptors it may open (it raises its soft
  limit to the hard one). SIGINT or SIGTERM stop it. A port that another
  program holds ends the start with a message that names it.

Control methods:
  On the calls port, without a logon, from a connection whose first line
  presents the control token (TOKEN: the token file's line):

  {"jsonrpc":"2.0","id":0,"method":"sim.Authenticate","params":{"Token":"TOKEN"}}

@METHODS@
Options:
  --call-port <port>     port for calls (default @CALL@; 0: the system picks one)
  --events-port <port>   port for events (default @EVENTS@; 0: the system picks one)
  --http-port <port>     port of the forecourt panel, a live page of the station
                         for the browser (default @PANEL@; 0: the system picks one)
  --listen <address>     address to listen on (default 127.0.0.1). Any other
                         than the loopback lets every host that reaches it
                         command the pumps.
  --station <file.json>  the station to simulate (default: the built-in station)
  --traffic on|off       simulated customers (default on)
  --rate <n>             customers per minute (default 4)
  --seed <n>             seed of the simulated traffic (default 1)
  --cashier-delay <s>    while the traffic is on, the station's cashier takes
                         payment for each completed delivery that no client has
                         locked this many seconds after it completes, and clears
                         it (default 120, at least 10, at most 86400)
  --manual-clock         the clock moves only with sim.Advance
  --no-io-uring          one send per connection, never io_uring (which
                         otherwise sends the replies and events ready at once
                         in one system call, where the kernel allows it)
  --state <file>         the state file (see Files; :memory: keeps nothing)
  --control-token-file <file>
                         the file that holds the control token: a token already
                         in it is used, else a new one is written there once the
                         server listens. Default: a new token at every start, in
                         control-token beside the state file (see Files)
  --idle-client-after <seconds>
                         when every place is taken, a logged-on client that has
                         made no call this long and holds no lock and no events
                         connection may be closed to make room (default 120)
  --control-token-group <group>
                         that group may read the token file as well (mode 0640);
                         default: its owner only (mode 0600)
  --record <file>        records the session from the start to that file (JSON
                         Lines): every connection, request, reply and event,
                         control action and clock step, with the simulated
                         time; secrets are written as placeholders.
                         pomra-replay plays it again
  --record-limit <MiB>   a recording stops at this size, saying so in its last
                         line and the log; the server goes on (default 64)
  --scenario <file.json> runs a scripted scenario (see the server's README) on
                         the manual clock, traffic off, state in memory; prints
                         its transcript on stdout (the port and panel lines go
                         to stderr) and exits 0 when every check passed, 1 at
                         the first failed one, 2 for a file that is not one
  --scenario-speed <x>   simulated seconds per wall second while the scenario
                         runs (default: as fast as possible), so that other
                         programs can take part; the server then goes on
                         serving until SIGINT or SIGTERM
  --help                 this text
  --version              the version

Files:
  $XDG_STATE_HOME/pomra-server/station.db
                         the state file (without XDG_STATE_HOME, in
                         ~/.local/state/pomra-server/): completed deliveries
                         not yet cleared, delivery IDs,
                         meters, tank volumes, prices and card reads survive a
                         restart there. A new file starts from the station;
                         delete it to start afresh.
  control-token          beside the state file (with --state :memory:, in
                         $XDG_STATE_HOME/pomra-server, else
                         ~/.local/state/pomra-server): the control token, one
                         line that only its owner (and --control-token-group)
                         may read
  recordings/            beside the control token: the recordings that
                         sim.Record (and the panel) start, under names the
                         server chooses (folder mode 0700, files 0600)
)";

// Counted from zero, and it must match the hand-laid options in kUsage: two spaces, the 18
// characters of "--call-port <port>" and five spaces of padding make 25. Moving one without the
// other puts the control methods out of line with the options.
constexpr size_t kHelpColumn = 25;  // where the options' explanations start
// Counts the whole line, indent included, so an explanation has 80 - 25 = 55 characters on a line.
constexpr size_t kHelpWidth = 80;

// "  name" and its explanation from column 25, wrapped as the options are.
std::string helpEntry(std::string_view name, std::string_view text) {
  std::string entry = "  " + std::string(name);
  size_t column = entry.size();
  // At least two spaces must part the name from its explanation. A name of 21 characters gives
  // column 23 and still fits; one of 22 gives 24, and 24 + 2 > 25 sends the explanation to a line
  // of its own.
  if (column + 2 > kHelpColumn) {
    entry += "\n";
    column = 0;
  }
  // The subtraction is unsigned and cannot wrap below zero: column is at most 23 here, or 0 after
  // the break above.
  entry.append(kHelpColumn - column, ' ');
  column = kHelpColumn;
  // Splitting on white space drops the line breaks and runs of spaces of the summary, so its
  // layout in the method table does not matter.
  std::istringstream words{std::string(text)};
  std::string word;
  bool first = true;
  while (words >> word) {
    // The 1 is the space before the word. At column 74 a word of five letters ends exactly at 80
    // and stays; one of six would reach 81 and goes to a new line. The first word is exempt, and a
    // word longer than 55 characters is not split but runs over.
    if (!first && column + 1 + word.size() > kHelpWidth) {
      entry += "\n" + std::string(kHelpColumn, ' ');
      column = kHelpColumn;
    } else if (!first) {
      entry += ' ';
      ++column;
    }
    entry += word;
    column += word.size();
    first = false;
  }
  return entry + "\n";
}

// The usage text with the default ports and the control methods of the method table filled in.
std::string usage() {
  std::string text = kUsage;
  std::string controlMethods;
  // Taken from the method table, in its order, so a control method added there shows up in the
  // help without a change here.
  for (const auto& method : pomra::server::methods())
    if (method.family == pomra::server::Family::Control) controlMethods += helpEntry(method.name, method.summary);
  // @METHODS@ comes last because the summaries are free text: put in earlier, a mark spelled in
  // one of them would be found before the real one further down. Its mark takes in the line break,
  // as every entry brings its own, and the extra one leaves a blank line before the options.
  for (const auto& [mark, value] : {std::pair<const char*, std::string>{"@CALL@", std::to_string(pomra::Defaults::CallPort)},
                                    std::pair<const char*, std::string>{"@EVENTS@", std::to_string(pomra::Defaults::EventsPort)},
                                    std::pair<const char*, std::string>{"@PANEL@", std::to_string(pomra::Defaults::PanelPort)},
                                    std::pair<const char*, std::string>{"@METHODS@\n", controlMethods + "\n"}})
    text.replace(text.find(mark), std::string_view(mark).size(), value);
  return text;
}

// Serves as the log of the server and of the panel as well as of main. It stamps local wall time,
// not the simulated clock, and localtime_r fills a local struct, so concurrent calls share no
// buffer.
void logLine(const std::string& line) {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  // One write a line: stderr is unbuffered, and a line written piece by piece costs a
  // system call a piece and may be cut by another thread's line.
  char stamp[16];
  // strftime returns the length without the terminating null, here 9 for "HH:MM:SS ", which
  // becomes the length of the string. With the null that is 10 of the 16 bytes; a format too long
  // for the array would return 0 and give a line without a stamp.
  std::string text(stamp, std::strftime(stamp, sizeof stamp, "%H:%M:%S ", &local));
  text += line;
  text += '\n';
  std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cerr.flush();
}

// The most descriptors the process may open: the soft limit raised to the hard one, since
// every connection takes one and the room is sized from them.
uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  // With the limit unreadable, the room is sized from a modest assumed figure instead of failing
  // the start.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // The struct to be returned is replaced only on success, so the result is the limit in force.
    // With soft 1024 and hard 4096 the answer is 4096, or 1024 if the raise is refused.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

// Ends the process with status 2, apart from the 1 of a start that failed. std::exit does not
// unwind main's locals, so it belongs to the checks before the try block, where no port, file or
// thread is open yet. Being noreturn, it also lets callers go on as if the value were good.
[[noreturn]] void usageError(const std::string& message) {
  std::cerr << "pomra-server: " << message << "\n(see pomra-server --help)\n";
  std::exit(2);
}

// Parses a decimal whole number within min and max, both included, or ends the process through
// usageError. Callers narrow the result with static_cast and rely on these bounds to lose nothing.
long long number(const std::string& option, const std::string& text, long long min, long long max) {
  size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    usageError(option + ": not a number: " + text);
  }
  // stoll stops at the first character it cannot use and reports how many it read: for "80x" that
  // is 2 of 3, so the text is refused rather than taken as 80.
  if (used != text.size() || value < min || value > max)
    usageError(option + ": expected a whole number from " + std::to_string(min) + " to " + std::to_string(max));
  return value;
}

}  // namespace

// Runs in phases: options, then paths, token and room, then server and panel, then io.run, then
// teardown. Status 0 is a normal stop or a scenario that passed, 1 a failed start, a server that
// stopped on its own or a failed scenario check, 2 a bad command line or scenario file.
int main(int argc, char** argv) {
  pomra::server::ServerOptions options;
  options.log = logLine;
  std::string stationFile;
  // Being set matters as well as the value: a named file makes a token already in it be kept,
  // while the default place gets a new one at every start.
  std::optional<std::filesystem::path> controlTokenFile;
  std::optional<std::string> controlTokenGroup;
  uint16_t httpPort = pomra::Defaults::PanelPort;
  std::optional<std::string> stateFile;
  std::string scenarioFile;
  // 0 stands for "as fast as possible". The option's parser refuses 0, so the value also tells,
  // below, that --scenario-speed was not given.
  double scenarioSpeed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves the loop's own index on, so a branch must call it once at most. For "--rate 6" it
    // returns "6" and leaves i on it, and the loop's ++i goes to the next option. The next
    // argument is taken whatever it looks like, even one that starts with dashes.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(arg + " needs a value");
      return argv[++i];
    };
    // Answers at once, in the order of the arguments: a faulty option before it still ends in
    // usageError, and what follows it is not looked at.
    if (arg == "--help" || arg == "-h") {
      std::cout << usage();
      return 0;
    } else if (arg == "--version") {
      std::cout << "pomra-server " POMRA_SERVER_VERSION "\n";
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
      // eof() holds only when the number ran to the end of the text, so "4x" and "4 " are refused.
      // The same test guards --scenario-speed.
      if (!(in >> rate) || !in.eof() || rate <= 0 || rate > 600) usageError("--rate: expected a number above 0, at most 600");
      options.customersPerMinute = rate;
    } else if (arg == "--seed") {
      options.seed = static_cast<uint32_t>(number(arg, value(), 0, 4294967295LL));
    } else if (arg == "--cashier-delay") {
      // Seconds on the command line, milliseconds in the options: 120 becomes 120000. The bounds
      // are divided by 1000 to be checked, and named in the error message, in seconds.
      options.staff.cashierDelayMs = 1000 * number(arg, value(), pomra::server::StaffOptions::kMinCashierDelayMs / 1000,
                                                   pomra::server::StaffOptions::kMaxCashierDelayMs / 1000);
    } else if (arg == "--state") {
      stateFile = value();
    } else if (arg == "--manual-clock") {
      options.manualClock = true;
    } else if (arg == "--no-io-uring") {
      options.ioUring = false;
    } else if (arg == "--control-token-file") {
      controlTokenFile = value();
      if (controlTokenFile->empty()) usageError("--control-token-file: expected a file name");
    } else if (arg == "--idle-client-after") {
      options.idleClientAfter = std::chrono::seconds(number(arg, value(), 1, 86400));
    } else if (arg == "--scenario") {
      scenarioFile = value();
    } else if (arg == "--scenario-speed") {
      std::istringstream in(value());
      if (!(in >> scenarioSpeed) || !in.eof() || scenarioSpeed <= 0 || scenarioSpeed > 1000)
        usageError("--scenario-speed: expected a number above 0, at most 1000");
    } else if (arg == "--control-token-group") {
      controlTokenGroup = value();
    } else if (arg == "--record") {
      options.recordFile = value();
      // An empty recordFile means "no recording" to the server, so an empty name would be accepted
      // and record nothing.
      if (options.recordFile.empty()) usageError("--record: expected a file name");
    } else if (arg == "--record-limit") {
      // MiB to bytes: 64 << 20 is 67108864. The cast comes before the shift so that the shift is
      // done in size_t.
      options.recordLimitBytes = static_cast<size_t>(number(arg, value(), 1, 65536)) << 20;
    } else {
      usageError("unknown option " + arg);
    }
  }

  std::error_code addressError;
  // Takes literal IPv4 and IPv6 addresses only and looks up no names, so "localhost" is refused.
  // The error_code form reports a bad one without throwing, as no try block is open yet.
  const auto address = asio::ip::make_address(options.listenAddress, addressError);
  if (addressError) usageError("--listen: not an IP address: " + options.listenAddress);
  if (scenarioSpeed > 0 && scenarioFile.empty()) usageError("--scenario-speed needs --scenario");
  if (!address.is_loopback())
    std::cerr << "pomra-server: WARNING: listening on " << options.listenAddress
              << ": any host that can reach this address can command the pumps\n";

  // A state file grown past the process's file size limit is a write error that stops the
  // server with its reason, not a signal that kills it without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    options.stateFile = stateFile ? *stateFile : pomra::server::StateStore::defaultPath();
    // A bare file name such as "station.db" has an empty parent path and means the current folder,
    // so it passes, as does the in-memory name, which is no path. Otherwise a missing folder is
    // named here, before the token and the ports are touched.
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
    // See controlTokenFile above: only a file the operator named keeps its token across starts.
    tokenOptions.keepExisting = controlTokenFile.has_value();
    // The token is written only once every port listens: a start that fails leaves none behind.
    const pomra::server::PendingControlToken controlToken = pomra::server::prepareControlToken(tokenOptions);
    // Recordings that a control method starts go to a folder of the server's own, beside the token.
    options.recordingsDir = (tokenOptions.file.parent_path() / "recordings").string();
    // The server, the scenario service and the panel are all given this one value, so a single
    // token opens all three.
    options.controlToken = controlToken.token().value();
    // Must come before the sizing: the room is worked out from the limit as raised.
    const uint64_t descriptors = raiseDescriptorLimit();
    const pomra::server::Admission::Limits room = pomra::server::Admission::sized(descriptors);
    options.maxConnections = room.connections;
    options.operatorReserve = room.reserve;
    options.panelConnections = room.panelConnections;
    // Put together here but logged only after the server and the panel stand, so a start that
    // fails does not announce room it never gave.
    const std::string roomLine = "room: " + std::to_string(room.connections) + " connections on all ports (at most " +
            std::to_string(room.panelConnections) + " on the panel's) and " + std::to_string(room.reserve) +
            " more for the control token, from " + std::to_string(descriptors) +
            " descriptors; when full, a newcomer takes the place of a connection that presented nothing, "
            "then of a client idle for " +
            std::to_string(options.idleClientAfter.count() / 1000) + " s with no lock and no events";
    pomra::server::Station station =
        stationFile.empty() ? pomra::server::builtInStation() : pomra::server::loadStationFile(stationFile);
    // Only the header of a recording needs this. Left null, it makes the server write the built-in
    // station's description there.
    if (!stationFile.empty()) options.stationDescription = pomra::server::stationFileDescription(stationFile);
    // A scenario sets the seed and the start, and runs from the station afresh on the manual clock.
    std::optional<pomra::server::scenario::Scenario> scenario;
    // Loaded before any port opens, and checked against the station in use. A file that is no
    // scenario gives status 2, which a caller can tell from the 1 of a failed check.
    if (!scenarioFile.empty()) {
      try {
        scenario = pomra::server::scenario::loadScenarioFile(scenarioFile, station);
      } catch (const pomra::server::scenario::ScenarioError& e) {
        std::cerr << "pomra-server: " << e.what() << "\n";
        return 2;
      }
      // These assignments override --traffic, --seed and --state if given. The token's path was
      // settled above, so the token and the recordings folder stay beside the state file named or
      // defaulted to, even though that file is not used.
      options.manualClock = true;
      options.traffic = false;
      options.seed = scenario->seed;
      options.startDateTime = scenario->startDateTime;
      options.stateFile = pomra::server::StateStore::kInMemory;
    }
    // One thread runs every handler, the panel's too.
    asio::io_context io(1);
    // The signals are caught before the port line tells anyone that the server is up.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The server tells the panel of every change; the panel comes after the server, which it calls into.
    std::unique_ptr<pomra::server::panel::Panel> panel;
    // The callbacks hold a reference to the pointer, not to the panel. The server reports changes
    // already while it is being built, when the pointer is still empty, and may do so again after
    // panel.reset() below, hence the null tests. The pointer is declared before the server so that
    // it outlives it.
    options.watched = [&panel] { return panel && panel->watched(); };
    options.changed = [&panel](const pomra::server::wire::StationDelta& delta) {
      if (panel) panel->changed(delta);
    };
    // A server that stops on its own takes everything else on the io thread with it, so that the
    // process ends (with status 1, below) instead of waiting for a signal.
    options.failed = [&](const std::string&) {
      // The pending signal wait alone would keep io.run from returning. Cancelling it runs its
      // handler with an error, which stops the panel and the server once more, so both must bear a
      // second stop.
      signals.cancel();
      if (panel) panel->stop();
    };
    // The shipped scenarios, which the control methods list and run (the panel's picker).
    std::unique_ptr<pomra::server::scenario::ScenarioService> scenarios;
    // No null test here: control lines reach these only while io.run runs, and the service is made
    // before that and reset after it.
    options.scenarios = {[&scenarios] { return scenarios->list(); },
                         [&scenarios](const std::string& name) { scenarios->run(name); }};
    // A copy, because the next line moves the station into the server while the scenario service
    // still needs one.
    const pomra::server::Station servedStation = station;
    // The options are copied, not moved, since the address, token, traffic and clock settings are
    // read again below. Callbacks must be in place by now: changing options afterwards does not
    // reach the server.
    pomra::server::Server server(io, options, std::move(station));
    // Scripted clients connect to the listening address, or to the loopback when it is every address.
    const std::string scenarioHost = options.listenAddress == "0.0.0.0" ? "127.0.0.1"
                                     : options.listenAddress == "::"    ? "::1"
                                                                        : options.listenAddress;
    scenarios = std::make_unique<pomra::server::scenario::ScenarioService>(io, server, options.controlToken,
                                                                           scenarioHost, servedStation);
    // Under a service manager stdout is a socket into the system's log, which must never hold
    // the token: the page's address goes there without it, and the token stays in its file.
    struct stat out {};
    // A scenario's stdout is its transcript, which holds no port and no secret.
    const bool toLog = scenario || (::fstat(STDOUT_FILENO, &out) == 0 && S_ISSOCK(out.st_mode));
    pomra::server::panel::PanelOptions panelOptions;
    panelOptions.listenAddress = options.listenAddress;
    panelOptions.port = httpPort;
    panelOptions.token = options.controlToken;
    // printed must agree with the port line below, which leaves the token out exactly when toLog
    // is set.
    panelOptions.tokenWhereabouts = {.file = tokenOptions.file.string(),
                                     .group = controlTokenGroup.value_or(""),
                                     .kept = tokenOptions.keepExisting,
                                     .printed = !toLog};
    panelOptions.log = logLine;
    // The panel's control lines take the same path as a scenario's, through handleControlLine, and
    // its connections count against the server's own room.
    panel = std::make_unique<pomra::server::panel::Panel>(
        io, panelOptions,
        pomra::server::panel::PanelSeam{[&server](const std::string& line, pomra::server::panel::PanelSeam::Done done) {
          server.handleControlLine(line, std::move(done));
        }},
        server.admission());
    // Comes after both constructors, either of which may throw, and before the port line, whose
    // reader may open the token file at once.
    controlToken.save();
    logLine("control token: " + tokenOptions.file.string());
    logLine(roomLine);
    // Also runs when the wait is cancelled: ec is then set, so no signal is logged, but both stops
    // still happen. With the ports and connections closed, io.run runs out of work and returns.
    signals.async_wait([&](std::error_code ec, int signal) {
      if (!ec) logLine("signal " + std::to_string(signal));
      panel->stop();
      server.stop();
    });
    const std::string address = panel->address();
    (scenario ? std::cerr : std::cout)
        << "pomra-server listening calls=" << server.callPort() << " events=" << server.eventsPort() << "\n"
        << "pomra-server panel "
        << (toLog ? address.substr(0, address.find('#')) + " (token in " + tokenOptions.file.string() + ")" : address)
        << std::endl;
    // Reads the options after a scenario has overridden them, so it tells what is in force, not
    // what was typed.
    logLine("serving " + std::string(stationFile.empty() ? "the built-in station" : stationFile) + ", traffic " +
            (options.traffic ? "on" : "off") + (options.manualClock ? ", manual clock" : ""));
    // The scenario runs on a thread of its own and drives the server through its ports and
    // handleControlLine; as fast as possible, the server stops once it ends.
    int scenarioStatus = 0;
    // Atomic because two threads share it: main sets it while the scenario's thread may be
    // running. scenarioStatus needs no such care, as main reads it only after the join.
    std::atomic<bool> ioDone = false;
    std::thread scenarioThread;
    if (scenario)
      scenarioThread = std::thread([&] {
        // The ports are asked of the server, not read from the options, which hold 0 when the
        // system picked them.
        pomra::server::scenario::RunOptions run{
            .control = pomra::server::scenario::controlOn(io, server, options.controlToken, ioDone),
            .host = scenarioHost,
            .callPort = server.callPort(),
            .eventsPort = server.eventsPort(),
            .speed = scenarioSpeed};
        scenarioStatus = pomra::server::scenario::runScenario(*scenario, run, std::cout) ? 0 : 1;
        std::cout.flush();
        // Posted because the stops belong on the io thread, and this is the scenario's. With a
        // speed given nothing is posted, and the server goes on until a signal.
        if (scenarioSpeed == 0) asio::post(io, [&] { signals.cancel(); panel->stop(); server.stop(); });
      });
    // Serves everything on this thread and returns once a signal, a failure of the server or the
    // end of a full-speed scenario has stopped it all.
    io.run();
    // Set before the join, which waits for the scenario's thread: a signal can end the io thread
    // mid-scenario, and this flag is how that thread's control calls can learn of it.
    ioDone = true;
    // Without a scenario the thread was never started and is not joinable. A started one must be
    // joined, as destroying a joinable std::thread terminates the process.
    if (scenarioThread.joinable()) scenarioThread.join();
    scenarios.reset();  // a run from the panel ends before the server it drives
    panel.reset();  // before the server, whose room its connections leave
    // Looked at before the scenario's status, so a server that stopped on its own gives 1 whatever
    // the scenario reported.
    if (const auto failure = server.failure()) {
      std::cerr << "pomra-server: " << *failure << "\n";
      return 1;
    }
    logLine("stopped");
    if (scenario) return scenarioStatus;
  } catch (const pomra::server::PortInUse& e) {
    // The particular handlers stand before the one for std::exception, which would otherwise take
    // what derives from it and lose the added hint or prefix.
    std::cerr << "pomra-server: " << e.what() << " — is the pomra-server service running?\n";
    return 1;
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
