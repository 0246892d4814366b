// The running forecourt: pumps with their state machines, deliveries and their
// locks, meter totals, tanks, card reads and the controller's clock. Each is a
// part of its own (Pumps, Deliveries, Tanks, CardReads, ModelClock); this
// façade is what the server and the simulation call.
//
// Single-threaded: the server calls it from its one io thread. Every change is
// reported as a typed event, in the order it happens. Commands check everything
// before they change anything, so a refused command (a thrown Refusal) changes
// nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CardReads.h"
#include "Deliveries.h"
#include "Events.h"
#include "LoadGenerator.h"
#include "ModelClock.h"
#include "Pumps.h"
#include "RadioLinks.h"
#include "Reports.h"
#include "SavedStation.h"
#include "Station.h"
#include "Tanks.h"
#include "Types.h"
#include "Units.h"

namespace pomra::server {

class Forecourt {
 public:
  using EventSink = Reports::EventSink;
  using LogSink = Reports::LogSink;
  using Hose = Pumps::Hose;
  using Pump = Pumps::Pump;
  using Tank = Tanks::Tank;

  // startDT: the controller's date-time at clock 0 (an OLE Automation date). A saved
  // station is carried on; throws std::runtime_error when it does not fit the station.
  Forecourt(Station station, double startDT, uint32_t seed, EventSink events, LogSink log,
            const SavedStation* saved = nullptr);
  // Its parts refer to one another.
  Forecourt(const Forecourt&) = delete;
  Forecourt& operator=(const Forecourt&) = delete;

  // Card reads stored at once, and tags whose last read is remembered for TagAuthorise.
  static constexpr size_t kMaxCardReads = CardReads::kMaxReads;
  static constexpr size_t kMaxKnownTags = CardReads::kMaxKnownTags;

  // ---- clock
  static constexpr int64_t kStepMs = ModelClock::kStepMs;
  int64_t nowMs() const { return clock_.nowMs(); }
  double now() const { return clock_.now(); }  // the controller's date-time
  void setDateTime(double dateTime);
  void step(int64_t milliseconds);  // moves the model on by at most kStepMs

  // ---- what there is (look-ups throw a Refusal for an unknown ID or number)
  const Station& station() const { return station_; }
  const std::vector<Pump>& pumps() const { return pumps_.all(); }
  const std::vector<Tank>& tanks() const { return tanks_.all(); }
  const std::map<int32_t, Delivery>& deliveries() const { return deliveries_.all(); }
  const std::map<int32_t, CardRead>& cardReads() const { return cardReads_.all(); }
  const std::map<int64_t, CardRead>& knownTags() const { return cardReads_.knownTags(); }
  int32_t nextDeliveryId() const { return deliveries_.nextId(); }
  int32_t nextCardReadId() const { return cardReads_.nextId(); }
  int32_t pumpCount() const { return pumps_.count(); }
  int32_t pumpIndexById(int32_t id) const { return pumps_.indexById(id); }
  int32_t pumpIndexByNumber(int32_t number) const { return pumps_.indexByNumber(number); }
  std::pair<int32_t, int32_t> hoseIndexById(int32_t id) const { return pumps_.hoseIndexById(id); }
  const GradeConfig& gradeById(int32_t id) const;
  const Tank& tankById(int32_t id) const { return tanks_.byId(id); }
  const Tank& tankOfHose(const Hose& hose) const { return tanks_.all()[tanks_.indexByNumber(hose.cfg.tankNumber)]; }
  const GradeConfig& gradeOfTank(const Tank& tank) const;
  const Delivery& deliveryById(int32_t id) const { return deliveries_.byId(id); }
  const CardRead& cardReadById(int32_t id) const { return cardReads_.byId(id); }
  int32_t pumpHoseByNumber(int32_t pumpId, int32_t number) const { return pumps_.hoseIdByNumber(pumpId, number); }
  int32_t hoseCount() const { return pumps_.hoseCount(); }
  int32_t hoseIdByOrdinal(int32_t index) const { return pumps_.hoseIdByOrdinal(index); }
  int32_t deliveryCount() const { return deliveries_.count(); }  // completed deliveries
  int32_t deliveryIdByOrdinal(int32_t index) const { return deliveries_.idByOrdinal(index); }
  int32_t cardReadIdByOrdinal(int32_t index) const { return cardReads_.idByOrdinal(index); }
  bool pumpStackFull(int32_t index) const { return pumps_.stackFull(index); }
  // The running delivery's volume, 0 when none.
  Millilitres pumpCurrentVolume(int32_t index) const { return pumps_.currentVolume(index); }

