// The forecourt model on its own: its rules, the typed events it reports and how it
// carries on from a saved station. No wire, no JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Forecourt.h"
#include "Simulation.h"
#include "pomra_codes.h"

namespace pomra::server::tests {
namespace {

// One grade, one tank of 10 000 L, two pumps with one hose each, 60 L/min, stacks of two.
Station smallStation() {
  Station s;
  s.name = "Posto Teste";
  s.grades.push_back({gradeIdOf(1), 1, "Etanol", "ET", "03", 1, 4000, 3900});
  TankConfig tank;
  tank.id = tankIdOf(1);
  tank.number = 1;
  tank.name = "Tanque 1";
  tank.gradeNumber = 1;
  tank.capacity = 10'000'000;
  tank.diameter = 2.0;
  tank.volume = 8'000'000;
  s.tanks.push_back(tank);
  for (int number : {1, 2}) {
    PumpConfig pump;
    pump.id = pumpIdOf(number);
    pump.number = number;
    pump.name = "Bomba " + std::to_string(number);
    pump.flowRate = 60'000;
    pump.stackLimit = 2;
    HoseConfig hose;
    hose.id = hoseIdOf(number, 1);
    hose.number = 1;
    hose.tankNumber = 1;
    hose.price1 = 4000;
    hose.price2 = 3900;
    hose.elecVolume = 1'000'000;
    hose.elecValue = 400'000;
    pump.hoses.push_back(hose);
    s.pumps.push_back(pump);
  }
  return s;
}

constexpr double kStart = 45658.0 + 8.0 / 24.0;  // 1 January 2025, 08:00

class ForecourtTest : public ::testing::Test {
 protected:
  explicit ForecourtTest(const SavedStation* saved = nullptr)
      : forecourt(smallStation(), kStart, 1, [this](const Event& e) { events.push_back(e); }, nullptr, saved),
        clock(forecourt, std::nullopt) {}

  template <class T>
  std::vector<T> eventsOf() const {
    std::vector<T> found;
    for (const auto& e : events)
      if (const T* t = std::get_if<T>(&e)) found.push_back(*t);
    return found;
  }

  // Lifts the pump's nozzle, authorises it for `litres` and runs the delivery to its end; returns its ID.
  int32_t deliver(int32_t pump, double litres, int32_t clientId = 26) {
    forecourt.liftNozzle(pump, 1);
    forecourt.loadPreset(pumpIdOf(pump), LimitType::Volume, litres, 1, 1, clientId);
    clock.advance(1000 + static_cast<int64_t>(litres * 1000) + 100);
    forecourt.hangNozzle(pump);
    clock.advance(500);
    return forecourt.pumps()[static_cast<size_t>(pump - 1)].stack.back();
  }

