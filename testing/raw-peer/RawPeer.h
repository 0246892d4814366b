// Test helpers that speak the wire directly: a second client (the library
// holds one connection per process), and a scripted server for the faults
// the real server cannot be made to show.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace pomra::testing {

// A blocking TCP connection with a receive time-out, reading lines.
class LineConnection {
 public:
  LineConnection() = default;
  explicit LineConnection(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  ~LineConnection();
  LineConnection(LineConnection&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) { other.fd_ = -1; }
  LineConnection& operator=(LineConnection&& other) noexcept;

  static LineConnection connectTo(uint16_t port);
  bool isOpen() const { return fd_ >= 0; }
  void writeAll(const std::string& bytes);
  // The next line without its newline; false when the time-out passes or the peer closes.
  bool readLine(std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void shutdownBoth();
  void close();

 private:
  int fd_ = -1;
  std::string buffer_;
};

// A listening socket on 127.0.0.1 at a port the system picks.
class LineListener {
 public:
  LineListener();
  ~LineListener();
  LineListener(const LineListener&) = delete;
  LineListener& operator=(const LineListener&) = delete;

  uint16_t port() const { return port_; }
  // The next connection; a closed one (isOpen() false) once shutdown() was called.
  LineConnection accept();
  // Ends a waiting or later accept().
  void shutdown();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A second client over raw JSON-RPC: its own logon and, optionally, events.
class RawClient {
 public:
  RawClient(uint16_t callPort, uint16_t eventsPort, int32_t clientId, int16_t clientType);
  // The reply's "result"; throws std::runtime_error("error <code>") on an error reply.
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object());
  // The error code of a call that must fail (0 when it succeeded).
  int64_t errorOf(const std::string& method, const nlohmann::json& params = nlohmann::json::object());
  // The next event notification's params; throws when none comes in time.
  nlohmann::json nextEvent();

 private:
  LineConnection calls_;
  LineConnection events_;
  int64_t nextId_ = 1;
};

// A stand-in server on 127.0.0.1 whose replies a test scripts. It answers the
// logon itself and hands every later request to `respond`.
class ScriptedServer {
 public:
  struct Action {
    std::string bytes;   // sent as they stand (lines need their own newline)
    bool hold = false;   // send `bytes` only once release() is called
    bool close = false;  // close the calls connection after sending
  };
  // A reply line for `request` with `result`.
  static std::string replyTo(const nlohmann::json& request, const nlohmann::json& result);

  ScriptedServer();
  ~ScriptedServer();
  uint16_t callPort() const { return callListener_.port(); }
  uint16_t eventsPort() const { return eventsListener_.port(); }

  // Set before the client logs on; called on the server's thread.
  std::function<Action(const nlohmann::json& request)> respond;
  // Sends the held bytes.
  void release();
  // Writes to the events connection, once the client has subscribed; false
  // when there is none or the client has gone.
  bool sendEvents(const std::string& bytes);
  void closeEvents();
  // The subscribe line the client sent.
  std::string subscribeLine();
  int requestsSeen();

 private:
  void serveCalls();

  LineListener callListener_;
  LineListener eventsListener_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  bool stopping_ = false;
  int callFd_ = -1;
  int requests_ = 0;
  LineConnection events_;
  std::string subscribe_;
  std::thread callThread_;
  std::thread eventsThread_;
};

}  // namespace pomra::testing
