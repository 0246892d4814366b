// What a recording of a session hears: the connections opening and closing, every
// line read and written on them, and every step of the real clock, in the order the
// io thread handles them. The network and the server call it only when one is set.
#pragma once

#include <cstdint>
#include <string_view>

namespace pomra::server::record {

class Tap {
 public:
  virtual ~Tap() = default;
  // Connection 0 is the peer inside the process (the panel).
  virtual void opened(uint64_t connection, bool calls) = 0;
  virtual void closed(uint64_t connection) = 0;
  virtual void request(uint64_t connection, std::string_view line) = 0;
  virtual void reply(uint64_t connection, std::string_view line) = 0;
  // One event line (newline included) queued on an events connection.
  virtual void event(uint64_t connection, std::string_view line) = 0;
  // The real clock moved the model on this many milliseconds.
  virtual void step(int64_t milliseconds) = 0;
};

}  // namespace pomra::server::record
