// The running forecourt: pumps with their state machines, deliveries and their
// locks, meter totals, tanks, card reads and the controller's clock.
//
// Single-threaded: the server calls it from its one io thread. Every change is
// reported as a typed event, in the order it happens. Commands check everything
// before they change anything, so a refused command (a thrown Refusal) changes
// nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Events.h"
#include "Station.h"
#include "Types.h"
#include "Units.h"

namespace pomra::server {

// What a station owes from an earlier run, to carry on from where it stopped.
struct SavedStation {
  struct Hose {
    int32_t id = 0;
    PriceMilli price1 = 0, price2 = 0;
    Millilitres elecVolume = 0, theoVolume = 0;
    Centavos elecValue = 0, theoValue = 0;
  };
  struct CompletedDelivery {
    int32_t pumpNumber = 0, hoseNumber = 0;
    Delivery delivery;  // its indices and clock fields are set on restore
    int64_t durationMs = 0;
  };
  struct StoredRead {
    int32_t pumpNumber = 0;
    CardRead read;  // its pump index is set on restore
  };
  int32_t nextDeliveryId = 1;
  int32_t nextCardReadId = 1;
  std::vector<Hose> hoses;
  std::map<int32_t, Millilitres> tankVolumes;  // by tank number
  std::vector<CompletedDelivery> deliveries;
  std::vector<StoredRead> cardReads;
  std::vector<StoredRead> knownTags;  // the last read of every tag
};

class Forecourt {
 public:
  using EventSink = std::function<void(const Event&)>;
  using LogSink = std::function<void(const std::string& line)>;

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
  };
  struct Tank {
    TankConfig cfg;
    Millilitres volume = 0;
    int32_t alarms = 0;
  };

  // startDT: the controller's date-time at clock 0 (an OLE Automation date). A saved
  // station is carried on; throws std::runtime_error when it does not fit the station.
  Forecourt(Station station, double startDT, uint32_t seed, EventSink events, LogSink log,
            const SavedStation* saved = nullptr);

  // Card reads stored at once, and tags whose last read is remembered for TagAuthorise.
  static constexpr size_t kMaxCardReads = 10000;
  static constexpr size_t kMaxKnownTags = 10000;

  // ---- clock
  static constexpr int64_t kStepMs = 100;
  int64_t nowMs() const { return nowMs_; }
  double now() const;  // the controller's date-time
  void setDateTime(double dateTime);
  void step(int64_t milliseconds);  // moves the model on by at most kStepMs

  // ---- what there is (look-ups throw a Refusal for an unknown ID or number)
  const Station& station() const { return station_; }
  const std::vector<Pump>& pumps() const { return pumps_; }
  const std::vector<Tank>& tanks() const { return tanks_; }
  const std::map<int32_t, Delivery>& deliveries() const { return deliveries_; }
  const std::map<int32_t, CardRead>& cardReads() const { return cardReads_; }
  const std::map<int64_t, CardRead>& knownTags() const { return knownTags_; }
  int32_t nextDeliveryId() const { return nextDeliveryId_; }
  int32_t nextCardReadId() const { return nextCardReadId_; }
  int32_t pumpCount() const { return static_cast<int32_t>(pumps_.size()); }
  int32_t pumpIndexById(int32_t id) const;
  int32_t pumpIndexByNumber(int32_t number) const;
  std::pair<int32_t, int32_t> hoseIndexById(int32_t id) const;
  const GradeConfig& gradeById(int32_t id) const;
  const Tank& tankById(int32_t id) const;
  const Tank& tankOfHose(const Hose& hose) const;
  const GradeConfig& gradeOfTank(const Tank& tank) const;
  const Delivery& deliveryById(int32_t id) const;
  const CardRead& cardReadById(int32_t id) const;
  int32_t pumpHoseByNumber(int32_t pumpId, int32_t number) const;
  int32_t hoseCount() const;
  int32_t hoseIdByOrdinal(int32_t index) const;
  int32_t deliveryCount() const;  // completed deliveries
  int32_t deliveryIdByOrdinal(int32_t index) const;
  int32_t cardReadIdByOrdinal(int32_t index) const;
  bool pumpStackFull(int32_t index) const;
  Millilitres pumpCurrentVolume(int32_t index) const;  // the running delivery's volume, 0 when none

