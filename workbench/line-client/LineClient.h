// The one line client of the workbench, the tests and the benchmarks: a TCP
// connection that writes lines and reads them one at a time with a deadline, so
// that nothing sleeps or hangs, and that notices when the peer closes. LineClient also
// speaks JSON-RPC on it; EventStream reads an events connection in order;
// LineListener takes connections for a peer that plays the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace pomra::workbench {

class LineListener;

class LineClient {
 public:
  // Connects to `port` on 127.0.0.1, or on `host` (a numeric IPv4 or IPv6 address).
  // receiveBuffer > 0 shrinks the socket's receive buffer (before connecting),
  // for clients that stop reading.
  explicit LineClient(uint16_t port, int receiveBuffer = 0);
  LineClient(const std::string& host, uint16_t port, int receiveBuffer = 0);
  ~LineClient();
  LineClient(LineClient&& other) noexcept;
  LineClient& operator=(LineClient&& other) noexcept;

  // The socket, for a reader that times its own sends and receives.
  int fd() const { return fd_; }
  // The most bytes one read takes (64 KiB unless set), for tests of lines
  // that arrive split across reads.
  void setReadSize(std::size_t bytes) { readSize_ = bytes == 0 ? 1 : bytes; }

  // Writes all of `text`; throws std::system_error when the peer is gone.
  void sendRaw(const std::string& text);
  void send(const nlohmann::json& message) { sendRaw(message.dump() + "\n"); }

  // The next line without its newline, or nothing when none came before the
  // deadline or the peer closed (closed() tells which).
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool closed() const { return closed_; }
  // True when the peer closes the connection before the deadline (lines still unread are skipped).
  bool closedWithin(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Ends both directions: a read waiting on this connection, here or at the peer, returns.
  void shutdown();
  // Ends the sending direction only: the peer reads the end of input, and what it still sends can be read.
  void shutdownWrite();

  // The next line as JSON; throws when none comes in time or it is not JSON.
  nlohmann::json readMessage(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends a request and returns the whole reply. When none comes within `timeout`, throws
  // std::runtime_error naming the method and the time-out; the late reply, should it
  // come, is skipped by the next request, so that the connection stays usable.
  nlohmann::json request(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The result, or throws std::runtime_error("error <the error object>").
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The error code of a request expected to fail (0 when it succeeded).
  int32_t errorCode(const std::string& method, const nlohmann::json& params = nlohmann::json::object());
  // Presents the control token, which the control methods (sim.) need.
  void authenticate(const std::string& token) { call("sim.Authenticate", {{"Token", token}}); }
  // Logs on; returns the session that subscribes an events connection.
  std::string logon(int32_t clientId, int16_t clientType);

 private:
  friend class LineListener;
  explicit LineClient(int acceptedFd) : fd_(acceptedFd) {}
  void close();

  int fd_ = -1;
  std::string buffered_;
  std::size_t readSize_ = 65536;
  bool closed_ = false;
  int64_t nextId_ = 1;
  std::set<int64_t> abandoned_;  // ids of requests that timed out, whose replies may still come
};

// An events connection, subscribed with the session of a logon.
class EventStream {
 public:
  EventStream(uint16_t port, const std::string& session, int receiveBuffer = 0);

  // The next event's params ({"Seq","Type","Record"}); throws when none comes
  // in time or its Seq does not follow the last one.
  nlohmann::json next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next event of a type, skipping others; throws when none comes in time.
  nlohmann::json nextOfType(int type, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  LineClient& connection() { return client_; }
  int64_t lastSeq() const { return lastSeq_; }

 private:
  LineClient client_;
  int64_t lastSeq_ = 0;
};

// A listening socket on 127.0.0.1 at a port the system picks.
class LineListener {
 public:
  LineListener();
  ~LineListener();
  LineListener(const LineListener&) = delete;
  LineListener& operator=(const LineListener&) = delete;

  uint16_t port() const { return port_; }
  // The next connection; nothing once shutdown() was called.
  std::optional<LineClient> accept();
  // Ends a waiting or later accept().
  void shutdown();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace pomra::workbench

// The server's tests use these in their own namespace, beside json and the
// chrono literals.
namespace pomra::server::tests {
using ::pomra::workbench::EventStream;
using ::pomra::workbench::LineClient;
using nlohmann::json;
using namespace std::chrono_literals;
}  // namespace pomra::server::tests
