// Sending the output of many sockets at once, through io_uring and one by one:
// each socket gets its own bytes, a full socket takes what it can, and a socket
// that fails reports its own error without touching the others.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "SendBatch.h"

namespace pomra::server::tests {
namespace {

// A connected pair of non-blocking stream sockets: `ours` is written, `peer` read.
struct Pair {
  int ours = -1;
  int peer = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) throw std::runtime_error("socketpair");
    ours = fds[0];
    peer = fds[1];
  }
  ~Pair() {
    if (ours >= 0) close(ours);
    if (peer >= 0) close(peer);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  std::string received() const {
    std::string all;
    char chunk[65536];
    for (ssize_t n; (n = read(peer, chunk, sizeof chunk)) > 0;) all.append(chunk, static_cast<size_t>(n));
    return all;
  }
};

class SendBatchTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !batch.batched()) GTEST_SKIP() << "io_uring is not available on this machine";
  }
  SendBatch batch{GetParam()};
};

TEST_P(SendBatchTest, EverySocketGetsItsOwnBytesAcrossSeveralSubmissions) {
  constexpr int kSockets = 150;  // more than one ring's worth
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::string> texts;
  std::vector<SendBatch::Item> items;
  for (int i = 0; i < kSockets; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    texts.push_back("reply " + std::to_string(i) + "\n");
  }
  for (int i = 0; i < kSockets; ++i) items.push_back({pairs[i]->ours, texts[i].data(), texts[i].size()});
  batch.send(items);
  for (int i = 0; i < kSockets; ++i) {
    EXPECT_EQ(items[i].result, static_cast<ssize_t>(texts[i].size())) << i;
    EXPECT_EQ(pairs[i]->received(), texts[i]) << i;
  }
}

TEST_P(SendBatchTest, AFullSocketTakesWhatItCanAndTheOthersAllOfTheirs) {
  Pair full, before, after;
  const std::string big(8 << 20, 'x');  // far more than a socket buffer
  const std::string small = "small\n";
  std::vector<SendBatch::Item> items{{before.ours, small.data(), small.size()},
                                     {full.ours, big.data(), big.size()},
                                     {after.ours, small.data(), small.size()}};
  batch.send(items);
  EXPECT_GT(items[1].result, 0);
  EXPECT_LT(items[1].result, static_cast<ssize_t>(big.size()));
  EXPECT_EQ(items[0].result, static_cast<ssize_t>(small.size()));
  EXPECT_EQ(items[2].result, static_cast<ssize_t>(small.size()));

  // Once full, the socket takes nothing and says so.
  std::vector<SendBatch::Item> again{{full.ours, big.data(), big.size()}, {before.ours, small.data(), small.size()}};
  batch.send(again);
  EXPECT_EQ(again[0].result, -EAGAIN);
  EXPECT_EQ(again[1].result, static_cast<ssize_t>(small.size()));
  EXPECT_EQ(before.received(), small + small);
  EXPECT_EQ(after.received(), small);
}

TEST_P(SendBatchTest, ASocketThatFailsReportsItsOwnError) {
  Pair closedPeer, healthy;
  close(closedPeer.peer);
  closedPeer.peer = -1;
  const std::string text = "line\n";
  std::vector<SendBatch::Item> items{{closedPeer.ours, text.data(), text.size()},
                                     {-1, text.data(), text.size()},
                                     {healthy.ours, text.data(), text.size()}};
  batch.send(items);  // no SIGPIPE: the test would die of it
  EXPECT_EQ(items[0].result, -EPIPE);
  EXPECT_EQ(items[1].result, -EBADF);
  EXPECT_EQ(items[2].result, static_cast<ssize_t>(text.size()));
  EXPECT_EQ(healthy.received(), text);
}

INSTANTIATE_TEST_SUITE_P(Paths, SendBatchTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "IoUring" : "OneByOne"; });

}  // namespace
}  // namespace pomra::server::tests
