// The library's one connection to the server, process-wide: the calls
// connection, the events connection of an event client, and the event queue
// that ProcessEvents fills. Used from one thread at a time; owns no thread.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include <nlohmann/json.hpp>

#include "LineSocket.h"
#include "Outputs.h"

namespace pomra::library {

// Events waiting in the queue at most. When the queue is full ProcessEvents
// stops reading the events connection: the rest waits, unread and not lost,
// in the connection until the queue is drained (the server disconnects a
// client whose backlog grows past its own limit).
inline constexpr std::size_t kEventQueueCapacity = 100'000;

struct QueuedEvent {
  int16_t type = 0;
  std::string record;  // the text of the notification's Record object, read when fetched
};

class Session {
 public:
  static Session& instance();

  int32_t logon(int32_t clientID, int16_t clientType, const std::string& serverName, uint16_t callPort,
                uint16_t eventsPort, int32_t callTimeoutMs);
  int32_t logoff();
  int32_t testConnection();

  // Sends the request, waits for its reply and fills the request's outputs.
  int32_t perform(Request& request);

  // Moves every event that has arrived into the queue without waiting.
  int32_t processEvents();
  int32_t eventsCount(int32_t* count) const;
  int32_t nextEventType(int16_t* type) const;
  int32_t discardNextEvent();
  // Removes the head event and, when it is of `type`, fills `outputs` from it.
  int32_t fetchEvent(int16_t type, Outputs& outputs);

 private:
  enum class State {
    LoggedOff,  // no logon, or logged off: every call fails with NotConnected
    Connected,
    Lost,       // the connection failed: calls fail with ConnectionLost until the next logon or logoff
  };

  Session() = default;
  int32_t call(const char* method, const nlohmann::json& params, nlohmann::json& result);
  int32_t exchange(const char* method, const nlohmann::json& params, nlohmann::json& result,
                   Clock::time_point deadline);
  int32_t acceptEvent(const std::string& line);
  void loseConnection();
  void reset();

  State state_ = State::LoggedOff;
  LineSocket calls_;
  LineSocket events_;
  bool eventClient_ = false;
  std::chrono::milliseconds callTimeout_{0};
  int64_t nextId_ = 1;
  int64_t nextSeq_ = 1;
  std::deque<QueuedEvent> queue_;
};

// The library's result code for a JSON-RPC error code.
int32_t resultFromErrorCode(int64_t errorCode);

}  // namespace pomra::library
