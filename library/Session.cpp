#include "Session.h"

#include "pomra_codes.h"

namespace pomra::library {
namespace {

constexpr int32_t kOk = 0;

}  // namespace

Session& Session::instance() {
  static Session session;
  return session;
}

void Session::reset() {
  calls_.close();
  events_.close();
  queue_.clear();
  queueBytes_ = 0;
  state_ = State::LoggedOff;
  eventClient_ = false;
  nextSeq_ = 1;
}

void Session::loseConnection() {
  // The queue stays: what already arrived can still be read.
  calls_.close();
  events_.close();
  state_ = State::Lost;
}

int32_t Session::logon(int32_t clientID, int16_t clientType, const std::string& serverName, uint16_t callPort,
                       uint16_t eventsPort, int32_t callTimeoutMs) {
  if (state_ == State::Connected) return code(Result::AlreadyConnected);
  reset();
  const bool eventClient = clientType == ClientType::Events;
  if (callTimeoutMs <= 0 || callPort == 0 || (eventClient && eventsPort == 0)) {
    return code(Result::InvalidParameter);
  }
  callTimeout_ = std::chrono::milliseconds(callTimeoutMs);
  // The whole logon, events connection included, keeps within one time-out.
  const auto deadline = Clock::now() + callTimeout_;

  Endpoint server;
  int32_t result = calls_.connect(serverName, callPort, deadline, &server);
  if (result != kOk) return result;
  calls_.setWaitLimit(callTimeout_);
  state_ = State::Connected;  // lets exchange() run; undone below on failure

  std::string token;
  {
    Request logon("ClientLogonEx", request_);
    logon.add("ClientID", clientID);
    logon.add("ClientType", clientType);
    logon.add("Session", &token);
    result = exchange(logon, deadline);
  }
  if (result == kOk && token.empty()) result = code(Result::BadReply);
  if (result == kOk && eventClient) {
    result = events_.connect(server, eventsPort, deadline);
    if (result == kOk) {
      RequestWriter subscribe;
      subscribe.begin(request_, "Subscribe");
      subscribe.add("Session", token);
      bool partlySent = false;
      const IoStatus sent = events_.sendAll(subscribe.finish(request_, nullptr), deadline, &partlySent);
      if (sent == IoStatus::Timeout) result = code(Result::Timeout);
      if (sent == IoStatus::Closed) result = code(Result::ConnectionLost);
    }
  }
  if (result != kOk) {
    // Closing the calls connection ends the server's side of the logon.
    reset();
    return result;
  }
  eventClient_ = eventClient;
  return kOk;
}

int32_t Session::logoff() {
  if (state_ == State::LoggedOff) return code(Result::NotConnected);
  if (state_ == State::Lost) {
    reset();
    return code(Result::ConnectionLost);
  }
  Request request("ClientLogoff", request_);
  const int32_t outcome = call(request);
  reset();
  // A connection that failed during the logoff is gone all the same.
  return outcome == code(Result::ConnectionLost) ? kOk : outcome;
}

int32_t Session::testConnection() {
  if (state_ == State::LoggedOff) return code(Result::NotConnected);
  if (state_ == State::Lost) return code(Result::ConnectionLost);
  if (eventClient_ && events_.peerHasClosed()) {
    loseConnection();
    return code(Result::ConnectionLost);
  }
  Request request("TestConnection", request_);
  return call(request);
}

int32_t Session::perform(Request& request) {
  if (state_ == State::LoggedOff) return code(Result::NotConnected);
  if (state_ == State::Lost) return code(Result::ConnectionLost);
  if (!request.valid()) return code(Result::InvalidParameter);
  return call(request);
}

int32_t Session::call(Request& request) {
  if (state_ == State::LoggedOff) return code(Result::NotConnected);
  if (state_ == State::Lost) return code(Result::ConnectionLost);
  return exchange(request, Clock::now() + callTimeout_);
}

int32_t Session::exchange(Request& request, Clock::time_point deadline) {
  const int64_t id = nextId_++;
  bool partlySent = false;
  const IoStatus sent = calls_.sendAll(request.finish(id), deadline, &partlySent);
  if (sent != IoStatus::Ok) {
    // A request cut off midway would corrupt every message after it.
    if (sent == IoStatus::Closed || partlySent) loseConnection();
    return code(sent == IoStatus::Timeout ? Result::Timeout : Result::ConnectionLost);
  }
  for (;;) {
    switch (calls_.readLine(line_, deadline)) {
      case IoStatus::Ok:
        break;
      case IoStatus::Timeout:
        // The connection stays; a reply that comes later is skipped by its id.
        return code(Result::Timeout);
      case IoStatus::Oversized:
        return code(Result::BadReply);
      case IoStatus::WouldBlock:
      case IoStatus::Closed:
        loseConnection();
        return code(Result::ConnectionLost);
    }
    int32_t result = kOk;
    switch (readReply(line_, id, request.outputs(), result)) {
      case ReplyKind::Late:
        continue;  // the answer to a call that already timed out
      case ReplyKind::Bad:
        return code(Result::BadReply);
      case ReplyKind::Ours:
        return result;
    }
  }
}

int32_t Session::processEvents() {
  if (state_ == State::LoggedOff) return code(Result::NotConnected);
  if (state_ == State::Lost) return code(Result::ConnectionLost);
  if (!eventClient_) return kOk;  // a polling client has no events connection

  int32_t outcome = kOk;
  while (queue_.size() < kEventQueueCapacity) {
    if (queueBytes_ >= kEventQueueBytes) {
      // Full in bytes: the rest waits unread, and the caller is told.
      if (events_.hasPending()) outcome = code(Result::EventQueueFull);
      break;
    }
    const IoStatus status = events_.tryReadLine(line_);
    if (status == IoStatus::WouldBlock) break;
    if (status == IoStatus::Closed) {
      loseConnection();
      return code(Result::ConnectionLost);
    }
    if (status == IoStatus::Oversized) {
      outcome = code(Result::BadReply);
      continue;
    }
    if (status != IoStatus::Ok) break;
    const int32_t accepted = acceptEvent(line_);
    if (state_ == State::Lost) return accepted;
    if (accepted != kOk) outcome = accepted;
  }
  return outcome;
}

// Reads one notification and queues it. A malformed one is skipped and
// reported; a gap in the sequence numbers is reported, and the event kept.
int32_t Session::acceptEvent(const std::string& line) {
  readNotification(line, notification_);
  switch (notification_.kind) {
    case Notification::Kind::Bad:
      return code(Result::BadReply);
    case Notification::Kind::Other:
      return kOk;  // a notification we do not use
    case Notification::Kind::Refused:
      // The server refused the subscription and closes the connection.
      loseConnection();
      return notification_.refusedWith;
    case Notification::Kind::Event:
      break;
  }
  const bool inOrder = notification_.seq == nextSeq_;
  nextSeq_ = notification_.seq + 1;  // readNotification refuses a Seq without a successor
  // The queued copy holds exactly what it needs; the notification keeps its
  // memory for the next line.
  QueuedEvent event;
  event.type = notification_.type;
  event.record.storage.assign(notification_.record.storage);
  event.record.members.assign(notification_.record.members.begin(), notification_.record.members.end());
  queueBytes_ += event.bytes();
  queue_.push_back(std::move(event));
  return inOrder ? kOk : code(Result::BadReply);
}

int32_t Session::eventsCount(int32_t* count) const {
  if (state_ == State::LoggedOff) return code(Result::NotConnected);
  *count = static_cast<int32_t>(queue_.size());
  return kOk;
}

int32_t Session::nextEventType(int16_t* type) const {
  if (state_ == State::LoggedOff) return code(Result::NotConnected);
  *type = queue_.empty() ? int16_t{0} : queue_.front().type;
  return kOk;
}

int32_t Session::discardNextEvent() {
  if (state_ == State::LoggedOff) return code(Result::NotConnected);
  if (queue_.empty()) return code(Result::EventQueueEmpty);
  queueBytes_ -= queue_.front().bytes();
  queue_.pop_front();
  return kOk;
}

int32_t Session::fetchEvent(int16_t type, Outputs& outputs) {
  if (state_ == State::LoggedOff) return code(Result::NotConnected);
  if (queue_.empty()) return code(Result::EventQueueEmpty);
  // The head goes whatever happens next, so a reader never meets it twice.
  queueBytes_ -= queue_.front().bytes();
  const QueuedEvent event = std::move(queue_.front());
  queue_.pop_front();
  if (event.type != type) return code(Result::WrongEventType);
  return outputs.fillFrom(event.record);
}

}  // namespace pomra::library
