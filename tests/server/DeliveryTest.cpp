// Pumps and deliveries: the state machine, presets, meters, tanks, locks and clearing.
#include <gtest/gtest.h>

#include "ServerFixture.h"
#include "TestNames.h"
#include "pomra_codes.h"

namespace pomra::server::tests {
namespace {

using pomra::testing::PrintedName;
using pomra::testing::PrintTo;

// Drives simulated pumps through whole deliveries and checks what clients are then told. Each test
// moves the physical side with server.sim steps (lifting, hanging up, reading a card), gives
// orders through eventClient or pollingClient, and lets time pass with advance, in milliseconds.
// Results are read back from the full server state, from client calls and from the events drained
// since the last drain, so the order of these steps matters. Simulator steps name a pump by its
// number, while client calls and events use its ID: pump 1 is 101, and its hose 1 is 1011.
class DeliveryTest : public ServerFixture {};

// Keeps the order of arrival, so the result is the path the pump took. It matches on the pump's
// ID, as in 101, not on the number that the simulator steps take.
std::vector<int> statesOf(const std::vector<json>& events, int pumpId) {
  std::vector<int> states;
  for (const auto& e : events)
    if (e["Type"] == EventType::Pump && e["Record"]["PumpID"] == pumpId) states.push_back(e["Record"]["State"]);
  return states;
}

TEST_F(DeliveryTest, OneDeliveryFromLiftToClearMovesMetersAndTankExactly) {
  const json hoseBefore = hoseState(1011);
  const json tankBefore = tankState(1);

  server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 1}});
  advance(500);
  EXPECT_EQ(pumpState(1)["State"], PumpState::WaitingAuthorisation);
  // With the nozzle already up, a preset for that hose also authorises it: the pump goes straight
  // to Starting with no separate Authorise.
  eventClient->call("LoadPreset",
                    {{"ID", 101}, {"LimitType", LimitType::Volume}, {"Value", 10.0}, {"Hose", 1}, {"PriceLevel", 1}});
  EXPECT_EQ(pumpState(1)["State"], PumpState::Starting);
  advance(1000);
  EXPECT_EQ(pumpState(1)["State"], PumpState::Delivering);
  // Running deliveries are not listed.
  EXPECT_EQ(eventClient->call("GetDeliveriesCount")["pCount"], 0);
  // At the 38 L/min of this hose, 10 L take about 16 s, so a minute is ample and the preset, not
  // the clock, ends the delivery.
  advance(60000);
  EXPECT_EQ(pumpState(1)["State"], PumpState::Finished);
  server.sim("HangNozzle", {{"Pump", 1}});
  advance(500);
  EXPECT_EQ(pumpState(1)["State"], PumpState::Idle);

  const std::vector<json> seen = drainEvents();
  EXPECT_EQ(statesOf(seen, 101),
            (std::vector<int>{PumpState::Call, PumpState::WaitingAuthorisation, PumpState::Starting,
                              PumpState::Delivering, PumpState::Finishing, PumpState::Finished,
                              PumpState::EndOfTransaction, PumpState::Idle}));
  std::vector<int> types;  // radio status reports come every minute whatever else happens
  for (const auto& e : seen)
    if (e["Type"] != EventType::ZigBeeStatus) types.push_back(e["Type"]);
  constexpr int pump = EventType::Pump;
  EXPECT_EQ(types, (std::vector<int>{pump, pump, pump, pump, pump, pump, EventType::Delivery, EventType::HoseTotals,
                                     EventType::TankStatus, pump, pump}));

  // The filter is the same as for the types, so positions match: 6 is the delivery, 7 the hose
  // totals and 8 the tank status. A radio report left in would shift them.
  std::vector<json> kept;
  for (const auto& e : seen)
    if (e["Type"] != EventType::ZigBeeStatus) kept.push_back(e);
  const json& delivery = kept[6]["Record"];
  EXPECT_EQ(delivery["pDeliveryState"], DeliveryState::Completed);
  EXPECT_EQ(delivery["pDeliveryType"], DeliveryType::Preset);
  EXPECT_EQ(delivery["pLockedBy"], -1);
  EXPECT_DOUBLE_EQ(delivery["pVolume"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(delivery["pValue"].get<double>(), 54.9);
  EXPECT_DOUBLE_EQ(delivery["pPrice"].get<double>(), 5.49);
  EXPECT_EQ(delivery["pPumpNumber"], 1);
  EXPECT_EQ(delivery["pHoseNumber"], 1);
  EXPECT_EQ(delivery["pGradeName"], "Gasolina Comum");

  // Meters and the tank, in exact units.
  const json hoseAfter = hoseState(1011);
  // Differences, not totals, are compared, since the meters need not start at zero. 10 L at 5.49
  // add 10000 ml and 5490 centavos, to the electronic and the theoretical meters alike.
  EXPECT_EQ(hoseAfter["ElecVolumeMl"].get<int64_t>() - hoseBefore["ElecVolumeMl"].get<int64_t>(), 10000);
  EXPECT_EQ(hoseAfter["ElecValueCentavos"].get<int64_t>() - hoseBefore["ElecValueCentavos"].get<int64_t>(), 5490);
  EXPECT_EQ(hoseAfter["TheoVolumeMl"].get<int64_t>() - hoseBefore["TheoVolumeMl"].get<int64_t>(), 10000);
  EXPECT_EQ(hoseAfter["TheoValueCentavos"].get<int64_t>() - hoseBefore["TheoValueCentavos"].get<int64_t>(), 5490);
  EXPECT_EQ(tankBefore["VolumeMl"].get<int64_t>() - tankState(1)["VolumeMl"].get<int64_t>(), 10000);
  // The delivery carries the meter reading from before and after it, in litres, while the state
  // holds whole millilitres; hence the division by 1000.
  EXPECT_DOUBLE_EQ(delivery["pOldVolumeETot"].get<double>(), hoseBefore["ElecVolumeMl"].get<int64_t>() / 1000.0);
  EXPECT_DOUBLE_EQ(delivery["pNewVolumeETot"].get<double>(), hoseAfter["ElecVolumeMl"].get<int64_t>() / 1000.0);
  EXPECT_DOUBLE_EQ(kept[7]["Record"]["pVolumeETot"].get<double>(), hoseAfter["ElecVolumeMl"].get<int64_t>() / 1000.0);
  EXPECT_DOUBLE_EQ(kept[8]["Record"]["pGaugeVolume"].get<double>(), tankState(1)["VolumeMl"].get<int64_t>() / 1000.0);

  // The stored delivery, its lock and its clearing.
  EXPECT_EQ(eventClient->call("GetDeliveriesCount")["pCount"], 1);
  // Ordinals count from 1, so the only stored delivery is at index 1. Its ID must be the one the
  // delivery event gave.
  const int id = eventClient->call("GetDeliveryByOrdinal", {{"Index", 1}})["pID"];
  EXPECT_EQ(id, delivery["pDeliveryID"]);
  const json props = eventClient->call("GetDeliveryPropertiesEx4", {{"ID", id}});
  EXPECT_EQ(props["pState"], DeliveryState::Completed);
  EXPECT_EQ(props["pType"], DeliveryType::Preset);
  EXPECT_EQ(props["pLockedBy"], -1);
  EXPECT_EQ(props["pHoseID"], 1011);
  EXPECT_EQ(eventClient->call("GetAllPumpStatuses")["pDeliveriesCount"].get<std::string>()[0], '1');
  eventClient->call("LockDelivery", {{"ID", id}});
  EXPECT_EQ(eventClient->call("GetDeliveryPropertiesEx4", {{"ID", id}})["pLockedBy"], 25);
  // Clearing needs both the lock taken above and the delivery's own type; the tests of refusals
  // below show the code for each one missing.
  eventClient->call("ClearDelivery", {{"ID", id}, {"DelType", DeliveryType::Preset}});
  EXPECT_EQ(eventClient->call("GetDeliveriesCount")["pCount"], 0);
  EXPECT_TRUE(pumpState(1)["Stack"].empty());
  EXPECT_EQ(eventClient->errorCode("GetDeliveryPropertiesEx4", {{"ID", id}}), code(Result::NotFound));
  // Holds only what came since the first drain. Exactly two events means that taking the lock
  // raised none: the clearing gives one, and the pump reports its emptied stack in the other.
  const std::vector<json> after = drainEvents();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["Type"], EventType::DeliveryCleared);
  EXPECT_EQ(after[1]["Type"], EventType::Pump);
  EXPECT_EQ(after[1]["Record"]["pStackSize"], 0);
}

