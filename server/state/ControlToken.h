// The control token: the secret that the simulator's operator presents to use
// the control methods (sim.*) and the browser panel.
//
// It lives in a file that only the server's user (and, when asked for, one
// group) can read; the server prints that file's path, never the token, on
// stderr at start-up.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pomra::server {

// A token file that cannot be read, written or trusted; what() says why and names the file.
class ControlTokenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ControlToken {
 public:
  static constexpr size_t kRandomBytes = 32;  // 64 hex digits

  // A fresh token from the system's random source.
  static ControlToken generate();

  explicit ControlToken(std::string value);

  const std::string& value() const { return value_; }

  // Compares in time that does not depend on where the texts differ.
  bool matches(std::string_view presented) const;

 private:
  std::string value_;
};

// Where the server keeps its files by default: $XDG_STATE_HOME/pomra-server,
// else ~/.local/state/pomra-server (HOME, else the user's home from the
// password database).
std::filesystem::path defaultStateDirectory();

// The token file's default place: beside the state.
std::filesystem::path defaultControlTokenFile();

struct ControlTokenFileOptions {
  std::filesystem::path file;
  // A group that may read the file as well (mode 0640), for a system service
  // whose administrators read the token; none: mode 0600.
  std::optional<std::string> group;
  // true: a token already in the file is used; false: a fresh one replaces it.
  bool keepExisting = false;
};

// A token chosen for its file and not yet written there: a server starts with it
// and saves it once it serves, so that a start that fails leaves no token behind.
class PendingControlToken {
 public:
  const ControlToken& token() const { return token_; }
  // Writes a fresh token into its file (creating its folder, mode 0700, when
  // missing); a token read from the file leaves it as it is. Throws ControlTokenError.
  void save() const;

 private:
  friend PendingControlToken prepareControlToken(const ControlTokenFileOptions& options);
  PendingControlToken(ControlToken token, std::filesystem::path file, std::optional<gid_t> group, bool fresh);

  ControlToken token_;
  std::filesystem::path file_;
  std::optional<gid_t> group_;  // may read the file as well
  bool fresh_;
};

// With keepExisting and an existing file, reads the token from it; else makes a
// fresh one for it. An existing file that anyone but its owner (and the named
// group) may read or write, or that belongs to another user, or that is not a
// regular file, is refused, as is a group that does not exist. Throws ControlTokenError.
PendingControlToken prepareControlToken(const ControlTokenFileOptions& options);

// prepareControlToken, then save.
ControlToken setUpControlToken(const ControlTokenFileOptions& options);

}  // namespace pomra::server
