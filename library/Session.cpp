#include "Session.h"

#include <limits>
#include <optional>

#include "JsonScanner.h"

#include "pomra_codes.h"

namespace pomra::library {
namespace {

using nlohmann::json;

constexpr int32_t kOk = 0;

bool isKnownResult(int64_t value) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return false;
  return resultText(static_cast<int32_t>(value)) != nullptr;
}

std::string frame(const json& message) {
  // Strings we send are valid UTF-8; replacing guards against a slip anyway.
  std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

// How one line read from the calls connection relates to the call waiting for it.
enum class ReplyKind { Ours, Late, Bad };

ReplyKind classify(const json& reply, int64_t id) {
  if (!reply.is_object()) return ReplyKind::Bad;
  const auto idMember = reply.find("id");
  if (idMember == reply.end()) return ReplyKind::Bad;
  if (idMember->is_null()) {
    // The server could not read a request's id; only an error can carry that.
    const auto error = reply.find("error");
    return error != reply.end() && error->is_object() ? ReplyKind::Ours : ReplyKind::Bad;
  }
  if (!idMember->is_number_integer()) return ReplyKind::Bad;
  const auto replyId = idMember->get<int64_t>();
  if (replyId == id) return ReplyKind::Ours;
  return replyId < id && replyId > 0 ? ReplyKind::Late : ReplyKind::Bad;
}

// The result code of a reply that is ours; fills `result` on success.
int32_t outcomeOf(json& reply, json& result) {
  const auto error = reply.find("error");
  if (error != reply.end()) {
    if (!error->is_object()) return code(Result::BadReply);
    const auto errorCode = error->find("code");
    if (errorCode == error->end() || !errorCode->is_number_integer()) return code(Result::BadReply);
    return resultFromErrorCode(errorCode->get<int64_t>());
  }
  const auto found = reply.find("result");
  if (found == reply.end()) return code(Result::BadReply);
  result = std::move(*found);
  return kOk;
}

}  // namespace

int32_t resultFromErrorCode(int64_t errorCode) {
  switch (errorCode) {
    case JsonRpc::ParseError:      // the server could not parse what we sent
    case JsonRpc::InvalidRequest:  // ... or found it no valid request
      return code(Result::InternalError);
    case JsonRpc::MethodNotFound:
      return code(Result::NotSupported);
    case JsonRpc::InvalidParams:
      return code(Result::InvalidParameter);
    default:
      break;
  }
  // A failure must never read as success, and a code outside our table has
  // no explanation: both count as a refused call.
  if (errorCode == 0 || !isKnownResult(errorCode)) return code(Result::CallRefused);
  return static_cast<int32_t>(errorCode);
}

Session& Session::instance() {
  static Session session;
  return session;
}

void Session::reset() {
  calls_.close();
  events_.close();
  queue_.clear();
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
  const bool eventClient = clientType == 7;
  if (callTimeoutMs <= 0 || callPort == 0 || (eventClient && eventsPort == 0)) {
    return code(Result::InvalidParameter);
  }
  callTimeout_ = std::chrono::milliseconds(callTimeoutMs);
  // The whole logon, events connection included, keeps within one time-out.
  const auto deadline = Clock::now() + callTimeout_;

  Endpoint server;
  int32_t result = calls_.connect(serverName, callPort, deadline, &server);
  if (result != kOk) return result;
  state_ = State::Connected;  // lets exchange() run; undone below on failure

  json reply;
  result = exchange("ClientLogonEx", json{{"ClientID", clientID}, {"ClientType", clientType}}, reply, deadline);
  std::string token;
  if (result == kOk) {
    const auto session = reply.is_object() ? reply.find("Session") : reply.end();
    if (reply.is_object() && session != reply.end() && session->is_string() && !session->get<std::string>().empty()) {
      token = session->get<std::string>();
    } else {
      result = code(Result::BadReply);
    }
  }
  if (result == kOk && eventClient) {
    result = events_.connect(server, eventsPort, deadline);
    if (result == kOk) {
      const json subscribe{{"jsonrpc", "2.0"}, {"method", "Subscribe"}, {"params", {{"Session", token}}}};
      bool partlySent = false;
      const IoStatus sent = events_.sendAll(frame(subscribe), deadline, &partlySent);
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
  json result;
  const int32_t outcome = call("ClientLogoff", json::object(), result);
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
  json result;
  return call("TestConnection", json::object(), result);
}

int32_t Session::perform(Request& request) {
  if (state_ == State::LoggedOff) return code(Result::NotConnected);
  if (state_ == State::Lost) return code(Result::ConnectionLost);
  if (!request.valid()) return code(Result::InvalidParameter);
  json result;
  const int32_t outcome = call(request.method(), request.params(), result);
  if (outcome != kOk) return outcome;
  return request.outputs().fillFrom(result);
}

int32_t Session::call(const char* method, const json& params, json& result) {
  if (state_ == State::LoggedOff) return code(Result::NotConnected);
  if (state_ == State::Lost) return code(Result::ConnectionLost);
  return exchange(method, params, result, Clock::now() + callTimeout_);
}

int32_t Session::exchange(const char* method, const json& params, json& result, Clock::time_point deadline) {
  const int64_t id = nextId_++;
  const json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  bool partlySent = false;
  const IoStatus sent = calls_.sendAll(frame(request), deadline, &partlySent);
  if (sent != IoStatus::Ok) {
    // A request cut off midway would corrupt every message after it.
    if (sent == IoStatus::Closed || partlySent) loseConnection();
    return code(sent == IoStatus::Timeout ? Result::Timeout : Result::ConnectionLost);
  }
  std::string line;
  for (;;) {
    switch (calls_.readLine(line, deadline)) {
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
    json reply = json::parse(line, nullptr, false);
    if (reply.is_discarded()) return code(Result::BadReply);
    switch (classify(reply, id)) {
      case ReplyKind::Late:
        continue;  // the answer to a call that already timed out
      case ReplyKind::Bad:
        return code(Result::BadReply);
      case ReplyKind::Ours:
        return outcomeOf(reply, result);
    }
  }
}

int32_t Session::processEvents() {
  if (state_ == State::LoggedOff) return code(Result::NotConnected);
  if (state_ == State::Lost) return code(Result::ConnectionLost);
  if (!eventClient_) return kOk;  // a polling client has no events connection

  int32_t outcome = kOk;
  std::string line;
  while (queue_.size() < kEventQueueCapacity) {
    const IoStatus status = events_.tryReadLine(line);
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
    const int32_t accepted = acceptEvent(line);
    if (state_ == State::Lost) return accepted;
    if (accepted != kOk) outcome = accepted;
  }
  return outcome;
}

// Checks one notification and queues it. A malformed one is skipped and
// reported; a gap in the sequence numbers is reported, and the event kept.
int32_t Session::acceptEvent(const std::string& line) {
  JsonScanner scanner(line);
  std::string key;
  JsonScalar value;
  bool hasMethod = false;
  bool isEvent = false;
  bool hasError = false;
  int32_t refused = code(Result::CallRefused);
  std::optional<int64_t> type;
  std::optional<int64_t> seq;
  std::size_t recordBegin = 0;
  std::size_t recordEnd = 0;
  if (!scanner.beginObject()) return code(Result::BadReply);
  while (scanner.nextMember(key)) {
    if (key == "method") {
      if (!scanner.readScalar(value) || value.kind != JsonKind::String) return code(Result::BadReply);
      hasMethod = true;
      isEvent = value.text == "Event";
    } else if (key == "error" && scanner.peek() == JsonKind::Object) {
      hasError = true;
      scanner.beginObject();
      while (scanner.nextMember(key)) {
        if (key == "code" && scanner.readScalar(value)) {
          if (value.kind == JsonKind::Integer) refused = resultFromErrorCode(value.integer);
        } else if (!scanner.skipValue()) {
          break;
        }
      }
    } else if (key == "params" && scanner.peek() == JsonKind::Object) {
      scanner.beginObject();
      while (scanner.nextMember(key)) {
        if ((key == "Type" || key == "Seq") && scanner.peek() != JsonKind::Object &&
            scanner.peek() != JsonKind::Array) {
          if (!scanner.readScalar(value)) break;
          if (value.kind == JsonKind::Integer) (key == "Type" ? type : seq) = value.integer;
        } else if (key == "Record" && scanner.peek() == JsonKind::Object) {
          if (!scanner.skipValue(&recordBegin, &recordEnd)) break;
        } else if (!scanner.skipValue()) {
          break;
        }
      }
    } else if (!scanner.skipValue()) {
      break;
    }
  }
  if (scanner.failed() || !scanner.atEnd()) return code(Result::BadReply);
  if (hasError) {
    // The server refused the subscription and closes the connection.
    loseConnection();
    return refused;
  }
  if (!hasMethod) return code(Result::BadReply);
  if (!isEvent) return kOk;  // a notification we do not use
  if (!type || !seq || recordEnd == 0) return code(Result::BadReply);
  // Type 0 would read as an empty queue and stall whoever drains it.
  if (*type <= 0 || *type > std::numeric_limits<int16_t>::max()) return code(Result::BadReply);
  const bool inOrder = *seq == nextSeq_;
  nextSeq_ = *seq + 1;
  queue_.push_back(QueuedEvent{static_cast<int16_t>(*type), line.substr(recordBegin, recordEnd - recordBegin)});
  return inOrder ? kOk : code(Result::BadReply);
}

int32_t Session::eventsCount(int32_t* count) const {
  if (state_ == State::LoggedOff) return code(Result::NotConnected);
  if (count == nullptr) return code(Result::InvalidParameter);
  *count = static_cast<int32_t>(queue_.size());
  return kOk;
}

int32_t Session::nextEventType(int16_t* type) const {
  if (state_ == State::LoggedOff) return code(Result::NotConnected);
  if (type == nullptr) return code(Result::InvalidParameter);
  *type = queue_.empty() ? int16_t{0} : queue_.front().type;
  return kOk;
}

int32_t Session::discardNextEvent() {
  if (state_ == State::LoggedOff) return code(Result::NotConnected);
  if (queue_.empty()) return code(Result::EventQueueEmpty);
  queue_.pop_front();
  return kOk;
}

int32_t Session::fetchEvent(int16_t type, Outputs& outputs) {
  if (state_ == State::LoggedOff) return code(Result::NotConnected);
  if (queue_.empty()) return code(Result::EventQueueEmpty);
  // The head goes whatever happens next, so a reader never meets it twice.
  const QueuedEvent event = std::move(queue_.front());
  queue_.pop_front();
  if (event.type != type) return code(Result::WrongEventType);
  return outputs.fillFrom(std::string_view(event.record));
}

}  // namespace pomra::library