// One limit and the exact result it must give. The value is in money or in litres, as limitType
// says; the expected figures are whole millilitres and centavos.
struct PresetCase {
  const char* name;
  int limitType;
  double value;
  int64_t volumeMl;
  int64_t valueCentavos;
};

class PresetTest : public DeliveryTest, public ::testing::WithParamInterface<PresetCase> {};

TEST_P(PresetTest, DeliveryEndsExactlyAtItsLimit) {
  const PresetCase c = GetParam();
  const int id = completeDelivery(2, 1, c.limitType, c.value, *eventClient);
  // The result is checked twice: here in the exact units of the server's state, and below as the
  // litres and money a client gets for the same delivery.
  const json all = state();
  for (const auto& d : all["Deliveries"]) {
    if (d["ID"] != id) continue;
    EXPECT_EQ(d["VolumeMl"], c.volumeMl);
    EXPECT_EQ(d["ValueCentavos"], c.valueCentavos);
    EXPECT_EQ(d["Type"], DeliveryType::Preset);
  }
  const json props = eventClient->call("GetDeliveryPropertiesEx4", {{"ID", id}});
  EXPECT_DOUBLE_EQ(props["pVolume"].get<double>(), c.volumeMl / 1000.0);
  EXPECT_DOUBLE_EQ(props["pValue"].get<double>(), c.valueCentavos / 100.0);
}

