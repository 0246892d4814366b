// Faults injected into the replies of the calls port (sim.Fault): replies held
// back, dropped, malformed or oversized, and calls refused, for one client or all;
// and events lost on their way to one events client or all.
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
  enum class Kind { DelayReplies, DropReplies, RefuseCalls, MalformedReply, OversizedReply, DropEvents };
  // Faults that may wait at once: each is checked on every reply.
  static constexpr size_t kMax = 64;

  // `changed` hears of every fault added, used up or cleared.
  Faults(size_t maxLineBytes, std::function<void()> changed)
      : maxLineBytes_(maxLineBytes), changed_(std::move(changed)) {}

  bool empty() const { return pending_.empty(); }
  // Adds a fault for `client` (none: every client) that acts `count` times (0: until cleared),
  // a DropEvents one on the events of `eventType` only (none: of every type); throws a
  // Refusal when kMax are pending already.
  void add(Kind kind, std::optional<int32_t> client, int64_t count, int64_t milliseconds = 0,
           std::optional<int16_t> eventType = std::nullopt);
  void clear();
  // True when a fault of that kind applies to the client; one use of it is taken.
  bool take(Kind kind, std::optional<int32_t> client);
  // The delay of a DelayReplies fault that applies, taking one use of it; 0 when none.
  int64_t takeDelay(std::optional<int32_t> client);
  // Whether a DropEvents fault keeps an event of `type` from `client`. The event is asked
  // about for each of its clients, then eventFannedOut() takes one use of every fault that
  // kept it from any: a fault for every client drops the same events for all of them.
  bool dropsEvent(int32_t client, int16_t type);
  void eventFannedOut();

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
    std::optional<int16_t> eventType;  // DropEvents: none, every type
    bool dropped = false;              // kept the event being fanned out from a client
  };
  std::vector<Fault>::iterator find(Kind kind, std::optional<int32_t> client);
  void use(std::vector<Fault>::iterator it);

  size_t maxLineBytes_;
  std::function<void()> changed_;
  std::vector<Fault> pending_;
};

}  // namespace pomra::server
