// Plays a session that pomra-server recorded again against this build's server,
// started in-process from the recording's header on the manual clock, over real
// loopback connections, in the recorded order, and compares every reply and event
// line with the recording.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace pomra::workbench {

// Something the recording holds that cannot be played.
struct Unplayable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Plays the recording's lines (`file` names it in messages); with `verbose` the server's
// log goes to stderr. Returns 0 when every reply and event matches (one summary line on
// stdout), 1 at the first difference (printed on stdout), 2 when the recording ends
// without its end entry: it was cut (said on stderr, with the last entry read). Throws
// Unplayable (or another std::exception) when the recording cannot be played.
int replayRecording(const std::string& file, std::vector<std::string> lines, bool verbose);

}  // namespace pomra::workbench
