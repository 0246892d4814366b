// A recorded session as a file: JSON Lines, a header first, then one entry per
// happening. What the recorder writes and the replay reads share this one place:
// the header's starting state, the placeholders of secrets, and how two lines differ.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Forecourt.h"

namespace pomra::server::record {

constexpr int kFormatVersion = 1;

// What a recording writes in place of a secret, and the replay in place of its own.
inline constexpr std::string_view kSecret = "<secret>";  // the control token
inline constexpr std::string_view kOtherSecret = "<another secret>";  // any other value of a secret parameter
inline constexpr std::string_view kSession = "<session>";  // the session token a logon answers
// The session token that the logon on a calls connection answered, as a Subscribe presents it.
std::string sessionOf(uint64_t connection);
std::optional<uint64_t> sessionConnection(std::string_view placeholder);

// What the state file keeps, as the header carries it.
nlohmann::json savedToJson(const SavedStation& saved);
SavedStation savedFromJson(const nlohmann::json& json);
// What the station owes now, as a state file would carry it on.
SavedStation snapshot(const Forecourt& forecourt);

// Puts placeholders in the place of secrets: the control token, every parameter the
// method table marks secret, and the session tokens that logons answer (remembered
// with the calls connection that logged on, so that a Subscribe names its logon).
class Scrubber {
 public:
  explicit Scrubber(std::string controlToken = {}) : controlToken_(std::move(controlToken)) {}

  std::string request(std::string_view line) const;
  // A reply to `request` on `connection`.
  std::string reply(uint64_t connection, std::string_view request, std::string_view line);
  // Any other line (an event).
  std::string other(std::string_view line) const;
  // The session token the logon on `connection` answered; none yet.
  std::optional<std::string> session(uint64_t connection) const;
  // The connection has closed: its logon's token is only looked for where a Subscribe presents it.
  void closed(uint64_t connection);

 private:
  std::string known(std::string line) const;

  std::string controlToken_;
  std::map<std::string, uint64_t> sessions_;  // token -> the calls connection that logged on
  std::map<uint64_t, std::string> live_;      // the tokens of connections still open, looked for in every line
};

// How two lines differ, readably: the first member that differs, with both values;
// empty when they are the same.
std::string difference(std::string_view expected, std::string_view got);

}  // namespace pomra::server::record
