// The panel's HTTP port on the server's io thread: each connection reads its requests
// under the limits and deadlines of HttpLimits, holds a place in the server's room
// (Admission) like any other connection, and answers through the handler one request
// at a time; an answer may also open an event stream, which then only sends.
#pragma once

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

#include "Admission.h"
#include "HttpMessage.h"

namespace pomra::server::panel {

class HttpFront;

class HttpConnection final : public std::enable_shared_from_this<HttpConnection>, public Admission::Member {
 public:
  HttpConnection(asio::ip::tcp::socket socket, HttpFront& front);

  // One answer to the request being served; then the next request, or the close it asked for.
  void respond(int status, const std::string& contentType, std::string body, const HttpHeaders& headers = {});
  // The handler answers after it returns: it keeps the connection and calls respond() then.
  // Meanwhile nothing more is read.
  void respondLater() { later_ = true; }
  // Answers with a stream that runs until either side closes; `onClose` runs when it does.
  // A HEAD request gets the stream's head, and the connection then closes.
  void beginStream(const std::string& contentType, std::function<void()> onClose);
  void streamSend(std::string_view text);
  // The request being served presented the control token.
  void authorised() { authorised_ = true; }
  void close();
  bool closed() const { return closed_; }

  // ---- Admission::Member: strangers are those that never presented the token; a stream
  // and a request under way are kept.
  Admission::Worth worth(Admission::Clock::time_point now) const override;
  Admission::Clock::time_point lastActive() const override { return lastActive_; }
  void shed(const std::string& why) override;

 private:
  friend class HttpFront;
  enum class Phase : uint8_t { Reading, Serving, Streaming };

  void start();
  void readMore();
  void serveWhatIsRead();
  // After an answer given later: the requests already read are served, and reading goes on.
  void resume();
  void refuse(int status, const std::string& why);
  void send(std::string text);
  void afterWrite();
  void armReadDeadline(std::chrono::steady_clock::time_point due, bool idle);

  asio::ip::tcp::socket socket_;
  HttpFront& front_;
  RequestReader reader_;
  Phase phase_ = Phase::Reading;
  bool keepAlive_ = true;
  bool closeWhenSent_ = false;
  bool authorised_ = false;
  bool headOnly_ = false;  // the request being served is a HEAD: its answer goes without a body
  bool closed_ = false;
  bool requestBegun_ = true;  // a new connection's deadline runs from its opening
  bool later_ = false;        // the request being served is answered after its handler returns
  bool reading_ = false;      // a read is under way
  std::string input_;
  std::array<char, 8192> chunk_{};
  std::string queued_;    // output not yet handed to a write
  std::string inFlight_;  // the write under way
  std::chrono::steady_clock::time_point inFlightSince_;
  Admission::Clock::time_point lastActive_ = Admission::Clock::now();
  asio::steady_timer readDeadline_;
  asio::steady_timer sendDeadline_;
  std::function<void()> onClose_;
};

class HttpFront {
 public:
  using Handler = std::function<void(HttpConnection&, const HttpRequest&)>;
  using LogSink = std::function<void(const std::string&)>;

  // Binds at once (throws std::system_error when it cannot).
  HttpFront(asio::io_context& io, const std::string& address, uint16_t port, HttpLimits limits,
            HttpHeaders defaultHeaders, Admission& admission, Handler handler, LogSink log);

  uint16_t port() const { return port_; }
  void start();
  // Closes the port and every connection; on the io thread.
  void stop();

 private:
  friend class HttpConnection;
  void accept();
  void closed(HttpConnection& connection);
  void log(const std::string& line) const {
    if (log_) log_(line);
  }

  asio::io_context& io_;
  const HttpLimits limits_;
  const HttpHeaders defaultHeaders_;
  Admission& admission_;
  Handler handler_;
  LogSink log_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer backOff_;
  uint16_t port_ = 0;
  bool stopped_ = false;
  std::vector<std::shared_ptr<HttpConnection>> open_;
  int64_t refusing_ = 0;  // since a connection was last taken on
};

}  // namespace pomra::server::panel
