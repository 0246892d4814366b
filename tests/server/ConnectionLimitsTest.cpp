// The network's limits on connections: a full server tells a newcomer so before it
// closes, and counts the refusals; output that a peer leaves unread past the send
// deadline closes its connection. The network runs in-process with small limits.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "ControlToken.h"
#include "Endpoint.h"
#include "Forecourt.h"
#include "LineClient.h"
#include "Steps.h"
#include "Network.h"
#include "Simulation.h"
#include "StationFile.h"
#include "pomra_codes.h"

namespace pomra::server::tests {
namespace {

constexpr auto kWait = std::chrono::seconds(20);  // for anything the server does at once; generous for a loaded machine

// The network with the endpoint behind it on its own io thread, on ports the system picks,
// its log kept for the test to read.
class NetworkUnderTest {
 public:
  explicit NetworkUnderTest(Network::Options options)
      : forecourt_(builtInStation(), 45658.0, 1, [](const Event&) {}, {}),
        simulation_(forecourt_, std::nullopt),
        network_(io_, onFreePorts(std::move(options)), [this](const std::string& line) { logged(line); }),
        token_(ControlToken::generate()),
        endpoint_(forecourt_, simulation_, network_, token_, Endpoint::Options{.manualClock = true}, {}) {
    network_.serve(endpoint_, {}, [this](int32_t clientId) { return forecourt_.holdsLocks(clientId); });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~NetworkUnderTest() { stop(); }

  Network& network() { return network_; }
  uint16_t callPort() const { return network_.callPort(); }
  uint16_t eventsPort() const { return network_.eventsPort(); }
  const std::string& token() const { return token_.value(); }


  // Runs `work` on the io thread and returns what it returns.
  template <class Work>
  auto onIo(Work work) {
    auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
    auto result = task->get_future();
    asio::post(io_, [task] { (*task)(); });
    if (result.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("the io thread is stuck");
    return result.get();
  }

  // True once `count` connections hold places, within the wait.
  bool holdsPlaces(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (onIo([&] { return network_.admission().open(); }) != count)
      if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
  }

  // Keeps the io thread waiting until release(), so that what peers do meanwhile is all
  // there when the server next looks.
  void hold() {
    std::promise<void> holding;
    auto holds = holding.get_future();
    release_ = std::promise<void>();
    asio::post(io_, [&holding, released = release_.get_future().share()] {
      holding.set_value();
      released.wait();
    });
    holds.wait();
    held_ = true;
  }
  void release() {
    if (std::exchange(held_, false)) release_.set_value();
  }

  void stop() {
    release();
    if (!thread_.joinable()) return;
    asio::post(io_, [this] { network_.stop(); });
    thread_.join();
  }

  // True once a log line holding `text` has been written, within `timeout`.
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    return logChanged_.wait_for(lock, timeout, [&] { return countLocked(text) > 0; });
  }
  int countLog(const std::string& text) {
    std::lock_guard lock(mutex_);
    return countLocked(text);
  }
  std::string log() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : log_) all += line + "\n";
    return all;
  }

 private:
  static Network::Options onFreePorts(Network::Options options) {
    options.callPort = 0;
    options.eventsPort = 0;
    return options;
  }
  void logged(const std::string& line) {
    {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    }
    logChanged_.notify_all();
  }
  int countLocked(const std::string& text) const {
    int n = 0;
    for (const auto& line : log_) n += line.find(text) != std::string::npos;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable logChanged_;
  std::vector<std::string> log_;
  asio::io_context io_;
  Forecourt forecourt_;
  Simulation simulation_;
  Network network_;
  ControlToken token_;
  Endpoint endpoint_;
  std::thread thread_;
  std::promise<void> release_;
  bool held_ = false;
};

std::string fullServerLine(size_t maxConnections) {
  return R"({"jsonrpc":"2.0","id":null,"error":{"code":)" + std::to_string(code(Result::CallRefused)) +
         R"(,"message":")" + resultText(code(Result::CallRefused)) + ": " + std::to_string(maxConnections) +
         R"( connections are open, the most this server takes"}})";
}

// A logged-on client the server goes on serving.
void expectServed(LineClient& c) { EXPECT_EQ(c.call("GetPumpsCount")["pCount"], 8); }

