// The library's one connection to the server, process-wide: the calls
// connection, the events connection of an event client, and the event queue
// that ProcessEvents fills. Used from one thread at a time; owns no thread.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "LineSocket.h"
#include "Messages.h"
#include "Outputs.h"

namespace pomra::library {

// Events waiting in the queue at most. When the queue is full ProcessEvents
// stops reading the events connection: the rest waits, unread and not lost,
// in the connection until the queue is drained (the server disconnects a
// client whose backlog grows past its own limit).
inline constexpr std::size_t kEventQueueCapacity = 100'000;
// The memory the queued events may hold at most. Past it ProcessEvents stops
// reading in the same way, and says so (EventQueueFull): a server that sends
// huge records cannot grow the caller without bound.
inline constexpr std::size_t kEventQueueBytes = 64 * 1024 * 1024;

struct QueuedEvent {
  int16_t type = 0;
  Record record;  // read once on arrival; a fetch takes its outputs from it

  std::size_t bytes() const { return sizeof(QueuedEvent) + record.bytes(); }
};

class Session {
 public:
  static Session& instance();

  int32_t logon(int32_t clientID, int16_t clientType, const std::string& serverName, uint16_t callPort,
                uint16_t eventsPort, int32_t callTimeoutMs);
  int32_t logoff();
  int32_t testConnection();

  // The buffer that each request is written into, reused from call to call.
  std::string& requestBuffer() { return request_; }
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
  int32_t call(Request& request);
  int32_t exchange(Request& request, Clock::time_point deadline);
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
  std::size_t queueBytes_ = 0;  // what the queued events hold
  std::string request_;         // the request line being written
  std::string line_;            // the line being read
  Notification notification_;   // the notification being read
};

}  // namespace pomra::library
