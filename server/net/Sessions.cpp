#include "Sessions.h"

#include <algorithm>
#include <random>
#include <utility>

#include "JsonRpc.h"
#include "Types.h"
#include "pomra_codes.h"

namespace pomra::server {

namespace {

std::string newSessionToken() {
  std::random_device device;
  static const char* digits = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 32; ++i) token += digits[device() & 15];
  return token;
}

}  // namespace

Sessions::Sessions(asio::io_context& io, OutputBatch& output, size_t maxPendingBytes, LogSink log)
    : io_(io), maxPendingBytes_(maxPendingBytes), log_(std::move(log)), output_(output) {
  output_.setBeforeSend([this] { sendBurst(); });
}

// ------------------------------------------------------------------ logons

std::string Sessions::logOn(const std::shared_ptr<Connection>& calls, int32_t clientId, int16_t clientType) {
  if (calls->session) refuse(Result::AlreadyConnected);
  for (const auto& s : sessions_)
    if (s->clientId == clientId) refuse(Result::LogonRefused, "client " + std::to_string(clientId));
  auto s = std::make_shared<Session>();
  s->clientId = clientId;
  s->clientType = clientType;
  s->token = newSessionToken();
  s->generation = ++generation_;
  s->calls = calls;
  calls->session = s;
  sessions_.push_back(s);
  log_("logon: client " + std::to_string(clientId) + " type " + std::to_string(clientType));
  if (hooks_.loggedOn) hooks_.loggedOn(clientId, clientType);
  return s->token;
}

void Sessions::logOff(const Connection& calls) {
  if (clientOf(calls)) end(calls.session, "logged off", false);
}

void Sessions::subscribe(const std::shared_ptr<Connection>& events, const std::string& token) {
  std::shared_ptr<Session> session;
  for (const auto& s : sessions_)
    if (!s->ended && s->token == token) session = s;
  if (!session) refuse(Result::NotConnected, "unknown session");
  if (session->clientType != ClientType::Events)
    throw Refusal{code(Result::InvalidParameter), "only clients of type 7 receive events"};
  if (session->events) refuse(Result::AlreadyConnected, "this logon already has an events connection");
  session->events = events;
  events->session = session;
  if (tap_) tapLines(events->id(), session->pending);
  events->send(session->pending);
  session->pending.clear();
  session->pending.shrink_to_fit();
  log_("events: client " + std::to_string(session->clientId) + " subscribed");
  if (hooks_.subscribed) hooks_.subscribed(session->clientId);
}

void Sessions::closed(Connection& connection, const std::string& reason) {
  if (auto s = std::move(connection.session)) end(s, reason);
}

void Sessions::postEnd(const std::shared_ptr<Session>& s, std::string reason) {
  // Ends a logon from a handler of its own, never from inside another operation.
  asio::post(io_, [this, s, reason = std::move(reason)] { end(s, reason); });
}

void Sessions::end(const std::shared_ptr<Session>& s, const std::string& reason, bool closeCalls) {
  if (s->ended) return;
  s->ended = true;
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), s), sessions_.end());
  log_("logoff: client " + std::to_string(s->clientId) + " (" + reason + ")");
  if (hooks_.loggedOff) hooks_.loggedOff(s->clientId, reason);
  // The session and its events connection point at each other: let go of both sides.
  if (auto events = std::move(s->events)) {
    events->session.reset();
    events->close();
  }
  if (closeCalls)
    if (auto calls = s->calls.lock()) calls->closeAfterSending();
}

std::vector<Clients::Info> Sessions::list() const {
  std::vector<Clients::Info> clients;
  for (const auto& s : sessions_) clients.push_back({s->clientId, s->clientType, s->events != nullptr});
  return clients;
}

std::vector<std::shared_ptr<Session>> Sessions::sessionsFor(std::optional<int32_t> client) const {
  std::vector<std::shared_ptr<Session>> found;
  for (const auto& s : sessions_)
    if (!client || s->clientId == *client) found.push_back(s);
  if (client && found.empty()) refuse(Result::NotFound, "no client " + std::to_string(*client) + " is logged on");
  return found;
}

void Sessions::closeConnections(std::optional<int32_t> client) {
  for (const auto& s : sessionsFor(client)) {
    if (s->events) s->events->close();
    if (auto calls = s->calls.lock()) calls->close();
  }
}

// ------------------------------------------------------------------ events

