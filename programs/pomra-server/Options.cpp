/*
 * Turns the command line into ProgramOptions and writes the help text, both from one table, so
 * that an option is described where it is defined. parseCommandLine finds each argument in
 * kOptions, takes the next argument as its value when the entry names one, and calls the entry's
 * apply function, which checks the value and stores it. Rules between options are tested after the
 * last argument, so the order in which they are typed does not matter there. A mistake ends the
 * process with status 2 instead of returning to the caller.
 */
#include "Options.h"

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string_view>
#include <utility>

#include <asio/ip/address.hpp>

#include "Exam.h"
#include "Methods.h"
#include "Staff.h"

namespace pomra::program {
namespace {

// Being noreturn, it lets the checks below go on without an else or a dummy return. std::exit does
// not unwind the stack, so destructors of the callers' local objects do not run.
[[noreturn]] void usageError(const std::string& message) {
  std::cerr << "pomra-server: " << message << "\n(see pomra-server --help)\n";
  std::exit(2);
}

// Reads a whole number within [min, max], both ends included, or ends the process with a message
// that names the option.
long long number(std::string_view option, const std::string& text, long long min, long long max) {
  size_t used = 0;
  long long value = 0;
  try {
    // stoll stops at the first character that is no digit and reports how far it got in `used`:
    // for "12x" that is 2 of 3 characters, which the test below refuses. It throws for text
    // without a number and for one too big for long long, so both get the same message.
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    usageError(std::string(option) + ": not a number: " + text);
  }
  if (used != text.size() || value < min || value > max)
    usageError(std::string(option) + ": expected a whole number from " + std::to_string(min) + " to " +
               std::to_string(max));
  return value;
}

// A decimal number above 0 and at most `max`.
double positive(std::string_view option, const std::string& text, double max) {
  // Reading "4" runs into the end of the text and sets eof, so it passes. "4x" and "4 " stop
  // before the end and are refused, as are 0 and negative numbers.
  std::istringstream in(text);
  double value = 0;
  if (!(in >> value) || !in.eof() || value <= 0 || value > max) {
    std::ostringstream most;
    most << max;
    usageError(std::string(option) + ": expected a number above 0, at most " + most.str());
  }
  return value;
}

// The range makes the cast lossless. 0 is let through because it asks the system to pick a port.
uint16_t port(std::string_view option, const std::string& text) {
  return static_cast<uint16_t>(number(option, text, 0, 65535));
}

// A file name that may not be empty.
std::string fileName(std::string_view option, const std::string& text) {
  if (text.empty()) usageError(std::string(option) + ": expected a file name");
  return text;
}

// One option: its name, the name of its value (none for a flag), its help, and what it sets.
struct Option {
  std::string_view name;
  std::string_view value;
  std::string_view help;
  // A plain function pointer, so the table's lambdas must not capture anything. The option's name
  // is passed in for use in error messages.
  void (*apply)(ProgramOptions&, std::string_view name, const std::string& value);
};

// @CALL@, @EVENTS@ and @PANEL@ stand for the default ports.
const Option kOptions[] = {
    {"--call-port", "<port>", "port for calls (default @CALL@; 0: the system picks one)",
     [](ProgramOptions& o, std::string_view n, const std::string& v) { o.server.callPort = port(n, v); }},
    {"--events-port", "<port>", "port for events (default @EVENTS@; 0: the system picks one)",
     [](ProgramOptions& o, std::string_view n, const std::string& v) { o.server.eventsPort = port(n, v); }},
    {"--http-port", "<port>",
     "port of the forecourt panel, a live page of the station for the browser (default @PANEL@; 0: the system "
     "picks one)",
     [](ProgramOptions& o, std::string_view n, const std::string& v) { o.httpPort = port(n, v); }},
    {"--listen", "<address>",
     "address to listen on (default 127.0.0.1). Any other than the loopback lets every host that reaches it "
     "command the pumps.",
     [](ProgramOptions& o, std::string_view n, const std::string& v) {
       // The overload with an error code reports a bad address without throwing. It parses numeric
       // IPv4 and IPv6 addresses and looks up no names, so "localhost" is refused.
       std::error_code error;
       asio::ip::make_address(v, error);
       if (error) usageError(std::string(n) + ": not an IP address: " + v);
       o.server.listenAddress = v;
     }},
    {"--station", "<file.json>", "the station to simulate (default: the built-in station)",
     [](ProgramOptions& o, std::string_view, const std::string& v) { o.stationFile = v; }},
    {"--traffic", "on|off", "simulated customers (default on)",
     [](ProgramOptions& o, std::string_view n, const std::string& v) {
       // The match is exact, so "On" or "1" is an error and is not quietly taken as off.
       if (v != "on" && v != "off") usageError(std::string(n) + ": expected on or off");
       o.server.traffic = v == "on";
     }},
    {"--rate", "<n>", "customers per minute (default 4)",
     [](ProgramOptions& o, std::string_view n, const std::string& v) {
       o.server.customersPerMinute = positive(n, v, 600);
     }},
    {"--seed", "<n>", "seed of the simulated traffic (default 1)",
     [](ProgramOptions& o, std::string_view n, const std::string& v) {
       // 4294967295 is the largest uint32_t, so the cast keeps every accepted seed as typed.
       o.server.seed = static_cast<uint32_t>(number(n, v, 0, 4294967295LL));
     }},
    {"--cashier-delay", "<s>",
     "while the traffic is on, the station's cashier takes payment for each completed delivery that no client "
     "has locked this many seconds after it completes, and clears it (default 120, at least 10, at most 86400)",
     [](ProgramOptions& o, std::string_view n, const std::string& v) {
       // The limits are kept in milliseconds but the user types seconds: they are divided by 1000
       // for the check, and the accepted number is multiplied back, so 120 is stored as 120000.
       o.server.staff.cashierDelayMs = 1000 * number(n, v, server::StaffOptions::kMinCashierDelayMs / 1000,
                                                     server::StaffOptions::kMaxCashierDelayMs / 1000);
     }},
    {"--manual-clock", "", "the clock moves only with sim.Advance",
     [](ProgramOptions& o, std::string_view, const std::string&) { o.server.manualClock = true; }},
    {"--no-io-uring", "",
     "one send per connection, never io_uring (which otherwise sends the replies and events ready at once in "
     "one system call, where the kernel allows it)",
     [](ProgramOptions& o, std::string_view, const std::string&) { o.server.ioUring = false; }},
    {"--state", "<file>", "the state file (see Files; :memory: keeps nothing)",
     [](ProgramOptions& o, std::string_view, const std::string& v) { o.stateFile = v; }},
    {"--control-token-file", "<file>",
     "the file that holds the control token: a token already in it is used, else a new one is written there "
     "once the server listens. Default: a new token at every start, in control-token beside the state file "
     "(see Files)",
     [](ProgramOptions& o, std::string_view n, const std::string& v) { o.controlTokenFile = fileName(n, v); }},
    {"--idle-client-after", "<seconds>",
     "when every place is taken, a logged-on client that has made no call this long and holds no lock and no "
     "events connection may be closed to make room (default 120)",
     [](ProgramOptions& o, std::string_view n, const std::string& v) {
       // From one second to one day.
       o.server.idleClientAfter = std::chrono::seconds(number(n, v, 1, 86400));
     }},
    {"--control-token-group", "<group>",
     "that group may read the token file as well (mode 0640); default: its owner only (mode 0600)",
     [](ProgramOptions& o, std::string_view, const std::string& v) { o.controlTokenGroup = v; }},
    {"--record", "<file>",
     "records the session from the start to that file (JSON Lines): every connection, request, reply and "
     "event, control action and clock step, with the simulated time; secrets are written as placeholders. "
     "pomra-replay plays it again",
     [](ProgramOptions& o, std::string_view n, const std::string& v) { o.server.recordFile = fileName(n, v); }},
    {"--record-limit", "<MiB>",
     "a recording stops at this size, saying so in its last line and the log; the server goes on (default 64)",
     [](ProgramOptions& o, std::string_view n, const std::string& v) {
       // Shifting by 20 turns MiB into bytes: 64 becomes 67108864. The cast comes first so that
       // the shift is done in size_t; the upper limit, 65536, gives 2^36 bytes, which needs a
       // 64-bit size_t.
       o.server.recordLimitBytes = static_cast<size_t>(number(n, v, 1, 65536)) << 20;
     }},
    {"--scenario", "<file.json>",
     "runs a scripted scenario (see the server's README) on the manual clock, traffic off, state in memory "
     "(--state is not used), with a control token of its own in a private temporary folder removed at exit "
     "(unless --control-token-file names one) and no folder for recordings: it touches none of the default "
     "files, and scenarios started at once never share a token; prints its transcript on stdout (the port and "
     "panel lines go to stderr) and exits 0 when every check passed, 1 at the first failed one, 2 for a file "
     "that is not one",
     [](ProgramOptions& o, std::string_view, const std::string& v) { o.scenarioFile = v; }},
    {"--scenario-speed", "<x>",
     "simulated seconds per wall second while the scenario runs (default: as fast as possible), so that other "
     "programs can take part; the server then goes on serving until SIGINT or SIGTERM",
     [](ProgramOptions& o, std::string_view n, const std::string& v) { o.scenarioSpeed = positive(n, v, 1000); }},
    {"--exam", "<name>|<file.json>",
     "examines a point-of-sale program (see the server's README, section Exams): listens as usual, waits up to "
     "30 s for the program to log on, then plays a shipped exam (see --exam-list) or an exam file on the real "
     "clock, traffic off, on a state file and control token of the run's own; prints the transcript on stdout "
     "(the port line goes to stderr) and exits 0 when every check passed, 1 when one failed, 2 for a file that "
     "is no exam or a program that never logged on",
     [](ProgramOptions& o, std::string_view n, const std::string& v) { o.exam = fileName(n, v); }},
    {"--exam-run", "<command>",
     "with --exam: starts the program under test with this shell command, POMRA_HOST, POMRA_CALL_PORT and "
     "POMRA_EVENTS_PORT in its environment and its output on stderr, and ends it when the exam ends",
     [](ProgramOptions& o, std::string_view n, const std::string& v) { o.examRun = fileName(n, v); }},
    {"--exam-client", "<id>",
     "with --exam: the ClientID of the program under test (default: the first client to log on and subscribe)",
     [](ProgramOptions& o, std::string_view n, const std::string& v) {
       // The upper limit is the largest int32_t, so the cast loses nothing; 0 and negative IDs are
       // refused.
       o.examClient = static_cast<int32_t>(number(n, v, 1, 2147483647LL));
     }},
    {"--junit", "<file.xml>",
     "with --exam: writes the report as JUnit XML, one testsuite per exam and one testcase per check",
     [](ProgramOptions& o, std::string_view n, const std::string& v) { o.junitFile = fileName(n, v); }},
    {"--exam-list", "", "prints the shipped exams, one a line with its purpose",
     [](ProgramOptions&, std::string_view, const std::string&) {
       // Acts as soon as it is reached: options before it have already been checked, while those
       // after it, and the rules between options, are not looked at.
       std::cout << examList();
       std::exit(0);
     }},
    {"--help", "", "this text",
     [](ProgramOptions&, std::string_view, const std::string&) {
       // Asked-for help goes to stdout with status 0, whereas a usage error goes to stderr with
       // status 2.
       std::cout << usage();
       std::exit(0);
     }},
    {"--version", "", "the version",
     [](ProgramOptions&, std::string_view, const std::string&) {
       // The version macro must be a string literal, because it is joined to its neighbours at
       // compile time.
       std::cout << "pomra-server " POMRA_SERVER_VERSION "\n";
       std::exit(0);
     }},
};

// The text ends with an empty line after the sim.Authenticate example, so that the control
// methods, which usage() appends directly, stand apart from it. The @...@ marks are replaced in
// the options' help alone and would be printed as they are here.
const char* const kStartUp = R"(Usage: pomra-server [options]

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

)";

// The line break right after the opening parenthesis is part of the text and gives the empty line
// between the last option and this section.
const char* const kFiles = R"(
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

// Must stay below kHelpWidth; the difference, 55 columns, is the room for each line of an
// explanation.
constexpr size_t kHelpColumn = 25;  // where the explanations start
constexpr size_t kHelpWidth = 80;

// "  name" and its explanation from column 25, wrapped at the terminal's width.
std::string helpEntry(std::string_view name, std::string_view text) {
  std::string entry = "  " + std::string(name);
  size_t column = entry.size();
  if (column + 1 > kHelpColumn) {
    entry += "\n";
    column = 0;
  }
  entry.append(kHelpColumn - column, ' ');
  column = kHelpColumn;
  // Splitting at white space means that runs of spaces or line breaks in the text come out as a
  // single space or a wrap.
  std::istringstream words{std::string(text)};
  std::string word;
  bool first = true;
  while (words >> word) {
    // The 1 is the space before the word. At column 74 a word of 5 letters still fits, ending at
    // 80, and one of 6 moves to the next line. A word longer than the room is not split and runs
    // past the width.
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

// Replaces each occurrence of `mark` in place. The search goes on behind the inserted value, so a
// value that contains the mark is not replaced again. `mark` must not be empty: it would be found
// at every position and the loop would not end.
void replaceAll(std::string& text, std::string_view mark, const std::string& value) {
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
    text.replace(at, mark.size(), value);
}

}  // namespace

// Puts the help together from the fixed texts, the server's method table and kOptions, so a new
// control method or option appears here without an edit to this function.
std::string usage() {
  std::string text = kStartUp;
  for (const auto& method : server::methods())
    if (method.family == server::Family::Control) text += helpEntry(method.name, method.summary);
  text += "\nOptions:\n";
  for (const Option& option : kOptions) {
    // A copy, because the table is constant and the marks are replaced by the port numbers in the
    // text itself.
    std::string help(option.help);
    replaceAll(help, "@CALL@", std::to_string(Defaults::CallPort));
    replaceAll(help, "@EVENTS@", std::to_string(Defaults::EventsPort));
    replaceAll(help, "@PANEL@", std::to_string(Defaults::PanelPort));
    text += helpEntry(option.value.empty() ? std::string(option.name)
                                           : std::string(option.name) + " " + std::string(option.value),
                      help);
  }
  return text + kFiles;
}

// Returns the options only when every argument was understood and the combination is allowed. It
// starts at 1 because argv[0] is the program's own name.
ProgramOptions parseCommandLine(int argc, char** argv) {
  ProgramOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (name == "-h") name = "--help";
    const Option* option = nullptr;
    // The whole name must match: abbreviations and the "--seed=7" form are unknown options, and so
    // is a bare word, as there are no positional arguments.
    for (const Option& candidate : kOptions)
      if (candidate.name == name) option = &candidate;
    if (!option) usageError("unknown option " + std::string(name));
    std::string value;
    if (!option->value.empty()) {
      if (i + 1 >= argc) usageError(std::string(name) + " needs a value");
      // Moves past the value so that the loop does not read it as an option. It is taken whatever
      // it looks like: "--state --help" names a state file called "--help".
      value = argv[++i];
    }
    // Applied in the order typed, so a repeated option overrides the earlier one: "--seed 1 --seed
    // 2" leaves 2.
    option->apply(options, option->name, value);
  }
  // positive() accepts nothing at or below 0, so a speed given on the command line always meets
  // the first half of this test.
  if (options.scenarioSpeed > 0 && options.scenarioFile.empty()) usageError("--scenario-speed needs --scenario");
  // fileName() refuses an empty --exam, so an empty string here means that the option was not
  // given.
  const bool examining = !options.exam.empty();
  if (!examining && (!options.examRun.empty() || options.examClient || !options.junitFile.empty()))
    usageError("--exam-run, --exam-client and --junit need --exam");
  // The two need different clocks: a scenario runs on the manual clock, an exam on the real one.
  if (examining && !options.scenarioFile.empty()) usageError("--exam and --scenario do not go together");
  // An exam listens on the server's tap, which a recording would need for itself.
  if (examining && !options.server.recordFile.empty()) usageError("--record does not go with --exam");
  return options;
}

}  // namespace pomra::program
