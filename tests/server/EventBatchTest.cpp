// Events go out in batches: all that are ready leave in one write, and a burst
// that comes while a write is under way waits behind it. Read at any size, the
// lines arrive whole, in order and numbered without gaps.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "LineClient.h"
#include "TestServer.h"
#include "pomra_codes.h"

namespace pomra::server::tests {
namespace {

// The types of a load batch, in turn.
constexpr int16_t kLoadKinds[] = {EventType::Pump,     EventType::TankStatus, EventType::ZigBeeStatus,
                                  EventType::LogEvent, EventType::Client,     EventType::DeliveryCleared,
                                  EventType::CardRead, EventType::Server};

// An events connection read `chunk` bytes at a time.
class ChunkedEvents {
 public:
  ChunkedEvents(uint16_t port, const std::string& session, size_t chunk) : client_(port) {
    client_.setReadSize(chunk);
    client_.send({{"jsonrpc", "2.0"}, {"method", "Subscribe"}, {"params", {{"Session", session}}}});
  }

  // Every event line up to and including the server event whose text is `marker`; with
  // rawAllowed, a line that is not JSON comes as a string holding its text.
  std::vector<json> until(const std::string& marker, bool rawAllowed = false) {
    std::vector<json> seen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      const auto text = client_.readLine(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!text) {
        ADD_FAILURE() << (client_.closed() ? "events connection closed" : "no marker " + marker + " before the deadline");
        return seen;
      }
      const json line = json::parse(*text, nullptr, false);
      if (line.is_discarded() && rawAllowed) {
        seen.push_back(*text);
        continue;
      }
      if (line.is_discarded()) {
        ADD_FAILURE() << "a line that is not JSON";
        return seen;
      }
      seen.push_back(line);
      if (line["params"]["Type"] == EventType::Server && line["params"]["Record"]["pEventText"] == marker) return seen;
    }
  }

 private:
  LineClient client_;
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
  ChunkedEvents events(server.eventsPort(), calls.logon(25, ClientType::Events), readSize());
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
  const std::string session = calls.logon(25, ClientType::Events);
  LineClient driver(server.callPort());
  driver.call("sim.Authenticate", {{"Token", server.controlToken()}});
  const std::string before = driver.call("sim.EmitEvents", {{"Count", kCount}})["Marker"];
  ChunkedEvents events(server.eventsPort(), session, readSize());
  const std::string after = driver.call("sim.EmitEvents", {{"Count", kCount}})["Marker"];
  expectBatches(events.until(after), 1, {before, after}, kCount);
}

TEST_P(EventBatchTest, SubscribersShareEachLineButCountTheirOwnSeq) {
  constexpr int kCount = 200;
  LineClient driver(server.callPort());
  driver.call("sim.Authenticate", {{"Token", server.controlToken()}});
  LineClient firstCalls(server.callPort());
  ChunkedEvents first(server.eventsPort(), firstCalls.logon(25, ClientType::Events), readSize());
  driver.call("sim.EmitEvents", {{"Count", kCount}});
  // The second logs on later: its Seq starts afresh while the first's goes on.
  LineClient secondCalls(server.callPort());
  ChunkedEvents second(server.eventsPort(), secondCalls.logon(26, ClientType::Events), readSize());
  server.sim("ServerEvent", {{"Text", "both subscribed"}});
  const auto nextSeq = [](const std::vector<json>& seen) {
    return seen.empty() ? int64_t{0} : seen.back()["params"]["Seq"].get<int64_t>() + 1;
  };
  const int64_t firstFrom = nextSeq(first.until("both subscribed")), secondFrom = nextSeq(second.until("both subscribed"));
  ASSERT_GT(firstFrom, secondFrom + kCount);
  const std::string marker = driver.call("sim.EmitEvents", {{"Count", kCount}})["Marker"];
  const auto a = first.until(marker);
  const auto b = second.until(marker);
  expectBatches(a, firstFrom, {marker}, kCount);
  expectBatches(b, secondFrom, {marker}, kCount);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i]["params"]["Type"], b[i]["params"]["Type"]) << "event " << i;
    EXPECT_EQ(a[i]["params"]["Record"], b[i]["params"]["Record"]) << "event " << i;
  }
}

TEST_P(EventBatchTest, ABurstTooLargeForTheBatchGoesAtOnceYetKeepsItsPlace) {
  // Some 360 KB to each subscriber: more than goes with a batch, less than the output limit.
  constexpr int kCount = 1200;
  LineClient driver(server.callPort());
  driver.call("sim.Authenticate", {{"Token", server.controlToken()}});
  LineClient firstCalls(server.callPort()), secondCalls(server.callPort());
  ChunkedEvents first(server.eventsPort(), firstCalls.logon(25, ClientType::Events), readSize());
  ChunkedEvents second(server.eventsPort(), secondCalls.logon(26, ClientType::Events), readSize());
  server.sim("ServerEvent", {{"Text", "both subscribed"}});
  // Each counts its own Seq: the first also saw the second log on.
  const int64_t from = first.until("both subscribed").back()["params"]["Seq"].get<int64_t>() + 1;
  const int64_t otherFrom = second.until("both subscribed").back()["params"]["Seq"].get<int64_t>() + 1;

  // Served in one turn: a burst, a broken line for the first subscriber only, a small burst.
  const auto request = [](int id, const std::string& method, const json& params) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
  };
  driver.sendRaw(request(1, "sim.EmitEvents", {{"Count", kCount}}) +
                 request(2, "sim.Fault", {{"Kind", "MalformedLine"}, {"Client", 25}, {"Channel", "events"}}) +
                 request(3, "sim.EmitEvents", {{"Count", 8}}));
  const std::string large = driver.readMessage()["result"]["Marker"];
  ASSERT_TRUE(driver.readMessage().contains("result"));
  const std::string small = driver.readMessage()["result"]["Marker"];

  auto seen = first.until(small, true);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kCount + 1 + 1 + 8 + 1));
  const json broken = seen[kCount + 1];
  ASSERT_TRUE(broken.is_string()) << "the broken line came in the wrong place";
  EXPECT_EQ(broken.get<std::string>(), R"({"jsonrpc":"2.0","method":"Event","params":{"Seq":)");
  expectBatches({seen.begin(), seen.begin() + kCount + 1}, from, {large}, kCount);
  expectBatches({seen.begin() + kCount + 2, seen.end()}, from + kCount + 1, {small}, 8);
  // The other subscriber has the same events, and nothing broken.
  const auto other = second.until(small);
  ASSERT_EQ(other.size(), static_cast<size_t>(kCount + 1 + 8 + 1));
  expectBatches({other.begin(), other.begin() + kCount + 1}, otherFrom, {large}, kCount);
  expectBatches({other.begin() + kCount + 1, other.end()}, otherFrom + kCount + 1, {small}, 8);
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
