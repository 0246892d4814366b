// Logon, logoff and the connection check with its reconnect, as the window's
// buttons run them, apart from the window: what they call, what they write to
// the log and which state the connection controls are left in.
#pragma once

#include <cstdint>

#include <QString>

#include "MessageLog.h"
#include "PomraClient.h"
#include "pomra_codes.h"

// The state of the connection controls as the window shows it.
struct ConnectionState {
  bool addressEnabled = true;  // the server address can be edited: the logon button logs on
  bool modeEnabled = true;     // the events-mode box can be changed
  bool showsLogoff = false;    // the logon button reads "Logoff"
  bool operator==(const ConnectionState&) const = default;
};

// What a logon sends besides the fixed client ID and timeout.
struct LogonRequest {
  QString address;          // as typed, blanks and all
  bool eventsMode = false;  // client type 7 (events) instead of 1 (polling)
  uint16_t callPort = pomra::Defaults::CallPort;
  uint16_t eventsPort = pomra::Defaults::EventsPort;
};

// The logon button: logs on while the address can be edited (then sets the
// server's clock), logs off otherwise. A refused logon leaves the controls as
// they were; a logoff frees them whatever the library answers.
void LogonOrLogoff(TPomraClient& lib, MessageLog& log, ConnectionState& state, const LogonRequest& request);

// The check button: tests the connection; when that fails, frees the address
// and logs on again.
void CheckConnection(TPomraClient& lib, MessageLog& log, ConnectionState& state, const LogonRequest& request);
