// Stream sockets on Windows: Winsock 2, sockets kept non-blocking, select()
// for waits. select() rather than WSAPoll, which on older Windows never
// reports a refused connect. Windows has no per-call MSG_DONTWAIT, so
// receives never block in the kernel here and every wait is a select().
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "Socket.h"

namespace pomra::library::os {
namespace {

// Lets an Endpoint hold an address of whichever family Winsock returns.
static_assert(sizeof(Endpoint::address) >= sizeof(SOCKADDR_STORAGE));
// The casts between the two types keep every bit only while their sizes match.
static_assert(sizeof(SocketHandle) == sizeof(SOCKET));

// Winsock needs WSAStartup once per process before its first call. The
// library never calls WSACleanup: the count is per process and released with it.
bool winsockStarted() {
  // A local static is initialised once even when threads race for it. A failed start is remembered
  // as well and not tried again.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SOCKET native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

const sockaddr* address(const Endpoint& endpoint) { return reinterpret_cast<const sockaddr*>(endpoint.address); }

// A send or receive size as Winsock's int, clipped: the rest goes on the next call.
int chunk(std::size_t size) { return size > 1u << 30 ? 1 << 30 : static_cast<int>(size); }

// Call it straight after the failed transfer, before another Winsock call can replace the thread's
// last error.
Transfer failure() {
  const int error = ::WSAGetLastError();
  if (error == WSAEINTR) return Transfer::Interrupted;
  if (error == WSAEWOULDBLOCK) return Transfer::WouldBlock;
  return Transfer::Failed;
}

// The host's name as UTF-16, for GetAddrInfoW; the wire and the caller give UTF-8.
std::wstring wide(const std::string& utf8) {
  // The first call only measures, the second fills. The length passed in excludes the terminator,
  // which std::wstring supplies itself. An empty name makes the call return 0 and gives an empty
  // result.
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), length);
  return out;
}

}  // namespace

Resolution resolve(const std::string& host, uint16_t port, std::vector<Endpoint>& found) {
  // resolve and openStream are where a connection begins, so they start Winsock; the other
  // functions need a socket that already exists.
  if (!winsockStarted()) return Resolution::Failed;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* list = nullptr;
  const std::wstring name = wide(host);
  // GetAddrInfoW answers an empty name with the local computer's own addresses, so it must not get
  // that far.
  if (name.empty()) return Resolution::UnknownName;
  const int failure = ::GetAddrInfoW(name.c_str(), std::to_wstring(port).c_str(), &hints, &list);
  if (failure != 0) {
    // These codes mean that the name has no usable address; others, such as the temporary
    // WSATRY_AGAIN, become Failed.
    const bool unknownName = failure == WSAHOST_NOT_FOUND || failure == WSATYPE_NOT_FOUND ||
                             failure == WSAEAFNOSUPPORT || failure == WSANO_DATA;
    return unknownName ? Resolution::UnknownName : Resolution::Failed;
  }
  for (const ADDRINFOW* entry = list; entry != nullptr; entry = entry->ai_next) {
    // Guards the copy below, which trusts ai_addrlen to fit the array.
    if (entry->ai_addrlen > sizeof(Endpoint::address)) continue;
    Endpoint endpoint;
    std::memcpy(endpoint.address, entry->ai_addr, entry->ai_addrlen);
    endpoint.length = static_cast<uint32_t>(entry->ai_addrlen);
    found.push_back(endpoint);
  }
  ::FreeAddrInfoW(list);
  return Resolution::Found;
}

bool withPort(Endpoint& endpoint, uint16_t port) {
  // The family sits at the same place in each sockaddr type, so it can be read before the real
  // type is known.
  auto* generic = reinterpret_cast<sockaddr*>(endpoint.address);
  if (generic->sa_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(generic)->sin_port = ::htons(port);
  } else if (generic->sa_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(generic)->sin6_port = ::htons(port);
  } else {
    return false;
  }
  return true;
}

