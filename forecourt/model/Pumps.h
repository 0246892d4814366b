// The pumps: their hoses with prices and meters, and each pump's state machine
// from a lifted nozzle through authorisation and flow to the end of the
// transaction. The deliveries they make are kept in Deliveries; the fuel they
// give comes out of Tanks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Deliveries.h"
#include "ModelClock.h"
#include "Reports.h"
#include "SavedStation.h"
#include "Station.h"
#include "Tanks.h"
#include "Types.h"

namespace pomra::server {

// A device fault set at a pump by hand, so that a point-of-sale program meets every state a
// pump can show: a STOP pressed at the pump, a pulser that gives no more pulses, an
// authorisation that waits only so long for a lift, a hose breakaway, an interface module
// that stops answering, prices being loaded; Clear ends what is left of them.
enum class PumpFault { Stop, DeadPulser, AuthorisationTimeout, Breakaway, ModuleDown, PriceChange, Clear };
inline constexpr std::string_view kPumpFaultNames[] = {"Stop",       "DeadPulser",  "AuthorisationTimeout", "Breakaway",
                                                       "ModuleDown", "PriceChange", "Clear"};
std::optional<PumpFault> pumpFaultNamed(std::string_view name);
constexpr std::string_view nameOf(PumpFault kind) { return kPumpFaultNames[static_cast<size_t>(kind)]; }

class Pumps {
 public:
  struct Hose {
    HoseConfig cfg;
    PriceMilli price1 = 0, price2 = 0;
    Millilitres elecVolume = 0, theoVolume = 0;
    Centavos elecValue = 0, theoValue = 0;
  };
  struct Pump {
    PumpConfig cfg;
    std::vector<Hose> hoses;
    int16_t state = PumpState::Idle;
    bool online = true;
    int32_t liftedHose = 0;   // hose index + 1, 0 when every nozzle is hung
    int32_t currentHose = 0;  // hose number shown in the status, 0 when none
    std::optional<Authorisation> auth;
    int64_t timerDueMs = -1;  // when the timed part of the current state ends
    int32_t activeDelivery = 0;
    int32_t shownDelivery = 0;   // the delivery the pump's display shows until it is idle again
    std::vector<int32_t> stack;  // completed deliveries, oldest first
    int32_t outages = 0;         // times it stopped responding: whoever was at it before has gone
    // Device faults (none is saved: a restart comes back without them).
    bool loadingPrices = false;  // a PriceChange fault: authorisations and lifts wait until it ends
    int64_t authTimeoutMs = 0;   // how long an authorisation waits for a lift; 0: for ever
    int64_t pulserDeadUntilMs = -1;  // the running delivery's pulser is dead: it ends then unless hung up first
    int32_t resumeFlowRate = 0;  // what a stopped or unmeasured delivery flows at when it is measured again
  };

  Pumps(const std::vector<PumpConfig>& configs, const ModelClock& clock, Reports& reports, Tanks& tanks,
        Deliveries& deliveries);
  // Carrying on from a saved station: hose prices and meters, and completed deliveries. Each
  // throws std::runtime_error for a hose or pump that this station does not have.
  void restoreHoses(const std::vector<SavedStation::Hose>& hoses);
  void restoreDeliveries(const std::vector<SavedStation::CompletedDelivery>& completed, int32_t nextDeliveryId);
  // The index of a saved pump number; throws std::runtime_error when this station has none.
  int32_t savedIndexOf(int32_t number) const;

  // ---- look-ups (a Refusal for an unknown ID or number)
  const std::vector<Pump>& all() const { return pumps_; }
  int32_t count() const { return static_cast<int32_t>(pumps_.size()); }
  int32_t indexById(int32_t id) const;
  int32_t indexByNumber(int32_t number) const;
  std::pair<int32_t, int32_t> hoseIndexById(int32_t id) const;
  int32_t hoseIdByNumber(int32_t pumpId, int32_t number) const;
  int32_t hoseCount() const;
  int32_t hoseIdByOrdinal(int32_t index) const;
  bool stackFull(int32_t index) const;
  Millilitres currentVolume(int32_t index) const;  // the running delivery's volume, 0 when none
  // What the running deliveries from a tank have drawn, but for one of them (0: none).
  Millilitres runningDraw(int32_t tankNumber, int32_t exceptDelivery = 0) const;

  // ---- commands
  void authorise(int32_t pumpId, int32_t clientId);
  void cancelAuthorise(int32_t pumpId);
  void loadPreset(int32_t pumpId, int16_t limitType, double value, int16_t hoseMask, int16_t priceLevel,
                  int32_t clientId);
  // `known`: the tag's last read, nullptr when it was never read.
  void tagAuthorise(int32_t pumpId, int64_t tag, const CardRead* known, int16_t limitType, double value,
                    int16_t hoseMask, int16_t priceLevel, int32_t clientId);
  void setHosePrices(int32_t hoseId, int16_t durationType, int16_t priceType, double price1, double price2);
  void clearDelivery(int32_t id, int16_t deliveryType, int32_t clientId);
  void payDelivery(int32_t id);

  // ---- the simulated field
  void liftNozzle(int32_t pumpNumber, int32_t hoseNumber);
  void hangNozzle(int32_t pumpNumber);
  void setOnline(int32_t pumpNumber, bool online);
  void setFlowRate(int32_t pumpNumber, int32_t mlPerMinute);
  // `milliseconds`: how long a DeadPulser waits without flow, an AuthorisationTimeout lets an
  // authorisation wait for a lift, or a PriceChange lasts.
  void fault(int32_t pumpNumber, PumpFault kind, std::optional<int64_t> milliseconds);
  // The faults pending at a pump, for the station's state.
  std::vector<PumpFault> faultsOf(int32_t index) const;

  // The clock moved: timed states end, and fuel flows.
  void step();

 private:
  Pump& pumpAt(int32_t index) { return pumps_[static_cast<size_t>(index)]; }
  // `limited`: LoadPreset or TagAuthorise, which bring a limit of their own and so cannot resume
  // a stopped delivery (it keeps the limit it started with; Authorise resumes it).
  void checkCanAuthorise(const Pump& pump, bool limited) const;
  void applyAuthorisation(int32_t pumpIndex, Authorisation auth);
  Authorisation limitedAuthorisation(int16_t deliveryType, int16_t limitType, double value, int16_t hoseMask,
                                     int16_t priceLevel, int32_t clientId, const Pump& pump) const;
  void setState(int32_t pumpIndex, int16_t state, int64_t timerMs = -1);
  void startFlow(int32_t pumpIndex);
  void updateFlow(int32_t pumpIndex);
  void completeDelivery(int32_t pumpIndex, int16_t nextState);
  // The running delivery stops being measured (rate 0) or is measured again at the rate it had.
  void pauseFlow(int32_t pumpIndex);
  void resumeFlow(int32_t pumpIndex);
  void goOffline(int32_t pumpIndex, int16_t state, const std::string& logText);
  void comeBack(int32_t pumpIndex);
  void clearFaults(int32_t pumpIndex);

  const ModelClock& clock_;
  Reports& reports_;
  Tanks& tanks_;
  Deliveries& deliveries_;
  std::vector<Pump> pumps_;
};

}  // namespace pomra::server
