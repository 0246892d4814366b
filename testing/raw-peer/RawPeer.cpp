#include "RawPeer.h"

#include "pomra_codes.h"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pomra::testing {

using nlohmann::json;

LineConnection::~LineConnection() { close(); }

LineConnection& LineConnection::operator=(LineConnection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    buffer_ = std::move(other.buffer_);
    other.fd_ = -1;
  }
  return *this;
}

void LineConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LineConnection::shutdownBoth() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

LineConnection LineConnection::connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return LineConnection(fd);
}

void LineConnection::writeAll(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

bool LineConnection::readLine(std::string& line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return true;
    }
    if (fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// ---- LineListener ------------------------------------------------------------

LineListener::LineListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot listen");
  }
  port_ = ntohs(address.sin_port);
}

LineListener::~LineListener() { ::close(fd_); }

LineConnection LineListener::accept() {
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return LineConnection();
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return LineConnection(fd);
}

void LineListener::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

// ---- RawClient ---------------------------------------------------------------

RawClient::RawClient(uint16_t callPort, uint16_t eventsPort, int32_t clientId, int16_t clientType)
    : calls_(LineConnection::connectTo(callPort)) {
  const json logon = call("ClientLogonEx", {{"ClientID", clientId}, {"ClientType", clientType}});
  if (clientType == ClientType::Events) {
    events_ = LineConnection::connectTo(eventsPort);
    events_.writeAll(json{{"jsonrpc", "2.0"}, {"method", "Subscribe"}, {"params", {{"Session", logon.at("Session")}}}}
                         .dump() +
                     "\n");
  }
}

json RawClient::call(const std::string& method, const json& params) {
  const int64_t id = nextId_++;
  calls_.writeAll(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n");
  std::string line;
  if (!calls_.readLine(line)) throw std::runtime_error("no reply to " + method);
  const json reply = json::parse(line);
  if (reply.contains("error")) throw std::runtime_error("error " + std::to_string(reply["error"]["code"].get<int64_t>()));
  return reply.at("result");
}

int64_t RawClient::errorOf(const std::string& method, const json& params) {
  try {
    call(method, params);
    return 0;
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    if (what.rfind("error ", 0) != 0) throw;
    return std::stoll(what.substr(6));
  }
}

json RawClient::nextEvent() {
  std::string line;
  if (!events_.readLine(line)) throw std::runtime_error("no event came");
  return json::parse(line).at("params");
}

// ---- ScriptedServer ------------------------------------------------------------

std::string ScriptedServer::replyTo(const json& request, const json& result) {
  return json{{"jsonrpc", "2.0"}, {"id", request.at("id")}, {"result", result}}.dump() + "\n";
}

ScriptedServer::ScriptedServer() {
  respond = [](const json& request) { return Action{replyTo(request, json::object())}; };
  callThread_ = std::thread([this] { serveCalls(); });
  eventsThread_ = std::thread([this] {
    LineConnection connection = eventsListener_.accept();
    if (!connection.isOpen()) return;
    std::string line;
    const bool subscribed = connection.readLine(line);
    std::lock_guard lock(mutex_);
    if (subscribed) subscribe_ = line;
    events_ = std::move(connection);
    changed_.notify_all();
  });
}

ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (callFd_ >= 0) ::shutdown(callFd_, SHUT_RDWR);
    changed_.notify_all();
  }
  callListener_.shutdown();
  eventsListener_.shutdown();
  callThread_.join();
  eventsThread_.join();
}

void ScriptedServer::serveCalls() {
  LineConnection connection = callListener_.accept();
  if (!connection.isOpen()) return;
  {
    std::lock_guard lock(mutex_);
    callFd_ = connection.fd();
    if (stopping_) connection.shutdownBoth();
  }
  std::string line;
  while (connection.readLine(line, std::chrono::hours(1))) {
    const json request = json::parse(line);
    if (request.value("method", "") == "ClientLogonEx") {
      connection.writeAll(replyTo(request, {{"Session", "0123456789abcdef0123456789abcdef"}}));
      continue;
    }
    Action action;
    {
      std::lock_guard lock(mutex_);
      ++requests_;
    }
    action = respond(request);
    if (action.hold) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return released_ || stopping_; });
      if (stopping_) break;
      released_ = false;
    }
    if (!action.bytes.empty()) connection.writeAll(action.bytes);
    if (action.close) break;
  }
  std::lock_guard lock(mutex_);
  callFd_ = -1;
  // `connection` closes the socket as it goes out of scope.
}

void ScriptedServer::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

bool ScriptedServer::sendEvents(const std::string& bytes) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.isOpen(); });
  if (!events_.isOpen()) return false;
  LineConnection& connection = events_;
  lock.unlock();  // a large write waits for the client to read
  try {
    connection.writeAll(bytes);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

void ScriptedServer::closeEvents() {
  std::lock_guard lock(mutex_);
  events_.shutdownBoth();
}

std::string ScriptedServer::subscribeLine() {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.isOpen(); });
  return subscribe_;
}

int ScriptedServer::requestsSeen() {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace pomra::testing
