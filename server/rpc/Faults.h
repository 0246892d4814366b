// Faults injected into the replies of the calls port (sim.Fault): replies held
// back, dropped, malformed or oversized, and calls refused, for one client or all.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pomra::server {

class Faults {
 public:
  enum class Kind { DelayReplies, DropReplies, RefuseCalls, MalformedReply, OversizedReply };
  // Faults that may wait at once: each is checked on every reply.
  static constexpr size_t kMax = 64;

  // `changed` hears of every fault added, used up or cleared.
  Faults(size_t maxLineBytes, std::function<void()> changed)
      : maxLineBytes_(maxLineBytes), changed_(std::move(changed)) {}

  bool empty() const { return pending_.empty(); }
  // Adds a fault for `client` (none: every client) that acts `count` times (0: until cleared);
  // throws a Refusal when kMax are pending already.
  void add(Kind kind, std::optional<int32_t> client, int64_t count, int64_t milliseconds = 0);
  void clear();
  // True when a fault of that kind applies to the client; one use of it is taken.
  bool take(Kind kind, std::optional<int32_t> client);
  // The delay of a DelayReplies fault that applies, taking one use of it; 0 when none.
  int64_t takeDelay(std::optional<int32_t> client);

  // A line longer than the line limit: an event with padding.
  std::string oversizedLine() const;
  // The pending faults as sim.State shows them.
  nlohmann::json state() const;

 private:
  struct Fault {
    Kind kind;
    std::optional<int32_t> client;  // none: every client
    int64_t remaining = 1;          // 0: until cleared
    int64_t milliseconds = 0;
  };
  std::vector<Fault>::iterator find(Kind kind, std::optional<int32_t> client);
  void use(std::vector<Fault>::iterator it);

  size_t maxLineBytes_;
  std::function<void()> changed_;
  std::vector<Fault> pending_;
};

}  // namespace pomra::server
