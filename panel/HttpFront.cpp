#include "HttpFront.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "ListenAddress.h"

namespace pomra::server::panel {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string errorBody(int status, const std::string& message) {
  return nlohmann::json{{"error", {{"code", status}, {"message", message}}}}.dump();
}

std::string seconds(std::chrono::milliseconds ms) { return std::to_string(ms.count() / 1000) + " s"; }

}  // namespace

// ============================================================== a connection

HttpConnection::HttpConnection(tcp::socket socket, HttpFront& front)
    : socket_(std::move(socket)),
      front_(front),
      reader_(front.limits_),
      readDeadline_(front.io_),
      sendDeadline_(front.io_) {
  panel = true;
}

void HttpConnection::start() {
  std::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  // A new connection's first request is due as if its first byte came with the opening.
  armReadDeadline(Clock::now() + front_.limits_.requestWithin, false);
  readMore();
}

Admission::Worth HttpConnection::worth(Admission::Clock::time_point) const {
  if (phase_ != Phase::Reading) return Admission::Worth::Kept;
  if (!authorised_) return Admission::Worth::Stranger;
  return input_.empty() ? Admission::Worth::Idle : Admission::Worth::Kept;
}

void HttpConnection::shed(const std::string& why) {
  if (!queued_.empty() || !inFlight_.empty()) return close();  // in the middle of an answer: no room for another
  refuse(503, "Closed to make room: " + why + ".");
}

void HttpConnection::readMore() {
  reading_ = true;
  socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](std::error_code ec, size_t n) {
    self->reading_ = false;
    if (self->closed_) return;
    if (ec) return self->close();
    // A stream only sends, and a connection closing after its answer reads no further request.
    if (self->phase_ != Phase::Streaming && !self->closeWhenSent_) {
      self->input_.append(self->chunk_.data(), n);
      self->serveWhatIsRead();
      if (self->closed_) return;
    }
    if (self->phase_ != Phase::Serving) self->readMore();  // else the answer, given later, resumes it
  });
}

void HttpConnection::resume() {
  if (closed_) return;
  serveWhatIsRead();
  if (!closed_ && !reading_ && phase_ != Phase::Serving) readMore();
}

void HttpConnection::serveWhatIsRead() {
  while (phase_ == Phase::Reading && !closeWhenSent_ && !closed_ && !input_.empty()) {
    if (!requestBegun_) {
      requestBegun_ = true;
      armReadDeadline(Clock::now() + front_.limits_.requestWithin, false);
    }
    switch (reader_.read(input_)) {
      case RequestReader::Outcome::NeedMore:
        return;
      case RequestReader::Outcome::Refused:
        return refuse(reader_.status(), reader_.why());
      case RequestReader::Outcome::Done:
        break;
    }
    HttpRequest request = reader_.take();
    lastActive_ = Admission::Clock::now();
    readDeadline_.cancel();
    phase_ = Phase::Serving;
    keepAlive_ = request.keepAlive;
    // HEAD is served as GET, route and token alike; only the body is left out of the answer.
    headOnly_ = request.method == "HEAD";
    if (headOnly_) request.method = "GET";
    later_ = false;
    front_.handler_(*this, request);
    if (phase_ != Phase::Serving) continue;
    if (later_) return;  // the answer comes later, and resumes the reading
    respond(500, "application/json", errorBody(500, "Internal error"));
  }
}

void HttpConnection::respond(int status, const std::string& contentType, std::string body, const HttpHeaders& headers) {
  if (closed_ || phase_ != Phase::Serving) return;
  // An answer given after its handler returned goes on with what the connection had read,
  // once this handler has returned too.
  if (std::exchange(later_, false)) asio::post(front_.io_, [self = shared_from_this()] { self->resume(); });
  HttpHeaders all = front_.defaultHeaders_;
  all.insert(all.end(), headers.begin(), headers.end());
  send(responseHead(status, contentType, all, body.size(), keepAlive_) + (headOnly_ ? std::string() : body));
  headOnly_ = false;
  phase_ = Phase::Reading;
  requestBegun_ = false;
  if (!keepAlive_) {
    closeWhenSent_ = true;
    readDeadline_.cancel();
    if (queued_.empty() && inFlight_.empty()) close();
    return;
  }
  armReadDeadline(Clock::now() + front_.limits_.idleWithin, true);
}

void HttpConnection::refuse(int status, const std::string& why) {
  keepAlive_ = false;
  headOnly_ = false;  // a refusal outside a request's answer
  phase_ = Phase::Serving;
  respond(status, "application/json", errorBody(status, why));
}

void HttpConnection::beginStream(const std::string& contentType, std::function<void()> onClose) {
  if (closed_) return;
  send(responseHead(200, contentType, front_.defaultHeaders_, std::nullopt, false));
  readDeadline_.cancel();
  onClose_ = std::move(onClose);
  if (headOnly_) {
    // The stream's head alone: the connection closes once it is out, as a stream's
    // end would close it, and `onClose` runs then.
    headOnly_ = false;
    phase_ = Phase::Reading;
    closeWhenSent_ = true;
    if (queued_.empty() && inFlight_.empty()) close();
    return;
  }
  phase_ = Phase::Streaming;
}

void HttpConnection::streamSend(std::string_view text) {
  if (phase_ == Phase::Streaming) send(std::string(text));
}