  std::vector<Event> events;
  Forecourt forecourt;
  Simulation clock;
};

TEST_F(ForecourtTest, ADeliveryReportsItsStepsAsTypedEventsAndMovesMetersAndTankExactly) {
  const int32_t id = deliver(1, 2.5);
  const Delivery& d = forecourt.deliveryById(id);
  EXPECT_EQ(d.state, DeliveryState::Completed);
  EXPECT_EQ(d.volume, 2500);
  EXPECT_EQ(d.value, valueOf(2500, 4000));
  EXPECT_EQ(d.oldVolumeETot, 1'000'000);
  EXPECT_EQ(d.newVolumeETot, 1'002'500);
  EXPECT_EQ(forecourt.pumps()[0].hoses[0].elecVolume, 1'002'500);
  EXPECT_EQ(forecourt.tanks()[0].volume, 8'000'000 - 2500);

  ASSERT_EQ(eventsOf<event::DeliveryStarted>().size(), 1u);
  EXPECT_EQ(eventsOf<event::DeliveryStarted>()[0].deliveryId, id);
  ASSERT_EQ(eventsOf<event::DeliveryCompleted>().size(), 1u);
  EXPECT_EQ(eventsOf<event::DeliveryCompleted>()[0].deliveryId, id);
  ASSERT_EQ(eventsOf<event::TankChanged>().size(), 1u);
  // The pump shows it finished, then the delivery completes, then the tank shows what it gave.
  size_t completed = 0, tank = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (std::holds_alternative<event::DeliveryCompleted>(events[i])) completed = i;
    if (std::holds_alternative<event::TankChanged>(events[i])) tank = i;
  }
  ASSERT_GT(completed, 0u);
  EXPECT_TRUE(std::holds_alternative<event::PumpChanged>(events[completed - 1]));
  EXPECT_EQ(tank, completed + 1);
}

TEST_F(ForecourtTest, ARefusedCommandChangesNothingAndReportsNothing) {
  const int32_t id = deliver(1, 1.0);
  forecourt.lockDelivery(id, 26);
  events.clear();
  struct Case {
    const char* name;
    std::function<void()> command;
    Result result;
  };
  const Case cases[] = {
      {"lock held by another", [&] { forecourt.lockDelivery(id, 27); }, Result::LockedByOtherClient},
      {"clear held by another", [&] { forecourt.clearDelivery(id, DeliveryType::Preset, 27); }, Result::LockedByOtherClient},
      {"clear of the wrong type", [&] { forecourt.clearDelivery(id, DeliveryType::Normal, 26); }, Result::WrongDeliveryType},
      {"unknown delivery", [&] { forecourt.clearDelivery(999, DeliveryType::Normal, 26); }, Result::NotFound},
      {"cancel an idle pump", [&] { forecourt.cancelAuthorise(pumpIdOf(2)); }, Result::InvalidPumpState},
      {"preset beyond range", [&] { forecourt.loadPreset(pumpIdOf(2), LimitType::Money, 10000.0, 1, 1, 26); },
       Result::InvalidParameter},
      {"price with four decimals", [&] { forecourt.setHosePrices(hoseIdOf(2, 1), 1, 1, 4.0001, 4.0); },
       Result::InvalidParameter},
      {"unknown tag", [&] { forecourt.tagAuthorise(pumpIdOf(2), 12345, LimitType::None, 0, 255, 1, 26); },
       Result::CardRefused},
  };
  for (const auto& c : cases) {
    try {
      c.command();
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Refusal& r) {
      EXPECT_EQ(r.code, code(c.result)) << c.name << ": " << r.message;
    }
  }
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(forecourt.deliveryById(id).lockedBy, 26);
  EXPECT_EQ(forecourt.pumps()[0].stack.size(), 1u);
}

TEST_F(ForecourtTest, AFullStackRefusesAuthorisationUntilADeliveryIsCleared) {
  const int32_t first = deliver(1, 1.0);
  deliver(1, 1.0);
  EXPECT_TRUE(forecourt.pumpStackFull(0));
  EXPECT_THROW(forecourt.authorise(pumpIdOf(1), 26), Refusal);
  forecourt.lockDelivery(first, 26);
  forecourt.clearDelivery(first, DeliveryType::Preset, 26);
  ASSERT_EQ(eventsOf<event::DeliveryCleared>().size(), 1u);
  EXPECT_EQ(eventsOf<event::DeliveryCleared>()[0].deliveryId, first);
  forecourt.authorise(pumpIdOf(1), 26);
  EXPECT_EQ(forecourt.pumps()[0].state, PumpState::Authorised);
}

// After an outage the pump serves as a fresh idle pump, whatever it was doing when it stopped.
TEST_F(ForecourtTest, APumpBackOnLineServesLikeAFreshIdlePump) {
  struct Case {
    const char* name;
    std::function<void()> before;  // brings pump 1 to the state it stops responding in
  };
  const Case cases[] = {
      {"idle", [] {}},
      {"nozzle lifted", [&] { forecourt.liftNozzle(1, 1); }},
      {"authorised", [&] { forecourt.authorise(pumpIdOf(1), 26); }},
      {"delivering",
       [&] {
         forecourt.liftNozzle(1, 1);
         forecourt.authorise(pumpIdOf(1), 26);
         clock.advance(3000);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    forecourt.setPumpOnline(1, false);
    forecourt.setPumpOnline(1, true);
    const auto& pump = forecourt.pumps()[0];
    EXPECT_EQ(pump.state, PumpState::Idle);
    EXPECT_EQ(pump.liftedHose, 0);
    EXPECT_EQ(pump.currentHose, 0);
    EXPECT_EQ(pump.shownDelivery, 0) << "an idle pump shows no delivery";
    EXPECT_FALSE(pump.auth.has_value());
    const int32_t id = deliver(1, 1.0);
    EXPECT_EQ(forecourt.deliveryById(id).volume, 1000);
    EXPECT_EQ(pump.state, PumpState::Idle);
    // Room on the stack for the next case.
    for (int32_t done : std::vector<int32_t>(pump.stack)) {
      forecourt.lockDelivery(done, 26);
      forecourt.clearDelivery(done, forecourt.deliveryById(done).type, 26);
    }
  }
}

// Moves the traffic on until some pump is as asked; its number, 0 when none was within an hour.
int32_t firstPumpWhere(Forecourt& forecourt, Simulation& sim, const std::function<bool(const Pumps::Pump&)>& matches) {
  for (int64_t ms = 0; ms < 3'600'000; ms += Forecourt::kStepMs) {
    sim.advance(Forecourt::kStepMs);
    for (const auto& p : forecourt.pumps())
      if (matches(p)) return p.cfg.number;
  }
  return 0;
}

// A simulated customer at a pump that stops responding has gone, even when the pump is
// back before the customer's next move: the nozzle lifted there next is somebody else's.
TEST(ForecourtTrafficTest, CustomersAtAPumpThatStopsRespondingLeaveItToTheNext) {
  struct Case {
    const char* name;
    std::vector<int16_t> states;  // what the customer's pump shows when it stops responding
  };
  const Case cases[] = {
      {"waiting for authorisation", {PumpState::Call, PumpState::WaitingAuthorisation}},
      {"fuelling", {PumpState::Delivering}},
      {"finished at a preset", {PumpState::Finished}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Station station = smallStation();
    for (auto& p : station.pumps) p.stackLimit = 50;
    Forecourt forecourt(station, kStart, 1, nullptr, nullptr);
    Simulation sim(forecourt, TrafficOptions{.customersPerMinute = 20, .seed = 5, .staff = {}});
    // The customers lift, get authorised and fill up by themselves.
    const int32_t number = firstPumpWhere(forecourt, sim, [&](const Pumps::Pump& p) {
      return p.liftedHose && std::count(c.states.begin(), c.states.end(), p.state);
    });
    ASSERT_NE(number, 0) << "no customer reached the state within an hour";
    forecourt.setPumpOnline(number, false);
    forecourt.setPumpOnline(number, true);
    sim.setTraffic(false, 20);  // nobody new comes
    forecourt.liftNozzle(number, 1);
    forecourt.loadPreset(pumpIdOf(number), LimitType::Volume, 1.0, 1, 1, 26);
    sim.advance(2000 + 5000);  // starting, one litre, and a while at the finished pump
    const auto& pump = forecourt.pumps()[static_cast<size_t>(number - 1)];
    EXPECT_EQ(pump.state, PumpState::Finished);
    EXPECT_EQ(pump.liftedHose, 1) << "the nozzle stays where it was lifted";
    EXPECT_NO_THROW(forecourt.hangNozzle(number));
    const Delivery& d = forecourt.deliveryById(pump.stack.back());
    EXPECT_EQ(d.volume, 1000);
    EXPECT_EQ(d.auth.byClient, 26);
  }
}

// ---- device faults (sim.PumpFault): pump 1 flows 1 mL per millisecond

class PumpFaultTest : public ForecourtTest {
 protected:
  const Pumps::Pump& pump() const { return forecourt.pumps()[0]; }

  // Pump 1 delivering without a limit, `ms` milliseconds (as many mL) into the flow.
  void deliveringFor(int64_t ms) {
    forecourt.liftNozzle(1, 1);
    forecourt.authorise(pumpIdOf(1), 26);
    clock.advance(1000 + ms);
    ASSERT_EQ(pump().state, PumpState::Delivering);
  }

  // The result code a command is refused with; 0 when it is accepted.
  static int32_t refusal(const std::function<void()>& command) {
    try {
      command();
    } catch (const Refusal& r) {
      return r.code;
    }
    return 0;
  }

  // Clears pump 1's stack, so that the next case finds room on it.
  void clearStack() {
    for (int32_t id : std::vector<int32_t>(pump().stack)) {
      forecourt.lockDelivery(id, 26);
      forecourt.clearDelivery(id, forecourt.deliveryById(id).type, 26);
    }
  }
};

// Each kind: the state it brings about, what becomes of the delivery that was flowing, the
// answer to the next command, and the way back to a pump that serves as before.
TEST_F(PumpFaultTest, EachKindShowsItsStateEndsTheDeliveryAsAControllerDoesAndHasAWayBack) {
  struct Case {
    const char* name;
    int64_t flowedMs;  // the fault comes this far into a delivery; -1: at an idle pump
    PumpFault kind;
    std::optional<int64_t> ms;
    int64_t thenMs;  // how far the clock moves on after it
    int16_t state;
    bool online;
    Millilitres running;    // the volume of the delivery still in progress (0: none)
    Millilitres completed;  // the volume of the delivery that completed (0: none)
    std::function<void()> next;
    Result nextResult;
    std::function<void()> back;  // leads the pump back to idle
  };
  auto authorise = [&] { forecourt.authorise(pumpIdOf(1), 26); };
  auto preset = [&] { forecourt.loadPreset(pumpIdOf(1), LimitType::Volume, 5.0, 1, 1, 26); };
  auto lift = [&] { forecourt.liftNozzle(1, 1); };
  auto hang = [&] { forecourt.hangNozzle(1); };
  auto clear = [&] { forecourt.pumpFault(1, PumpFault::Clear, std::nullopt); };
  const Case cases[] = {
      {"stop holds the delivery", 3000, PumpFault::Stop, {}, 5000, PumpState::Stopped, true, 3000, 0, preset,
       Result::InvalidPumpState, [&] {
         authorise();  // resumes
         clock.advance(1000);
         EXPECT_EQ(forecourt.pumpCurrentVolume(0), 4000) << "the flow goes on from what had flowed";
         hang();
         clock.advance(500);
       }},
      {"a dead pulser gives up", 3000, PumpFault::DeadPulser, 2000, 2000, PumpState::TimeLimitExceeded, true, 0, 3000,
       authorise, Result::InvalidPumpState, [&] {
         hang();
         EXPECT_EQ(pump().state, PumpState::EndOfTransaction);
         clock.advance(500);
       }},
      {"a lapsed authorisation", -1, PumpFault::AuthorisationTimeout, 3000, 0, PumpState::Idle, true, 0, 0,
       [&] {
         authorise();
         clock.advance(3000);
         EXPECT_EQ(pump().state, PumpState::PresetExpired);
         EXPECT_FALSE(pump().auth.has_value());
         clock.advance(2000);
         EXPECT_EQ(pump().state, PumpState::Idle);
         hang();  // no nozzle is out
       },
       Result::InvalidPumpState, clear},
      {"a breakaway", 3000, PumpFault::Breakaway, {}, 5000, PumpState::Error, true, 0, 3000, authorise,
       Result::InvalidPumpState, clear},
      {"a breakaway at an idle pump", -1, PumpFault::Breakaway, {}, 0, PumpState::Error, true, 0, 0, lift,
       Result::InvalidPumpState, clear},
      {"the module goes down", 3000, PumpFault::ModuleDown, {}, 5000, PumpState::PomraIdNotResponding, false, 0, 3000,
       authorise, Result::PumpOffline, clear},
      {"prices being loaded", -1, PumpFault::PriceChange, 3000, 2900, PumpState::PriceChange, true, 0, 0, lift,
       Result::InvalidPumpState, [&] { clock.advance(100); }},
      {"prices being loaded, cut short", -1, PumpFault::PriceChange, {}, 0, PumpState::PriceChange, true, 0, 0,
       authorise, Result::InvalidPumpState, clear},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.flowedMs >= 0) deliveringFor(c.flowedMs);
    const Millilitres meter = pump().hoses[0].elecVolume, tank = forecourt.tanks()[0].volume;
    const size_t completedBefore = eventsOf<event::DeliveryCompleted>().size();
    forecourt.pumpFault(1, c.kind, c.ms);
    clock.advance(c.thenMs);
    EXPECT_EQ(pump().state, c.state);
    EXPECT_EQ(pump().online, c.online);
    EXPECT_EQ(forecourt.pumpCurrentVolume(0), c.running);
    if (c.completed) {
      ASSERT_EQ(eventsOf<event::DeliveryCompleted>().size(), completedBefore + 1);
      const Delivery& d = forecourt.deliveryById(eventsOf<event::DeliveryCompleted>().back().deliveryId);
      EXPECT_EQ(d.state, DeliveryState::Completed);
      EXPECT_EQ(d.volume, c.completed) << "what flowed before the fault";
      EXPECT_EQ(pump().hoses[0].elecVolume, meter + c.completed);
      EXPECT_EQ(forecourt.tanks()[0].volume, tank - c.completed);
    } else {
      EXPECT_EQ(eventsOf<event::DeliveryCompleted>().size(), completedBefore);
    }
    EXPECT_EQ(refusal(c.next), code(c.nextResult));
    c.back();
    EXPECT_EQ(pump().state, PumpState::Idle);
    EXPECT_TRUE(pump().online);
    EXPECT_TRUE(forecourt.pumpFaults(0).empty());
    clearStack();
    EXPECT_EQ(forecourt.deliveryById(deliver(1, 1.0)).volume, 1000) << "the next delivery flows as before";
    clearStack();
  }
}

TEST_F(PumpFaultTest, AStoppedDeliveryIsCompletedWithWhatFlowedByACancelOrAHangUp) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "hung up");
    deliveringFor(2000);
    forecourt.pumpFault(1, PumpFault::Stop, std::nullopt);
    clock.advance(4000);
    EXPECT_EQ(refusal([&] { forecourt.tagAuthorise(pumpIdOf(1), 5, LimitType::None, 0, 255, 1, 26); }),
              code(Result::InvalidPumpState));
    if (cancel) forecourt.cancelAuthorise(pumpIdOf(1)); else forecourt.hangNozzle(1);
    EXPECT_EQ(pump().state, cancel ? PumpState::Finished : PumpState::EndOfTransaction);
    EXPECT_EQ(forecourt.deliveryById(pump().stack.back()).volume, 2000);
    if (cancel) forecourt.hangNozzle(1);
    clock.advance(500);
    clearStack();
  }
}