  // ---- commands (clientId -1: the server or a script; kStationCashier: the station's cashier)
  void authorise(int32_t pumpId, int32_t clientId);
  void cancelAuthorise(int32_t pumpId);
  void loadPreset(int32_t pumpId, int16_t limitType, double value, int16_t hoseMask, int16_t priceLevel,
                  int32_t clientId);
  void tagAuthorise(int32_t pumpId, int64_t tag, int16_t limitType, double value, int16_t hoseMask,
                    int16_t priceLevel, int32_t clientId);
  void setHosePrices(int32_t hoseId, int16_t durationType, int16_t priceType, double price1, double price2);
  void lockDelivery(int32_t id, int32_t clientId);
  // The station's cashier takes payment: locks the delivery if nobody holds it, then
  // clears it; one that a client holds stays as it is (LockedByOtherClient).
  void payDelivery(int32_t id);
  void clearDelivery(int32_t id, int16_t deliveryType, int32_t clientId);
  void releaseLocks(int32_t clientId);
  bool holdsLocks(int32_t clientId) const;
  void deleteCardRead(int32_t id);
  // Deletes every stored card read; answers how many there were.
  int32_t clearCardReads();

  // ---- the simulated field (pumps and tanks by number)
  void liftNozzle(int32_t pumpNumber, int32_t hoseNumber);
  void hangNozzle(int32_t pumpNumber);
  int32_t readCard(int32_t pumpNumber, int16_t cardType, int64_t tag, const std::string& name, int32_t number);
  void setPumpOnline(int32_t pumpNumber, bool online);
  void raiseTankAlarm(int32_t tankNumber, int32_t mask);
  // A tanker fills the tank up to its capacity less its water; the low-product alarm
  // goes, and the gauge logs what it received.
  void refillTank(int32_t tankNumber);
  // A gauge set by hand: the tank holds `volume` of product from now on (at most its
  // capacity less its water, and never less than its running deliveries have drawn).
  void setTankVolume(int32_t tankNumber, Millilitres volume);
  // The running delivery at a pump flows at a new rate from now on.
  static constexpr int32_t kMaxFlowRate = 200000;  // millilitres per minute, as a station file allows
  void setFlowRate(int32_t pumpNumber, int32_t mlPerMinute);
  void serverEvent(int32_t eventId, const std::string& text);
  // Load for tests and benchmarks: `count` events of mixed kinds drawn from the
  // station as it stands (pump, tank, ZigBee, log, client and card read events,
  // and a kind the demo discards), then one server event whose text, returned
  // here, marks the end of the batch. The card reads are stored like any other.
  std::string emitLoad(int32_t count);

  // One line for the server's log.
  void note(const std::string& line) const {
    if (log_) log_(line);
  }

 private:
  Pump& pumpAt(int32_t index) { return pumps_[static_cast<size_t>(index)]; }
  int32_t tankIndexByNumber(int32_t number) const;
  int32_t tankIndexOfHose(const Hose& hose) const;
  Delivery& mutableDelivery(int32_t id);

  void restore(const SavedStation& saved);
  void checkCanAuthorise(const Pump& pump) const;
  void applyAuthorisation(int32_t pumpIndex, Authorisation auth);
  Authorisation limitedAuthorisation(int16_t deliveryType, int16_t limitType, double value, int16_t hoseMask,
                                     int16_t priceLevel, int32_t clientId, const Pump& pump) const;
  void setState(int32_t pumpIndex, int16_t state, int64_t timerMs = -1);
  void startFlow(int32_t pumpIndex);
  void updateFlow(int32_t pumpIndex);
  void completeDelivery(int32_t pumpIndex, int16_t nextState);
  void checkTankLevel(int32_t tankIndex);
  void emitZigBee();
  void deleteCardReads(std::vector<int32_t> ids);
  void logEvent(int16_t deviceType, int32_t deviceId, int32_t deviceNumber, const std::string& deviceName,
                int16_t level, int16_t type, const std::string& description, std::optional<int32_t> tankIndex);
  void emit(Event event);

  Station station_;
  double startDT_;
  EventSink events_;
  LogSink log_;
  int64_t nowMs_ = 0;
  double clockOffsetDays_ = 0;
  std::vector<Pump> pumps_;
  std::vector<Tank> tanks_;
  std::map<int32_t, Delivery> deliveries_;
  std::map<int32_t, CardRead> cardReads_;
  std::map<int64_t, CardRead> knownTags_;  // the last read of every tag, kept after the read is deleted
  int32_t nextDeliveryId_ = 1;
  int32_t nextCardReadId_ = 1;
  int32_t nextLogEventId_ = 1;
  int32_t loadBatches_ = 0;
  int64_t nextZigBeeMs_;
  uint64_t zigBeeNoise_;
};

}  // namespace pomra::server
