// One TCP connection of pomra-server: it reads lines under their deadlines, queues
// output and sends it in batches with the other connections, and closes itself on
// the limits it keeps. What a line means, and whose logon it carries, is decided by
// a subclass and the sessions.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "Endpoint.h"
#include "SendBatch.h"

namespace pomra::server {

class Connection;
struct Session;

// Output leaves once the handlers that are ready now have run: the replies and events
// of a burst go out together, in one system call for all connections where the kernel
// allows (see SendBatch).
class OutputBatch {
 public:
  // useRing false: one send per connection even where io_uring is available.
  OutputBatch(asio::io_context& io, bool useRing);

  bool batched() const { return sendBatch_.batched(); }
  // The output waiting on `connection` leaves with the next batch.
  void add(std::shared_ptr<Connection> connection);
  // Runs first in every batch: what it queues leaves with that batch.
  void setBeforeSend(std::function<void()> beforeSend) { beforeSend_ = std::move(beforeSend); }
  // A batch runs even if no connection has output yet (for beforeSend).
  void schedule();

 private:
  void send();

  asio::io_context& io_;
  SendBatch sendBatch_;
  std::vector<std::shared_ptr<Connection>> due_;      // have output for the next batch
  std::vector<std::shared_ptr<Connection>> sending_;  // the batch being sent
  std::vector<SendBatch::Item> items_;
  std::vector<Connection*> itemOf_;  // the connection of each item
  std::vector<Connection*> readOn_;  // go on reading once the batch is out
  bool posted_ = false;
  std::function<void()> beforeSend_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Limits {
    size_t maxLineBytes;    // a line, newline included
    size_t maxQueuedBytes;  // output waiting behind the line being written
    std::chrono::milliseconds identifyWithin;  // from opening to a logon, subscription or control token
    std::chrono::milliseconds lineWithin;      // from a line's first byte to its end
    std::chrono::milliseconds sendWithin;      // output left unsent this long closes the connection
  };
  using LogSink = std::function<void(const std::string&)>;
  // What every connection of one server shares.
  struct Context {
    asio::io_context& io;
    Limits limits;
    OutputBatch& output;
    LogSink log;
  };

  Connection(asio::ip::tcp::socket socket, const Context& context, ConnectionId id);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ConnectionId id() const { return id_; }
  // Starts reading lines.
  void start() { readNext(); }

  // Queues a line (or several); a client whose unsent output passes the limit is dropped.
  void send(std::string_view lines);
  // Queues a burst of event lines, or, when it is large and nothing waits before it, hands
  // it to the socket at once: its bytes are still in the processor's cache, and the
  // socket takes them in one piece. The limit on unsent output is the same as for the
  // lines queued one by one.
  void sendBurst(std::string_view lines);
  // From this size on a burst goes to the socket at once rather than with the batch.
  static constexpr size_t kBurstSentAtOnce = 64 * 1024;
  // Reads nothing more and closes once the output queued so far is out.
  void closeAfterSending();
  void close();
  bool isClosed() const { return state_ == State::Closed; }

  // The logon this connection carries; the sessions set it, and clear it on an events connection.
  std::shared_ptr<Session> session;

 protected:
  // A whole line, without its newline (and a trailing '\r'). Reading stops until
  // readNext, readNextOnceSent or answer asks for the next line.
  virtual void onLine(std::string& line) = 0;
  // The answer to a line longer than the limit; the connection closes after it.
  virtual Reply lineTooLong() const = 0;
  // True once the connection has a logon, a subscription or the control token: no deadline to identify.
  virtual bool identified() const = 0;
  // Runs as a handler of its own after the close, so that no caller finds its session gone under it.
  virtual void onClosed() = 0;

  // The next line goes to onLine. A line over the limit gets lineTooLong and a close; a
  // connection that stays silent or stops mid-line is closed at its deadline.
  void readNext();
  // The same once the output waiting for the batch has gone out: the client can only
  // send its next request after it has the reply, and a read tried earlier finds nothing
  // and costs a wait on the socket. Lines already read are served at once, their
  // replies leaving together.
  void readNextOnceSent();
  // Sends a reply (after its delay), then closes or, with thenRead, reads the next line once it is out.
  void answer(Reply reply, bool thenRead);
  // From now on input is read only to notice the close; the read deadlines end.
  void ignoreInput();

 private:
  friend class OutputBatch;

  // Where the output stands, and whether the connection is closing. Lines are read
  // and output queued in every state before the draining ones.
  enum class State : uint8_t {
    Idle,             // nothing waits to be sent
    Due,              // output waits for the next batch
    DueThenRead,      // output waits for the next batch, and reading goes on once it is out
    Writing,          // the socket took part of the output; an asynchronous write sends the rest
    DrainingDue,      // closes once the output waiting for the batch is out
    DrainingWriting,  // closes once the write under way has sent everything
    Closed,
  };
  bool open() const { return state_ < State::DrainingDue; }
  bool writing() const { return state_ == State::Writing || state_ == State::DrainingWriting; }
  bool draining() const { return state_ == State::DrainingDue || state_ == State::DrainingWriting; }

  void readOneLine();
  // Called whenever the other connections get in: waiting on the socket, a yield, a batch sent.
  void newTurn() { readsInTurn_ = linesInTurn_ = 0; }
  // Lets the other connections in, then goes on reading where this one stopped.
  void yieldTurn();
  void waitForInput();
  void armReadDeadline();
  void armSendDeadline();
  void discardInput();
  void queued(size_t before);
  // Closes a client whose unsent output passed the limit.
  void dropUnread(size_t unsent);
  // Sends what was queued while a write was under way.
  void flush();
  // `result`: bytes the socket took of the queued output, or -errno. Output that fitted costs no handler.
  void afterSend(ssize_t result);

  asio::ip::tcp::socket socket_;
  const Context& context_;
  const ConnectionId id_;
  State state_ = State::Idle;

  // Reading. One socket read may bring thousands of short lines, and onLine usually asks
  // for the next line before it returns: that request is taken up by the loop in readNext
  // rather than by a nested call, so the stack stays flat. This is about the read loop
  // only and is independent of the state above.
  enum class ReadLoop : uint8_t { Out, In, Again };
  ReadLoop readLoop_ = ReadLoop::Out;
  std::string input_;  // bytes read; those from served_ on are not yet served
  size_t served_ = 0;  // served lines are dropped from the front at the next read, all at once
  std::string line_;   // the line being served: onLine is never entered again while it runs
  std::array<char, 16384> chunk_{};
  int readsInTurn_ = 0;  // reads from the socket in a row without letting others in
  int linesInTurn_ = 0;  // and lines served
  const std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> partialSince_;  // when the unfinished line began
  asio::steady_timer readDeadline_;  // identifying after connecting, and ending a line once begun
  std::unique_ptr<asio::steady_timer> replyDelay_;

  // Output. What waits behind the line being written counts toward the limit; one large
  // reply on its own does not.
  std::string queued_;    // output not yet handed to a write
  std::string inFlight_;  // output of the write under way
  size_t queuedFirstLine_ = 0;
  size_t inFlightFirstLine_ = 0;
  std::chrono::steady_clock::time_point queuedSince_;    // when the oldest byte of queued_ was queued
  std::chrono::steady_clock::time_point inFlightSince_;  // and of inFlight_
  asio::steady_timer sendDeadline_;
};

}  // namespace pomra::server