// Both figures are rounded to the nearest unit. One centavo buys 0.01 / 5.49 = 1.82 ml, which
// becomes 2 ml; 2 ml are then worth 1.098 centavos, which becomes 1. Cutting off instead would
// give 1 ml and fail that row, while 123.45 / 5.49 = 22.4863 L gives 22486 ml either way.
INSTANTIATE_TEST_SUITE_P(MoneyAndVolume, PresetTest,
                         ::testing::Values(PresetCase{"Money50", LimitType::Money, 50.0, 9107, 5000},  // 50 / 5.49 = 9.1074 L
                                           PresetCase{"MoneyWithCentavos", LimitType::Money, 123.45, 22486, 12345},
                                           PresetCase{"OneCentavo", LimitType::Money, 0.01, 2, 1},
                                           PresetCase{"TenLitres", LimitType::Volume, 10.0, 10000, 5490},
                                           // 42.69573 rounds up
                                           PresetCase{"LitresWithMillilitres", LimitType::Volume, 7.777, 7777, 4270}),
                         PrintedName{});

TEST_F(DeliveryTest, AuthoriseBeforeLiftingStartsAsSoonAsTheNozzleIsLifted) {
  eventClient->call("Authorise", {{"ID", 103}});
  EXPECT_EQ(pumpState(3)["State"], PumpState::Authorised);
  server.sim("LiftNozzle", {{"Pump", 3}, {"Hose", 4}});
  // Checked without any advance: an authorisation given beforehand is used at the moment of
  // lifting, so the pump does not stay in Call or wait.
  EXPECT_EQ(pumpState(3)["State"], PumpState::Starting);
  advance(1000);
  EXPECT_EQ(pumpState(3)["State"], PumpState::Delivering);
  advance(3000);  // 40 L/min for 3 s
  server.sim("HangNozzle", {{"Pump", 3}});
  // Flow counts from Delivering, not from the second spent in Starting: 40 L/min for 3 s is 2000
  // ml, and 2 L at 6.09 are 1218 centavos. With no limit set, the type is Normal.
  const json d = state()["Deliveries"][0];
  EXPECT_EQ(d["VolumeMl"], 2000);
  EXPECT_EQ(d["Type"], DeliveryType::Normal);
  EXPECT_EQ(d["PriceMilli"], 6090);
  EXPECT_EQ(d["ValueCentavos"], 1218);
  EXPECT_EQ(pumpState(3)["State"], PumpState::EndOfTransaction);
}

