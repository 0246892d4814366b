/*
 * Runs a pomra-server child process and speaks JSON-RPC to it. The constructor starts the server,
 * waits until it listens, connects and authenticates with the token the server leaves in a file,
 * so a constructed object is ready for requests. Each later request goes through call(), which
 * turns failures into exceptions. The destructor closes the connection before it stops the
 * process.
 */
#include "ServerProcess.h"

#include <stdexcept>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTest>
#include <unistd.h>

#include "pomra_codes.h"

QString loopbackAddressForThisProcess() {
  const int host = 2 + static_cast<int>(getpid() % 250);
  return QStringLiteral("127.0.%1.%2").arg(1 + static_cast<int>((getpid() / 250) % 250)).arg(host);
}

ServerProcess::ServerProcess(const QString& address)
    : address_(address),
      tokenFile_(QDir::temp().filePath(QStringLiteral("pomra-e2e-control-token-%1").arg(getpid()))) {
  // A file left by an earlier process with the same ID must not be taken for this server's token.
  QFile::remove(tokenFile_);
  process_.setProgram(QStringLiteral(POMRA_SERVER_PATH));
  process_.setArguments({QStringLiteral("--listen"), address, QStringLiteral("--call-port"),
                         QString::number(pomra::Defaults::CallPort), QStringLiteral("--events-port"),
                         QString::number(pomra::Defaults::EventsPort), QStringLiteral("--traffic"),
                         QStringLiteral("off"), QStringLiteral("--manual-clock"),
                         // Each test starts from the station as configured: nothing kept across runs.
                         QStringLiteral("--state"), QStringLiteral(":memory:"),
                         // The control token is read from its file, as an operator would.
                         QStringLiteral("--control-token-file"), tokenFile_});
  process_.start();
  if (!process_.waitForStarted(10000)) throw std::runtime_error("pomra-server did not start");
  QDeadlineTimer deadline(15000);
  QByteArray out;
  // Output is gathered across reads, because the word may arrive split between two of them.
  while (!out.contains("listening")) {
    // A server that exits early ends the wait at once instead of using up the 15 seconds.
    if (deadline.hasExpired() || process_.state() == QProcess::NotRunning) {
      throw std::runtime_error("pomra-server did not listen: " + log().toStdString());
    }
    process_.waitForReadyRead(100);
    out += process_.readAllStandardOutput();
  }
  connection_.emplace(address.toStdString(), pomra::Defaults::CallPort);
  QFile token(tokenFile_);
  if (!token.open(QIODevice::ReadOnly)) throw std::runtime_error("no control token file");
  call("sim.Authenticate", {{"Token", token.readLine().trimmed().toStdString()}});
}

ServerProcess::~ServerProcess() {
  connection_.reset();
  process_.terminate();
  if (!process_.waitForFinished(10000)) process_.kill();
  QFile::remove(tokenFile_);
}

// Reading empties the buffer, so a second call returns only what came since the first.
QString ServerProcess::log() { return QString::fromUtf8(process_.readAllStandardError()); }

nlohmann::json ServerProcess::call(const std::string& method, const nlohmann::json& params) {
  nlohmann::json reply;
  try {
    reply = connection_->request(method, params);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(method + ": " + e.what());
  }
  // An error reply throws just as a failed request does, with the method's name in front.
  if (reply.contains("error")) throw std::runtime_error(method + " failed: " + reply["error"].dump());
  return reply["result"];
}

void ServerProcess::logonAsObserver() { call("ClientLogonEx", {{"ClientID", 99}, {"ClientType", 1}}); }