// A preset stopped 1 L short resumes with its own limit; the rate set while stopped applies then.
TEST_F(PumpFaultTest, AResumedPresetKeepsItsLimitAndTheRateSetWhileStopped) {
  forecourt.liftNozzle(1, 1);
  forecourt.loadPreset(pumpIdOf(1), LimitType::Volume, 4.0, 1, 1, 26);
  clock.advance(1000 + 3000);
  forecourt.pumpFault(1, PumpFault::Stop, std::nullopt);
  forecourt.setFlowRate(1, 30'000);
  clock.advance(3000);
  EXPECT_EQ(forecourt.pumpCurrentVolume(0), 3000);
  forecourt.authorise(pumpIdOf(1), 27);
  clock.advance(1000);
  EXPECT_EQ(forecourt.pumpCurrentVolume(0), 3500) << "half a litre a second from the resume on";
  clock.advance(1000);
  EXPECT_EQ(pump().state, PumpState::Finished);
  const Delivery& d = forecourt.deliveryById(pump().stack.back());
  EXPECT_EQ(d.volume, 4000);
  EXPECT_EQ(d.auth.byClient, 26) << "the delivery's authorisation stays its own";
}

// The timer starts when the fault is set at an authorised pump, and restarts with each new authorisation.
TEST_F(PumpFaultTest, AnAuthorisationTimeoutCountsFromTheFaultOrTheLatestAuthorisation) {
  forecourt.authorise(pumpIdOf(1), 26);
  clock.advance(60'000);
  forecourt.pumpFault(1, PumpFault::AuthorisationTimeout, 3000);
  clock.advance(2000);
  forecourt.authorise(pumpIdOf(1), 26);
  clock.advance(2000);
  EXPECT_EQ(pump().state, PumpState::Authorised);
  clock.advance(1000);
  EXPECT_EQ(pump().state, PumpState::PresetExpired);
  // A lift in time starts the delivery as always.
  clock.advance(2000);
  forecourt.loadPreset(pumpIdOf(1), LimitType::Volume, 1.0, 1, 1, 26);
  clock.advance(2500);
  forecourt.liftNozzle(1, 1);
  clock.advance(5000);
  EXPECT_EQ(pump().state, PumpState::Finished);
  EXPECT_EQ(forecourt.pumpFaults(0), std::vector<PumpFault>{PumpFault::AuthorisationTimeout});
}

TEST_F(PumpFaultTest, ADeadPulserMeasuresNothingMoreAndOnlyForItsOwnDelivery) {
  deliveringFor(1500);
  forecourt.pumpFault(1, PumpFault::DeadPulser, std::nullopt);
  forecourt.setFlowRate(1, 90'000);  // the pump still measures nothing
  clock.advance(9900);
  EXPECT_EQ(pump().state, PumpState::Delivering);
  EXPECT_EQ(forecourt.pumpCurrentVolume(0), 1500);
  clock.advance(100);  // the default: ten seconds without flow
  EXPECT_EQ(pump().state, PumpState::TimeLimitExceeded);
  EXPECT_EQ(pump().liftedHose, 1) << "the nozzle is still out";
  EXPECT_TRUE(forecourt.pumpFaults(0).empty());
}

// A refused fault changes nothing and reports nothing.
TEST(PumpFaultRefusalTest, AFaultThatDoesNotFitThePumpIsRefused) {
  struct Case {
    const char* name;
    std::function<void(Forecourt&)> before;
    int32_t pumpNumber;
    PumpFault kind;
    std::optional<int64_t> ms;
    Result result;
  };
  auto none = [](Forecourt&) {};
  auto offline = [](Forecourt& f) { f.setPumpOnline(1, false); };
  auto authorised = [](Forecourt& f) { f.authorise(pumpIdOf(1), 26); };
  auto broken = [](Forecourt& f) { f.pumpFault(1, PumpFault::Breakaway, std::nullopt); };
  const Case cases[] = {
      {"no such pump", none, 9, PumpFault::Breakaway, {}, Result::NotFound},
      {"stop at an idle pump", none, 1, PumpFault::Stop, {}, Result::InvalidPumpState},
      {"stop at an authorised pump", authorised, 1, PumpFault::Stop, {}, Result::InvalidPumpState},
      {"dead pulser without a delivery", none, 1, PumpFault::DeadPulser, {}, Result::InvalidPumpState},
      {"prices into an authorised pump", authorised, 1, PumpFault::PriceChange, {}, Result::InvalidPumpState},
      {"a timeout without its time", none, 1, PumpFault::AuthorisationTimeout, {}, Result::InvalidParameter},
      {"a time of zero", none, 1, PumpFault::PriceChange, 0, Result::InvalidParameter},
      {"a time for a kind without one", none, 1, PumpFault::Breakaway, 1000, Result::InvalidParameter},
      {"an off-line pump", offline, 1, PumpFault::Breakaway, {}, Result::PumpOffline},
      {"nothing to clear", none, 1, PumpFault::Clear, {}, Result::InvalidPumpState},
      {"nothing to clear at an off-line pump", offline, 1, PumpFault::Clear, {}, Result::InvalidPumpState},
      {"a second breakaway", broken, 1, PumpFault::Breakaway, {}, Result::InvalidPumpState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Event> seen;
    Forecourt f(smallStation(), kStart, 1, [&seen](const Event& e) { seen.push_back(e); }, nullptr);
    c.before(f);
    seen.clear();
    const int16_t state = f.pumps()[0].state;
    try {
      f.pumpFault(c.pumpNumber, c.kind, c.ms);
      ADD_FAILURE() << "accepted";
    } catch (const Refusal& r) {
      EXPECT_EQ(r.code, code(c.result)) << r.message;
    }
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(f.pumps()[0].state, state);
  }
}

// The customers of the traffic leave a pump stopped or given up on, so that it never jams.
TEST(PumpFaultTrafficTest, ACustomerHangsUpAtAStoppedPumpOrOneThatGaveUp) {
  for (const PumpFault kind : {PumpFault::Stop, PumpFault::DeadPulser}) {
    SCOPED_TRACE(std::string(nameOf(kind)));
    Station station = smallStation();
    for (auto& p : station.pumps) p.stackLimit = 50;
    Forecourt forecourt(station, kStart, 1, nullptr, nullptr);
    Simulation sim(forecourt, TrafficOptions{.customersPerMinute = 20, .seed = 5, .staff = {}});
    const int32_t number = firstPumpWhere(forecourt, sim, [&](const Pumps::Pump& p) {
      return p.state == PumpState::Delivering && forecourt.pumpCurrentVolume(p.cfg.number - 1) > 0;
    });
    ASSERT_NE(number, 0) << "no customer was fuelling within an hour";
    sim.setTraffic(false, 20);
    forecourt.pumpFault(number, kind, std::nullopt);
    sim.advance(15'000);
    const auto& pump = forecourt.pumps()[static_cast<size_t>(number - 1)];
    EXPECT_EQ(pump.liftedHose, 0) << "the customer hung up";
    EXPECT_EQ(pump.state, PumpState::Idle);
    EXPECT_EQ(pump.activeDelivery, 0);
  }
}

// A station saved from a run with two completed deliveries, one of them locked.
SavedStation savedRun() {
  SavedStation saved;
  saved.nextDeliveryId = 41;
  saved.nextCardReadId = 8;
  saved.hoses.push_back({hoseIdOf(1, 1), 4100, 3950, 1'010'000, 1'014'000, 404'100, 404'000});
  saved.tankVolumes[1] = 7'990'000;
  for (int32_t id : {37, 39}) {
    SavedStation::CompletedDelivery c;
    c.pumpNumber = 1;
    c.hoseNumber = 1;
    c.delivery.id = id;
    c.delivery.type = DeliveryType::Normal;
    c.delivery.volume = 5000;
    c.delivery.value = 2050;
    c.delivery.price = 4100;
    c.delivery.lockedBy = 25;  // a lock of the earlier run
    c.delivery.completedDT = kStart - 1.0 / 24.0;  // an hour before this run started
    c.durationMs = 5000;
    saved.deliveries.push_back(c);
  }
  SavedStation::StoredRead read;
  read.pumpNumber = 2;
  read.read.id = 7;
  read.read.cardType = CardType::Client;
  read.read.tag = 77;
  read.read.number = 12;
  read.read.parentId = 4012;
  saved.cardReads.push_back(read);
  saved.knownTags.push_back(read);
  return saved;
}

class RestoredForecourtTest : public ForecourtTest {
 protected:
  RestoredForecourtTest() : ForecourtTest(&saved_) {}
  static const SavedStation saved_;
};
const SavedStation RestoredForecourtTest::saved_ = savedRun();

TEST_F(RestoredForecourtTest, CarriesOnFromTheSavedStationWithItsLocksReleased) {
  EXPECT_TRUE(events.empty());  // carrying on is not a change
  EXPECT_EQ(forecourt.pumps()[0].stack, (std::vector<int32_t>{37, 39}));
  EXPECT_TRUE(forecourt.pumpStackFull(0));
  EXPECT_EQ(forecourt.deliveryById(37).lockedBy, -1);
  EXPECT_EQ(forecourt.deliveryById(37).state, DeliveryState::Completed);
  EXPECT_EQ(forecourt.nowMs() - forecourt.deliveryById(37).completedMs, 3'600'000);  // its age goes on
  EXPECT_EQ(forecourt.pumps()[0].hoses[0].price1, 4100);
  EXPECT_EQ(forecourt.pumps()[0].hoses[0].elecVolume, 1'010'000);
  EXPECT_EQ(forecourt.tanks()[0].volume, 7'990'000);
  EXPECT_EQ(forecourt.cardReadById(7).pumpIndex, 1);

  // New IDs continue from the saved ones, and the saved tag still authorises.
  forecourt.lockDelivery(37, 26);
  forecourt.clearDelivery(37, DeliveryType::Normal, 26);
  const int32_t next = deliver(1, 1.0);
  EXPECT_EQ(next, 41);
  EXPECT_EQ(forecourt.readCard(2, CardType::UnknownTag, 5, "", 0), 8);
  forecourt.tagAuthorise(pumpIdOf(2), 77, LimitType::None, 0, 255, 1, 26);
  EXPECT_EQ(forecourt.pumps()[1].state, PumpState::Authorised);
}

TEST(RestoreTest, AStateThatDoesNotFitTheStationIsRefused) {
  SavedStation saved = savedRun();
  saved.deliveries[0].pumpNumber = 9;
  EXPECT_THROW(Forecourt(smallStation(), kStart, 1, nullptr, nullptr, &saved), std::runtime_error);
  saved = savedRun();
  saved.hoses[0].id = 9999;
  EXPECT_THROW(Forecourt(smallStation(), kStart, 1, nullptr, nullptr, &saved), std::runtime_error);
}

}  // namespace
}  // namespace pomra::server::tests