TEST_F(DeliveryTest, HangingUpBeforeFuelFlowsCancelsTheAuthorisation) {
  server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 2}});
  // Authorise is accepted straight after the lift, before the half second in which Call turns into
  // WaitingAuthorisation.
  eventClient->call("Authorise", {{"ID", 101}});
  EXPECT_EQ(pumpState(1)["State"], PumpState::Starting);
  // Nothing has flowed yet, so the pump goes directly to Idle, without EndOfTransaction, and the
  // authorisation is dropped with it.
  server.sim("HangNozzle", {{"Pump", 1}});
  const json p = pumpState(1);
  EXPECT_EQ(p["State"], PumpState::Idle);
  EXPECT_TRUE(p["Authorisation"].is_null());
  // Longer than the second a start takes, to prove that the cancelled start does not come to life
  // later and leave a delivery.
  advance(5000);
  EXPECT_TRUE(state()["Deliveries"].empty());
  // Lifting again waits for a new authorisation.
  server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 2}});
  advance(5000);
  EXPECT_EQ(pumpState(1)["State"], PumpState::WaitingAuthorisation);
}

// One state to cancel from. The set-up steps run first, then the authorisation if asked for, then
// the clock; an expectedCode of 0 means the cancel must succeed.
struct CancelCase {
  const char* name;
  std::vector<std::pair<std::string, json>> setUp;  // sim. steps before the cancel
  bool authorise;
  int advanceMs;
  int32_t expectedCode;
  int stateAfter;
};

class CancelTest : public DeliveryTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTest, CancelAuthoriseOnlyWhileAuthorisedOrDelivering) {
  const CancelCase& c = GetParam();
  for (const auto& [method, params] : c.setUp) server.sim(method, params);
  if (c.authorise) eventClient->call("Authorise", {{"ID", 101}});
  if (c.advanceMs) advance(c.advanceMs);
  const json before = state();
  EXPECT_EQ(eventClient->errorCode("CancelAuthorise", {{"ID", 101}}), c.expectedCode);
  // A refused cancel must change nothing anywhere in the server, so the whole state is compared
  // and not just this pump's.
  if (c.expectedCode) {
    EXPECT_EQ(state(), before);
  }
  EXPECT_EQ(pumpState(1)["State"], c.stateAfter);
}

const json kLift = {{"Pump", 1}, {"Hose", 1}};
// Where a successful cancel leads depends on the nozzle and the fuel. Nozzle down goes to Idle,
// nozzle up without fuel goes back to WaitingAuthorisation, and once fuel has flowed the pump is
// Finished. The 600 ms of the Waiting row outlast the 500 ms after which Call has ended; the 5000
// ms of the Delivering row cover one second of start and four of flow.
INSTANTIATE_TEST_SUITE_P(
    States, CancelTest,
    ::testing::Values(
        CancelCase{"Idle", {}, false, 0, code(Result::InvalidPumpState), PumpState::Idle},
        CancelCase{"Call", {{"LiftNozzle", kLift}}, false, 0, code(Result::InvalidPumpState), PumpState::Call},
        CancelCase{"Waiting", {{"LiftNozzle", kLift}}, false, 600, code(Result::InvalidPumpState),
                   PumpState::WaitingAuthorisation},
        CancelCase{"Authorised", {}, true, 0, 0, PumpState::Idle},
        CancelCase{"Starting", {{"LiftNozzle", kLift}}, true, 0, 0, PumpState::WaitingAuthorisation},
        CancelCase{"Delivering", {{"LiftNozzle", kLift}}, true, 5000, 0, PumpState::Finished},
        CancelCase{"Offline", {{"SetPumpOnline", {{"Pump", 1}, {"Online", false}}}}, false, 0,
                   code(Result::PumpOffline), PumpState::NotResponding}),
    PrintedName{});

TEST_F(DeliveryTest, CancelWhileDeliveringCompletesTheDeliveryWithWhatFlowed) {
  server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 1}});
  eventClient->call("Authorise", {{"ID", 101}});
  advance(1000 + 6000);  // 38 L/min for 6 s
  eventClient->call("CancelAuthorise", {{"ID", 101}});
  // Read while the nozzle is still up: the cancel itself completes the delivery. 38 L/min for 6 s
  // is 3800 ml.
  const json d = state()["Deliveries"][0];
  EXPECT_EQ(d["State"], DeliveryState::Completed);
  EXPECT_EQ(d["VolumeMl"], 3800);
  advance(10000);
  EXPECT_EQ(state()["Deliveries"][0]["VolumeMl"], 3800);  // nothing flows after the stop
}

