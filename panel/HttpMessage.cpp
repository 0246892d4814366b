/*
 * Reads requests through a Beast parser and builds the heads of answers, giving callers plain
 * strings and numbers. read() feeds the parser from the caller's buffer until the request is whole
 * or breaks a limit; take(), valid only after Done, hands the request out and readies a new
 * parser. Bytes past the request's end stay in the buffer for the next read().
 */
#include "HttpMessage.h"

#include <iterator>
#include <sstream>

#include <boost/beast/http.hpp>

namespace pomra::server::panel {

namespace http = boost::beast::http;

struct RequestReader::Parser {
  http::request_parser<http::string_body> beast;
};

RequestReader::RequestReader(const HttpLimits& limits) : limits_(limits) { fresh(); }

RequestReader::~RequestReader() = default;

// A Beast parser handles a single message, so each request gets a new one, with the limits set
// again.
void RequestReader::fresh() {
  parser_ = std::make_unique<Parser>();
  used_ = 0;
  parser_->beast.header_limit(static_cast<std::uint32_t>(limits_.maxHeaderBytes));
  parser_->beast.body_limit(limits_.maxBodyBytes);
  parser_->beast.eager(true);
}

RequestReader::Outcome RequestReader::refuse(int status, std::string why) {
  status_ = status;
  why_ = std::move(why);
  return Outcome::Refused;
}

RequestReader::Outcome RequestReader::read(std::string& input) {
  auto& parser = parser_->beast;
  if (used_ == 0) {
    // The parser takes the first line only once it is whole: until then it is checked here.
    const size_t lineEnd = input.find('\n');
    // Counts the bytes before '\n', a '\r' included: at a limit of 4096, 4096 pass and 4097 get
    // 414.
    if ((lineEnd == std::string::npos ? input.size() : lineEnd) > limits_.maxRequestLineBytes)
      return refuse(414, "A request line holds at most " + std::to_string(limits_.maxRequestLineBytes) + " bytes.");
  }
  boost::beast::error_code ec;
  while (!input.empty() && !parser.is_done()) {
    const size_t used = parser.put(boost::asio::buffer(input), ec);
    // Dropped before ec is examined, so that after NeedMore the next read() does not feed the same
    // bytes twice.
    input.erase(0, used);
    used_ += used;
    if (ec == http::error::need_more) return Outcome::NeedMore;
    if (ec == http::error::header_limit)
      return refuse(431, "A request's head holds at most " + std::to_string(limits_.maxHeaderBytes) + " bytes.");
    if (ec == http::error::body_limit)
      return refuse(413, "A request carries at most " + std::to_string(limits_.maxBodyBytes) + " bytes.");
    if (ec) return refuse(400, "Not an HTTP request: " + ec.message() + ".");
    if (parser.is_header_done() &&
        static_cast<size_t>(std::distance(parser.get().begin(), parser.get().end())) > limits_.maxHeaderFields)
      return refuse(431, "A request has at most " + std::to_string(limits_.maxHeaderFields) + " header fields.");
    // No progress and no error: looping again would never end.
    if (used == 0) break;
  }
  return parser.is_done() ? Outcome::Done : Outcome::NeedMore;
}

HttpRequest RequestReader::take() {
  http::request<http::string_body> message = parser_->beast.release();
  fresh();
  HttpRequest request;
  request.method = std::string(message.method_string());
  const auto target = message.target();
  // "/api/events?x=1" gives "/api/events"; without a '?', find() returns npos and substr keeps the
  // whole target.
  request.path = std::string(target.substr(0, target.find('?')));
  request.authorization = std::string(message[http::field::authorization]);
  request.body = std::move(message.body());
  request.keepAlive = message.keep_alive();
  return request;
}

std::string responseHead(int status, const std::string& contentType, const HttpHeaders& headers,
                         std::optional<size_t> contentLength, bool keepAlive) {
  http::response<http::empty_body> head{static_cast<http::status>(status), 11};
  head.set(http::field::content_type, contentType);
  for (const auto& [name, value] : headers) head.insert(name, value);
  if (contentLength) head.content_length(*contentLength);
  // Without a length only the close marks the body's end, so keepAlive is then overruled.
  head.keep_alive(keepAlive && contentLength.has_value());
  std::ostringstream out;
  // Ends with the blank line, so a body can be appended directly.
  out << head.base();
  return out.str();
}

}  // namespace pomra::server::panel
