#include "LineSocket.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include "pomra_codes.h"

namespace pomra::library {
namespace {

constexpr std::size_t kReceiveChunk = 64 * 1024;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed peer must not raise SIGPIPE in the caller's process
#else
constexpr int kSendFlags = 0;
#endif

// Milliseconds left until `deadline`, rounded up; 0 when it has passed.
int millisecondsLeft(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// Waits for `events` on `fd` until `deadline`: >0 ready, 0 timed out, <0 failed.
int waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, millisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && Clock::now() < deadline) continue;  // woken a little early
    return ready;
  }
}

int openSocket(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
#ifdef SO_NOSIGPIPE
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return fd;
}

}  // namespace

void LineSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
  buffer_.shrink_to_fit();
  chunk_.clear();
  chunk_.shrink_to_fit();
  head_ = scanned_ = 0;
  skipping_ = false;
  waitLimit_ = Clock::duration::zero();
}

void LineSocket::setWaitLimit(std::chrono::milliseconds limit) {
  if (fd_ < 0 || limit <= std::chrono::milliseconds::zero()) return;
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(limit.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  const int flags = ::fcntl(fd_, F_GETFL);
  // Sends and non-waiting receives ask for MSG_DONTWAIT each time; only the
  // waiting receive blocks.
  if (flags < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
      ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return;
  }
  waitLimit_ = limit;
}

int32_t LineSocket::connectTo(const sockaddr* address, socklen_t length, Clock::time_point deadline) {
  const int fd = openSocket(address->sa_family);
  if (fd < 0) return code(Result::ConnectFailed);
  int result = ::connect(fd, address, length);
  if (result != 0 && errno == EINPROGRESS) {
    const int ready = waitFor(fd, POLLOUT, deadline);
    if (ready == 0) {
      ::close(fd);
      return code(Result::Timeout);
    }
    int error = 0;
    socklen_t size = sizeof error;
    result = (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) ? 0 : -1;
  }
  if (result != 0) {
    ::close(fd);
    return code(Result::ConnectFailed);
  }
  // Requests and replies are single small lines: send each at once.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  close();
  fd_ = fd;
  return 0;
}

int32_t LineSocket::connect(const std::string& host, uint16_t port, Clock::time_point deadline, Endpoint* connected) {
  if (host.empty() || host.find('\0') != std::string::npos) return code(Result::InvalidAddress);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  // The system resolver cannot be bounded without a thread of our own; a name
  // that takes longer than the time-out to resolve is caught right after.
  const int failure = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (failure != 0) {
    const bool unknownName = failure == EAI_NONAME || failure == EAI_SERVICE || failure == EAI_FAMILY
#ifdef EAI_NODATA
                             || failure == EAI_NODATA
#endif
        ;
    return code(unknownName ? Result::InvalidAddress : Result::ConnectFailed);
  }
  int32_t result = code(Result::ConnectFailed);
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (Clock::now() >= deadline) {
      result = code(Result::Timeout);
      break;
    }
    result = connectTo(entry->ai_addr, entry->ai_addrlen, deadline);
    if (result == 0) {
      if (connected != nullptr) {
        std::memcpy(&connected->address, entry->ai_addr, entry->ai_addrlen);
        connected->length = entry->ai_addrlen;
      }
      break;
    }
    if (result == code(Result::Timeout)) break;
  }
  ::freeaddrinfo(found);
  return result;
}

int32_t LineSocket::connect(const Endpoint& endpoint, uint16_t port, Clock::time_point deadline) {
  sockaddr_storage address = endpoint.address;
  if (address.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
  } else if (address.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
  } else {
    return code(Result::InvalidAddress);
  }
  return connectTo(reinterpret_cast<const sockaddr*>(&address), endpoint.length, deadline);
}

IoStatus LineSocket::sendAll(std::string_view data, Clock::time_point deadline, bool* partlySent) {
  *partlySent = false;
  if (fd_ < 0) return IoStatus::Closed;
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, kSendFlags | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      *partlySent = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int ready = waitFor(fd_, POLLOUT, deadline);
      if (ready == 0) return IoStatus::Timeout;
      if (ready < 0) return IoStatus::Closed;
      continue;
    }
    return IoStatus::Closed;
  }
  return IoStatus::Ok;
}

bool LineSocket::extractLine(std::string& line, IoStatus& status) {
  const std::size_t available = buffer_.size() - head_;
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
  if (fd_ < 0) return IoStatus::Closed;
  // Everything before head_ has been handed out; drop it before reading more.
  if (head_ > 0) {
    buffer_.erase(0, head_);
    head_ = 0;
  }
  // A blocking receive may end up to this much after the deadline.
  constexpr auto kLateness = std::chrono::milliseconds(1);
  for (;;) {
    if (chunk_.empty()) chunk_.resize(kReceiveChunk);
    const bool block = wait && waitLimit_ > Clock::duration::zero() && deadline - Clock::now() >= waitLimit_ - kLateness;
    const ssize_t n = ::recv(fd_, chunk_.data(), chunk_.size(), block ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      buffer_.append(chunk_.data(), static_cast<std::size_t>(n));
      return IoStatus::Ok;
    }
    if (n == 0) return IoStatus::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoStatus::Closed;
    if (block) return IoStatus::Timeout;  // the kernel's receive time-out passed
    if (!wait) return IoStatus::WouldBlock;
    const int ready = waitFor(fd_, POLLIN, deadline);
    if (ready == 0) return IoStatus::Timeout;
    if (ready < 0) return IoStatus::Closed;
  }
}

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

bool LineSocket::hasPending() const {
  if (fd_ < 0) return false;
  if (head_ < buffer_.size() && !skipping_) return true;
  char byte;
  return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool LineSocket::peerHasClosed() const {
  if (fd_ < 0) return true;
  char byte;
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace pomra::library