TEST_F(DeliveryTest, APriceChangeDuringADeliveryAppliesFromTheNextDelivery) {
  server.sim("LiftNozzle", {{"Pump", 2}, {"Hose", 1}});
  eventClient->call("Authorise", {{"ID", 102}});
  advance(3000);
  eventClient->call("SetHosePrices", {{"ID", 1021}, {"DurationType", 2}, {"PriceType", 1}, {"Price1", 5.999}, {"Price2", 5.899}});
  const json hose = eventClient->call("GetHosePropertiesEx2", {{"ID", 1021}});
  // The hose shows the new prices at once, although the delivery running on it goes on at the old
  // one.
  EXPECT_DOUBLE_EQ(hose["pPrice1"].get<double>(), 5.999);
  EXPECT_DOUBLE_EQ(hose["pPrice2"].get<double>(), 5.899);
  advance(3000);
  server.sim("HangNozzle", {{"Pump", 2}});
  // Lets the pump pass from EndOfTransaction to Idle before the nozzle is lifted again.
  advance(500);
  EXPECT_EQ(state()["Deliveries"][0]["PriceMilli"], 5490);

  server.sim("LiftNozzle", {{"Pump", 2}, {"Hose", 1}});
  eventClient->call("Authorise", {{"ID", 102}});
  advance(3000);
  server.sim("HangNozzle", {{"Pump", 2}});
  // The first delivery was not cleared, so it is still at index 0 and the new one follows it.
  EXPECT_EQ(state()["Deliveries"][1]["PriceMilli"], 5999);
}

TEST_F(DeliveryTest, APriceChangeOnAnIdlePumpShowsThePriceChangeState) {
  eventClient->call("SetHosePrices", {{"ID", 1051}, {"DurationType", 2}, {"PriceType", 1}, {"Price1", 4.1}, {"Price2", 4.0}});
  EXPECT_EQ(pumpState(5)["State"], PumpState::PriceChange);
  // Each pump has one character, its state added to '0'. Index 4 is pump 5.
  EXPECT_EQ(eventClient->call("GetAllPumpStatuses")["pStates"].get<std::string>()[4], '4');
  advance(1000);
  EXPECT_EQ(pumpState(5)["State"], PumpState::Idle);
  EXPECT_EQ(hoseState(1051)["Price1Milli"], 4100);
}

TEST_F(DeliveryTest, AllPumpStatusesGiveOneCharacterPerPumpInOrdinalOrder) {
  server.sim("LiftNozzle", {{"Pump", 3}, {"Hose", 2}});
  server.sim("SetPumpOnline", {{"Pump", 8}, {"Online", false}});
  completeDelivery(1, 1, LimitType::Volume, 1.0, *eventClient);
  completeDelivery(1, 2, LimitType::Volume, 1.0, *eventClient);
  const json s = eventClient->call("GetAllPumpStatuses");
  // Pump 3 shows 6, WaitingAuthorisation, because the two deliveries on pump 1 let enough time
  // pass for it to leave Call. Pump 8 is offline and shows 2; the others, pump 1 included, are
  // back at 3. The hose string has 0 where no nozzle is up.
  EXPECT_EQ(s["pStates"], "3363333" + std::string(1, '2'));
  EXPECT_EQ(s["pCurrentHoses"], "00200000");
  EXPECT_EQ(s["pDeliveriesCount"], "20000000");
  EXPECT_EQ(s["pStates"].get<std::string>()[2], static_cast<char>('0' + PumpState::WaitingAuthorisation));
}

TEST_F(DeliveryTest, AFullStackRefusesAuthorisation) {
  // Nothing is cleared in between, so all nine deliveries stay on the pump's stack. Nine is also
  // the highest count that one digit of pDeliveriesCount can show.
  for (int i = 0; i < 9; ++i) completeDelivery(5, 1, LimitType::Volume, 0.5, *eventClient);
  EXPECT_EQ(eventClient->errorCode("Authorise", {{"ID", 105}}), code(Result::InvalidPumpState));
  EXPECT_EQ(eventClient->call("GetAllPumpStatuses")["pDeliveriesCount"].get<std::string>()[4], '9');
}

