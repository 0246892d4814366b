// What waits for the state file before it may go out. The changes the station keeps are
// committed by a writer thread of their own, numbered in the order they are asked for;
// until the writer says a commit is durable, the event records made since it was asked
// for and the replies of the lines that caused it are held here, and then go in the order
// they were held, the records first. Nothing else waits: with no commit under way a
// record goes at once, and a reply that needs none is sent at once. On the io thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Sessions.h"

namespace pomra::server {

class Outbox {
 public:
  using Commit = uint64_t;  // numbered from 1; 0: none
  // How a held reply goes: with no failure once its commit is durable, else with why it never will be.
  using Send = std::function<void(const std::optional<std::string>& failure)>;

  explicit Outbox(Sessions& sessions) : sessions_(sessions) {}

  // A commit was asked for: every record from now on waits until it is durable.
  void asked(Commit commit);
  // An event's record to every events client but `except` (and kept for those not yet
  // subscribed): at once, or, while a commit is under way, once it is durable and then to
  // the logons there are now, as it would have gone at once.
  void record(int16_t type, std::string_view body, std::optional<int32_t> except = std::nullopt);
  // A reply that may go once `commit` is durable: `send` runs at once when it is (or is 0).
  void reply(Commit commit, Send send);

  // The writer's word: every commit up to `commit` is durable. What waited for them goes,
  // the records first; true when a record went.
  bool committed(Commit commit);
  // A commit failed, why: nothing held goes. The records are dropped (they tell of what was
  // not kept); each held reply is told why, and so is every reply that waits for a commit from now on.
  void fail(const std::string& why);

 private:
  struct HeldRecord {
    Commit commit;
    uint64_t logons;  // the newest logon when it was made
    int16_t type;
    std::string body;
    std::optional<int32_t> except;
  };
  struct HeldReply {
    Commit commit;
    Send send;
  };

  Sessions& sessions_;
  Commit asked_ = 0;
  Commit durable_ = 0;  // every commit up to this one is on the disk
  std::optional<std::string> failure_;
  std::deque<HeldRecord> records_;
  std::deque<HeldReply> replies_;
};

}  // namespace pomra::server
