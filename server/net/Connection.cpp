#include "Connection.h"

#include <cerrno>
#include <utility>

#include "JsonRpc.h"

namespace pomra::server {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// What one connection gets in a row before the others' turn: 128 KiB read, or 1024 lines served.
constexpr int kReadsPerTurn = 8;
constexpr int kLinesPerTurn = 1024;

int64_t millisecondsSince(Clock::time_point then) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - then).count();
}

}  // namespace

// ============================================================== the batch

OutputBatch::OutputBatch(asio::io_context& io, bool useRing) : io_(io), sendBatch_(useRing) {}

void OutputBatch::add(std::shared_ptr<Connection> connection) {
  due_.push_back(std::move(connection));
  schedule();
}

void OutputBatch::schedule() {
  if (posted_) return;
  posted_ = true;
  asio::post(io_, [this] { send(); });
}

void OutputBatch::send() {
  using State = Connection::State;
  if (beforeSend_) beforeSend_();  // what it queues joins this batch: posted_ is still set
  posted_ = false;
  std::swap(due_, sending_);  // what a send queues meanwhile waits for the next batch
  items_.clear();
  itemOf_.clear();
  readOn_.clear();
  for (const auto& c : sending_) {
    if (c->state_ == State::DueThenRead) {
      c->state_ = State::Due;
      readOn_.push_back(c.get());
    }
    if (c->state_ != State::Due && c->state_ != State::DrainingDue) continue;  // closed meanwhile
    if (c->queued_.empty()) {
      c->afterSend(0);  // closes one that was waiting to drain
      continue;
    }
    items_.push_back({c->socket_.native_handle(), c->queued_.data(), c->queued_.size()});
    itemOf_.push_back(c.get());
  }
  sendBatch_.send(items_);
  for (size_t i = 0; i < items_.size(); ++i) itemOf_[i]->afterSend(items_[i].result);
  for (Connection* c : readOn_) {
    if (!c->open()) continue;
    c->newTurn();
    c->readNext();
  }
  sending_.clear();
}

// ============================================================== the connection

Connection::Connection(tcp::socket socket, const Context& context, ConnectionId id)
    : socket_(std::move(socket)),
      context_(context),
      id_(id),
      readDeadline_(context.io),
      sendDeadline_(context.io) {
  std::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  socket_.non_blocking(true, ignored);  // writes try the socket at once and never wait on it
}

Connection::~Connection() = default;

void Connection::send(std::string_view lines) {
  if (!open()) return;
  const size_t before = queued_.size();
  queued_ += lines;
  queued(before);
}

void Connection::sendBurst(std::string_view lines) {
  if (!open() || lines.empty()) return;
  if (state_ == State::Idle && lines.size() >= kBurstSentAtOnce) {
    const size_t firstLine = lines.find('\n') + 1;
    if (lines.size() - firstLine > context_.limits.maxQueuedBytes) return dropUnread(lines.size());
    std::error_code ec;
    const size_t sent = socket_.write_some(asio::buffer(lines.data(), lines.size()), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return close();
    lines.remove_prefix(ec ? 0 : sent);
  }
  send(lines);
}

void Connection::closeAfterSending() {
  switch (state_) {
    case State::Idle:
      return close();
    case State::Due:
    case State::DueThenRead:
      state_ = State::DrainingDue;
      return;
    case State::Writing:
      state_ = State::DrainingWriting;
      return;
    case State::DrainingDue:
    case State::DrainingWriting:
    case State::Closed:
      return;
  }
}

void Connection::close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  std::error_code ignored;
  readDeadline_.cancel();
  sendDeadline_.cancel();
  if (replyDelay_) replyDelay_->cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);  // a write in flight still owns its buffer until its handler runs
  asio::post(context_.io, [self = shared_from_this()] { self->onClosed(); });
}

// ------------------------------------------------------------------ reading

void Connection::readNext() {
  if (readLoop_ != ReadLoop::Out) {
    readLoop_ = ReadLoop::Again;
    return;
  }
  do {
    readLoop_ = ReadLoop::In;
    readOneLine();
  } while (readLoop_ == ReadLoop::Again);
  readLoop_ = ReadLoop::Out;
}

void Connection::readNextOnceSent() {
  if (state_ == State::Due && input_.find('\n', served_) == std::string::npos) {
    state_ = State::DueThenRead;
    return;
  }
  readNext();
}

void Connection::readOneLine() {
  if (!open()) return;
  const size_t newline = input_.find('\n', served_);
  const size_t limit = context_.limits.maxLineBytes;
  if ((newline == std::string::npos && input_.size() - served_ >= limit) ||
      (newline != std::string::npos && newline - served_ >= limit))
    return answer(lineTooLong(), false);
  if (newline == std::string::npos) {
    input_.erase(0, served_);  // what is left begins the next line
    served_ = 0;
    // The socket is tried at once: a client on this machine has often answered by now.
    // A peer that keeps it full gets other connections served in between.
    if (++readsInTurn_ > kReadsPerTurn) return yieldTurn();
    std::error_code ec;
    const size_t n = socket_.read_some(asio::buffer(chunk_), ec);
    if (!ec) {
      input_.append(chunk_.data(), n);
      readLoop_ = ReadLoop::Again;
      return;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) return close();
    // Empty now: the read below is queued and takes the next bytes, which wake it even
    // though epoll reports only changes (edge-triggered): asio tries the socket first
    // whenever an event came for it meanwhile.
    newTurn();
    if (!input_.empty() && !partialSince_) partialSince_ = Clock::now();
    armReadDeadline();
    return waitForInput();
  }
  if (++linesInTurn_ > kLinesPerTurn) return yieldTurn();
  if (line_.capacity() > 65536) line_ = std::string();  // let go after a rare long line
  line_.assign(input_, served_, newline - served_);      // else it keeps its capacity from line to line
  served_ = newline + 1;
  partialSince_.reset();
  if (served_ < input_.size()) partialSince_ = Clock::now();  // the next line has begun
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  onLine(line_);
}

