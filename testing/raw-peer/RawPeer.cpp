/*
 * Serves one calls connection and one events connection, each accepted once on its own thread.
 * serveCalls() answers line by line through respond, while the events thread stores the subscribe
 * line and the connection for the test to write to. mutex_ guards the state they share with the
 * test's thread, and changed_ wakes whoever waits on it.
 */
#include "RawPeer.h"

#include <sys/socket.h>

#include <chrono>
#include <stdexcept>

namespace pomra::testing {

using nlohmann::json;

std::string ScriptedServer::replyTo(const json& request, const json& result) {
  return json{{"jsonrpc", "2.0"}, {"id", request.at("id")}, {"result", result}}.dump() + "\n";
}

ScriptedServer::ScriptedServer() {
  respond = [](const json& request) { return Action{replyTo(request, json::object())}; };
  // Started after respond is set, because the thread may call it at once.
  callThread_ = std::thread([this] { serveCalls(); });
  eventsThread_ = std::thread([this] {
    std::optional<LineClient> connection = eventsListener_.accept();
    if (!connection) return;
    const std::optional<std::string> line = connection->readLine();
    std::lock_guard lock(mutex_);
    if (line) subscribe_ = *line;
    events_ = std::move(connection);
    changed_.notify_all();
  });
}

ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Wakes a readLine() that could otherwise wait an hour and hold up the join.
    if (callFd_ >= 0) ::shutdown(callFd_, SHUT_RDWR);
    changed_.notify_all();
  }
  callListener_.shutdown();
  eventsListener_.shutdown();
  callThread_.join();
  eventsThread_.join();
}

void ScriptedServer::serveCalls() {
  std::optional<LineClient> connection = callListener_.accept();
  if (!connection) return;
  {
    std::lock_guard lock(mutex_);
    callFd_ = connection->fd();
    // The destructor may have taken the lock before callFd_ was set and found nothing to shut
    // down.
    if (stopping_) connection->shutdown();
  }
  while (const std::optional<std::string> line = connection->readLine(std::chrono::hours(1))) {
    const json request = json::parse(*line);
    if (request.value("method", "") == "ClientLogonEx") {
      connection->sendRaw(replyTo(request, {{"Session", "0123456789abcdef0123456789abcdef"}}));
      continue;
    }
    Action action;
    {
      std::lock_guard lock(mutex_);
      ++requests_;
    }
    // Called without the mutex, so a script may itself call release() or requestsSeen().
    action = respond(request);
    if (action.hold) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return released_ || stopping_; });
      if (stopping_) break;
      // Each release lets one held reply go; one that comes early stays set for the next hold.
      released_ = false;
    }
    if (!action.bytes.empty()) connection->sendRaw(action.bytes);
    if (action.close) break;
  }
  // Cleared before the socket closes, so the destructor cannot shut down a descriptor number since
  // reused.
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
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.has_value(); });
  if (!events_) return false;
  // Stays valid without the lock, as events_ is set only once.
  LineClient& connection = *events_;
  lock.unlock();  // a large write waits for the client to read
  try {
    connection.sendRaw(bytes);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

void ScriptedServer::closeEvents() {
  std::lock_guard lock(mutex_);
  if (events_) events_->shutdown();
}

std::string ScriptedServer::subscribeLine() {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.has_value(); });
  return subscribe_;
}

int ScriptedServer::requestsSeen() {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace pomra::testing
