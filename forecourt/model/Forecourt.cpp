#include "Forecourt.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "pomra_codes.h"

namespace pomra::server {
namespace {

constexpr int64_t kCallToWaitingMs = 500;     // the pump reports the call, then waits for authorisation
constexpr int64_t kStartingMs = 1000;         // pump reset before fuel flows
constexpr int64_t kEndOfTransactionMs = 500;  // EOT shown before the pump is idle again
constexpr int64_t kPriceChangeMs = 1000;      // price change shown on an idle pump
constexpr int64_t kFinishingFlowMs = 2000;    // a preset closer than this much flow slows the pump down
constexpr int64_t kZigBeePeriodMs = 60000;
constexpr double kMsPerDay = 86400000.0;


// What a running delivery has flowed by `atMs`, before any cap: at its present rate
// since the rate last changed, on top of what had flowed by then.
Millilitres flowedBy(const Delivery& d, int64_t atMs) {
  return d.flowedBefore + static_cast<Millilitres>(d.flowRate) * (atMs - d.rateSinceMs) / 60000;
}

bool hasAtMostThreeDecimals(double v) {
  const double scaled = v * 1000.0;
  return std::fabs(scaled - std::round(scaled)) <= 1e-6 * std::max(1.0, std::fabs(scaled));
}

}  // namespace
Forecourt::Forecourt(Station station, double startDT, uint32_t seed, EventSink events, LogSink log,
                     const SavedStation* saved)
    : station_(std::move(station)),
      startDT_(startDT),
      events_(std::move(events)),
      log_(std::move(log)),
      nextZigBeeMs_(kZigBeePeriodMs),
      zigBeeNoise_(seed * 2654435761u + 1) {
  for (const auto& t : station_.tanks) {
    Tank tank;
    tank.cfg = t;
    tank.volume = t.volume;
    tanks_.push_back(tank);
  }
  for (const auto& p : station_.pumps) {
    Pump pump;
    pump.cfg = p;
    for (const auto& h : p.hoses) {
      Hose hose;
      hose.cfg = h;
      hose.price1 = h.price1;
      hose.price2 = h.price2;
      hose.elecVolume = hose.theoVolume = h.elecVolume;
      hose.elecValue = hose.theoValue = h.elecValue;
      pump.hoses.push_back(hose);
    }
    pumps_.push_back(std::move(pump));
  }
  if (saved) restore(*saved);
  for (auto& tank : tanks_)
    if (tank.volume * 10 < tank.cfg.capacity) tank.alarms |= TankAlarm::LowProduct;
}

void Forecourt::restore(const SavedStation& saved) {
  auto mismatch = [](const std::string& what) {
    throw std::runtime_error(what + ", which this station does not have (was it saved for another station?)");
  };
  for (const auto& h : saved.hoses) {
    Hose* hose = nullptr;
    for (auto& p : pumps_)
      for (auto& candidate : p.hoses)
        if (candidate.cfg.id == h.id) hose = &candidate;
    if (!hose) mismatch("the state holds hose " + std::to_string(h.id));
    hose->price1 = h.price1;
    hose->price2 = h.price2;
    hose->elecVolume = h.elecVolume;
    hose->elecValue = h.elecValue;
    hose->theoVolume = h.theoVolume;
    hose->theoValue = h.theoValue;
  }
  for (const auto& tankVolume : saved.tankVolumes) {
    const int32_t number = tankVolume.first;
    auto it = std::find_if(tanks_.begin(), tanks_.end(), [&](const Tank& t) { return t.cfg.number == number; });
    if (it == tanks_.end()) mismatch("the state holds tank " + std::to_string(number));
    it->volume = tankVolume.second;
  }
  auto pumpOf = [&](int32_t number) {
    auto it = std::find_if(pumps_.begin(), pumps_.end(), [&](const Pump& p) { return p.cfg.number == number; });
    if (it == pumps_.end()) mismatch("the state holds pump " + std::to_string(number));
    return static_cast<int32_t>(it - pumps_.begin());
  };
  for (const auto& saved : saved.deliveries) {
    Delivery d = saved.delivery;
    d.pumpIndex = pumpOf(saved.pumpNumber);
    const auto& hoses = pumps_[d.pumpIndex].hoses;
    auto hose = std::find_if(hoses.begin(), hoses.end(), [&](const Hose& h) { return h.cfg.number == saved.hoseNumber; });
    if (hose == hoses.end())
      mismatch("the state holds pump " + std::to_string(saved.pumpNumber) + " hose " + std::to_string(saved.hoseNumber));
    d.hoseIndex = static_cast<int32_t>(hose - hoses.begin());
    d.state = DeliveryState::Completed;
    d.lockedBy = -1;  // locks belong to the sessions of the run that took them
    // The model's clock starts again at 0: the delivery completed that long before it.
    const double agoMs = std::max(0.0, (startDT_ - d.completedDT) * kMsPerDay);
    d.completedMs = -static_cast<int64_t>(std::llround(agoMs));
    d.flowStartMs = d.completedMs - saved.durationMs;
    deliveries_[d.id] = d;
    pumpAt(d.pumpIndex).stack.push_back(d.id);  // saved deliveries come in ID order, oldest first
  }
  for (const auto& saved : saved.cardReads) {
    CardRead r = saved.read;
    r.pumpIndex = pumpOf(saved.pumpNumber);
    cardReads_[r.id] = r;
  }
  for (const auto& saved : saved.knownTags) {
    CardRead r = saved.read;
    r.pumpIndex = pumpOf(saved.pumpNumber);
    knownTags_[r.tag] = r;
  }
  nextDeliveryId_ = saved.nextDeliveryId;
  nextCardReadId_ = saved.nextCardReadId;
}

// ---------------------------------------------------------------- clock

double Forecourt::now() const { return startDT_ + clockOffsetDays_ + static_cast<double>(nowMs_) / kMsPerDay; }

void Forecourt::setDateTime(double dateTime) {
  clockOffsetDays_ = dateTime - startDT_ - static_cast<double>(nowMs_) / kMsPerDay;
  emit(event::ClockMoved{});
  serverEvent(2, "Relógio do controlador ajustado");
}

void Forecourt::step(int64_t milliseconds) {
  nowMs_ += std::min(milliseconds, kStepMs);
  emit(event::ClockMoved{});
  for (int32_t i = 0; i < pumpCount(); ++i) {
    Pump& p = pumpAt(i);
    if (p.timerDueMs >= 0 && nowMs_ >= p.timerDueMs) {
      p.timerDueMs = -1;
      switch (p.state) {
        case PumpState::Call: setState(i, PumpState::WaitingAuthorisation); break;
        case PumpState::Starting: startFlow(i); break;
        case PumpState::EndOfTransaction:
        case PumpState::PriceChange:
          p.currentHose = 0;
          p.shownDelivery = 0;
          setState(i, PumpState::Idle);
          break;
        default: break;
      }
    }
    if (p.activeDelivery) updateFlow(i);
  }
  if (nowMs_ >= nextZigBeeMs_) {
    nextZigBeeMs_ += kZigBeePeriodMs;
    emitZigBee();
  }
}

// ---------------------------------------------------------------- look-ups

int32_t Forecourt::pumpIndexById(int32_t id) const {
  for (int32_t i = 0; i < pumpCount(); ++i)
    if (pumps_[i].cfg.id == id) return i;
  refuse(Result::NotFound, "no pump with ID " + std::to_string(id));
}

int32_t Forecourt::pumpIndexByNumber(int32_t number) const {
  for (int32_t i = 0; i < pumpCount(); ++i)
    if (pumps_[i].cfg.number == number) return i;
  refuse(Result::NotFound, "no pump number " + std::to_string(number));
}

std::pair<int32_t, int32_t> Forecourt::hoseIndexById(int32_t id) const {
  for (int32_t i = 0; i < pumpCount(); ++i)
    for (size_t j = 0; j < pumps_[i].hoses.size(); ++j)
      if (pumps_[i].hoses[j].cfg.id == id) return {i, static_cast<int32_t>(j)};
  refuse(Result::NotFound, "no hose with ID " + std::to_string(id));
}

int32_t Forecourt::tankIndexByNumber(int32_t number) const {
  for (size_t i = 0; i < tanks_.size(); ++i)
    if (tanks_[i].cfg.number == number) return static_cast<int32_t>(i);
  refuse(Result::NotFound, "no tank number " + std::to_string(number));
}

const GradeConfig& Forecourt::gradeOfTank(const Tank& tank) const {
  for (const auto& g : station_.grades)
    if (g.number == tank.cfg.gradeNumber) return g;
  return station_.grades.front();  // the station file is checked: never reached
}

int32_t Forecourt::tankIndexOfHose(const Hose& hose) const { return tankIndexByNumber(hose.cfg.tankNumber); }
const Forecourt::Tank& Forecourt::tankOfHose(const Hose& hose) const { return tanks_[tankIndexOfHose(hose)]; }

const GradeConfig& Forecourt::gradeById(int32_t id) const {
  for (const auto& g : station_.grades)
    if (g.id == id) return g;
  refuse(Result::NotFound, "no grade with ID " + std::to_string(id));
}

const Forecourt::Tank& Forecourt::tankById(int32_t id) const {
  for (const auto& t : tanks_)
    if (t.cfg.id == id) return t;
  refuse(Result::NotFound, "no tank with ID " + std::to_string(id));
}

Delivery& Forecourt::mutableDelivery(int32_t id) {
  auto it = deliveries_.find(id);
  if (it == deliveries_.end()) refuse(Result::NotFound, "no delivery with ID " + std::to_string(id));
  return it->second;
}

const Delivery& Forecourt::deliveryById(int32_t id) const { return const_cast<Forecourt*>(this)->mutableDelivery(id); }

const CardRead& Forecourt::cardReadById(int32_t id) const {
  auto it = cardReads_.find(id);
  if (it == cardReads_.end()) refuse(Result::NotFound, "no card read with ID " + std::to_string(id));
  return it->second;
}

int32_t Forecourt::pumpHoseByNumber(int32_t pumpId, int32_t number) const {
  const Pump& p = pumps_[pumpIndexById(pumpId)];
  for (const auto& h : p.hoses)
    if (h.cfg.number == number) return h.cfg.id;
  refuse(Result::NotFound, "pump " + std::to_string(p.cfg.number) + " has no hose " + std::to_string(number));
}

int32_t Forecourt::hoseCount() const {
  int32_t n = 0;
  for (const auto& p : pumps_) n += static_cast<int32_t>(p.hoses.size());
  return n;
}

int32_t Forecourt::hoseIdByOrdinal(int32_t index) const {
  int32_t n = 0;
  for (const auto& p : pumps_)
    for (const auto& h : p.hoses)
      if (++n == index) return h.cfg.id;
  refuse(Result::NotFound, "no hose at ordinal " + std::to_string(index));
}

int32_t Forecourt::deliveryCount() const {
  int32_t n = 0;
  for (const auto& [id, d] : deliveries_)
    if (d.state == DeliveryState::Completed) ++n;
  return n;
}

int32_t Forecourt::deliveryIdByOrdinal(int32_t index) const {
  int32_t n = 0;
  for (const auto& [id, d] : deliveries_)
    if (d.state == DeliveryState::Completed && ++n == index) return id;
  refuse(Result::NotFound, "no delivery at ordinal " + std::to_string(index));
}

int32_t Forecourt::cardReadIdByOrdinal(int32_t index) const {
  int32_t n = 0;
  for (const auto& [id, r] : cardReads_)
    if (++n == index) return id;
  refuse(Result::NotFound, "no card read at ordinal " + std::to_string(index));
}

// ---------------------------------------------------------------- events

void Forecourt::emit(Event event) {
  if (events_) events_(event);
}

void Forecourt::logEvent(int16_t deviceType, int32_t deviceId, int32_t deviceNumber, const std::string& deviceName,
                         int16_t level, int16_t type, const std::string& description, std::optional<int32_t> tankIndex) {
  emit(event::LogEntry{nextLogEventId_++, deviceType, deviceId, deviceNumber, deviceName, level, type, description, now(),
                       tankIndex});
  if (log_) log_("alarm: " + deviceName + ": " + description);
}

void Forecourt::serverEvent(int32_t eventId, const std::string& text) { emit(event::ServerNotice{eventId, text}); }

std::string Forecourt::emitLoad(int32_t count) {
  constexpr int kKinds = 8;
  const size_t reads = static_cast<size_t>(count / kKinds + (count % kKinds > 6 ? 1 : 0));
  if (cardReads_.size() + reads > kMaxCardReads)
    refuse(Result::CallRefused, "the batch's card reads would pass the " + std::to_string(kMaxCardReads) + " stored");
  for (int32_t i = 0; i < count; ++i) {
    const auto pi = static_cast<int32_t>((i / kKinds) % static_cast<int32_t>(pumps_.size()));
    const Pump& pump = pumps_[pi];
    switch (i % kKinds) {
      case 0:
        emit(event::PumpChanged{pi});
        break;
      case 1:
        emit(event::TankChanged{static_cast<int32_t>(static_cast<std::size_t>(i / kKinds) % tanks_.size())});
        break;
      case 2:
        emit(event::ZigBeeStatus{pump.cfg.portId, pump.cfg.slotZigBeeId, 250, -45, 1800});
        break;
      case 3:
        // Load, not an alarm: it leaves no line in the server's log.
        emit(event::LogEntry{nextLogEventId_++, 1, pump.cfg.id, pump.cfg.number, pump.cfg.name, 1, 9, "Evento de carga",
                             now(), std::nullopt});
        break;
      case 4:
        emit(event::ClientNotice{0, 9, "Evento de carga"});
        break;
      case 5:
        emit(event::DeliveryCleared{0, 0, now()});
        break;
      case 6:
        readCard(pump.cfg.number, CardType::UnknownTag, 0x00E2000017221101LL + i, "", 0);
        break;
      default:
        serverEvent(102, "Evento de carga");
        break;
    }
  }
  const std::string marker = "EmitEvents " + std::to_string(++loadBatches_);
  serverEvent(101, marker);
  return marker;
}

void Forecourt::emitZigBee() {
  // One status report per radio device; the link figures wander a little, drawn from a
  // generator of their own so that they do not disturb the traffic's draws.
  std::vector<int32_t> devices;
  for (const auto& p : pumps_)
    if (p.cfg.slotZigBeeId && std::find(devices.begin(), devices.end(), p.cfg.slotZigBeeId) == devices.end())
      devices.push_back(p.cfg.slotZigBeeId);
  for (int32_t device : devices) {
    zigBeeNoise_ = zigBeeNoise_ * 6364136223846793005ull + 1442695040888963407ull;
    const auto noise = static_cast<int32_t>(zigBeeNoise_ >> 59);  // 0..31
    int32_t port = 0;
    for (const auto& p : pumps_)
      if (p.cfg.slotZigBeeId == device) port = p.cfg.portId;
    emit(event::ZigBeeStatus{port, device, static_cast<int16_t>(255 - noise * 2), static_cast<int16_t>(-42 - noise),
                             static_cast<int16_t>(1800 + noise)});
  }
}

// ---------------------------------------------------------------- pump state machine

void Forecourt::setState(int32_t pi, int16_t state, int64_t timerMs) {
  Pump& p = pumps_[pi];
  p.state = state;
  p.timerDueMs = timerMs >= 0 ? nowMs_ + timerMs : -1;
  emit(event::PumpChanged{pi});
}

void Forecourt::checkCanAuthorise(const Pump& p) const {
  if (!p.online) refuse(Result::PumpOffline);
  if (static_cast<int32_t>(p.stack.size()) >= p.cfg.stackLimit)
    refuse(Result::InvalidPumpState, "the pump's delivery stack is full");
  switch (p.state) {
    case PumpState::Idle:
    case PumpState::PriceChange:
    case PumpState::EndOfTransaction:
    case PumpState::Authorised:
    case PumpState::Call:
    case PumpState::WaitingAuthorisation:
    case PumpState::Starting:
      return;
    default:
      refuse(Result::InvalidPumpState, "the pump is delivering");
  }
}

void Forecourt::applyAuthorisation(int32_t pi, Authorisation auth) {
  Pump& p = pumps_[pi];
  p.auth = std::move(auth);
  const bool hoseAllowed = p.liftedHose && (p.auth->hoseMask >> (p.hoses[p.liftedHose - 1].cfg.number - 1) & 1);
  switch (p.state) {
    case PumpState::Idle:
    case PumpState::PriceChange:
    case PumpState::EndOfTransaction:
      p.currentHose = 0;
      p.shownDelivery = 0;
      setState(pi, PumpState::Authorised);
      break;
    case PumpState::Call:
    case PumpState::WaitingAuthorisation:
      // Authorised for another hose than the one lifted: the pump keeps waiting.
      if (hoseAllowed) setState(pi, PumpState::Starting, kStartingMs);
      break;
    case PumpState::Starting:
      if (!hoseAllowed) setState(pi, PumpState::WaitingAuthorisation);
      break;
    default:  // already authorised: the new authorisation replaces the old one
      break;
  }
}

Authorisation Forecourt::limitedAuthorisation(int16_t deliveryType, int16_t limitType, double value, int16_t hoseMask,
                                              int16_t priceLevel, int32_t clientId, const Pump& p) const {
  Authorisation a;
  a.deliveryType = deliveryType;
  a.limitType = limitType;
  a.byClient = clientId;
  if (limitType < LimitType::None || limitType > LimitType::Volume)
    refuse(Result::InvalidParameter, "LimitType must be 1 (none), 2 (money) or 3 (volume)");
  if (!std::isfinite(value)) refuse(Result::InvalidParameter, "Value must be a finite number");
  if (limitType == LimitType::Money) {
    if (value < 0.01 || value > 9999.99) refuse(Result::InvalidParameter, "a money preset runs from 0.01 to 9999.99");
    a.moneyLimit = roundScaled(value, 100.0);
  } else if (limitType == LimitType::Volume) {
    if (value < 0.001 || value > 9999.999) refuse(Result::InvalidParameter, "a volume preset runs from 0.001 to 9999.999");
    a.volumeLimit = roundScaled(value, 1000.0);
  }
  if (priceLevel != 1 && priceLevel != 2) refuse(Result::InvalidParameter, "PriceLevel must be 1 or 2");
  a.priceLevel = priceLevel;
  if (hoseMask == 255) {
    a.hoseMask = 0xFF;
  } else {
    uint16_t existing = 0;
    for (const auto& h : p.hoses) existing |= static_cast<uint16_t>(1u << (h.cfg.number - 1));
    if (hoseMask <= 0 || (hoseMask & ~existing)) refuse(Result::InvalidParameter, "Hose names no hose of this pump");
    a.hoseMask = static_cast<uint16_t>(hoseMask);
  }
  return a;
}

void Forecourt::authorise(int32_t pumpId, int32_t clientId) {
  const int32_t pi = pumpIndexById(pumpId);
  checkCanAuthorise(pumps_[pi]);
  Authorisation a;
  a.byClient = clientId;
  applyAuthorisation(pi, a);
}

void Forecourt::loadPreset(int32_t pumpId, int16_t limitType, double value, int16_t hoseMask, int16_t priceLevel,
                           int32_t clientId) {
  const int32_t pi = pumpIndexById(pumpId);
  const int16_t type = limitType == LimitType::None ? DeliveryType::Normal : DeliveryType::Preset;
  Authorisation a = limitedAuthorisation(type, limitType, value, hoseMask, priceLevel, clientId, pumps_[pi]);
  checkCanAuthorise(pumps_[pi]);
  applyAuthorisation(pi, std::move(a));
}

void Forecourt::tagAuthorise(int32_t pumpId, int64_t tag, int16_t limitType, double value, int16_t hoseMask,
                             int16_t priceLevel, int32_t clientId) {
  const int32_t pi = pumpIndexById(pumpId);
  Authorisation a = limitedAuthorisation(DeliveryType::Tag, limitType, value, hoseMask, priceLevel, clientId, pumps_[pi]);
  checkCanAuthorise(pumps_[pi]);
  auto known = knownTags_.find(tag);
  const int16_t type = known == knownTags_.end() ? CardType::UnknownTag : known->second.cardType;
  // A blocked, wrong-shift or unknown card never authorises a pump; like every refusal,
  // this one changes nothing: its reads stay stored for the client to delete.
  if (type != CardType::Attendant && type != CardType::Client)
    refuse(Result::CardRefused, "card type " + std::to_string(type));
  a.tag = tag;
  const CardRead& r = known->second;
  CardHolder holder{r.parentId, r.number, r.name, tag};
  if (type == CardType::Attendant) a.attendant = holder; else a.cardClient = holder;
  applyAuthorisation(pi, std::move(a));
}

void Forecourt::cancelAuthorise(int32_t pumpId) {
  const int32_t pi = pumpIndexById(pumpId);
  Pump& p = pumps_[pi];
  if (!p.online) refuse(Result::PumpOffline);
  switch (p.state) {
    case PumpState::Authorised:
      p.auth.reset();
      setState(pi, PumpState::Idle);
      break;
    case PumpState::Starting:
      p.auth.reset();
      setState(pi, PumpState::WaitingAuthorisation);
      break;
    case PumpState::Delivering:
    case PumpState::Finishing:
      completeDelivery(pi, PumpState::Finished);
      break;
    default:
      refuse(Result::InvalidPumpState, "the pump is neither authorised nor delivering");
  }
}

void Forecourt::startFlow(int32_t pi) {
  Pump& p = pumps_[pi];
  const int32_t hi = p.liftedHose - 1;
  const Hose& h = p.hoses[hi];
  Delivery d;
  d.id = nextDeliveryId_++;
  d.pumpIndex = pi;
  d.hoseIndex = hi;
  d.auth = p.auth ? *p.auth : Authorisation{};
  d.type = d.auth.deliveryType;
  d.price = d.auth.priceLevel == 2 ? h.price2 : h.price1;  // fixed for the whole delivery
  d.flowStartMs = nowMs_;
  d.flowRate = p.cfg.flowRate;
  d.rateSinceMs = nowMs_;
  d.peakFlowRate = p.cfg.flowRate;
  deliveries_[d.id] = d;
  emit(event::DeliveryStarted{d.id});
  p.activeDelivery = d.id;
  p.shownDelivery = d.id;
  setState(pi, PumpState::Delivering);
}

Millilitres Forecourt::pumpCurrentVolume(int32_t index) const {
  const Pump& p = pumps_[index];
  return p.activeDelivery ? deliveries_.at(p.activeDelivery).volume : 0;
}

void Forecourt::updateFlow(int32_t pi) {
  Pump& p = pumps_[pi];
  Delivery& d = deliveries_.at(p.activeDelivery);
  const Hose& h = p.hoses[d.hoseIndex];
  const Tank& tank = tankOfHose(h);
  // Fuel already drawn from the same tank by other running deliveries.
  Millilitres drawnElsewhere = 0;
  for (const auto& [id, other] : deliveries_)
    if (other.state == DeliveryState::InProgress && id != d.id &&
        pumps_[other.pumpIndex].hoses[other.hoseIndex].cfg.tankNumber == h.cfg.tankNumber)
      drawnElsewhere += other.volume;
  Millilitres cap = std::max<Millilitres>(0, tank.volume - drawnElsewhere);
  bool moneyCap = false;
  if (d.auth.limitType == LimitType::Volume) cap = std::min(cap, d.auth.volumeLimit);
  if (d.auth.limitType == LimitType::Money) {
    const Millilitres forMoney = volumeFor(d.auth.moneyLimit, d.price);
    if (forMoney <= cap) {
      cap = forMoney;
      moneyCap = true;
    }
  }
  const Millilitres flowed = flowedBy(d, nowMs_);
  const Millilitres before = d.volume;
  d.volume = std::min(flowed, cap);
  const bool capReached = flowed >= cap;
  d.value = (capReached && moneyCap) ? d.auth.moneyLimit : valueOf(d.volume, d.price);
  if (d.volume != before) emit(event::DeliveryFlowed{d.id});
  if (capReached) {
    completeDelivery(pi, PumpState::Finished);
  } else if (p.state == PumpState::Delivering && d.auth.limitType != LimitType::None &&
             cap - flowed <= static_cast<Millilitres>(d.flowRate) * kFinishingFlowMs / 60000) {
    setState(pi, PumpState::Finishing);
  }
}

void Forecourt::completeDelivery(int32_t pi, int16_t nextState) {
  Pump& p = pumps_[pi];
  const int32_t id = p.activeDelivery;
  p.activeDelivery = 0;
  p.auth.reset();
  Delivery& d = deliveries_.at(id);
  const int64_t timer = nextState == PumpState::EndOfTransaction ? kEndOfTransactionMs : -1;
  if (d.volume == 0) {  // the nozzle went back before any fuel was measured: nothing to record
    deliveries_.erase(id);
    setState(pi, nextState, timer);
    return;
  }
  Hose& h = p.hoses[d.hoseIndex];
  const int32_t ti = tankIndexOfHose(h);
  Tank& tank = tanks_[static_cast<size_t>(ti)];
  d.state = DeliveryState::Completed;
  d.completedMs = nowMs_;
  d.completedDT = now();
  d.oldVolumeETot = h.elecVolume;
  d.oldValueETot = h.elecValue;
  h.elecVolume += d.volume;
  h.elecValue += d.value;
  h.theoVolume += d.volume;
  h.theoValue += valueOf(d.volume, d.price);
  d.newVolumeETot = h.elecVolume;
  d.newValueETot = h.elecValue;
  tank.volume -= d.volume;
  p.stack.push_back(id);
  setState(pi, nextState, timer);
  if (log_) {
    log_("delivery " + std::to_string(id) + " completed: pump " + std::to_string(p.cfg.number) + " hose " +
         std::to_string(h.cfg.number) + ", " + std::to_string(d.volume) + " mL, " + std::to_string(d.value) +
         " centavos, type " + std::to_string(d.type));
  }
  emit(event::DeliveryCompleted{id});
  checkTankLevel(ti);
  emit(event::TankChanged{ti});
}

void Forecourt::checkTankLevel(int32_t ti) {
  Tank& tank = tanks_[static_cast<size_t>(ti)];
  const bool low = tank.volume * 10 < tank.cfg.capacity;
  if (low && !(tank.alarms & TankAlarm::LowProduct)) {
    tank.alarms |= TankAlarm::LowProduct;
    logEvent(2, tank.cfg.id, tank.cfg.number, tank.cfg.name, 2, 4, "Nível baixo de produto", ti);
  }
}

// ---------------------------------------------------------------- the simulated field

void Forecourt::liftNozzle(int32_t pumpNumber, int32_t hoseNumber) {
  const int32_t pi = pumpIndexByNumber(pumpNumber);
  Pump& p = pumps_[pi];
  int32_t hi = -1;
  for (size_t j = 0; j < p.hoses.size(); ++j)
    if (p.hoses[j].cfg.number == hoseNumber) hi = static_cast<int32_t>(j);
  if (hi < 0) refuse(Result::NotFound, "pump " + std::to_string(pumpNumber) + " has no hose " + std::to_string(hoseNumber));
  if (!p.online) refuse(Result::PumpOffline);
  if (p.liftedHose) refuse(Result::InvalidPumpState, "a nozzle is already lifted");
  switch (p.state) {
    case PumpState::Idle:
    case PumpState::PriceChange:
    case PumpState::EndOfTransaction:
    case PumpState::Authorised:
      break;
    default:
      refuse(Result::InvalidPumpState);
  }
  p.liftedHose = hi + 1;
  p.currentHose = hoseNumber;
  p.shownDelivery = 0;
  if (p.state == PumpState::Authorised && (p.auth->hoseMask >> (hoseNumber - 1) & 1)) {
    setState(pi, PumpState::Starting, kStartingMs);
  } else {
    setState(pi, PumpState::Call, kCallToWaitingMs);
  }
}

void Forecourt::hangNozzle(int32_t pumpNumber) {
  const int32_t pi = pumpIndexByNumber(pumpNumber);
  Pump& p = pumps_[pi];
  if (!p.online) refuse(Result::PumpOffline);
  if (!p.liftedHose) refuse(Result::InvalidPumpState, "no nozzle is lifted");
  p.liftedHose = 0;
  switch (p.state) {
    case PumpState::Delivering:
    case PumpState::Finishing:
      completeDelivery(pi, PumpState::EndOfTransaction);
      break;
    case PumpState::Finished:
      setState(pi, PumpState::EndOfTransaction, kEndOfTransactionMs);
      break;
    default:  // before fuel flows, hanging up cancels the authorisation
      p.auth.reset();
      p.currentHose = 0;
      p.shownDelivery = 0;
      setState(pi, PumpState::Idle);
  }
}

int32_t Forecourt::readCard(int32_t pumpNumber, int16_t cardType, int64_t tag, const std::string& name, int32_t number) {
  const int32_t pi = pumpIndexByNumber(pumpNumber);
  if (cardReads_.size() >= kMaxCardReads)
    refuse(Result::CallRefused, std::to_string(kMaxCardReads) + " card reads are stored; delete some first");
  // The tag read longest ago is forgotten to make room for a new one.
  std::optional<int64_t> forgotten;
  if (!knownTags_.count(tag) && knownTags_.size() >= kMaxKnownTags) {
    auto oldest = std::min_element(knownTags_.begin(), knownTags_.end(),
                                   [](const auto& a, const auto& b) { return a.second.id < b.second.id; });
    forgotten = oldest->first;
    knownTags_.erase(oldest);
  }
  CardRead r;
  r.id = nextCardReadId_++;
  r.number = number;
  r.name = name;
  r.pumpIndex = pi;
  r.cardType = cardType;
  r.tag = tag;
  r.timeStamp = now();
  // Attendants and card clients are known by number; the read's parent is the holder.
  if (cardType >= CardType::Attendant && cardType <= CardType::WrongShiftAttendant) r.parentId = 3000 + number;
  if (cardType == CardType::Client || cardType == CardType::BlockedClient) r.parentId = 4000 + number;
  cardReads_[r.id] = r;
  knownTags_[tag] = r;
  emit(event::CardReadStored{r, forgotten});
  return r.id;
}

void Forecourt::deleteCardRead(int32_t id) {
  if (!cardReads_.count(id)) refuse(Result::NotFound, "no card read with ID " + std::to_string(id));
  deleteCardReads({id});
}

int32_t Forecourt::clearCardReads() {
  std::vector<int32_t> ids;
  for (const auto& [id, read] : cardReads_) ids.push_back(id);
  const auto count = static_cast<int32_t>(ids.size());
  deleteCardReads(std::move(ids));
  return count;
}

void Forecourt::deleteCardReads(std::vector<int32_t> ids) {
  if (ids.empty()) return;
  for (int32_t id : ids) cardReads_.erase(id);
  emit(event::CardReadsDeleted{std::move(ids)});
}

void Forecourt::setPumpOnline(int32_t pumpNumber, bool online) {
  const int32_t pi = pumpIndexByNumber(pumpNumber);
  Pump& p = pumps_[pi];
  if (p.online == online) return;
  if (!online) {
    if (p.activeDelivery) completeDelivery(pi, PumpState::NotResponding);
    p.online = false;
    p.liftedHose = 0;
    p.currentHose = 0;
    p.auth.reset();
    setState(pi, PumpState::NotResponding);
    logEvent(1, p.cfg.id, p.cfg.number, p.cfg.name, 3, 1, "Bomba não responde", std::nullopt);
  } else {
    p.online = true;
    setState(pi, PumpState::Idle);
    logEvent(1, p.cfg.id, p.cfg.number, p.cfg.name, 1, 2, "Bomba voltou a responder", std::nullopt);
  }
}

void Forecourt::raiseTankAlarm(int32_t tankNumber, int32_t mask) {
  const int32_t ti = tankIndexByNumber(tankNumber);
  if (mask < 0 || mask > TankAlarm::All) refuse(Result::InvalidParameter, "Mask runs from 0 to 15");
  Tank& t = tanks_[ti];
  t.alarms = mask;
  logEvent(2, t.cfg.id, t.cfg.number, t.cfg.name, static_cast<int16_t>(mask ? 3 : 1), 3,
           mask ? "Alarme de tanque, máscara " + std::to_string(mask) : std::string("Alarmes do tanque normalizados"), ti);
  emit(event::TankChanged{ti});
}

void Forecourt::refillTank(int32_t tankNumber) {
  const int32_t ti = tankIndexByNumber(tankNumber);
  Tank& t = tanks_[ti];
  const Millilitres received = t.cfg.capacity - t.cfg.waterVolume - t.volume;
  t.volume += received;
  t.alarms &= ~TankAlarm::LowProduct;
  note("tank " + std::to_string(t.cfg.number) + " refilled");
  // The gauge sees the level rise, as after any tanker's drop.
  logEvent(2, t.cfg.id, t.cfg.number, t.cfg.name, 1, 5,
           "Descarga de combustível recebida: " + std::to_string(received / 1000) + " L", ti);
  emit(event::TankChanged{ti});
}

void Forecourt::setTankVolume(int32_t tankNumber, Millilitres volume) {
  const int32_t ti = tankIndexByNumber(tankNumber);
  Tank& t = tanks_[ti];
  const Millilitres room = t.cfg.capacity - t.cfg.waterVolume;
  if (volume < 0 || volume > room)
    refuse(Result::InvalidParameter, "the tank holds from 0 to " + std::to_string(room) + " ml of product");
  // The running deliveries' fuel is still counted in the tank until they complete; a level
  // below it would take back fuel that the customers already have.
  Millilitres running = 0;
  for (const auto& [id, d] : deliveries_)
    if (d.state == DeliveryState::InProgress && pumps_[d.pumpIndex].hoses[d.hoseIndex].cfg.tankNumber == tankNumber)
      running += d.volume;
  if (volume < running)
    refuse(Result::InvalidParameter, "the running deliveries have drawn " + std::to_string(running) + " ml from it");
  t.volume = volume;
  // The low-product alarm follows the level both ways; the others are not about it.
  if (t.volume * 10 >= t.cfg.capacity) t.alarms &= ~TankAlarm::LowProduct;
  checkTankLevel(ti);
  note("tank " + std::to_string(t.cfg.number) + " set to " + std::to_string(volume) + " ml");
  emit(event::TankChanged{ti});
}

void Forecourt::setFlowRate(int32_t pumpNumber, int32_t mlPerMinute) {
  const int32_t pi = pumpIndexByNumber(pumpNumber);
  const Pump& p = pumps_[pi];
  if (!p.online) refuse(Result::PumpOffline);
  if (!p.activeDelivery) refuse(Result::InvalidPumpState, "no delivery is running at the pump");
  if (mlPerMinute < 1 || mlPerMinute > kMaxFlowRate)
    refuse(Result::InvalidParameter, "a flow runs from 1 to " + std::to_string(kMaxFlowRate) + " ml per minute");
  Delivery& d = deliveries_.at(p.activeDelivery);
  // What flowed so far stays as it is; only what flows from now on takes the new rate.
  d.flowedBefore = flowedBy(d, nowMs_);
  d.rateSinceMs = nowMs_;
  d.flowRate = mlPerMinute;
  d.peakFlowRate = std::max(d.peakFlowRate, mlPerMinute);
  emit(event::DeliveryFlowed{d.id});
}

// ---------------------------------------------------------------- deliveries and prices

void Forecourt::lockDelivery(int32_t id, int32_t clientId) {
  Delivery& d = mutableDelivery(id);
  if (d.state != DeliveryState::Completed) refuse(Result::DeliveryNotComplete);
  if (d.lockedBy == clientId) return;
  if (d.lockedBy != -1) refuse(Result::LockedByOtherClient, "held by client " + std::to_string(d.lockedBy));
  d.lockedBy = clientId;
  emit(event::DeliveryLocked{id});
}

void Forecourt::clearDelivery(int32_t id, int16_t deliveryType, int32_t clientId) {
  Delivery& d = mutableDelivery(id);
  if (d.state != DeliveryState::Completed) refuse(Result::DeliveryNotComplete);
  if (d.lockedBy == -1) refuse(Result::NotLockedByClient);
  if (d.lockedBy != clientId) refuse(Result::LockedByOtherClient, "held by client " + std::to_string(d.lockedBy));
  if (d.type != deliveryType) refuse(Result::WrongDeliveryType, "the delivery's type is " + std::to_string(d.type));
  const int32_t pi = d.pumpIndex;
  auto& stack = pumps_[pi].stack;
  stack.erase(std::remove(stack.begin(), stack.end(), id), stack.end());
  deliveries_.erase(id);
  emit(event::DeliveryCleared{id, clientId, now()});
  emit(event::PumpChanged{pi});  // its stack is one shorter
}

void Forecourt::payDelivery(int32_t id) {
  const Delivery& d = deliveryById(id);
  if (d.state != DeliveryState::Completed) refuse(Result::DeliveryNotComplete);
  if (d.lockedBy != LockHolder::Nobody && d.lockedBy != LockHolder::StationCashier)
    refuse(Result::LockedByOtherClient, "held by client " + std::to_string(d.lockedBy));
  if (d.lockedBy == LockHolder::Nobody) lockDelivery(id, LockHolder::StationCashier);
  clearDelivery(id, d.type, LockHolder::StationCashier);
}

void Forecourt::releaseLocks(int32_t clientId) {
  for (auto& [id, d] : deliveries_) {
    if (d.lockedBy != clientId) continue;
    d.lockedBy = -1;
    emit(event::DeliveryLocked{id});
  }
}

bool Forecourt::holdsLocks(int32_t clientId) const {
  return std::any_of(deliveries_.begin(), deliveries_.end(), [&](const auto& entry) { return entry.second.lockedBy == clientId; });
}

void Forecourt::setHosePrices(int32_t hoseId, int16_t durationType, int16_t priceType, double price1, double price2) {
  const auto [pi, hi] = hoseIndexById(hoseId);
  if (durationType != 1 && durationType != 2) refuse(Result::InvalidParameter, "DurationType must be 1 or 2");
  if (priceType != 1 && priceType != 2) refuse(Result::InvalidParameter, "PriceType must be 1 or 2");
  for (double price : {price1, price2}) {
    if (!std::isfinite(price) || price < 0.001 || price > 99.999 || !hasAtMostThreeDecimals(price))
      refuse(Result::InvalidParameter, "a price runs from 0.001 to 99.999 with at most three decimals");
  }
  Hose& h = pumps_[pi].hoses[hi];
  // A running delivery keeps the price it started with; the new prices apply from the next one.
  h.price1 = roundScaled(price1, 1000.0);
  h.price2 = roundScaled(price2, 1000.0);
  emit(event::PricesChanged{pi, hi});
  if (pumps_[pi].state == PumpState::Idle) setState(pi, PumpState::PriceChange, kPriceChangeMs);
}

bool Forecourt::pumpStackFull(int32_t index) const {
  const Pump& p = pumps_[static_cast<size_t>(index)];
  return static_cast<int32_t>(p.stack.size()) >= p.cfg.stackLimit;
}

}  // namespace pomra::server
