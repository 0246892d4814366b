// The room of pomra-server on every port together: the calls, the events and the
// panel's HTTP connections each hold one place, and the places are sized from the
// descriptors the process may open. A newcomer to a full server takes the place of
// the connection least worth keeping (a stranger before an idle client, the one idle
// longest first); when none may go it is refused. A reserve beyond the ordinary room
// lets the operator (whoever presents the control token) in whatever the others hold.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pomra::server {

class Admission {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    size_t connections = 512;       // open at once on all ports, the reserve aside
    size_t reserve = 0;             // more, for connections that present the control token
    size_t panelConnections = 64;   // of them on the panel's port
  };

  // How much an open connection is worth keeping when the room runs out.
  enum class Worth : unsigned char {
    Stranger,  // has presented nothing: no logon, no subscription, no control token
    Idle,      // identified, but idle past its time and holding nothing
    Kept,      // never closed to make room
  };

  class Member {
   public:
    virtual ~Member() = default;
    virtual Worth worth(Clock::time_point now) const = 0;
    // When it last sent a request: of two with the same worth, the one idle longest goes first.
    virtual Clock::time_point lastActive() const = 0;
    // Tells the peer why (`why` names the limit), then closes.
    virtual void shed(const std::string& why) = 0;

    bool panel = false;    // on the panel's port
    bool reserve = false;  // took the operator's room: only the control token may use it

   private:
    friend class Admission;
    bool joined_ = false;
  };

  enum class Room { Ordinary, Reserve, None };

  explicit Admission(Limits limits);
  // The room that `descriptors` (the process's limit) leave once the process's own files
  // are set aside, within a ceiling that keeps the memory of idle connections small.
  static Limits sized(uint64_t descriptors);

  const Limits& limits() const { return limits_; }
  // Finds a place for a newcomer on the panel's port or another, closing the least
  // worth if it must. A member it closes leaves at once.
  Room admit(bool panel);
  void join(Member& member, Room room);
  void leave(Member& member);  // again, or for one never joined: nothing
  // True when a member in the reserve now fits in the ordinary room.
  bool fitsOrdinary() const { return members_.size() <= limits_.connections; }
  bool fitsPanel() const { return panelOpen_ < limits_.panelConnections; }

  size_t open() const { return members_.size(); }
  int64_t shedCount() const { return shed_; }

  // The limit a refusal or a closing names.
  std::string fullText() const;
  std::string panelFullText() const;

 private:
  // The member least worth keeping that may go, among those on the panel's port or all.
  Member* leastWorth(bool panelOnly) const;
  bool shedOne(bool panelOnly, const std::string& why);

  Limits limits_;
  std::vector<Member*> members_;
  size_t panelOpen_ = 0;
  int64_t shed_ = 0;
};

}  // namespace pomra::server
