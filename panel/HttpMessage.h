// HTTP/1.1 requests read and answers written by Boost.Beast's parser and serializer, behind
// types of our own: Beast's Boost.Asio headers and the server's standalone Asio cannot meet
// in one translation unit.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pomra::server::panel {

// What one request may carry, and how long it may take.
struct HttpLimits {
  size_t maxRequestLineBytes = 4096;  // the first line; a longer one gets 414
  size_t maxHeaderBytes = 16384;      // the first line and the fields together; more gets 431
  size_t maxHeaderFields = 64;        // more gets 431
  size_t maxBodyBytes = 16384;        // more gets 413
  // From a request's first byte (a new connection's opening) to its last, head and body; else 408.
  std::chrono::milliseconds requestWithin{10000};
  // A connection kept alive with no request begun is closed this long after its last answer.
  std::chrono::milliseconds idleWithin{15000};
  // Output left unsent this long closes the connection, and so does more than maxQueuedBytes.
  std::chrono::milliseconds sendWithin{10000};
  size_t maxQueuedBytes = 1 << 20;
};

struct HttpRequest {
  std::string method;  // as sent: GET, POST...
  std::string path;    // the target without its query
  std::string authorization;
  std::string body;
  bool keepAlive = true;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Reads one request after another from the bytes of a connection.
class RequestReader {
 public:
  explicit RequestReader(const HttpLimits& limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  enum class Outcome { NeedMore, Done, Refused };
  // Parses what it can from the front of `input` and drops what it used. Done: take() has
  // the request. Refused: status() and why() say what limit or rule the request broke.
  Outcome read(std::string& input);
  HttpRequest take();  // and starts on the next request
  int status() const { return status_; }
  const std::string& why() const { return why_; }

 private:
  Outcome refuse(int status, std::string why);
  void fresh();

  struct Parser;
  const HttpLimits& limits_;
  std::unique_ptr<Parser> parser_;
  size_t used_ = 0;  // bytes of this request the parser has taken
  int status_ = 0;
  std::string why_;
};

// An answer's status line and fields, with a Content-Length of `contentLength`; none: a body
// that runs until the connection closes (an event stream).
std::string responseHead(int status, const std::string& contentType, const HttpHeaders& headers,
                         std::optional<size_t> contentLength, bool keepAlive);

}  // namespace pomra::server::panel
