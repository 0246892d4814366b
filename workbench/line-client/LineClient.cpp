/*
 * Implements blocking TCP clients that exchange newline-ended text, and a loopback listener that
 * hands out the same kind of client. Received bytes gather in one buffer per client, and every
 * read goes through readLine, which cuts lines off its front; JSON parsing, request matching and
 * event ordering are layered on top. A request must be answered before the next one starts, or
 * time out and have its id remembered so that a late reply can be told from a wrong one. Events
 * need a session from a logon first, and are then checked for gaps in their numbering.
 */
#include "LineClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace pomra::workbench {

using nlohmann::json;

namespace {

// Without this, Nagle's algorithm could hold back a short line until earlier data is acknowledged.
void noDelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Negative once the deadline has passed. The cast drops fractions, so 0.7 ms left counts as 0,
// which readLine takes as expired.
std::chrono::milliseconds until(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

}  // namespace

LineClient::LineClient(uint16_t port, int receiveBuffer) : LineClient("127.0.0.1", port, receiveBuffer) {}

LineClient::LineClient(const std::string& host, uint16_t port, int receiveBuffer) {
  const std::string where = host + ":" + std::to_string(port);
  sockaddr_storage address{};
  socklen_t length = 0;
  // inet_pton parses numeric addresses only, so a name such as "localhost" fails both attempts and
  // ends in the throw.
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&address); ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&address); ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    throw std::runtime_error("not an address: " + host);
  }
  fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // Set before connect because TCP agrees its window scale during the handshake.
  if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    // Saved first, as closing the descriptor may overwrite errno. The close is needed because a
    // constructor that throws never reaches the destructor.
    const int error = errno;
    close();
    throw std::system_error(error, std::generic_category(), "cannot connect to " + where);
  }
  noDelay(fd_);
}

LineClient::~LineClient() { close(); }

// Leaves -1 behind in `other`, so that its destructor does not close the descriptor this object
// now owns.
LineClient::LineClient(LineClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffered_(std::move(other.buffered_)),
      readSize_(other.readSize_),
      closed_(other.closed_),
      nextId_(other.nextId_),
      abandoned_(std::move(other.abandoned_)) {}

LineClient& LineClient::operator=(LineClient&& other) noexcept {
  // Without this check, a self-assignment would close the connection it is meant to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    buffered_ = std::move(other.buffered_);
    readSize_ = other.readSize_;
    closed_ = other.closed_;
    nextId_ = other.nextId_;
    abandoned_ = std::move(other.abandoned_);
  }
  return *this;
}

void LineClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The descriptor stays open and fd_ unchanged, so a read blocked on it in another thread wakes
// without the number being reused under it.
void LineClient::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void LineClient::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void LineClient::sendRaw(const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // May take only part of the text, hence the loop. MSG_NOSIGNAL turns a vanished peer into an
    // EPIPE error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(n < 0 ? errno : EPIPE, std::generic_category(), "send");
    sent += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> LineClient::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string chunk;
  for (;;) {
    // The buffer is searched before closed_ and the deadline, so lines that came before a close
    // are still delivered. If one read brings "a\nb\n", this call returns "a" and the next returns
    // "b" without touching the socket. Text with no newline at the close stays in the buffer and
    // is never returned.
    if (const auto newline = buffered_.find('\n'); newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    if (closed_ || fd_ < 0) return std::nullopt;
    const auto left = until(deadline);
    // Also keeps a negative time from poll, which would take it as no limit.
    if (left.count() <= 0) return std::nullopt;
    pollfd entry{fd_, POLLIN, 0};
    // Covers both a time-out and an interrupted poll; the loop then checks the deadline again.
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    chunk.resize(readSize_);
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      closed_ = true;
      continue;
    }
    buffered_.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

bool LineClient::closedWithin(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_ && std::chrono::steady_clock::now() < deadline) {
    // A buffered line would make readLine return without reading the socket, where the close is
    // noticed. Unfinished lines are dropped too, so after a false result the next line read may
    // lack its start.
    buffered_.clear();
    readLine(until(deadline));
  }
  return closed_;
}

json LineClient::readMessage(std::chrono::milliseconds timeout) {
  const auto line = readLine(timeout);
  if (!line) throw std::runtime_error(closed_ ? "the connection closed before a message came" : "no message before the deadline");
  json message = json::parse(*line, nullptr, false);
  if (message.is_discarded()) throw std::runtime_error("not JSON: " + line->substr(0, 200));
  return message;
}

json LineClient::request(const std::string& method, const json& params, std::chrono::milliseconds timeout) {
  const int64_t id = nextId_++;
  send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto line = readLine(std::max(until(deadline), std::chrono::milliseconds(0)));
    if (!line) {
      if (closed_) throw std::runtime_error(method + ": the connection closed before its reply");
      // Remembered only while the connection is open, since a closed one can bring no late reply.
      // Say request 1 times out: request 2 then reads the reply with id 1, erases that id and
      // reads on until id 2 comes. A second reply with id 1 would throw.
      abandoned_.insert(id);
      throw std::runtime_error(method + ": no reply within " + std::to_string(timeout.count()) + " ms");
    }
    json reply = json::parse(*line, nullptr, false);
    if (reply.is_discarded()) throw std::runtime_error(method + ": not JSON: " + line->substr(0, 200));
    const json replyId = reply.value("id", json());
    if (replyId == id) return reply;
    if (replyId.is_number_integer() && abandoned_.erase(replyId.get<int64_t>()) == 1) continue;  // came too late
    throw std::runtime_error(method + ": reply to another request: " + reply.dump());
  }
}