void HttpConnection::send(std::string text) {
  if (closed_) return;
  queued_ += text;
  if (inFlight_.empty()) return afterWrite();
  if (queued_.size() + inFlight_.size() > front_.limits_.maxQueuedBytes) {
    front_.log("panel: dropping a connection that does not read: " + std::to_string(queued_.size() + inFlight_.size()) +
               " bytes unsent");
    close();
  }
}

// Starts the next write, or closes once all is out when the answer asked for it.
void HttpConnection::afterWrite() {
  if (closed_) return;
  if (queued_.empty()) {
    sendDeadline_.cancel();
    if (closeWhenSent_) close();
    return;
  }
  std::swap(queued_, inFlight_);
  inFlightSince_ = Clock::now();
  sendDeadline_.expires_at(inFlightSince_ + front_.limits_.sendWithin);
  sendDeadline_.async_wait([self = shared_from_this(), since = inFlightSince_](std::error_code ec) {
    if (ec || self->closed_ || self->inFlight_.empty() || self->inFlightSince_ != since) return;
    self->front_.log("panel: closing a connection that left its output unread for " +
                     seconds(self->front_.limits_.sendWithin));
    self->close();
  });
  asio::async_write(socket_, asio::buffer(inFlight_), [self = shared_from_this()](std::error_code ec, size_t) {
    if (self->closed_) return;
    if (ec) return self->close();
    self->inFlight_.clear();
    self->afterWrite();
  });
}

// One timer for both: a request begun must end by its deadline; a kept-alive connection
// with no request begun is closed when idle too long.
void HttpConnection::armReadDeadline(Clock::time_point due, bool idle) {
  readDeadline_.expires_at(due);
  readDeadline_.async_wait([self = shared_from_this(), idle](std::error_code ec) {
    if (ec || self->closed_ || self->phase_ != Phase::Reading || self->closeWhenSent_) return;
    if (idle && !self->requestBegun_) return self->close();
    if (idle) return;  // a request has begun since: its own deadline runs
    self->front_.log("panel: closing a connection whose request did not arrive within " +
                     seconds(self->front_.limits_.requestWithin));
    self->refuse(408, "A request must arrive whole within " + seconds(self->front_.limits_.requestWithin) +
                          " of its first byte.");
  });
}

void HttpConnection::close() {
  if (closed_) return;
  closed_ = true;
  const auto self = shared_from_this();  // the front lets go of it below
  readDeadline_.cancel();
  sendDeadline_.cancel();
  std::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  front_.closed(*this);
  if (auto onClose = std::move(onClose_)) onClose();
}

// ============================================================== the port

HttpFront::HttpFront(asio::io_context& io, const std::string& address, uint16_t port, HttpLimits limits,
                     HttpHeaders defaultHeaders, Admission& admission, Handler handler, LogSink log)
    : io_(io),
      limits_(limits),
      defaultHeaders_(std::move(defaultHeaders)),
      admission_(admission),
      handler_(std::move(handler)),
      log_(std::move(log)),
      acceptor_(io),
      backOff_(io) {
  const tcp::endpoint endpoint(asio::ip::make_address(address), port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  std::error_code ec;
  acceptor_.bind(endpoint, ec);
  if (ec == asio::error::address_in_use) throw PortInUse(address, port);
  if (ec) throw std::system_error(ec, "panel: cannot listen on " + endpointText(address, port));
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
}

void HttpFront::start() { accept(); }

void HttpFront::accept() {
  acceptor_.async_accept([this](std::error_code ec, tcp::socket socket) {
    if (stopped_) return;
    if (ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
        ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
      // Accepting again at once would fail at once.
      backOff_.expires_after(std::chrono::milliseconds(100));
      backOff_.async_wait([this](std::error_code wait) {
        if (!wait && !stopped_) accept();
      });
      return;
    }
    if (!ec) {
      const bool panelFull = !admission_.fitsPanel();
      const Admission::Room room = admission_.admit(true);
      if (room == Admission::Room::None) {
        // Told so if the socket takes it at once; counted, not logged one by one.
        if (refusing_++ == 0) log("panel: refusing connections: none may be closed to make room");
        const std::string why = panelFull ? admission_.panelFullText() : admission_.fullText();
        const std::string body = errorBody(503, why + ".");
        const std::string answer = responseHead(503, "application/json", defaultHeaders_, body.size(), false) + body;
        std::error_code ignored;
        socket.non_blocking(true, ignored);
        socket.write_some(asio::buffer(answer), ignored);
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
      } else {
        if (refusing_ > 0) log("panel: accepting connections again; refused while full: " + std::to_string(refusing_));
        refusing_ = 0;
        auto connection = std::make_shared<HttpConnection>(std::move(socket), *this);
        open_.push_back(connection);
        admission_.join(*connection, room);
        connection->start();
      }
    }
    accept();
  });
}

void HttpFront::closed(HttpConnection& connection) {
  admission_.leave(connection);
  const auto it = std::find_if(open_.begin(), open_.end(), [&](const auto& c) { return c.get() == &connection; });
  if (it != open_.end()) open_.erase(it);
}

void HttpFront::stop() {
  if (stopped_) return;
  stopped_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
  backOff_.cancel();
  const auto open = open_;
  for (const auto& c : open) c->close();
}

}  // namespace pomra::server::panel