  // ---- commands (clientId -1: the server or a script; kStationCashier: the station's cashier)
  void authorise(int32_t pumpId, int32_t clientId) { pumps_.authorise(pumpId, clientId); }
  void cancelAuthorise(int32_t pumpId) { pumps_.cancelAuthorise(pumpId); }
  void loadPreset(int32_t pumpId, int16_t limitType, double value, int16_t hoseMask, int16_t priceLevel,
                  int32_t clientId) {
    pumps_.loadPreset(pumpId, limitType, value, hoseMask, priceLevel, clientId);
  }
  void tagAuthorise(int32_t pumpId, int64_t tag, int16_t limitType, double value, int16_t hoseMask,
                    int16_t priceLevel, int32_t clientId) {
    pumps_.tagAuthorise(pumpId, tag, cardReads_.knownTag(tag), limitType, value, hoseMask, priceLevel, clientId);
  }
  void setHosePrices(int32_t hoseId, int16_t durationType, int16_t priceType, double price1, double price2) {
    pumps_.setHosePrices(hoseId, durationType, priceType, price1, price2);
  }
  void lockDelivery(int32_t id, int32_t clientId) { deliveries_.lock(id, clientId); }
  // The station's cashier takes payment: locks the delivery if nobody holds it, then
  // clears it; one that a client holds stays as it is (LockedByOtherClient).
  void payDelivery(int32_t id) { pumps_.payDelivery(id); }
  void clearDelivery(int32_t id, int16_t deliveryType, int32_t clientId) {
    pumps_.clearDelivery(id, deliveryType, clientId);
  }
  void releaseLocks(int32_t clientId) { deliveries_.releaseLocks(clientId); }
  bool holdsLocks(int32_t clientId) const { return deliveries_.holdsLocks(clientId); }
  void deleteCardRead(int32_t id) { cardReads_.remove(id); }
  // Deletes every stored card read; answers how many there were.
  int32_t clearCardReads() { return cardReads_.clear(); }

  // ---- the simulated field (pumps and tanks by number)
  void liftNozzle(int32_t pumpNumber, int32_t hoseNumber) { pumps_.liftNozzle(pumpNumber, hoseNumber); }
  void hangNozzle(int32_t pumpNumber) { pumps_.hangNozzle(pumpNumber); }
  int32_t readCard(int32_t pumpNumber, int16_t cardType, int64_t tag, const std::string& name, int32_t number) {
    return cardReads_.read(pumps_.indexByNumber(pumpNumber), cardType, tag, name, number);
  }
  void setPumpOnline(int32_t pumpNumber, bool online) { pumps_.setOnline(pumpNumber, online); }
  void raiseTankAlarm(int32_t tankNumber, int32_t mask) { tanks_.raiseAlarm(tankNumber, mask); }
  // A tanker fills the tank up to its capacity less its water; the low-product alarm
  // goes, and the gauge logs what it received.
  void refillTank(int32_t tankNumber) { tanks_.refill(tankNumber); }
  // A gauge set by hand: the tank holds `volume` of product from now on (at most its
  // capacity less its water, and never less than its running deliveries have drawn).
  void setTankVolume(int32_t tankNumber, Millilitres volume) {
    tanks_.setVolume(tankNumber, volume, pumps_.runningDraw(tankNumber));
  }
  // The running delivery at a pump flows at a new rate from now on.
  void setFlowRate(int32_t pumpNumber, int32_t mlPerMinute) { pumps_.setFlowRate(pumpNumber, mlPerMinute); }
  // A device fault at a pump (PumpFault); `milliseconds` for the kinds that take a time.
  void pumpFault(int32_t pumpNumber, PumpFault kind, std::optional<int64_t> milliseconds) {
    pumps_.fault(pumpNumber, kind, milliseconds);
  }
  std::vector<PumpFault> pumpFaults(int32_t index) const { return pumps_.faultsOf(index); }
  void serverEvent(int32_t eventId, const std::string& text) { reports_.emit(event::ServerNotice{eventId, text}); }
  // Load for tests and benchmarks: `count` events of mixed kinds drawn from the
  // station as it stands (pump, tank, ZigBee, log, client and card read events,
  // and a kind the demo discards), then one server event whose text, returned
  // here, marks the end of the batch. The card reads are stored like any other.
  std::string emitLoad(int32_t count) { return load_.emit(count); }

  // One line for the server's log.
  void note(const std::string& line) const { reports_.note(line); }

 private:
  Station station_;
  ModelClock clock_;
  Reports reports_;
  Tanks tanks_;
  CardReads cardReads_;
  Deliveries deliveries_;
  Pumps pumps_;
  RadioLinks radio_;
  LoadGenerator load_;
};

}  // namespace pomra::server
