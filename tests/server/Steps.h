// Steps that tests take against a server over its lines.
#pragma once

#include "LineClient.h"

namespace pomra::server::tests {

// `locker` (logged on) authorises pump 2, the delivery runs to its end under the manual
// clock, and `locker` locks it. `control` has presented the control token.
inline void lockADelivery(LineClient& control, LineClient& locker) {
  control.call("sim.LiftNozzle", {{"Pump", 2}, {"Hose", 1}});
  locker.call("Authorise", {{"ID", 102}});
  control.call("sim.Advance", {{"Milliseconds", 5000}});
  control.call("sim.HangNozzle", {{"Pump", 2}});
  locker.call("LockDelivery", {{"ID", control.call("sim.State")["Pumps"][1]["Stack"][0]}});
}

}  // namespace pomra::server::tests
