// The running forecourt: pumps with their state machines, deliveries and their
// locks, meter totals, tanks, card reads and the controller's clock.
//
// Single-threaded: the server calls it from its one io thread. Every change is
// reported through the event sink, in the order it happens. Commands check
// everything before they change anything, so a refused command changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Station.h"
#include "Units.h"

namespace pomra::server {

// A refused call: a result code of pomra_result_codes.h or a JSON-RPC code.
struct RpcError {
  int32_t code;
  std::string message;
};

// Pump states, with the numbers the demo names.
namespace PumpState {
constexpr int16_t NotResponding = 2;
constexpr int16_t Idle = 3;
constexpr int16_t PriceChange = 4;
constexpr int16_t Authorised = 5;
constexpr int16_t WaitingAuthorisation = 6;
constexpr int16_t Starting = 7;
constexpr int16_t Delivering = 8;
constexpr int16_t Finishing = 10;
constexpr int16_t Finished = 11;
constexpr int16_t Call = 13;
constexpr int16_t EndOfTransaction = 15;
}  // namespace PumpState

namespace DeliveryState {
constexpr int16_t InProgress = 1;
constexpr int16_t Completed = 2;
}  // namespace DeliveryState

namespace DeliveryType {
constexpr int16_t Normal = 1;
constexpr int16_t Preset = 2;
constexpr int16_t Tag = 3;
}  // namespace DeliveryType

namespace LimitType {
constexpr int16_t None = 1;
constexpr int16_t Money = 2;
constexpr int16_t Volume = 3;
}  // namespace LimitType

namespace CardType {
constexpr int16_t Attendant = 1;
constexpr int16_t BlockedAttendant = 2;
constexpr int16_t WrongShiftAttendant = 3;
constexpr int16_t Client = 4;
constexpr int16_t BlockedClient = 5;
constexpr int16_t UnknownTag = 6;
}  // namespace CardType

namespace EventType {
constexpr int16_t Pump = 1;
constexpr int16_t Delivery = 2;
constexpr int16_t Server = 3;
constexpr int16_t Client = 4;
constexpr int16_t HoseTotals = 9;
constexpr int16_t DeliveryCleared = 10;
constexpr int16_t TankStatus = 13;
constexpr int16_t CardRead = 22;
constexpr int16_t ZigBeeStatus = 23;
constexpr int16_t LogEvent = 24;
}  // namespace EventType

// Alarm bits of a tank.
namespace TankAlarm {
constexpr int32_t LowProduct = 1;
constexpr int32_t HighProduct = 2;
constexpr int32_t HighWater = 4;
constexpr int32_t Leak = 8;
constexpr int32_t All = 15;
}  // namespace TankAlarm

struct CardHolder {
  int32_t id = 0;
  int32_t number = 0;
  std::string name;
  int64_t tag = 0;
};

// What a pump is authorised for.
struct Authorisation {
  int16_t deliveryType = DeliveryType::Normal;
  int16_t limitType = LimitType::None;
  Centavos moneyLimit = 0;
  Millilitres volumeLimit = 0;
  uint16_t hoseMask = 0xFF;
  int16_t priceLevel = 1;
  int64_t tag = 0;
  int32_t byClient = -1;  // -1: the server itself
  std::optional<CardHolder> attendant;
  std::optional<CardHolder> cardClient;
};

struct Delivery {
  int32_t id = 0;
  int32_t pumpIndex = 0;
  int32_t hoseIndex = 0;
  int16_t state = DeliveryState::InProgress;
  int16_t type = DeliveryType::Normal;
  Authorisation auth;
  PriceMilli price = 0;
  Millilitres volume = 0;
  Centavos value = 0;
  int64_t flowStartMs = 0;
  int64_t completedMs = 0;
  double completedDT = 0;
  int32_t lockedBy = -1;
  Millilitres oldVolumeETot = 0, newVolumeETot = 0;
  Centavos oldValueETot = 0, newValueETot = 0;
  int32_t peakFlowRate = 0;  // millilitres per minute
};

struct CardRead {
  int32_t id = 0;
  int32_t number = 0;
  std::string name;
  int32_t pumpIndex = 0;
  int16_t cardType = 0;
  int32_t parentId = 0;
  int64_t tag = 0;
  double timeStamp = 0;
};

class Traffic;

class Forecourt {
 public:
  using EventSink = std::function<void(int16_t type, const nlohmann::json& record)>;
  using LogSink = std::function<void(const std::string& line)>;

  struct Options {
    double startDT = 0;  // the controller's date-time at clock 0 (an OLE Automation date)
    bool traffic = false;
    double customersPerMinute = 4.0;
    uint32_t seed = 1;
  };

  Forecourt(Station station, Options options, EventSink events, LogSink log);
  ~Forecourt();

  // ---- clock
  int64_t nowMs() const { return nowMs_; }
  double now() const;  // the controller's date-time
  void setDateTime(double dateTime);
  void advance(int64_t milliseconds);  // moves the model on in steps of at most kStepMs
  static constexpr int64_t kStepMs = 100;

