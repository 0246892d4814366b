// A real pomra-server started as a child process on one loopback address with
// the default ports (5123 and 5124), and a plain JSON-RPC client to speak to it.
#pragma once

#include <optional>

#include <QProcess>
#include <QString>
#include <nlohmann/json.hpp>

#include "LineClient.h"

class ServerProcess {
 public:
  // Starts the server on `address` with the manual clock and no traffic.
  explicit ServerProcess(const QString& address);
  ~ServerProcess();

  const QString& address() const { return address_; }
  // Everything the server wrote to standard error so far.
  QString log();

  // Calls a method and returns its result; throws std::runtime_error with the
  // error's code and message on an error reply or when no reply comes in time.
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object());
  nlohmann::json sim(const std::string& method, const nlohmann::json& params = nlohmann::json::object()) {
    return call("sim." + method, params);
  }
  // Logs this connection on as a second, polling client, so that the test can
  // read the station as any client sees it.
  void logonAsObserver();

 private:
  QString address_;
  QString tokenFile_;
  QProcess process_;
  std::optional<pomra::workbench::LineClient> connection_;
};

// A loopback address of its own for each test process, so that servers of
// tests running side by side never share the fixed ports.
QString loopbackAddressForThisProcess();
