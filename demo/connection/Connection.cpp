/*
 * Turns the logon and check buttons into library calls, log lines and a new ConnectionState.
 * addressEnabled alone picks the direction, so CheckConnection reconnects by setting it and
 * calling LogonOrLogoff.
 */
#include "Connection.h"

#include <QDateTime>

#include "BStr.h"
#include "Formats.h"

namespace {

constexpr int32_t kClientId = 25;
constexpr int16_t kPollingClient = 1;
constexpr int32_t kCallTimeout = 10000;

}  // namespace

void LogonOrLogoff(TPomraClient& lib, MessageLog& log, ConnectionState& state, const LogonRequest& request) {
  if (!state.addressEnabled) {
    log.AddMessage(QStringLiteral("Desconectando do servidor: ") + request.address);
    GoodResult(lib, log, lib.ClientLogoff());
    state = ConnectionState{};
    return;
  }
  log.AddMessage(QStringLiteral("Conectando no servidor: ") + request.address);
  int32_t res = 0;
  {
    const BStr serverName(request.address);  // released right after the call
    res = lib.ClientLogonEx(kClientId, request.eventsMode ? pomra::ClientType::Events : kPollingClient, serverName.get(),
                            request.callPort, request.eventsPort, kCallTimeout, 0, 0, 0);
  }
  if (!GoodResult(lib, log, res)) return;
  // Address and mode locked, button reading "Logoff". Set before the clock call, so a failed
  // SetDateTime still leaves the controls logged on.
  state = ConnectionState{false, false, true};
  if (GoodResult(lib, log, lib.SetDateTime(pomra::format::oleDate(QDateTime::currentDateTime())))) {
    log.AddMessage(QStringLiteral("Data e Hora do concentrador atualizada com sucesso"));
  }
}

void CheckConnection(TPomraClient& lib, MessageLog& log, ConnectionState& state, const LogonRequest& request) {
  if (GoodResult(lib, log, lib.TestConnection())) {
    log.AddMessage(QStringLiteral("Conexao com PomraServer OK!"));
    return;
  }
  // A state left by an earlier logon would otherwise send the call below into the logoff branch.
  state.addressEnabled = true;
  LogonOrLogoff(lib, log, state, request);
}
