// Stream sockets on POSIX: non-blocking descriptors, poll() for waits, and
// MSG_DONTWAIT on every transfer that must not block, so that one blocking
// receive (SO_RCVTIMEO) can serve a whole wait.
#include "Socket.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace pomra::library::os {
namespace {

// Lets an Endpoint hold an address of whichever family the system supports.
static_assert(sizeof(Endpoint::address) >= sizeof(sockaddr_storage));

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed peer must not raise SIGPIPE in the caller's process
#else
constexpr int kSendFlags = 0;
#endif

// Loses nothing, since openStream widened the handle from an int.
int descriptor(SocketHandle socket) { return static_cast<int>(socket); }

const sockaddr* address(const Endpoint& endpoint) { return reinterpret_cast<const sockaddr*>(endpoint.address); }

// Milliseconds left until `deadline`, rounded up; 0 when it has passed.
int millisecondsLeft(Clock::time_point deadline) {
  // Rounding up keeps poll() from being called with 0 while time remains: 0.4 ms left gives 1,
  // where rounding down would make waitUntil spin until the deadline.
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap, about eleven and a half days, fits an int. A later deadline still holds, because
  // waitUntil polls again until it has passed.
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// Call it straight after the failed transfer, before anything else can overwrite errno. A blocking
// receive whose SO_RCVTIMEO ran out also ends in EAGAIN, and so becomes WouldBlock.
Transfer failure() {
  if (errno == EINTR) return Transfer::Interrupted;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Transfer::WouldBlock;
  return Transfer::Failed;
}

}  // namespace

// Appends to `found` without clearing it, and adds nothing when the lookup fails.
Resolution resolve(const std::string& host, uint16_t port, std::vector<Endpoint>& found) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const int failure = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (failure != 0) {
    // These codes say that the name or service has no usable address; others, such as the
    // temporary EAI_AGAIN, become Failed.
    const bool unknownName = failure == EAI_NONAME || failure == EAI_SERVICE || failure == EAI_FAMILY
#ifdef EAI_NODATA
                             || failure == EAI_NODATA
#endif
        ;
    return unknownName ? Resolution::UnknownName : Resolution::Failed;
  }
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    // Guards the copy below, which trusts ai_addrlen to fit the array.
    if (entry->ai_addrlen > sizeof(Endpoint::address)) continue;
    Endpoint endpoint;
    std::memcpy(endpoint.address, entry->ai_addr, entry->ai_addrlen);
    endpoint.length = static_cast<uint32_t>(entry->ai_addrlen);
    found.push_back(endpoint);
  }
  ::freeaddrinfo(list);
  return Resolution::Found;
}

bool withPort(Endpoint& endpoint, uint16_t port) {
  // The family sits at the same place in each sockaddr type, so it can be read before the real
  // type is known. Address and length stay as they were.
  auto* generic = reinterpret_cast<sockaddr*>(endpoint.address);
  if (generic->sa_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(generic)->sin_port = htons(port);
  } else if (generic->sa_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(generic)->sin6_port = htons(port);
  } else {
    return false;
  }
  return true;
}

SocketHandle openStream(const Endpoint& endpoint) {
  // Setting both flags in the call itself leaves no moment in which another thread's fork and exec
  // could inherit the descriptor. SOCK_NONBLOCK also lets startConnect return while the connect is
  // under way.
  const int fd = ::socket(address(endpoint)->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
#ifdef SO_NOSIGPIPE
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return fd;
}

void closeSocket(SocketHandle socket) { ::close(descriptor(socket)); }

// After InProgress, wait for Direction::Send and then ask connectSucceeded, since a failed connect
// makes the socket writable too.
Connecting startConnect(SocketHandle socket, const Endpoint& endpoint) {
  if (::connect(descriptor(socket), address(endpoint), endpoint.length) == 0) return Connecting::Done;
  return errno == EINPROGRESS ? Connecting::InProgress : Connecting::Failed;
}

bool connectSucceeded(SocketHandle socket) {
  // Reading SO_ERROR also clears it, so ask once per connect: a second call could report success
  // after a failure.
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(descriptor(socket), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

void sendAtOnce(SocketHandle socket) {
  // The result is ignored because a refusal costs speed, not correctness.
  int on = 1;
  ::setsockopt(descriptor(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Ready waitUntil(SocketHandle socket, Direction direction, Clock::time_point deadline) {
  for (;;) {
    // poll() reports errors and hang-ups without being asked, so a broken connection answers Yes
    // and the next transfer shows the failure.
    pollfd entry{descriptor(socket), static_cast<short>(direction == Direction::Receive ? POLLIN : POLLOUT), 0};
    const int ready = ::poll(&entry, 1, millisecondsLeft(deadline));
    // The deadline is absolute, so starting again after a signal does not lengthen the wait.
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && Clock::now() < deadline) continue;  // woken a little early
    if (ready == 0) return Ready::TimedOut;
    return ready > 0 ? Ready::Yes : Ready::Failed;
  }
}

// Call it after the connect has ended, as a later connect on this socket would block. 2500 ms
// becomes 2 s and 500000 µs; a limit of 0 would mean waiting without end.
bool blockReceivesFor(SocketHandle socket, std::chrono::milliseconds limit) {
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(limit.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  const int fd = descriptor(socket);
  // O_NONBLOCK is cleared last, once the time-out is in place, so a failure at an earlier step
  // leaves the socket non-blocking.
  const int flags = ::fcntl(fd, F_GETFL);
  // Sends and non-waiting receives ask for MSG_DONTWAIT each time; only the
  // waiting receive blocks.
  return flags >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 &&
         ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

Transfer sendSome(SocketHandle socket, const char* data, std::size_t size, std::size_t* moved) {
  // May take fewer than `size` bytes; the caller sends the rest. On failure `moved` is left
  // untouched.
  const ssize_t n = ::send(descriptor(socket), data, size, kSendFlags | MSG_DONTWAIT);
  if (n < 0) return failure();
  *moved = static_cast<std::size_t>(n);
  return Transfer::Moved;
}

Transfer receiveSome(SocketHandle socket, char* data, std::size_t size, bool block, std::size_t* moved) {
  // Without blockReceivesFor the descriptor is still non-blocking, and even a receive with `block`
  // returns at once.
  const ssize_t n = ::recv(descriptor(socket), data, size, block ? 0 : MSG_DONTWAIT);
  if (n < 0) return failure();
  // Zero means the peer has finished sending, provided `size` is not 0; an empty buffer would look
  // the same.
  if (n == 0) return Transfer::PeerClosed;
  *moved = static_cast<std::size_t>(n);
  return Transfer::Moved;
}

Peek peek(SocketHandle socket) {
  char byte;
  // MSG_DONTWAIT is needed because the descriptor itself may be blocking by now.
  const ssize_t n = ::recv(descriptor(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peek::Data;
  if (n == 0) return Peek::Closed;
  // An interrupted look counts as Nothing and can be repeated; other errors, such as a reset,
  // count as Closed.
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Peek::Nothing : Peek::Closed;
}

}  // namespace pomra::library::os
