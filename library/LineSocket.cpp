/*
 * Connects a stream socket, sends bytes and cuts what arrives into newline-ended lines. Both line
 * readers loop the same way: extractLine looks in buffer_, and when it finds no line, receive
 * appends another chunk. Between calls head_ marks where the unread bytes start, scanned_ counts
 * those known to hold no newline, and skipping_ means the rest of an oversized line is being
 * dropped.
 */
#include "LineSocket.h"

#include "pomra_codes.h"

namespace pomra::library {
namespace {

constexpr std::size_t kReceiveChunk = 64 * 1024;

// Waits until `socket` is ready for `direction`: Ok, Timeout, or Closed when the wait failed.
IoStatus readyBy(os::SocketHandle socket, os::Direction direction, Clock::time_point deadline) {
  switch (os::waitUntil(socket, direction, deadline)) {
    case os::Ready::Yes:
      return IoStatus::Ok;
    case os::Ready::TimedOut:
      return IoStatus::Timeout;
    case os::Ready::Failed:
      break;
  }
  return IoStatus::Closed;
}

}  // namespace

// Clears the buffered bytes too, so none of them can be read as part of the next connection. The
// wait limit belonged to the closed socket: set it again after each connect.
void LineSocket::close() {
  if (isOpen()) os::closeSocket(socket_);
  socket_ = os::kNoSocket;
  buffer_.clear();
  buffer_.shrink_to_fit();
  chunk_.clear();
  chunk_.shrink_to_fit();
  head_ = scanned_ = 0;
  skipping_ = false;
  waitLimit_ = Clock::duration::zero();
}

void LineSocket::setWaitLimit(std::chrono::milliseconds limit) {
  if (!isOpen() || limit <= std::chrono::milliseconds::zero()) return;
  // Recorded only if the system accepted it, since receive relies on a blocking call ending by
  // itself.
  if (os::blockReceivesFor(socket_, limit)) waitLimit_ = limit;
}

int32_t LineSocket::connectTo(const Endpoint& endpoint, Clock::time_point deadline) {
  const os::SocketHandle socket = os::openStream(endpoint);
  if (socket == os::kNoSocket) return code(Result::ConnectFailed);
  const os::Connecting started = os::startConnect(socket, endpoint);
  IoStatus ready = started == os::Connecting::Done     ? IoStatus::Ok
                   : started == os::Connecting::Failed ? IoStatus::Closed
                                                       : readyBy(socket, os::Direction::Send, deadline);
  // A pending connect also becomes ready to send when it has failed, so its outcome must be asked
  // for.
  if (ready == IoStatus::Ok && started == os::Connecting::InProgress && !os::connectSucceeded(socket)) {
    ready = IoStatus::Closed;
  }
  if (ready != IoStatus::Ok) {
    os::closeSocket(socket);
    return code(ready == IoStatus::Timeout ? Result::Timeout : Result::ConnectFailed);
  }
  // Requests and replies are single small lines: send each at once.
  os::sendAtOnce(socket);
  // Closed only now, so a failed attempt leaves the former connection in use.
  close();
  socket_ = socket;
  return 0;
}

// Tries the resolved addresses in order under one shared deadline. A failed address leads to the
// next; a Timeout ends the loop. `connected` is written only on success.
int32_t LineSocket::connect(const std::string& host, uint16_t port, Clock::time_point deadline, Endpoint* connected) {
  if (host.empty() || host.find('\0') != std::string::npos) return code(Result::InvalidAddress);
  std::vector<Endpoint> addresses;
  // The system resolver cannot be bounded without a thread of our own; a name
  // that takes longer than the time-out to resolve is caught right after.
  switch (os::resolve(host, port, addresses)) {
    case os::Resolution::Found:
      break;
    case os::Resolution::UnknownName:
      return code(Result::InvalidAddress);
    case os::Resolution::Failed:
      return code(Result::ConnectFailed);
  }
  int32_t result = code(Result::ConnectFailed);
  for (const Endpoint& address : addresses) {
    if (Clock::now() >= deadline) return code(Result::Timeout);
    result = connectTo(address, deadline);
    if (result == 0) {
      if (connected != nullptr) *connected = address;
      break;
    }
    if (result == code(Result::Timeout)) break;
  }
  return result;
}

int32_t LineSocket::connect(const Endpoint& endpoint, uint16_t port, Clock::time_point deadline) {
  Endpoint address = endpoint;
  if (!os::withPort(address, port)) return code(Result::InvalidAddress);
  return connectTo(address, deadline);
}

// The deadline matters only once the socket takes no more for now. After a failure, partlySent
// tells whether any bytes went out; if so, sending the data again from its start on this
// connection would garble the stream.
IoStatus LineSocket::sendAll(std::string_view data, Clock::time_point deadline, bool* partlySent) {
  *partlySent = false;
  if (!isOpen()) return IoStatus::Closed;
  std::size_t sent = 0;
  while (sent < data.size()) {
    std::size_t moved = 0;
    switch (os::sendSome(socket_, data.data() + sent, data.size() - sent, &moved)) {
      case os::Transfer::Moved:
        sent += moved;
        *partlySent = true;
        continue;
      case os::Transfer::Interrupted:
        continue;
      case os::Transfer::WouldBlock:
        if (const IoStatus ready = readyBy(socket_, os::Direction::Send, deadline); ready != IoStatus::Ok) return ready;
        continue;
      case os::Transfer::PeerClosed:
      case os::Transfer::Failed:
        return IoStatus::Closed;
    }
  }
  return IoStatus::Ok;
}

// True means there is something to report, a line or Oversized; false means more bytes are needed.
bool LineSocket::extractLine(std::string& line, IoStatus& status) {
  const std::size_t available = buffer_.size() - head_;
  // scanned_ counts from head_, so it stays right when receive erases the bytes before head_, and
  // a long line is not searched again from its start.
  const std::size_t found = buffer_.find('\n', head_ + scanned_);
  if (skipping_) {
    if (found == std::string::npos) {  // still inside the oversized line
      head_ = buffer_.size();
      scanned_ = 0;
      return false;
    }
    head_ = found + 1;
    scanned_ = 0;
    skipping_ = false;
    return extractLine(line, status);
  }
  if (found == std::string::npos) {
    // The newline counts towards the limit: if that were 10, nine characters and a newline would
    // pass, but ten without one are already too long. Dropping them bounds buffer_, and Oversized
    // is reported once for the line.
    if (available >= kMaxLineBytes) {  // no newline within the limit
      head_ = buffer_.size();
      scanned_ = 0;
      skipping_ = true;
      status = IoStatus::Oversized;
      return true;
    }
    scanned_ = available;
    return false;
  }
  const std::size_t length = found - head_;
  if (length + 1 > kMaxLineBytes) {
    status = IoStatus::Oversized;
  } else {
    line.assign(buffer_, head_, length);
    status = IoStatus::Ok;
  }
  head_ = found + 1;
  scanned_ = 0;
  return true;
}

IoStatus LineSocket::receive(bool wait, Clock::time_point deadline) {
  if (!isOpen()) return IoStatus::Closed;
  // Everything before head_ has been handed out; drop it before reading more.
  if (head_ > 0) {
    buffer_.erase(0, head_);
    head_ = 0;
  }
  // A blocking receive may end up to this much after the deadline.
  constexpr auto kLateness = std::chrono::milliseconds(1);
  for (;;) {
    if (chunk_.empty()) chunk_.resize(kReceiveChunk);
    // Blocks in the receive itself if enough time is left. With a limit of 500 ms that means 499
    // ms or more; with 200 ms left it could overrun the deadline, so readyBy waits instead.
    const bool block = wait && waitLimit_ > Clock::duration::zero() && deadline - Clock::now() >= waitLimit_ - kLateness;
    std::size_t moved = 0;
    switch (os::receiveSome(socket_, chunk_.data(), chunk_.size(), block, &moved)) {
      case os::Transfer::Moved:
        buffer_.append(chunk_.data(), moved);
        return IoStatus::Ok;
      case os::Transfer::Interrupted:
        continue;
      case os::Transfer::PeerClosed:
      case os::Transfer::Failed:
        return IoStatus::Closed;
      case os::Transfer::WouldBlock:
        break;
    }
    if (block) return IoStatus::Timeout;  // the kernel's receive time-out passed
    if (!wait) return IoStatus::WouldBlock;
    if (const IoStatus ready = readyBy(socket_, os::Direction::Receive, deadline); ready != IoStatus::Ok) return ready;
  }
}

// Buffered lines are handed out before the socket is touched. An unfinished last line is not
// returned when the peer closes; the caller gets Closed.
IoStatus LineSocket::readLine(std::string& line, Clock::time_point deadline) {
  IoStatus status = IoStatus::Ok;
  while (!extractLine(line, status)) {
    const IoStatus received = receive(true, deadline);
    if (received != IoStatus::Ok) return received;
  }
  return status;
}

IoStatus LineSocket::tryReadLine(std::string& line) {
  IoStatus status = IoStatus::Ok;
  while (!extractLine(line, status)) {
    const IoStatus received = receive(false, Clock::time_point{});
    if (received != IoStatus::Ok) return received;
  }
  return status;
}

// True promises bytes, not a whole line, so tryReadLine may still answer WouldBlock.
bool LineSocket::hasPending() const {
  if (!isOpen()) return false;
  if (head_ < buffer_.size() && !skipping_) return true;
  return os::peek(socket_) == os::Peek::Data;
}

// Ignores buffer_, so received lines may still be unread when this is true.
bool LineSocket::peerHasClosed() const { return !isOpen() || os::peek(socket_) == os::Peek::Closed; }

}  // namespace pomra::library