TEST_F(DeliveryTest, APresetForAnotherHoseLeavesTheLiftedNozzleWaiting) {
  server.sim("LiftNozzle", {{"Pump", 3}, {"Hose", 1}});
  // The preset is accepted even though hose 1 is the one lifted; it just does not start that hose.
  eventClient->call("LoadPreset",
                    {{"ID", 103}, {"LimitType", LimitType::Volume}, {"Value", 5.0}, {"Hose", 2}, {"PriceLevel", 1}});
  advance(3000);
  EXPECT_EQ(pumpState(3)["State"], PumpState::WaitingAuthorisation);
  server.sim("HangNozzle", {{"Pump", 3}});
  server.sim("LiftNozzle", {{"Pump", 3}, {"Hose", 2}});
  advance(3000);
  EXPECT_EQ(pumpState(3)["State"], PumpState::WaitingAuthorisation);  // the hang-up cancelled the preset
}

TEST_F(DeliveryTest, PriceLevelTwoUsesTheHosesSecondPrice) {
  const int id = [&] {
    server.sim("LiftNozzle", {{"Pump", 7}, {"Hose", 1}});
    eventClient->call("LoadPreset",
                      {{"ID", 107}, {"LimitType", LimitType::Volume}, {"Value", 20.0}, {"Hose", 1}, {"PriceLevel", 2}});
    advance(60000);
    // The nozzle is still up: a delivery joins the stack when its limit is reached, without
    // waiting for the hang-up. 20 L at the second price of 5.99 come to 119.80.
    return pumpState(7)["Stack"][0].get<int>();
  }();
  const json d = eventClient->call("GetDeliveryPropertiesEx4", {{"ID", id}});
  EXPECT_EQ(d["pPriceLevel"], 2);
  EXPECT_DOUBLE_EQ(d["pPrice"].get<double>(), 5.99);
  EXPECT_DOUBLE_EQ(d["pValue"].get<double>(), 119.8);
}

// ---------------------------------------------------------------- locks

TEST_F(DeliveryTest, OnlyTheHolderOfALockMayClearAndLogoffReleasesItsLocks) {
  const int id = completeDelivery(1, 1, LimitType::Volume, 2.0, *eventClient);
  eventClient->call("LockDelivery", {{"ID", id}});
  eventClient->call("LockDelivery", {{"ID", id}});  // again by the holder: no change
  // Taken after the lock, so the comparison below also proves that the three refused calls left
  // the lock with its holder.
  const json before = state();
  EXPECT_EQ(pollingClient->errorCode("LockDelivery", {{"ID", id}}), code(Result::LockedByOtherClient));
  EXPECT_EQ(pollingClient->errorCode("ClearDelivery", {{"ID", id}, {"DelType", DeliveryType::Preset}}),
            code(Result::LockedByOtherClient));
  // The holder is refused too when the type is wrong: a 2 L volume limit made this a Preset
  // delivery.
  EXPECT_EQ(eventClient->errorCode("ClearDelivery", {{"ID", id}, {"DelType", DeliveryType::Normal}}),
            code(Result::WrongDeliveryType));
  EXPECT_EQ(state(), before);

  eventClient->call("ClientLogoff");
  EXPECT_TRUE(eventClient->closedWithin());
  EXPECT_EQ(pollingClient->call("GetDeliveryPropertiesEx4", {{"ID", id}})["pLockedBy"], -1);
  pollingClient->call("LockDelivery", {{"ID", id}});
  pollingClient->call("ClearDelivery", {{"ID", id}, {"DelType", DeliveryType::Preset}});
  EXPECT_EQ(pollingClient->call("GetDeliveriesCount")["pCount"], 0);
}

TEST_F(DeliveryTest, ADroppedConnectionReleasesItsLocks) {
  const int id = completeDelivery(1, 1, LimitType::Volume, 2.0, *eventClient);
  // Held by pointer so that the test can destroy the connection midway with reset.
  auto other = std::make_unique<LineClient>(server.callPort());
  other->logon(40, 1);
  other->call("LockDelivery", {{"ID", id}});
  other.reset();  // the client vanishes without a logoff
  // The server notices the close; then the lock is free.
  for (int i = 0; i < 1000 && state()["Clients"].size() != 2; ++i) {
  }
  // The two left are the event and the polling client. The loop above has no pause; each request
  // for the state is a round trip, and it gives up after 1000.
  EXPECT_EQ(state()["Clients"].size(), 2u);
  pollingClient->call("LockDelivery", {{"ID", id}});
}

