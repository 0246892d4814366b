// One TCP connection that carries newline-delimited messages, with every wait
// bounded by a deadline. Plain non-blocking sockets (platform/Socket.h): the
// library runs on its caller's thread and owns no thread, and every blocking
// step (connect, send, receive) must end by a deadline the caller chose.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <vector>

#include "platform/Socket.h"
#include "pomra_codes.h"

namespace pomra::library {

// Longest line accepted, newline included.
inline constexpr std::size_t kMaxLineBytes = Defaults::MaxLineBytes;

enum class IoStatus {
  Ok,          // done: a line was handed out, or everything was sent
  WouldBlock,  // nothing complete has arrived yet (non-waiting reads only)
  Timeout,     // the deadline passed first
  Closed,      // the peer closed the connection, or it failed
  Oversized,   // a line longer than kMaxLineBytes arrived; its bytes are skipped
};

using os::Endpoint;

class LineSocket {
 public:
  LineSocket() = default;
  ~LineSocket() { close(); }
  LineSocket(const LineSocket&) = delete;
  LineSocket& operator=(const LineSocket&) = delete;

  // Resolves `host` and connects to the first of its addresses that accepts
  // before `deadline`. Answers a result code: 0, InvalidAddress, ConnectFailed
  // or Timeout. On success `connected` is the address used.
  int32_t connect(const std::string& host, uint16_t port, Clock::time_point deadline, Endpoint* connected);
  // Connects to `endpoint` with another port.
  int32_t connect(const Endpoint& endpoint, uint16_t port, Clock::time_point deadline);

  bool isOpen() const { return socket_ != os::kNoSocket; }
  void close();

  // Lets a wait of up to `limit` for a line be one blocking receive, with the
  // kernel's receive time-out set to `limit` once here, instead of a
  // receive, a poll and another receive: a call whose reply comes at once
  // then costs one send and one receive. Waits that start with less than
  // `limit` left until their deadline still poll.
  void setWaitLimit(std::chrono::milliseconds limit);

  // Sends all of `data`. Timeout with part of it sent leaves the stream cut
  // mid-message; the caller must then give the connection up.
  IoStatus sendAll(std::string_view data, Clock::time_point deadline, bool* partlySent);

  // The next complete line, without its newline, waiting until `deadline`.
  IoStatus readLine(std::string& line, Clock::time_point deadline);
  // The next complete line if it has arrived; never waits.
  IoStatus tryReadLine(std::string& line);

  // True when the peer is known to have closed: nothing is waiting and the
  // end of the stream has arrived. Never waits and consumes nothing.
  bool peerHasClosed() const;
  // True when received bytes wait to be read, here or in the connection.
  bool hasPending() const;

 private:
  // Moves one complete line out of the buffer when there is one.
  bool extractLine(std::string& line, IoStatus& status);
  // Receives what has arrived; waits up to `deadline` when `wait` is set.
  IoStatus receive(bool wait, Clock::time_point deadline);
  int32_t connectTo(const Endpoint& endpoint, Clock::time_point deadline);

  os::SocketHandle socket_ = os::kNoSocket;
  Clock::duration waitLimit_{0};  // zero: every wait polls
  std::vector<char> chunk_;  // one receive's worth of bytes
  std::string buffer_;     // received bytes; buffer_[head_..] not yet handed out
  std::size_t head_ = 0;
  std::size_t scanned_ = 0;  // bytes from head_ known to hold no newline
  bool skipping_ = false;    // dropping the rest of an oversized line
};

}  // namespace pomra::library