json LineClient::call(const std::string& method, const json& params, std::chrono::milliseconds timeout) {
  json reply = request(method, params, timeout);
  if (reply.contains("error")) throw std::runtime_error("error " + reply["error"].dump());
  // A reply with neither "error" nor "result" yields null here.
  return reply["result"];
}

// Only an error reply becomes a code; a time-out or a closed connection still throws from request.
int32_t LineClient::errorCode(const std::string& method, const json& params) {
  const json reply = request(method, params);
  return reply.contains("error") ? reply["error"]["code"].get<int32_t>() : 0;
}

std::string LineClient::logon(int32_t clientId, int16_t clientType) {
  return call("ClientLogonEx", {{"ClientID", clientId}, {"ClientType", clientType}})["Session"];
}

// ---- EventStream ---------------------------------------------------------------

EventStream::EventStream(uint16_t port, const std::string& session, int receiveBuffer) : client_(port, receiveBuffer) {
  // Sent without an id, which makes it a JSON-RPC notification: no reply is awaited, and next()
  // throws if the first message is not an event.
  client_.send({{"jsonrpc", "2.0"}, {"method", "Subscribe"}, {"params", {{"Session", session}}}});
}

json EventStream::next(std::chrono::milliseconds timeout) {
  json message = client_.readMessage(timeout);
  if (message.value("method", "") != "Event") throw std::runtime_error("not an event: " + message.dump());
  const int64_t seq = message["params"]["Seq"];
  // Numbering must start at 1. After event 4, event 6 throws and lastSeq_ stays 4, so event 7
  // throws as well.
  if (seq != lastSeq_ + 1) throw std::runtime_error("event " + std::to_string(seq) + " after " + std::to_string(lastSeq_));
  lastSeq_ = seq;
  return message["params"];
}

json EventStream::nextOfType(int type, std::chrono::milliseconds timeout) {
  for (;;) {
    // Skipped events pass the same Seq check, so a gap among them throws too. The timeout starts
    // afresh for each event.
    json e = next(timeout);
    if (e["Type"] == type) return e;
  }
}

// ---- LineListener ----------------------------------------------------------------

LineListener::LineListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in `address` is still 0, which lets the system choose one at bind; getsockname then
  // writes the chosen port back for port_.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot listen");
  }
  port_ = ntohs(address.sin_port);
}

LineListener::~LineListener() { ::close(fd_); }

std::optional<LineClient> LineListener::accept() {
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  // Any failure of accept4 ends up here, including the one that shutdown() causes.
  if (fd < 0) return std::nullopt;
  noDelay(fd);
  return LineClient(fd);
}

// Leaves closing to the destructor, so an accept() waiting in another thread must have returned
// before the listener is destroyed.
void LineListener::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace pomra::workbench
