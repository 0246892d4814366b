// Replies leave in batches: the replies ready together go out in one system call
// (io_uring) or one send per connection. Either way every client gets its own
// replies, whole and in the order of its requests, however many call at once and
// however slowly one reads.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LineClient.h"
#include "TestServer.h"

namespace pomra::server::tests {
namespace {

std::string requestLine(const std::string& id) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "GetPumpsCount"}}.dump() + "\n";
}

class CallBatchTest : public ::testing::TestWithParam<bool> {
 protected:
  testing::TestServer server{testing::TestServerOptions{.ioUring = GetParam()}};
};

TEST_P(CallBatchTest, ClientsCallingAtOnceEachGetTheirOwnRepliesInOrder) {
  constexpr int kClients = 16, kRounds = 40, kPerRound = 3;
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<LineClient>(server.callPort()));
    clients.back()->logon(200 + c, 1);
  }
  for (int round = 0; round < kRounds; ++round) {
    // Every client's requests are on their way before any reply is read.
    for (int c = 0; c < kClients; ++c) {
      std::string lines;
      for (int i = 0; i < kPerRound; ++i) lines += requestLine(std::to_string(c) + "-" + std::to_string(round) + "-" + std::to_string(i));
      clients[c]->sendRaw(lines);
    }
    for (int c = 0; c < kClients; ++c)
      for (int i = 0; i < kPerRound; ++i) {
        const json reply = clients[c]->readMessage();
        ASSERT_EQ(reply["id"], std::to_string(c) + "-" + std::to_string(round) + "-" + std::to_string(i));
        ASSERT_EQ(reply["result"]["pCount"], 8);
      }
  }
}

TEST_P(CallBatchTest, RepliesToAClientThatReadsLateArriveWholeAndInOrder) {
  // A small receive buffer and thousands of requests before the first read: the
  // replies overflow the socket, and the rest waits for the client.
  constexpr int kRequests = 8000;
  LineClient slow(server.callPort(), 4096);
  slow.logon(300, 1);
  std::string lines;
  for (int i = 0; i < kRequests; ++i) lines += requestLine(std::to_string(i));
  slow.sendRaw(lines);
  LineClient bystander(server.callPort());
  bystander.logon(301, 1);
  EXPECT_EQ(bystander.call("GetPumpsCount")["pCount"], 8) << "others are served meanwhile";
  for (int i = 0; i < kRequests; ++i) {
    const json reply = slow.readMessage();
    ASSERT_EQ(reply["id"], std::to_string(i));
    ASSERT_EQ(reply["result"]["pCount"], 8);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, CallBatchTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "IoUring" : "OneSendPerConnection"; });

}  // namespace
}  // namespace pomra::server::tests
