// Events go out in batches: all that are ready leave in one write, and a burst
// that comes while a write is under way waits behind it. Read at any size, the
// lines arrive whole, in order and numbered without gaps.
#include <gtest/gtest.h>

#include <poll.h>

#include <string>
#include <tuple>
#include <vector>

#include "LineClient.h"
#include "TestServer.h"

namespace pomra::server::tests {
namespace {

constexpr int kLoadKinds[] = {1, 13, 23, 24, 4, 10, 22, 3};  // the types of a load batch, in turn

// An events connection read `chunk` bytes at a time, split into lines by the test.
class ChunkedEvents {
 public:
  ChunkedEvents(uint16_t port, const std::string& session, size_t chunk) : socket_(io_), chunk_(chunk) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    subscribe(session);
  }

  void subscribe(const std::string& session) {
    asio::write(socket_, asio::buffer(json{{"jsonrpc", "2.0"}, {"method", "Subscribe"}, {"params", {{"Session", session}}}}.dump() + "\n"));
  }

  // Every event line up to and including the server event whose text is `marker`.
  std::vector<json> until(const std::string& marker) {
    std::vector<json> seen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      for (size_t nl; (nl = buffered_.find('\n')) != std::string::npos;) {
        const json line = json::parse(buffered_.substr(0, nl), nullptr, false);
        buffered_.erase(0, nl + 1);
        if (line.is_discarded()) {
          ADD_FAILURE() << "a line that is not JSON";
          return seen;
        }
        seen.push_back(line);
        if (line["params"]["Type"] == 3 && line["params"]["Record"]["pEventText"] == marker) return seen;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{socket_.native_handle(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "no marker " << marker << " before the deadline";
        return seen;
      }
      std::string chunk(chunk_, '\0');
      std::error_code ec;
      const size_t n = socket_.read_some(asio::buffer(chunk), ec);
      if (ec) {
        ADD_FAILURE() << "events connection closed: " << ec.message();
        return seen;
      }
      buffered_.append(chunk, 0, n);
    }
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  size_t chunk_;
  std::string buffered_;
};

// Checks a stream of load batches: every line an event, Seq without gaps from
// `firstSeq`, and the kinds of each batch in turn, each batch ended by its marker.
void expectBatches(const std::vector<json>& lines, int64_t firstSeq, const std::vector<std::string>& markers,
                   int count) {
  ASSERT_EQ(lines.size(), markers.size() * static_cast<size_t>(count + 1));
  size_t at = 0;
  for (const auto& marker : markers) {
    for (int i = 0; i <= count; ++i, ++at) {
      const json& line = lines[at];
      ASSERT_EQ(line["method"], "Event") << line.dump();
      EXPECT_EQ(line["params"]["Seq"], firstSeq + static_cast<int64_t>(at));
      if (i < count) {
        EXPECT_EQ(line["params"]["Type"], kLoadKinds[i % 8]) << "event " << at;
      } else {
        EXPECT_EQ(line["params"]["Record"]["pEventText"], marker);
      }
      EXPECT_TRUE(line["params"]["Record"].is_object());
    }
  }
}

// Rows: the size of the test's reads, and whether the server sends through io_uring.
class EventBatchTest : public ::testing::TestWithParam<std::tuple<size_t, bool>> {
 protected:
  size_t readSize() const { return std::get<0>(GetParam()); }
  testing::TestServer server{testing::TestServerOptions{.ioUring = std::get<1>(GetParam())}};
};

TEST_P(EventBatchTest, BurstsWrittenWhileAWriteIsUnderWayArriveWholeAndInOrder) {
  constexpr int kCount = 120;
  LineClient calls(server.callPort());
  ChunkedEvents events(server.eventsPort(), calls.logon(25, 7), readSize());
  server.sim("ServerEvent", {{"Text", "subscribed"}});
  const auto ready = events.until("subscribed");
  ASSERT_FALSE(ready.empty());
  const int64_t firstSeq = ready.back()["params"]["Seq"].get<int64_t>() + 1;

  // Three bursts asked for at once: the second and third come while the first is being written.
  LineClient driver(server.callPort());
  driver.call("sim.Authenticate", {{"Token", server.controlToken()}});
  const std::string emit = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "sim.EmitEvents"}, {"params", {{"Count", kCount}}}}.dump() + "\n";
  driver.sendRaw(emit + emit + emit);
  std::vector<std::string> markers;
  for (int i = 0; i < 3; ++i) markers.push_back(driver.readMessage()["result"]["Marker"]);
  expectBatches(events.until(markers.back()), firstSeq, markers, kCount);
}

TEST_P(EventBatchTest, EventsKeptUntilTheSubscriptionComeFirstAndInOrder) {
  constexpr int kCount = 40;
  LineClient calls(server.callPort());
  const std::string session = calls.logon(25, 7);
  LineClient driver(server.callPort());
  driver.call("sim.Authenticate", {{"Token", server.controlToken()}});
  const std::string before = driver.call("sim.EmitEvents", {{"Count", kCount}})["Marker"];
  ChunkedEvents events(server.eventsPort(), session, readSize());
  const std::string after = driver.call("sim.EmitEvents", {{"Count", kCount}})["Marker"];
  expectBatches(events.until(after), 1, {before, after}, kCount);
}

// Reads of one byte split every line; odd sizes split them anywhere; large ones take many lines at once.
INSTANTIATE_TEST_SUITE_P(ReadSizes, EventBatchTest,
                         ::testing::Combine(::testing::Values(1, 7, 4096, 1 << 16), ::testing::Bool()),
                         [](const auto& info) {
                           return "Read" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_IoUring" : "_OneSendPerConnection");
                         });

}  // namespace
}  // namespace pomra::server::tests