  // ---- configuration and lists (each throws RpcError for an unknown ID or ordinal)
  const Station& station() const { return station_; }
  int32_t pumpCount() const { return static_cast<int32_t>(pumps_.size()); }
  nlohmann::json gradeProperties(int32_t id) const;
  nlohmann::json tankProperties(int32_t id) const;
  nlohmann::json pumpProperties(int32_t id) const;
  nlohmann::json hoseProperties(int32_t id) const;
  nlohmann::json hoseSummary(int32_t id) const;
  int32_t pumpHoseByNumber(int32_t pumpId, int32_t number) const;
  int32_t hoseIdByOrdinal(int32_t index) const;
  int32_t hoseCount() const;
  nlohmann::json allPumpStatuses() const;
  int32_t deliveryCount() const;
  int32_t deliveryIdByOrdinal(int32_t index) const;
  nlohmann::json deliveryProperties(int32_t id) const;
  int32_t cardReadIdByOrdinal(int32_t index) const;
  nlohmann::json cardReadProperties(int32_t id) const;

  // ---- commands (clientId -1: the server or a script)
  void authorise(int32_t pumpId, int32_t clientId);
  void cancelAuthorise(int32_t pumpId);
  void loadPreset(int32_t pumpId, int16_t limitType, double value, int16_t hoseMask, int16_t priceLevel,
                  int32_t clientId);
  void tagAuthorise(int32_t pumpId, int64_t tag, int16_t limitType, double value, int16_t hoseMask,
                    int16_t priceLevel, int32_t clientId);
  void setHosePrices(int32_t hoseId, int16_t durationType, int16_t priceType, double price1, double price2);
  void lockDelivery(int32_t id, int32_t clientId);
  void clearDelivery(int32_t id, int16_t deliveryType, int32_t clientId);
  void releaseLocks(int32_t clientId);
  void deleteCardRead(int32_t id);

  // ---- the simulated field (pumps and tanks by number)
  void liftNozzle(int32_t pumpNumber, int32_t hoseNumber);
  void hangNozzle(int32_t pumpNumber);
  int32_t readCard(int32_t pumpNumber, int16_t cardType, int64_t tag, const std::string& name, int32_t number);
  void setPumpOnline(int32_t pumpNumber, bool online);
  void raiseTankAlarm(int32_t tankNumber, int32_t mask);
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

  // The whole station as JSON, with exact integer figures beside the wire's decimals.
  nlohmann::json state() const;

  // For the traffic: a pump's state and its current delivery's volume, by pump index.
  int16_t pumpStateAt(int32_t index) const;
  bool pumpOnlineAt(int32_t index) const;
  bool pumpNozzleUp(int32_t index) const;
  bool pumpStackFull(int32_t index) const;
  Millilitres pumpCurrentVolume(int32_t index) const;
  int32_t pumpNumberAt(int32_t index) const { return pumps_[index].cfg.number; }
  int32_t pumpIdAt(int32_t index) const { return pumps_[index].cfg.id; }
  int32_t hoseCountAt(int32_t index) const { return static_cast<int32_t>(pumps_[index].hoses.size()); }

 private:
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
    int32_t shownDelivery = 0;  // the delivery the pump's display shows until it is idle again
    std::vector<int32_t> stack;  // completed deliveries, oldest first
  };
  struct Tank {
    TankConfig cfg;
    Millilitres volume = 0;
    int32_t alarms = 0;
  };

  int32_t pumpIndexById(int32_t id) const;
  int32_t pumpIndexByNumber(int32_t number) const;
  std::pair<int32_t, int32_t> hoseIndexById(int32_t id) const;
  int32_t tankIndexByNumber(int32_t number) const;
  const GradeConfig& gradeOfTank(const Tank& tank) const;
  Tank& tankOfHose(const Hose& hose);
  const Tank& tankOfHose(const Hose& hose) const;
  Delivery& deliveryById(int32_t id);

  void checkCanAuthorise(const Pump& pump) const;
  void applyAuthorisation(int32_t pumpIndex, Authorisation auth);
  Authorisation limitedAuthorisation(int16_t deliveryType, int16_t limitType, double value, int16_t hoseMask,
                                     int16_t priceLevel, int32_t clientId, const Pump& pump) const;
  void setState(int32_t pumpIndex, int16_t state, int64_t timerMs = -1);
  void startFlow(int32_t pumpIndex);
  void updateFlow(int32_t pumpIndex);
  void completeDelivery(int32_t pumpIndex, int16_t nextState);
  void step();
  void checkTankLevel(Tank& tank);
  void emitZigBee();

  void emit(int16_t type, nlohmann::json record);
  nlohmann::json pumpEvent(int32_t pumpIndex) const;
  nlohmann::json deliveryEvent(const Delivery& d) const;
  nlohmann::json tankStatusEvent(const Tank& tank) const;
  nlohmann::json hoseTotalsEvent(int32_t pumpIndex, int32_t hoseIndex, const Delivery& d) const;
  nlohmann::json tankFigures(const Tank& tank) const;
  void logEvent(int16_t deviceType, int32_t deviceId, int32_t deviceNumber, const std::string& deviceName,
                int16_t level, int16_t type, const std::string& description, const Tank* tank);

  Station station_;
  Options options_;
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
  std::unique_ptr<Traffic> traffic_;
};

}  // namespace pomra::server
