// pomra-replay: plays a recorded session again against this build's server and
// compares every reply and event with the recording.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "Replay.h"

namespace {

// When asked for, this text goes to stdout with status 0; after wrong arguments it goes to stderr
// with status 2, so a script that reads stdout gets no usage text in place of a result.
const char* const kUsage = R"(Usage: pomra-replay [--verbose] FILE
       pomra-replay --help | --version

Plays a session that pomra-server recorded (--record, or sim.Record) against
this build's server: starts it in-process from the recording's header (the
station, its options and its starting state) on the manual clock, opens the
recorded connections over loopback, sends the recorded requests and control
actions and moves the clock in the recorded order, and compares every reply
and event with the recording. Secrets were recorded as placeholders; the
replay puts its own in their place and compares them as placeholders.

Exit status: 0 when everything matches (one summary line on stdout), 1 at the
first difference (printed readably on stdout), 2 when the file cannot be
played or was cut (it ends without the end entry that a recording's last line
is, as when the server died or the disk filled; the message names the last
entry read). --verbose copies the server's log to stderr.
)";

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  std::string file;
  // Help and version return from inside the loop, so arguments after them are not looked at.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--version") {
      std::cout << "pomra-replay " POMRA_SERVER_VERSION "\n";
      return 0;
    }
    if (arg == "--verbose") {
      verbose = true;
    } else if (file.empty() && !arg.starts_with("--")) {
      // Only one name is taken: with `a b`, `file` already holds `a` when `b` arrives, so `b` is
      // reported as unexpected. A name like `-x` passes as a file.
      file = arg;
    } else {
      std::cerr << "pomra-replay: unexpected " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (file.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "pomra-replay: cannot read " << file << "\n";
    return 2;
  }
  std::vector<std::string> lines;
  // A last line without a newline is still kept, so a recording cut in mid-line reaches the replay
  // with its partial line.
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  try {
    return pomra::workbench::replayRecording(file, std::move(lines), verbose);
  } catch (const std::exception& e) {
    // A cut recording also ends with 2, but by replayRecording's return value and without an
    // exception.
    std::cerr << "pomra-replay: " << file << ": cannot play: " << e.what() << "\n";
  }
  return 2;
}
