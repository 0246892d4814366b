/*
 * Runs a Server inside the test's own process, on a thread that drives its io_context, and offers
 * blocking calls to it. The constructor settles the options, builds the server and then starts the
 * thread. call() goes through a real client connection, opened when first needed and reused under
 * callMutex, and logs on or authenticates as the method requires. The destructor closes that
 * connection, stops the server on its own thread, joins, and only then destroys it.
 */
#include "TestServer.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include <asio.hpp>

#include "ControlToken.h"
#include "LineClient.h"
#include "Server.h"
#include "StationFile.h"

namespace pomra::server::testing {

namespace {

constexpr int32_t kTestClientId = 999999;  // the client that call() logs on as
constexpr auto kReplyDeadline = std::chrono::seconds(20);

}  // namespace

struct TestServer::Impl {
  asio::io_context io;
  std::unique_ptr<Server> server;
  std::thread thread;

  // call()'s own connection, opened and logged on when first needed.
  std::mutex callMutex;
  std::optional<pomra::workbench::LineClient> connection;
  bool loggedOn = false;
  bool authenticated = false;
  int64_t nextId = 1;
  std::string controlToken = ControlToken::generate().value();

  // Both flags describe the current connection, so a new one starts with neither; nextId keeps
  // counting across connections.
  void connect() {
    connection.emplace(server->callPort());
    loggedOn = false;
    authenticated = false;
  }

  // Messages with another id, or none, are passed over: while waiting for 5, one with id 4 is
  // dropped. The deadline applies to each message read, not to the whole exchange.
  nlohmann::json exchange(const std::string& method, const nlohmann::json& params) {
    const int64_t id = nextId++;
    connection->send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    for (;;) {
      const nlohmann::json reply = connection->readMessage(kReplyDeadline);
      if (!reply.is_object()) throw std::runtime_error("TestServer: malformed reply");
      if (reply.value("id", nlohmann::json()) != id) continue;
      if (reply.contains("error")) {
        const auto& e = reply["error"];
        throw CallError(e.value("code", 0), e.value("message", std::string()));
      }
      return reply.value("result", nlohmann::json());
    }
  }
};

TestServer::TestServer(TestServerOptions options) : impl_(std::make_unique<Impl>()) {
  ServerOptions o;
  o.callPort = 0;
  o.eventsPort = 0;
  o.traffic = options.traffic;
  o.seed = options.seed;
  // 0 means not set and keeps the default in ServerOptions.
  if (options.cashierDelayMs) o.staff.cashierDelayMs = options.cashierDelayMs;
  o.manualClock = options.manualClock;
  o.stateFile = options.stateFile;
  o.ioUring = options.ioUring;
  o.controlToken = impl_->controlToken;
  // A fixed start keeps the date-times of a manual-clock run the same from run to run.
  if (options.manualClock) o.startDateTime = 45658.0 + 8.0 / 24.0;  // 1 January 2025, 08:00
  if (std::getenv("POMRA_TEST_SERVER_LOG"))
    o.log = [](const std::string& line) { std::cerr << "[pomra-server] " << line << std::endl; };
  Station station = options.stationFile.empty() ? builtInStation() : loadStationFile(options.stationFile);
  // io.run() returns as soon as it has no work, so the server is built before the thread starts.
  impl_->server = std::make_unique<Server>(impl_->io, o, std::move(station));
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard<std::mutex> lock(impl_->callMutex);
    impl_->connection.reset();
  }
  // Posted so that stop() runs on the thread that runs the server's handlers. join() returns once
  // run() has ended, after which nothing else uses the server.
  asio::post(impl_->io, [this] { impl_->server->stop(); });
  impl_->thread.join();
  impl_->server.reset();
}

uint16_t TestServer::callPort() const { return impl_->server->callPort(); }
uint16_t TestServer::eventsPort() const { return impl_->server->eventsPort(); }
const std::string& TestServer::controlToken() const { return impl_->controlToken; }

nlohmann::json TestServer::call(const std::string& method, const nlohmann::json& params) {
  // Held for the whole call, so threads take turns and one reads no reply meant for another.
  std::lock_guard<std::mutex> lock(impl_->callMutex);
  if (!impl_->connection) impl_->connect();
  const bool simulation = method.rfind("sim.", 0) == 0;
  try {
    if (simulation && !impl_->authenticated) {
      impl_->exchange("sim.Authenticate", {{"Token", impl_->controlToken}});
      impl_->authenticated = true;
    }
    // A test's own ClientLogonEx goes out as it is, without a logon as kTestClientId before it. If
    // a logon fails, loggedOn stays false and the next call tries again.
    if (!simulation && !impl_->loggedOn && method != "ClientLogonEx") {
      impl_->exchange("ClientLogonEx", {{"ClientID", kTestClientId}, {"ClientType", 1}});
      impl_->loggedOn = true;
    }
    nlohmann::json result = impl_->exchange(method, params);
    if (method == "ClientLogonEx") impl_->loggedOn = true;
    if (method == "ClientLogoff") impl_->connection.reset();  // the server closes the connection after a logoff
    return result;
  } catch (const CallError&) {
    // An error reply is a complete answer, so the connection is still in step and is kept.
    throw;
  } catch (...) {
    impl_->connection.reset();  // a broken connection is opened afresh by the next call
    throw;
  }
}

}  // namespace pomra::server::testing
