// The changes of the server around the forecourt (logons, subscriptions, traffic,
// faults); they take the same road as the forecourt's own events (Events.h).
#pragma once

#include <cstdint>
#include <variant>

#include "Events.h"

namespace pomra::server {

namespace change {
struct LoggedOn {
  int32_t clientId;
};
// A logged-on client's events connection subscribed.
struct Subscribed {
  int32_t clientId;
};
struct LoggedOff {
  int32_t clientId;
};
// The simulated traffic was switched or its rate changed.
struct TrafficSet {};
// An injected fault was added, used up or cleared.
struct FaultsChanged {};
}  // namespace change

using Change = std::variant<change::LoggedOn, change::Subscribed, change::LoggedOff, change::TrafficSet,
                            change::FaultsChanged>;

}  // namespace pomra::server
