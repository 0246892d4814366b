/*
 * Keeps the list of open connections within limits derived from a descriptor count. A newcomer
 * first goes through admit, which may shed a member but books nothing; join then takes the place
 * and leave gives it back. The list holds plain pointers, so a member must leave before it is
 * destroyed.
 */
#include "Admission.h"

#include <algorithm>

namespace pomra::server {

namespace {

// Stdio, the state file and its journal, the acceptors, epoll, io_uring and timers.
constexpr uint64_t kOwnDescriptors = 64;
constexpr uint64_t kReserve = 16;           // the operator's connections: a few clients and a browser's
constexpr uint64_t kMostConnections = 4096;  // each idle connection costs a read buffer of 16 KiB
constexpr uint64_t kMostPanelConnections = 64;

}  // namespace

Admission::Admission(Limits limits) : limits_(limits) {}

Admission::Limits Admission::sized(uint64_t descriptors) {
  // Fewer than 64 + 4 * 16 = 128 descriptors count as 128, so neither subtraction can wrap; that
  // gives 48 connections, 12 for the panel. 1024 gives 944 and 64.
  const uint64_t usable = std::max<uint64_t>(descriptors, kOwnDescriptors + 4 * kReserve) - kOwnDescriptors;
  Limits limits;
  limits.reserve = kReserve;
  limits.connections = std::min(usable - kReserve, kMostConnections);
  limits.panelConnections = std::min(limits.connections / 4, kMostPanelConnections);
  return limits;
}

std::string Admission::fullText() const {
  return std::to_string(limits_.connections) + " connections are open, the most this server takes";
}

std::string Admission::panelFullText() const {
  return std::to_string(limits_.panelConnections) + " panel connections are open, the most this server takes";
}

// The panel's limit is checked first, and the reserve does not lift it. Whether the second shedOne
// succeeded shows in the size read after it.
Admission::Room Admission::admit(bool panel) {
  if (panel && panelOpen_ >= limits_.panelConnections && !shedOne(true, panelFullText())) return Room::None;
  if (members_.size() >= limits_.connections) shedOne(false, fullText());
  if (members_.size() < limits_.connections) return Room::Ordinary;
  return members_.size() < limits_.connections + limits_.reserve ? Room::Reserve : Room::None;
}

void Admission::join(Member& member, Room room) {
  if (member.joined_) return;
  member.joined_ = true;
  member.reserve = room == Room::Reserve;
  members_.push_back(&member);
  if (member.panel) ++panelOpen_;
}

void Admission::leave(Member& member) {
  if (!member.joined_) return;
  member.joined_ = false;
  members_.erase(std::find(members_.begin(), members_.end(), &member));
  // Relies on panel being unchanged since join, or the count drifts.
  if (member.panel) --panelOpen_;
}

Admission::Member* Admission::leastWorth(bool panelOnly) const {
  const auto now = Clock::now();
  Member* least = nullptr;
  Worth leastWorth = Worth::Kept;
  for (Member* m : members_) {
    if (panelOnly && !m->panel) continue;
    const Worth w = m->worth(now);
    if (w == Worth::Kept) continue;
    // Compares by the enum's order, Stranger below Idle.
    if (!least || w < leastWorth || (w == leastWorth && m->lastActive() < least->lastActive())) {
      least = m;
      leastWorth = w;
    }
  }
  return least;
}

bool Admission::shedOne(bool panelOnly, const std::string& why) {
  Member* least = leastWorth(panelOnly);
  if (!least) return false;
  // Leaves before shed runs, so the place is already free and a further leave while closing does
  // nothing.
  leave(*least);
  ++shed_;
  least->shed(why);
  return true;
}

}  // namespace pomra::server
