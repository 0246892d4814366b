// A raw line-per-message TCP client for the server tests: it writes JSON-RPC
// lines and reads lines with a deadline, so that no test sleeps or hangs.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <asio.hpp>
#include <nlohmann/json.hpp>

namespace pomra::server::tests {

using nlohmann::json;
using namespace std::chrono_literals;

class LineClient {
 public:
  // receiveBuffer > 0 shrinks the socket's receive buffer (before connecting), for clients that stop reading.
  explicit LineClient(uint16_t port, int receiveBuffer = 0) : socket_(io_) {
    socket_.open(asio::ip::tcp::v4());
    if (receiveBuffer > 0) socket_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }

  void sendRaw(const std::string& text) { asio::write(socket_, asio::buffer(text)); }
  void send(const json& message) { sendRaw(message.dump() + "\n"); }

  // The next line, or nothing when none came before the deadline or the server closed.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      if (closed_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{socket_.native_handle(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      std::error_code ec;
      const size_t n = socket_.read_some(asio::buffer(chunk), ec);
      if (ec) {
        closed_ = true;
        continue;
      }
      buffered_.append(chunk, n);
    }
  }

  // True when the server closes the connection before the deadline (lines still unread are skipped).
  bool closedWithin(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < deadline) {
      buffered_.clear();
      readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    }
    return closed_;
  }

  json readMessage(std::chrono::milliseconds timeout = 10s) {
    auto line = readLine(timeout);
    if (!line) throw std::runtime_error("no message before the deadline");
    json message = json::parse(*line, nullptr, false);
    if (message.is_discarded()) throw std::runtime_error("not JSON: " + line->substr(0, 200));
    return message;
  }

  // Sends a request and returns the whole reply.
  json request(const std::string& method, const json& params = json::object()) {
    const int64_t id = nextId_++;
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    json reply = readMessage();
    if (reply.value("id", json()) != id) throw std::runtime_error("reply to another request: " + reply.dump());
    return reply;
  }

  // The result, or throws with the error's code.
  json call(const std::string& method, const json& params = json::object()) {
    json reply = request(method, params);
    if (reply.contains("error")) throw std::runtime_error("error " + reply["error"].dump());
    return reply["result"];
  }

  // The error code of a request expected to fail (0 when it succeeded).
  int32_t errorCode(const std::string& method, const json& params = json::object()) {
    json reply = request(method, params);
    return reply.contains("error") ? reply["error"]["code"].get<int32_t>() : 0;
  }

  // Presents the control token, which the control methods (sim.) need.
  void authenticate(const std::string& token) { call("sim.Authenticate", {{"Token", token}}); }

  std::string logon(int32_t clientId, int16_t clientType) {
    return call("ClientLogonEx", {{"ClientID", clientId}, {"ClientType", clientType}})["Session"];
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string buffered_;
  bool closed_ = false;
  int64_t nextId_ = 1;
};

// An events connection, subscribed with the token of a logon.
class EventStream {
 public:
  EventStream(uint16_t port, const std::string& session, int receiveBuffer = 0) : client_(port, receiveBuffer) {
    client_.send({{"jsonrpc", "2.0"}, {"method", "Subscribe"}, {"params", {{"Session", session}}}});
  }

  // The next event's params ({"Seq","Type","Record"}); throws when none comes in time.
  json next(std::chrono::milliseconds timeout = 10s) {
    json message = client_.readMessage(timeout);
    if (message.value("method", "") != "Event") throw std::runtime_error("not an event: " + message.dump());
    const int64_t seq = message["params"]["Seq"];
    if (seq != lastSeq_ + 1) throw std::runtime_error("event " + std::to_string(seq) + " after " + std::to_string(lastSeq_));
    lastSeq_ = seq;
    return message["params"];
  }

  // The next event of a type, skipping others; throws when none comes in time.
  json nextOfType(int type, std::chrono::milliseconds timeout = 10s) {
    for (;;) {
      json e = next(timeout);
      if (e["Type"] == type) return e;
    }
  }

  LineClient& connection() { return client_; }
  int64_t lastSeq() const { return lastSeq_; }

 private:
  LineClient client_;
  int64_t lastSeq_ = 0;
};

}  // namespace pomra::server::tests