TEST_F(DeliveryTest, LockAndClearRefusals) {
  const int id = completeDelivery(1, 1, LimitType::Volume, 2.0, *eventClient);
  server.sim("LiftNozzle", {{"Pump", 2}, {"Hose", 1}});
  eventClient->call("Authorise", {{"ID", 102}});
  advance(2000);
  // Two seconds cover the start and one second of flow, so pump 2 has a delivery under way, and
  // its ID is already known.
  const int running = pumpState(2)["ActiveDelivery"];
  ASSERT_GT(running, 0);
  const json before = state();
  EXPECT_EQ(eventClient->errorCode("ClearDelivery", {{"ID", id}, {"DelType", DeliveryType::Preset}}),
            code(Result::NotLockedByClient));
  EXPECT_EQ(eventClient->errorCode("LockDelivery", {{"ID", running}}), code(Result::DeliveryNotComplete));
  // This delivery is not locked either, yet the answer is DeliveryNotComplete: that check comes
  // before the one for the lock.
  EXPECT_EQ(eventClient->errorCode("ClearDelivery", {{"ID", running}, {"DelType", DeliveryType::Normal}}),
            code(Result::DeliveryNotComplete));
  EXPECT_EQ(eventClient->errorCode("LockDelivery", {{"ID", 9999}}), code(Result::NotFound));
  EXPECT_EQ(eventClient->errorCode("ClearDelivery", {{"ID", 9999}, {"DelType", DeliveryType::Normal}}),
            code(Result::NotFound));
  // The clock does not move on, so even the volume of the running delivery must be the same as
  // before the refusals.
  advance(0);
  EXPECT_EQ(state(), before);
}

// The demo's rule, run on each delivery event and on the listing: a delivery that no client
// holds is locked and, unless its state's low byte is 3, cleared with its own type.
void applyDemoRule(LineClient& client, int id, const json& lockedBy, int deliveryState, int type) {
  if (lockedBy != -1) return;
  // The lockedBy passed in may be out of date, as an event tells how things stood when it was
  // raised. A refused lock means another client got there first, and the delivery is left to it.
  if (client.errorCode("LockDelivery", {{"ID", id}}) != 0) return;
  // Only the low byte counts, so 0x103 is treated like 3. Such a delivery is not cleared and stays
  // locked by this client.
  if ((deliveryState & 0xFF) != 3) client.call("ClearDelivery", {{"ID", id}, {"DelType", type}});
}

TEST_F(DeliveryTest, TheDemosLockAndClearRuleClearsEveryDeliveryNoClientHolds) {
  server.sim("ReadCard", {{"Pump", 4}, {"CardType", CardType::Client}, {"Tag", 77}, {"Name", "JOAO"}});
  completeDelivery(1, 1, LimitType::None, 3.0, *pollingClient);
  const int held = completeDelivery(2, 1, LimitType::Money, 20.0, *pollingClient);
  // Comes after the delivery's event was raised, so that event still says -1. The rule therefore
  // tries to lock it and is stopped by the refusal, not by its first check.
  pollingClient->call("LockDelivery", {{"ID", held}});
  server.sim("LiftNozzle", {{"Pump", 4}, {"Hose", 3}});
  pollingClient->call("TagAuthorise", {{"ID", 104}, {"Tag", 77}, {"LimitType", LimitType::None}, {"Value", 0.0},
                                       {"Hose", 255}, {"PriceLevel", 1}});
  advance(8000);
  // There is no limit on this delivery, so hanging up is what ends it.
  server.sim("HangNozzle", {{"Pump", 4}});
  completeDelivery(7, 1, LimitType::Volume, 15.0, *pollingClient);

  // On the delivery events.
  for (const auto& e : drainEvents()) {
    if (e["Type"] != EventType::Delivery) continue;
    const json& r = e["Record"];
    EXPECT_EQ(r["pDeliveryState"], DeliveryState::Completed);
    applyDemoRule(*eventClient, r["pDeliveryID"], r["pLockedBy"], r["pDeliveryState"], r["pDeliveryType"]);
  }
  // The one held by the polling client was only reported.
  json deliveries = state()["Deliveries"];
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0]["ID"], held);

  // On the listing, after the holder let go.
  pollingClient->call("ClientLogoff");
  EXPECT_TRUE(pollingClient->closedWithin());
  const int count = eventClient->call("GetDeliveriesCount")["pCount"];
  // Goes from the last ordinal down, because clearing a delivery would move those behind it to
  // lower ordinals; counting up would then skip some.
  for (int i = count; i >= 1; --i) {
    const int id = eventClient->call("GetDeliveryByOrdinal", {{"Index", i}})["pID"];
    const json p = eventClient->call("GetDeliveryPropertiesEx4", {{"ID", id}});
    applyDemoRule(*eventClient, id, p["pLockedBy"], p["pState"], p["pType"]);
  }
  EXPECT_TRUE(state()["Deliveries"].empty());
}

