// Hands the output of many sockets to the kernel in one system call.
//
// A reply sent with its own `send` wakes the client it is for, and a client on the
// same CPU then runs before the server's next reply: under load the server and its
// clients take turns call by call, and neither gets to answer a batch. io_uring lets
// every reply that is ready leave in one `io_uring_enter`; the clients wake once for
// all of them. Where io_uring is not to be had (an old kernel, a filter that forbids
// it), the sockets are written one by one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <span>

namespace pomra::server {

class SendBatch {
 public:
  struct Item {
    int socket = -1;
    const char* data = nullptr;
    size_t size = 0;
    ssize_t result = 0;  // bytes sent, or -errno (-EAGAIN: the socket takes no more now)
  };

  // useRing false: never tries io_uring (tests of the one-by-one path).
  explicit SendBatch(bool useRing = true);
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // True when batches go out through io_uring.
  bool batched() const { return ring_ != nullptr; }

  // Writes what each socket can take now, without waiting; fills in every item's result.
  void send(std::span<Item> items);

 private:
  struct Ring;
  std::unique_ptr<Ring> ring_;
};

}  // namespace pomra::server
