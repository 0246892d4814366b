#include "SendBatch.h"

#include <liburing.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace pomra::server {

namespace {

constexpr unsigned kRingEntries = 64;  // sends per system call; larger batches take several
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;

void sendOneByOne(std::span<SendBatch::Item> items) {
  for (auto& item : items) {
    ssize_t n;
    do n = ::send(item.socket, item.data, item.size, kSendFlags);
    while (n < 0 && errno == EINTR);
    item.result = n < 0 ? -errno : n;
  }
}

}  // namespace

struct SendBatch::Ring {
  io_uring ring{};
  ~Ring() { io_uring_queue_exit(&ring); }
};

SendBatch::SendBatch(bool useRing) {
  if (!useRing) return;
  auto ring = std::make_unique<Ring>();
  if (io_uring_queue_init(kRingEntries, &ring->ring, 0) == 0) ring_ = std::move(ring);
}

SendBatch::~SendBatch() = default;

void SendBatch::send(std::span<Item> items) {
  if (!ring_ || items.size() == 1) return sendOneByOne(items);  // one send costs less than one ring trip
  io_uring* ring = &ring_->ring;
  for (size_t from = 0; from < items.size(); from += kRingEntries) {
    const auto part = items.subspan(from, std::min<size_t>(kRingEntries, items.size() - from));
    for (size_t i = 0; i < part.size(); ++i) {
      part[i].result = -EIO;  // what is never reported closes its connection
      io_uring_sqe* sqe = io_uring_get_sqe(ring);  // never null: the ring is empty between parts
      io_uring_prep_send(sqe, part[i].socket, part[i].data, part[i].size, kSendFlags);
      io_uring_sqe_set_data64(sqe, i);
    }
    // The sockets are non-blocking and the flags say so: each send finishes inside the call.
    int submitted;
    do submitted = io_uring_submit_and_wait(ring, static_cast<unsigned>(part.size()));
    while (submitted == -EINTR);
    if (submitted < 0) {
      // The ring refused the batch (it does not under normal conditions): drop it and write directly.
      ring_.reset();
      return sendOneByOne(items.subspan(from));
    }
    for (size_t done = 0; done < part.size();) {
      io_uring_cqe* cqe = nullptr;
      const int waited = io_uring_wait_cqe(ring, &cqe);
      if (waited == -EINTR) continue;
      if (waited < 0) {
        ring_.reset();
        return sendOneByOne(items.subspan(from + part.size()));
      }
      part[io_uring_cqe_get_data64(cqe)].result = cqe->res;
      io_uring_cqe_seen(ring, cqe);
      ++done;
    }
  }
}

}  // namespace pomra::server
