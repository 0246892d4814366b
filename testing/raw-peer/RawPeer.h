// A raw peer for the library's tests and benchmarks: a stand-in server whose
// replies a test scripts, for the faults the real server cannot be made to show.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "LineClient.h"

namespace pomra::testing {

using workbench::LineClient;
using workbench::LineListener;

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
  std::optional<LineClient> events_;
  std::string subscribe_;
  std::thread callThread_;
  std::thread eventsThread_;
};

}  // namespace pomra::testing