void Sessions::tapLines(ConnectionId events, std::string_view lines) {
  for (size_t at = 0; at < lines.size();) {
    const size_t end = std::min(lines.find('\n', at), lines.size() - 1) + 1;
    tap_->event(events, lines.substr(at, end - at));
    at = end;
  }
}

void Sessions::fanOut(int16_t type, std::string_view record, std::optional<int32_t> except,
                      std::optional<uint64_t> madeAt) {
  ++eventsSent_;
  // The rest of the line is made once, the first time a logon takes it; each logon's
  // Seq is counted now, its line written when the batch goes (sendBurst).
  std::optional<uint32_t> entry;
  const bool faulty = faults_ && !faults_->empty();
  // Sending never ends a session on the spot (that is posted), so the list holds still.
  for (const auto& s : sessions_) {
    if (s->ended || s->clientType != ClientType::Events || s->clientId == except) continue;
    if (madeAt && s->generation > *madeAt) continue;  // logged on after the record was made
    // Lost on the way, as on a broken line: its Seq is taken, so the client sees the gap.
    if (faulty && faults_->dropsEvent(s->clientId, type)) {
      ++s->seq;
      continue;
    }
    if (!entry) {
      entry = static_cast<uint32_t>(burstEnds_.size());
      appendEventRest(burst_, type, record);
      burstEnds_.push_back(burst_.size());
    }
    const std::string_view rest = burstEntry(*entry);
    if (s->events) {
      if (tap_) {
        std::string line;
        appendEventStart(line, s->seq + 1);
        line += rest;
        tap_->event(s->events->id(), line);
      }
      if (s->burstRuns.empty()) {
        burstTo_.push_back(s);
        output_.schedule();
      }
      ++s->seq;
      if (Session::BurstRun* run = s->burstRuns.empty() ? nullptr : &s->burstRuns.back();
          run && run->last + 1 == *entry && run->seq + (run->last - run->first) + 1 == s->seq)
        run->last = *entry;
      else
        s->burstRuns.push_back({*entry, *entry, s->seq});
    } else {
      appendEventStart(s->pending, ++s->seq);
      s->pending += rest;
      if (s->pending.size() > maxPendingBytes_) {
        s->pending.clear();
        postEnd(s, "events never collected");
      }
    }
  }
  if (faulty) faults_->eventFannedOut();
}

void Sessions::sendBurst() {
  for (const auto& s : burstTo_) {
    burstLines_.clear();
    burstLines_.reserve(burst_.size() + 64 * burstEnds_.size());  // every rest, and a start for each
    for (const auto& run : s->burstRuns)
      for (uint32_t k = run.first; k <= run.last; ++k) {
        appendEventStart(burstLines_, run.seq + (k - run.first));
        burstLines_ += burstEntry(k);
      }
    s->burstRuns.clear();
    // A logon that ended meanwhile has closed its events connection, and takes nothing more.
    if (s->events) s->events->sendBurst(burstLines_);
  }
  burstTo_.clear();
  burstEnds_.clear();
  // The buffers keep their capacity from burst to burst, but not after a rare huge one.
  constexpr size_t kKeptBytes = 4 << 20;
  burst_.clear();
  if (burst_.capacity() > kKeptBytes) burst_ = std::string();
  if (burstLines_.capacity() > kKeptBytes) burstLines_ = std::string();
}

void Sessions::sendOnEvents(std::optional<int32_t> client, const std::string& line, int64_t count) {
  sendBurst();  // the events fanned out so far go first
  const auto shared = std::make_shared<const std::string>(line);
  for (const auto& s : sessionsFor(client))
    if (s->events) sendSlices(s->events, shared, count);
}

// A few lines now, the rest in later handlers, so that other connections are served in between.
void Sessions::sendSlices(std::weak_ptr<Connection> connection, std::shared_ptr<const std::string> line, int64_t left) {
  constexpr int64_t kLinesPerSlice = 8;
  auto c = connection.lock();
  if (!c || c->isClosed()) return;  // stopping closes every connection
  const int64_t now = std::min(left, kLinesPerSlice);
  for (int64_t i = 0; i < now; ++i) {
    if (tap_) tap_->event(c->id(), *line);
    c->send(*line);
  }
  if (left > now)
    asio::post(io_, [this, connection, line, left, now] { sendSlices(connection, line, left - now); });
}

}  // namespace pomra::server