// A read, not a wait: asio re-arms the socket with epoll_ctl for every wait, where a
// read of a socket just found empty is only queued until the socket has bytes.
void Connection::waitForInput() {
  socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](std::error_code ec, size_t n) {
    if (!self->open()) return;
    if (ec) return self->close();  // the end of the stream too
    self->input_.append(self->chunk_.data(), n);
    self->readNext();
  });
}

void Connection::yieldTurn() {
  newTurn();
  asio::post(context_.io, [self = shared_from_this()] { self->readNext(); });
}

void Connection::answer(Reply reply, bool thenRead) {
  auto deliver = [this, line = std::move(reply.line), closeAfter = reply.closeAfter, thenRead] {
    if (state_ == State::Closed) return;
    if (line) send(*line);
    if (closeAfter) return closeAfterSending();
    if (thenRead) readNextOnceSent();
  };
  if (reply.delayMs <= 0) return deliver();
  replyDelay_ = std::make_unique<asio::steady_timer>(context_.io);
  replyDelay_->expires_after(std::chrono::milliseconds(reply.delayMs));
  replyDelay_->async_wait([self = shared_from_this(), deliver = std::move(deliver)](std::error_code wait) {
    if (!wait) deliver();
  });
}

void Connection::ignoreInput() {
  readDeadline_.cancel();
  discardInput();
}

void Connection::discardInput() {
  socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](std::error_code ec, size_t) {
    if (self->state_ == State::Closed) return;
    if (ec) return self->close();
    self->discardInput();
  });
}

// One timer for both read deadlines: identifying after connecting, and ending a line once begun.
void Connection::armReadDeadline() {
  const Limits& limits = context_.limits;
  std::optional<Clock::time_point> due;
  if (!identified()) due = opened_ + limits.identifyWithin;
  if (partialSince_) {
    const auto lineDue = *partialSince_ + limits.lineWithin;
    if (!due || lineDue < *due) due = lineDue;
  }
  if (!due) return (void)readDeadline_.cancel();
  readDeadline_.expires_at(*due);
  readDeadline_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec || self->state_ == State::Closed) return;
    const Limits& limits = self->context_.limits;
    const auto now = Clock::now();
    if (self->partialSince_ && now >= *self->partialSince_ + limits.lineWithin) {
      self->context_.log("closing a connection that stopped in the middle of a line");
      return self->close();
    }
    if (!self->identified() && now >= self->opened_ + limits.identifyWithin) {
      self->context_.log("closing a connection that did not log on in time");
      return self->close();
    }
    self->armReadDeadline();
  });
}

// ------------------------------------------------------------------ output

void Connection::queued(size_t before) {
  if (before == 0) {
    queuedFirstLine_ = queued_.size();
    if (writing()) queuedSince_ = Clock::now();  // waits behind the write under way
  }
  const size_t waiting =
      writing() ? inFlight_.size() - inFlightFirstLine_ + queued_.size() : queued_.size() - queuedFirstLine_;
  if (waiting > context_.limits.maxQueuedBytes) return dropUnread(inFlight_.size() + queued_.size());
  if (state_ != State::Idle) return;  // leaves with the batch or the write already under way
  state_ = State::Due;
  context_.output.add(shared_from_this());
}

void Connection::dropUnread(size_t unsent) {
  context_.log("dropping a client that does not read: " + std::to_string(unsent) + " bytes unsent");
  close();
}

void Connection::flush() {
  if (queued_.empty()) return afterSend(0);
  std::error_code ec;
  const size_t sent = socket_.write_some(asio::buffer(queued_), ec);
  afterSend(ec ? -ec.value() : static_cast<ssize_t>(sent));
}

void Connection::afterSend(ssize_t result) {
  if (state_ == State::Closed) return;
  if (result < 0 && result != -EAGAIN && result != -EWOULDBLOCK) return close();
  const size_t sent = result < 0 ? 0 : static_cast<size_t>(result);
  if (sent == queued_.size()) {
    queued_.clear();
    if (draining()) return close();
    state_ = State::Idle;
    return;
  }
  // The rest waits for the socket. Output from the batch was queued by the handlers that
  // just ran; output queued behind a write has waited since queuedSince_.
  inFlightSince_ = writing() ? queuedSince_ : Clock::now();
  // The buffers swap roles, so both keep their capacity.
  std::swap(queued_, inFlight_);
  inFlightFirstLine_ = queuedFirstLine_;
  state_ = draining() ? State::DrainingWriting : State::Writing;
  armSendDeadline();
  asio::async_write(socket_, asio::buffer(inFlight_) + sent, [self = shared_from_this()](std::error_code ec, size_t) {
    if (self->state_ == State::Closed) return;
    if (ec) return self->close();
    self->inFlight_.clear();
    self->flush();
  });
}

// A peer that reads, but too slowly to ever catch up, stays under the limit on unsent
// output and would otherwise hold its write open for as long as it likes.
void Connection::armSendDeadline() {
  sendDeadline_.expires_at(inFlightSince_ + context_.limits.sendWithin);
  sendDeadline_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec || !self->writing()) return;
    if (Clock::now() < self->inFlightSince_ + self->context_.limits.sendWithin) return;  // a later write's wait
    self->context_.log("closing a connection that left its output unread for " +
                       std::to_string(millisecondsSince(self->inFlightSince_)) + " ms");
    self->close();
  });
}

}  // namespace pomra::server