SocketHandle openStream(const Endpoint& endpoint) {
  if (!winsockStarted()) return kNoSocket;
  // Not inherited by child processes, like SOCK_CLOEXEC; Windows raises no SIGPIPE.
  const SOCKET socket =
      ::WSASocketW(address(endpoint)->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return kNoSocket;
  // The mode is set before the connect and stays for the socket's life; sends, receives and peek
  // rely on it to return at once.
  u_long nonBlocking = 1;
  // The caller gets no handle on this path, so the socket has to be closed here or it would leak.
  if (::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
    ::closesocket(socket);
    return kNoSocket;
  }
  return static_cast<SocketHandle>(socket);
}

void closeSocket(SocketHandle socket) { ::closesocket(native(socket)); }

Connecting startConnect(SocketHandle socket, const Endpoint& endpoint) {
  if (::connect(native(socket), address(endpoint), static_cast<int>(endpoint.length)) == 0) return Connecting::Done;
  // Winsock reports a connect under way as WSAEWOULDBLOCK, where POSIX uses EINPROGRESS. The
  // caller then waits for Direction::Send and asks connectSucceeded.
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? Connecting::InProgress : Connecting::Failed;
}

bool connectSucceeded(SocketHandle socket) {
  // waitUntil answers Yes for a refused connect too; the pending socket error is what tells the
  // two outcomes apart.
  int error = 0;
  int size = sizeof error;
  return ::getsockopt(native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 &&
         error == 0;
}

void sendAtOnce(SocketHandle socket) {
  // The result is ignored because a refusal costs speed, not correctness.
  BOOL on = TRUE;
  ::setsockopt(native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

Ready waitUntil(SocketHandle socket, Direction direction, Clock::time_point deadline) {
  for (;;) {
    // select() overwrites the sets with its answer, so they are built anew on each turn.
    fd_set ready;
    fd_set failed;  // where a refused connect shows
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(native(socket), &ready);
    FD_SET(native(socket), &failed);
    // Rounded up, so that a remainder below one microsecond does not become a zero time-out and a
    // busy loop.
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    // The cap of a million seconds keeps tv_sec within Windows' 32-bit long. With 1.5 s left,
    // micros is 1500000 and the timeval holds 1 and 500000.
    const long long micros = left.count() <= 0 ? 0 : left.count() > 1'000'000'000'000LL ? 1'000'000'000'000LL : left.count();
    timeval timeout{static_cast<long>(micros / 1'000'000), static_cast<long>(micros % 1'000'000)};
    // Winsock ignores the first argument. A socket in `failed` counts as well, so a refused
    // connect ends the wait with Yes instead of running to the deadline.
    const int count = ::select(0, direction == Direction::Receive ? &ready : nullptr,
                               direction == Direction::Send ? &ready : nullptr, &failed, &timeout);
    if (count == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR) continue;
    if (count == SOCKET_ERROR) return Ready::Failed;
    // Also taken when the cap cut the wait short: the loop goes on until the real deadline.
    if (count == 0 && Clock::now() < deadline) continue;  // woken a little early
    return count == 0 ? Ready::TimedOut : Ready::Yes;
  }
}

// False tells the caller to wait with waitUntil before it receives; the socket's mode is left
// alone.
bool blockReceivesFor(SocketHandle, std::chrono::milliseconds) { return false; }

Transfer sendSome(SocketHandle socket, const char* data, std::size_t size, std::size_t* moved) {
  // May take less than was offered: of 3 GiB, chunk() offers 1 GiB, and `moved` tells the caller
  // where to go on.
  const int n = ::send(native(socket), data, chunk(size), 0);
  if (n == SOCKET_ERROR) return failure();
  *moved = static_cast<std::size_t>(n);
  return Transfer::Moved;
}

// The unnamed parameter is the request to block, which has no effect here: with nothing to read
// the answer is WouldBlock at once.
Transfer receiveSome(SocketHandle socket, char* data, std::size_t size, bool, std::size_t* moved) {
  const int n = ::recv(native(socket), data, chunk(size), 0);
  if (n == SOCKET_ERROR) return failure();
  // Zero means the peer has finished sending, provided `size` is not 0.
  if (n == 0) return Transfer::PeerClosed;
  *moved = static_cast<std::size_t>(n);
  return Transfer::Moved;
}

Peek peek(SocketHandle socket) {
  char byte;
  // MSG_PEEK leaves the byte for the next receive; no flag against waiting is needed on a
  // non-blocking socket.
  const int n = ::recv(native(socket), &byte, 1, MSG_PEEK);
  if (n > 0) return Peek::Data;
  if (n == 0) return Peek::Closed;
  const int error = ::WSAGetLastError();
  // Errors other than these two, such as a reset, count as Closed.
  return error == WSAEWOULDBLOCK || error == WSAEINTR ? Peek::Nothing : Peek::Closed;
}

}  // namespace pomra::library::os