TEST_F(DeliveryTest, DeliveryTypesAreNormalPresetAndTag) {
  server.sim("ReadCard", {{"Pump", 3}, {"CardType", CardType::Attendant}, {"Tag", 4242}, {"Name", "ANA"}, {"Number", 7}});
  const int normal = completeDelivery(1, 1, LimitType::None, 2.0, *eventClient);
  const int preset = completeDelivery(2, 1, LimitType::Volume, 2.0, *eventClient);
  server.sim("LiftNozzle", {{"Pump", 3}, {"Hose", 1}});
  // The tag decides the type even though a volume limit is given: the delivery is Tag, not Preset,
  // and still stops at 1.5 L.
  eventClient->call("TagAuthorise", {{"ID", 103}, {"Tag", 4242}, {"LimitType", LimitType::Volume}, {"Value", 1.5},
                                     {"Hose", 255}, {"PriceLevel", 1}});
  advance(60000);
  const int tagged = pumpState(3)["Stack"][0];
  EXPECT_EQ(eventClient->call("GetDeliveryPropertiesEx4", {{"ID", normal}})["pType"], DeliveryType::Normal);
  EXPECT_EQ(eventClient->call("GetDeliveryPropertiesEx4", {{"ID", preset}})["pType"], DeliveryType::Preset);
  const json t = eventClient->call("GetDeliveryPropertiesEx4", {{"ID", tagged}});
  EXPECT_EQ(t["pType"], DeliveryType::Tag);
  EXPECT_EQ(t["pTag"], 4242);
  // The attendant's number 7, from the card read above, comes back as the ID 3007.
  EXPECT_EQ(t["pAttendantID"], 3007);
  EXPECT_DOUBLE_EQ(t["pVolume"].get<double>(), 1.5);
}

TEST_F(DeliveryTest, ATankRunningLowRaisesItsAlarm) {
  // Tank 2 holds 9870 L of 15000; pump 1 hose 2 draws from it at 38 L/min.
  server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 2}});
  eventClient->call("LoadPreset",
                    {{"ID", 101}, {"LimitType", LimitType::Volume}, {"Value", 8500.0}, {"Hose", 2}, {"PriceLevel", 1}});
  advance(1000);
  // 8500 L at 38 L/min take about 224 minutes, so 240 are enough for the preset to end the
  // delivery, with 1370 L left in the tank.
  for (int i = 0; i < 240; ++i) advance(60000);
  const json tank = tankState(2);
  EXPECT_EQ(tank["VolumeMl"], 9870000 - 8500000);
  // Masked, so other alarm bits may be set as well. The alarm must show here and also go out as a
  // log event, which is looked for below.
  EXPECT_EQ(tank["AlarmsMask"].get<int>() & TankAlarm::LowProduct, TankAlarm::LowProduct);
  bool alarm = false;
  for (const auto& e : drainEvents())
    if (e["Type"] == EventType::LogEvent && e["Record"]["pDeviceID"] == 202) alarm = true;
  EXPECT_TRUE(alarm);
}

TEST_F(DeliveryTest, ATankCannotDeliverMoreThanItHolds) {
  server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 2}});
  eventClient->call("Authorise", {{"ID", 101}});
  advance(1000);
  // 9870 L at 38 L/min last about 260 minutes. There is no limit and no hang-up, so within these
  // 300 it is the empty tank that finishes the delivery, at exactly what the tank held.
  for (int i = 0; i < 300; ++i) advance(60000);
  EXPECT_EQ(tankState(2)["VolumeMl"], 0);
  EXPECT_EQ(state()["Deliveries"][0]["VolumeMl"], 9870000);
  EXPECT_EQ(pumpState(1)["State"], PumpState::Finished);
}

}  // namespace
}  // namespace pomra::server::tests