TEST(ConnectionLimitsTest, AFullServerSaysSoOnEitherPortThenClosesAndServesTheOpenOnes) {
  NetworkUnderTest server(Network::Options{.maxConnections = 2});
  LineClient first(server.callPort());
  LineClient second(server.callPort());
  first.logon(50, 1);
  second.logon(51, 1);
  expectServed(first);
  expectServed(second);
  // Each newcomer writes its first line at once, as the client library does: the server's
  // answer must not be lost to input it never reads.
  const std::pair<uint16_t, json> newcomers[] = {
      {server.callPort(),
       {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ClientLogonEx"}, {"params", {{"ClientID", 60}, {"ClientType", 1}}}}},
      {server.eventsPort(), {{"jsonrpc", "2.0"}, {"method", "Subscribe"}, {"params", {{"Session", "0123"}}}}}};
  for (const auto& [port, firstLine] : newcomers) {
    server.hold();
    LineClient refused(port);
    refused.send(firstLine);
    server.release();
    EXPECT_EQ(refused.readLine(kWait), fullServerLine(2)) << firstLine.dump();
    EXPECT_TRUE(refused.closedWithin(kWait)) << firstLine.dump();
  }
  expectServed(first);
  expectServed(second);
  EXPECT_EQ(server.onIo([&] { return server.network().refusedConnections(); }), 2);
}

TEST(ConnectionLimitsTest, RefusalsAreCountedAndLoggedOncePerStretchOfBeingFull) {
  NetworkUnderTest server(Network::Options{.maxConnections = 1});
  auto holder = std::make_unique<LineClient>(server.callPort());
  holder->logon(50, 1);
  const auto refuseOne = [&] {
    LineClient refused(server.callPort());
    EXPECT_EQ(refused.readLine(kWait), fullServerLine(1));
    EXPECT_TRUE(refused.closedWithin(kWait));
  };
  for (int i = 0; i < 3; ++i) refuseOne();
  EXPECT_EQ(server.onIo([&] { return server.network().refusedConnections(); }), 3);
  EXPECT_EQ(server.countLog("refusing connections"), 1) << server.log();

  // The holder leaves; the next connection is taken on, and the log says how many were refused meanwhile.
  holder.reset();
  ASSERT_TRUE(server.waitForLog("logoff: client 50")) << server.log();
  LineClient next(server.callPort());
  next.logon(51, 1);
  expectServed(next);
  EXPECT_EQ(server.countLog("accepting connections again; connections refused while full: 3"), 1) << server.log();

  // Full again: a new stretch of refusals, whose count the log gives at stop.
  refuseOne();
  EXPECT_EQ(server.onIo([&] { return server.network().refusedConnections(); }), 4);
  EXPECT_EQ(server.countLog("refusing connections"), 2) << server.log();
  server.stop();
  EXPECT_EQ(server.countLog("connections refused while full: 1"), 1) << server.log();
}

// An events connection that takes almost nothing and never reads: a tiny receive buffer,
// and small segments, which keep the server's socket buffer small too, so that the server's
// output soon waits on the connection.
class StalledEventsPeer {
 public:
  StalledEventsPeer(uint16_t port, const std::string& session) : socket_(io_) {
    socket_.open(asio::ip::tcp::v4());
    socket_.set_option(asio::socket_base::receive_buffer_size(4096));
    const int segment = 536;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string subscribe =
        json{{"jsonrpc", "2.0"}, {"method", "Subscribe"}, {"params", {{"Session", session}}}}.dump() + "\n";
    asio::write(socket_, asio::buffer(subscribe));
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

TEST(ConnectionLimitsTest, AnEventsClientThatLeavesItsOutputUnreadIsClosedAtTheSendDeadline) {
  constexpr auto kSendWithin = std::chrono::milliseconds(300);
  NetworkUnderTest server(Network::Options{.sendWithin = kSendWithin});
  LineClient calls(server.callPort());
  StalledEventsPeer events(server.eventsPort(), calls.logon(40, ClientType::Events));
  ASSERT_TRUE(server.waitForLog("events: client 40 subscribed")) << server.log();

  // Events flow in bursts of 256 KiB, each well under the limit on unsent output, until
  // the server gives the client up; a burst that the socket still took waits for the next.
  // Each wait is ten times the deadline: on a busy machine the server's timer may run late,
  // and a burst sent too soon would reach the limit on unsent output first.
  const std::string record = json{{"pEventText", std::string(1000, 'e')}}.dump();
  const auto began = std::chrono::steady_clock::now();
  bool closed = false;
  for (int burst = 0; burst < 32 && !closed; ++burst) {
    server.onIo([&] {
      for (int i = 0; i < 256; ++i) server.network().outbox().record(EventType::Server, record);
    });
    closed = server.waitForLog("logoff: client 40", kSendWithin * 10);
  }
  ASSERT_TRUE(closed) << server.log();
  EXPECT_GE(std::chrono::steady_clock::now() - began, kSendWithin);
  EXPECT_EQ(server.countLog("logoff: client 40 (events connection closed)"), 1) << server.log();
  EXPECT_EQ(server.countLog("closing a connection that left its output unread"), 1) << server.log();
  EXPECT_EQ(server.countLog("does not read"), 0) << "the limit on unsent output came first\n" << server.log();
  EXPECT_TRUE(calls.closedWithin(kWait));  // the logon ended with its events connection
}

// The line a connection closed to make room reads before the close.
bool toldToMakeRoom(LineClient& c, const std::string& why) {
  const auto line = c.readLine(kWait);
  return line && line->find("closed to make room") != std::string::npos && line->find(why) != std::string::npos &&
         c.closedWithin(kWait);
}

TEST(ConnectionLimitsTest, ANewcomerToAFullServerTakesThePlaceOfTheStrangerSilentLongest) {
  NetworkUnderTest server(Network::Options{.maxConnections = 3});
  LineClient oldest(server.callPort());
  LineClient client(server.callPort());
  client.logon(50, 1);
  LineClient younger(server.callPort());
  ASSERT_TRUE(server.holdsPlaces(3));
  LineClient newcomer(server.callPort());
  EXPECT_TRUE(toldToMakeRoom(oldest, "this connection presented nothing"));
  ASSERT_TRUE(server.holdsPlaces(3));
  LineClient next(server.callPort());
  EXPECT_TRUE(toldToMakeRoom(younger, "3 connections are open"));
  newcomer.logon(51, 1);
  next.logon(52, 1);
  for (LineClient* c : {&client, &newcomer, &next}) expectServed(*c);
}

TEST(ConnectionLimitsTest, AnIdleClientMakesRoomButNeverTheOperatorNorOneWithEventsOrALock) {
  NetworkUnderTest server(Network::Options{.maxConnections = 5, .idleClientAfter = std::chrono::milliseconds(200)});
  LineClient control(server.callPort());
  control.authenticate(server.token());
  LineClient locker(server.callPort());
  locker.logon(50, 1);
  lockADelivery(control, locker);
  LineClient eventsClient(server.callPort());
  EventStream events(server.eventsPort(), eventsClient.logon(51, ClientType::Events));
  LineClient idle(server.callPort());
  idle.logon(52, 1);
  ASSERT_TRUE(server.holdsPlaces(5));
  // Until the idle client has been idle long enough, newcomers are refused; then one takes its place.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  std::optional<LineClient> newcomer;
  while (!newcomer && std::chrono::steady_clock::now() < deadline) {
    try {
      LineClient c(server.callPort());
      if (!c.request("ClientLogonEx", {{"ClientID", 53}, {"ClientType", 1}}).contains("error")) newcomer = std::move(c);
    } catch (const std::exception&) {  // refused before its request went out
    }
    if (!newcomer) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the newcomer's pace
  }
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE(toldToMakeRoom(idle, "client 52 made no call"));
  ASSERT_TRUE(server.waitForLog("closing client 52 made no call")) << server.log();
  EXPECT_TRUE(control.call("sim.State").contains("Pumps"));
  for (LineClient* c : {&locker, &eventsClient, &*newcomer}) expectServed(*c);
  // Nobody else may go: the next newcomer is refused.
  LineClient refused(server.callPort());
  EXPECT_EQ(refused.readLine(kWait), fullServerLine(5));
}

TEST(ConnectionLimitsTest, TheReserveTakesOnlyTheControlToken) {
  NetworkUnderTest server(Network::Options{.maxConnections = 1, .operatorReserve = 1});
  LineClient client(server.callPort());
  client.logon(50, 1);
  LineClient stranger(server.callPort());
  const json refused = stranger.request("ClientLogonEx", {{"ClientID", 51}, {"ClientType", 1}});
  EXPECT_EQ(refused["error"]["code"], code(Result::CallRefused));
  EXPECT_NE(refused.dump().find("1 connections are open, the most this server takes; the room left is kept for the control token"),
            std::string::npos)
      << refused;
  // The operator takes the stranger's place in the reserve.
  LineClient control(server.callPort());
  EXPECT_TRUE(toldToMakeRoom(stranger, "presented nothing"));
  control.authenticate(server.token());
  EXPECT_TRUE(control.call("sim.State").contains("Pumps"));
  LineClient full(server.callPort());
  EXPECT_EQ(full.readLine(kWait), fullServerLine(1));
  expectServed(client);
}

}  // namespace
}  // namespace pomra::server::tests
