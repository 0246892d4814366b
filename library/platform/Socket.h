// The operating system's stream sockets, as LineSocket needs them: the one
// place where the library differs between POSIX (SocketPosix.cpp) and Windows
// (SocketWinsock.cpp). Every call here is non-blocking but for a receive asked
// to block (after blockReceivesFor) and the wait, which ends by its deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pomra::library {

using Clock = std::chrono::steady_clock;

namespace os {

// A socket: a descriptor on POSIX, a SOCKET (an unsigned pointer-sized
// integer) on Windows.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// One resolved address of the server, opaque: the bytes of a sockaddr, IPv4
// or IPv6.
struct Endpoint {
  alignas(8) unsigned char address[128]{};
  uint32_t length = 0;
};

enum class Resolution { Found, UnknownName, Failed };
// The addresses of `host` for a TCP connection to `port`, in the resolver's order.
Resolution resolve(const std::string& host, uint16_t port, std::vector<Endpoint>& found);
// `endpoint` with another port; false when it is neither IPv4 nor IPv6.
bool withPort(Endpoint& endpoint, uint16_t port);

// A new non-blocking socket for `endpoint`'s family that never raises SIGPIPE
// and is not inherited by child processes; kNoSocket when none can be made.
SocketHandle openStream(const Endpoint& endpoint);
void closeSocket(SocketHandle socket);

enum class Connecting { Done, InProgress, Failed };
Connecting startConnect(SocketHandle socket, const Endpoint& endpoint);
// After an InProgress connect became writable: whether it succeeded.
bool connectSucceeded(SocketHandle socket);
// Sends each small message at once (no Nagle delay).
void sendAtOnce(SocketHandle socket);

enum class Direction { Receive, Send };
enum class Ready { Yes, TimedOut, Failed };
// Waits until `socket` can receive (or has failed or closed) or can send (or a
// connect has ended), until `deadline`.
Ready waitUntil(SocketHandle socket, Direction direction, Clock::time_point deadline);

// Makes receives that ask to block wait up to `limit` in the kernel, so that a
// reply that comes at once costs one system call. False where the system has
// no such receive that leaves sends non-blocking; every wait then polls.
bool blockReceivesFor(SocketHandle socket, std::chrono::milliseconds limit);

enum class Transfer { Moved, PeerClosed, WouldBlock, Interrupted, Failed };
// Sends what it can of `size` bytes without blocking; `moved` is how many.
Transfer sendSome(SocketHandle socket, const char* data, std::size_t size, std::size_t* moved);
// Receives what has arrived, up to `size` bytes; with `block`, waits up to the
// limit of blockReceivesFor (WouldBlock when it passes).
Transfer receiveSome(SocketHandle socket, char* data, std::size_t size, bool block, std::size_t* moved);

enum class Peek { Data, Nothing, Closed };
// What waits in the connection, without consuming or waiting.
Peek peek(SocketHandle socket);

}  // namespace os
}  // namespace pomra::library
