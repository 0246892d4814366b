/*
 * Runs each pump as a state machine driven from two sides: commands and nozzle actions change its
 * state at once, and step() fires due timers and moves running deliveries on. An authorisation
 * waits in the pump until startFlow copies it into a new delivery; updateFlow then recomputes the
 * volume from elapsed time, and completeDelivery books it to meters, tank and stack. State changes
 * go through setState, which also sets or drops the pump's single timer and reports the change.
 * Commands make their checks before the first change, so a refusal leaves the pump as it was.
 */
#include "Pumps.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Limits.h"
#include "pomra_codes.h"

namespace pomra::server {
namespace {

constexpr int64_t kCallToWaitingMs = 500;     // the pump reports the call, then waits for authorisation
constexpr int64_t kStartingMs = 1000;         // pump reset before fuel flows
constexpr int64_t kEndOfTransactionMs = 500;  // EOT shown before the pump is idle again
constexpr int64_t kPriceChangeMs = 1000;      // price change shown on an idle pump
constexpr int64_t kFinishingFlowMs = 2000;    // a preset closer than this much flow slows the pump down
constexpr int64_t kNoFlowLimitMs = 10000;     // a pump's longest time without flow before it gives up
constexpr int64_t kPresetExpiredMs = 2000;    // a lapsed authorisation shown before the pump is idle again
constexpr int64_t kPriceLoadMs = 5000;        // prices loaded into the pump by a PriceChange fault

// What a running delivery has flowed by `atMs`, before any cap: at its present rate
// since the rate last changed, on top of what had flowed by then.
Millilitres flowedBy(const Delivery& d, int64_t atMs) {
  // Multiplying before dividing keeps the fraction until the end: 40000 mL per minute for 1500 ms
  // gives 40000 * 1500 / 60000 = 1000 mL. A rate of 0 freezes the result at flowedBefore.
  return d.flowedBefore + static_cast<Millilitres>(d.flowRate) * (atMs - d.rateSinceMs) / 60000;
}

// From `atMs` on the delivery flows at `rate`; what flowed before stays.
void setRate(Delivery& d, int64_t atMs, int32_t rate) {
  // Must come first: flowedBy reads the old rate and its start time, which the next two lines
  // overwrite.
  d.flowedBefore = flowedBy(d, atMs);
  d.rateSinceMs = atMs;
  d.flowRate = rate;
}

// Whether the pump measures its running delivery: not while stopped nor with a dead pulser.
bool measured(const Pumps::Pump& p) { return p.state != PumpState::Stopped && p.pulserDeadUntilMs < 0; }

bool hasAtMostThreeDecimals(double v) {
  // The tolerance absorbs binary rounding of a decimal price. 5.799 scales to about 5799 and
  // passes; 5.7995 scales to 5799.5, which is 0.5 from a whole number against a tolerance of about
  // 0.006, and fails.
  const double scaled = v * 1000.0;
  return std::fabs(scaled - std::round(scaled)) <= 1e-6 * std::max(1.0, std::fabs(scaled));
}

}  // namespace

std::optional<PumpFault> pumpFaultNamed(std::string_view name) {
  // The position in kPumpFaultNames becomes the enum value, so the names must stay in the order of
  // PumpFault's enumerators.
  for (size_t i = 0; i < std::size(kPumpFaultNames); ++i)
    if (kPumpFaultNames[i] == name) return static_cast<PumpFault>(i);
  return std::nullopt;
}

Pumps::Pumps(const std::vector<PumpConfig>& configs, const ModelClock& clock, Reports& reports, Tanks& tanks,
             Deliveries& deliveries)
    : clock_(clock), reports_(reports), tanks_(tanks), deliveries_(deliveries) {
  for (const auto& p : configs) {
    Pump pump;
    pump.cfg = p;
    for (const auto& h : p.hoses) {
      Hose hose;
      hose.cfg = h;
      // Prices and totals are copied out of the configuration because they change while the
      // station runs; cfg keeps the configured figures. Electronic and theoretical totals start
      // equal.
      hose.price1 = h.price1;
      hose.price2 = h.price2;
      hose.elecVolume = hose.theoVolume = h.elecVolume;
      hose.elecValue = hose.theoValue = h.elecValue;
      pump.hoses.push_back(hose);
    }
    pumps_.push_back(std::move(pump));
  }
}

// ---------------------------------------------------------------- carrying on from a saved station

void Pumps::restoreHoses(const std::vector<SavedStation::Hose>& hoses) {
  // Hoses are matched by ID across all pumps. A configured hose that the saved state does not
  // mention keeps the figures the constructor gave it.
  for (const auto& h : hoses) {
    Hose* hose = nullptr;
    for (auto& p : pumps_)
      for (auto& candidate : p.hoses)
        if (candidate.cfg.id == h.id) hose = &candidate;
    // The pointer is used right below, so this call must not return.
    if (!hose) savedMismatch("the state holds hose " + std::to_string(h.id));
    hose->price1 = h.price1;
    hose->price2 = h.price2;
    hose->elecVolume = h.elecVolume;
    hose->elecValue = h.elecValue;
    hose->theoVolume = h.theoVolume;
    hose->theoValue = h.theoValue;
  }
}

// Does the same search as indexByNumber, but a missing pump counts as a saved state that does not
// fit the station, not as a refused call.
int32_t Pumps::savedIndexOf(int32_t number) const {
  auto it = std::find_if(pumps_.begin(), pumps_.end(), [&](const Pump& p) { return p.cfg.number == number; });
  if (it == pumps_.end()) savedMismatch("the state holds pump " + std::to_string(number));
  return static_cast<int32_t>(it - pumps_.begin());
}

void Pumps::restoreDeliveries(const std::vector<SavedStation::CompletedDelivery>& completed, int32_t nextDeliveryId) {
  for (const auto& saved : completed) {
    Delivery d = saved.delivery;
    // Saved deliveries name pump and hose by number. The indices are worked out anew here, since
    // they depend on the order in which this station lists its pumps and hoses.
    d.pumpIndex = savedIndexOf(saved.pumpNumber);
    const auto& hoses = pumps_[d.pumpIndex].hoses;
    auto hose = std::find_if(hoses.begin(), hoses.end(), [&](const Hose& h) { return h.cfg.number == saved.hoseNumber; });
    if (hose == hoses.end())
      savedMismatch("the state holds pump " + std::to_string(saved.pumpNumber) + " hose " +
                    std::to_string(saved.hoseNumber));
    d.hoseIndex = static_cast<int32_t>(hose - hoses.begin());
    d.state = DeliveryState::Completed;
    d.lockedBy = -1;  // locks belong to the sessions of the run that took them
    // The model's clock starts again at 0: the delivery completed that long before it.
    const double agoMs = std::max(0.0, (clock_.startDT() - d.completedDT) * ModelClock::kMsPerDay);
    // Times before the start are negative. A delivery completed half a day before startDT gets
    // completedMs -43200000, and with a duration of 60000 ms its flow started at -43260000. One
    // dated after startDT is treated as completed at 0.
    d.completedMs = -static_cast<int64_t>(std::llround(agoMs));
    d.flowStartMs = d.completedMs - saved.durationMs;
    deliveries_.restore(d);
    pumpAt(d.pumpIndex).stack.push_back(d.id);  // saved deliveries come in ID order, oldest first
  }
  // Restoring a delivery does not move the counter, so the next ID is carried over separately.
  deliveries_.restoreNextId(nextDeliveryId);
}

// ---------------------------------------------------------------- look-ups

int32_t Pumps::indexById(int32_t id) const {
  // A missing ID throws rather than giving -1, so callers can use the result as an index without a
  // check.
  for (int32_t i = 0; i < count(); ++i)
    if (pumps_[i].cfg.id == id) return i;
  refuse(Result::NotFound, "no pump with ID " + std::to_string(id));
}

int32_t Pumps::indexByNumber(int32_t number) const {
  for (int32_t i = 0; i < count(); ++i)
    if (pumps_[i].cfg.number == number) return i;
  refuse(Result::NotFound, "no pump number " + std::to_string(number));
}

std::pair<int32_t, int32_t> Pumps::hoseIndexById(int32_t id) const {
  for (int32_t i = 0; i < count(); ++i)
    for (size_t j = 0; j < pumps_[i].hoses.size(); ++j)
      if (pumps_[i].hoses[j].cfg.id == id) return {i, static_cast<int32_t>(j)};
  refuse(Result::NotFound, "no hose with ID " + std::to_string(id));
}

int32_t Pumps::hoseIdByNumber(int32_t pumpId, int32_t number) const {
  const Pump& p = pumps_[indexById(pumpId)];
  for (const auto& h : p.hoses)
    if (h.cfg.number == number) return h.cfg.id;
  refuse(Result::NotFound, "pump " + std::to_string(p.cfg.number) + " has no hose " + std::to_string(number));
}

int32_t Pumps::hoseCount() const {
  int32_t n = 0;
  for (const auto& p : pumps_) n += static_cast<int32_t>(p.hoses.size());
  return n;
}

// Ordinals start at 1 and run through the pumps in order. With two hoses on the first pump,
// ordinal 3 is the first hose of the second. 0 and negative values match nothing and are refused.
int32_t Pumps::hoseIdByOrdinal(int32_t index) const {
  int32_t n = 0;
  for (const auto& p : pumps_)
    for (const auto& h : p.hoses)
      if (++n == index) return h.cfg.id;
  refuse(Result::NotFound, "no hose at ordinal " + std::to_string(index));
}

bool Pumps::stackFull(int32_t index) const {
  const Pump& p = pumps_[static_cast<size_t>(index)];
  return static_cast<int32_t>(p.stack.size()) >= p.cfg.stackLimit;
}

Millilitres Pumps::currentVolume(int32_t index) const {
  const Pump& p = pumps_[index];
  // 0 stands for no delivery; it cannot be mistaken for one because IDs start at 1.
  return p.activeDelivery ? deliveries_.all().at(p.activeDelivery).volume : 0;
}

// Sums what running deliveries have drawn from a tank but not yet booked. Completed ones are left
// out because completeDelivery has already taken their volume from the tank. A caller that is
// itself a running delivery passes its own ID as exceptDelivery, so that its own fuel does not
// shrink its cap.
Millilitres Pumps::runningDraw(int32_t tankNumber, int32_t exceptDelivery) const {
  Millilitres drawn = 0;
  for (const auto& [id, d] : deliveries_.all())
    if (d.state == DeliveryState::InProgress && id != exceptDelivery &&
        pumps_[d.pumpIndex].hoses[d.hoseIndex].cfg.tankNumber == tankNumber)
      drawn += d.volume;
  return drawn;
}

// ---------------------------------------------------------------- the state machine

void Pumps::step() {
  const int64_t nowMs = clock_.nowMs();
  for (int32_t i = 0; i < count(); ++i) {
    Pump& p = pumpAt(i);
    if (p.timerDueMs >= 0 && nowMs >= p.timerDueMs) {
      // Disarmed before the switch, because the new state may arm a timer of its own that must
      // survive.
      p.timerDueMs = -1;
      switch (p.state) {
        case PumpState::Call: setState(i, PumpState::WaitingAuthorisation); break;
        case PumpState::Starting: startFlow(i); break;
        case PumpState::Authorised:  // no nozzle was lifted in time: the authorisation lapses
          p.auth.reset();
          setState(i, PumpState::PresetExpired, kPresetExpiredMs);
          break;
        // These states only show something for a while. When the time is up, the display is
        // emptied and a price load, if that was the reason, is over, which lets the pump be lifted
        // and authorised again.
        case PumpState::EndOfTransaction:
        case PumpState::PriceChange:
        case PumpState::PresetExpired:
          p.loadingPrices = false;
          p.currentHose = 0;
          p.shownDelivery = 0;
          setState(i, PumpState::Idle);
          break;
        default: break;
      }
    }
    // This may complete the delivery and set activeDelivery to 0, so the check below tests it
    // again.
    if (p.activeDelivery) updateFlow(i);
    // A dead pulser: the pump gives up on the delivery once it has measured nothing for so long.
    if (p.activeDelivery && p.pulserDeadUntilMs >= 0 && nowMs >= p.pulserDeadUntilMs)
      completeDelivery(i, PumpState::TimeLimitExceeded);
  }
}

// Entering a state replaces whatever timer the previous one left: a negative timerMs leaves the
// pump with none. The event goes out after both fields are set, so its handler sees the new state.
void Pumps::setState(int32_t pi, int16_t state, int64_t timerMs) {
  Pump& p = pumps_[pi];
  p.state = state;
  p.timerDueMs = timerMs >= 0 ? clock_.nowMs() + timerMs : -1;
  reports_.emit(event::PumpChanged{pi});
}

// Changes nothing, so callers run it before they touch the pump. `limited` is true for presets and
// tag authorisations, which cannot be applied to a stopped delivery; a plain authorise can, and
// resumes it.
void Pumps::checkCanAuthorise(const Pump& p, bool limited) const {
  if (!p.online) refuse(Result::PumpOffline);
  if (p.loadingPrices) refuse(Result::InvalidPumpState, "the pump is loading new prices");
  // The pump is full once the stack reaches its limit, since the delivery being authorised would
  // need a place of its own on completion.
  if (static_cast<int32_t>(p.stack.size()) >= p.cfg.stackLimit)
    refuse(Result::InvalidPumpState, "the pump's delivery stack is full");
  switch (p.state) {
    case PumpState::Stopped:
      // The stopped delivery goes on with the limit it started with.
      if (limited) refuse(Result::InvalidPumpState, "the pump is stopped mid-delivery: Authorise resumes it");
      return;
    case PumpState::Idle:
    case PumpState::PriceChange:
    case PumpState::PresetExpired:
    case PumpState::EndOfTransaction:
    case PumpState::Authorised:
    case PumpState::Call:
    case PumpState::WaitingAuthorisation:
    case PumpState::Starting:
      return;
    case PumpState::Error:
      refuse(Result::InvalidPumpState, "the pump is in error until it is cleared");
    default:
      refuse(Result::InvalidPumpState, "the pump is delivering");
  }
}

// Stores the authorisation and moves the pump on according to whether a nozzle is out and is one
// the mask allows. Expects checkCanAuthorise to have passed.
void Pumps::applyAuthorisation(int32_t pi, Authorisation auth) {
  Pump& p = pumps_[pi];
  p.auth = std::move(auth);
  // liftedHose is a position plus one, with 0 for none, while mask bits follow hose numbers: hose
  // number n is bit n - 1. For hose 3 and mask 4, 4 >> 2 & 1 is 1, so it is allowed.
  const bool hoseAllowed = p.liftedHose && (p.auth->hoseMask >> (p.hoses[p.liftedHose - 1].cfg.number - 1) & 1);
  // -1 means no time limit: without an AuthorisationTimeout fault, the pump stays authorised until
  // a nozzle is lifted or something else changes its state.
  const int64_t waitsForLiftMs = p.authTimeoutMs > 0 ? p.authTimeoutMs : -1;
  switch (p.state) {
    case PumpState::Idle:
    case PumpState::PriceChange:
    case PumpState::PresetExpired:
    case PumpState::EndOfTransaction:
      p.currentHose = 0;
      p.shownDelivery = 0;
      setState(pi, PumpState::Authorised, waitsForLiftMs);
      break;
    case PumpState::Call:
    case PumpState::WaitingAuthorisation:
      // Authorised for another hose than the one lifted: the pump keeps waiting.
      if (hoseAllowed) setState(pi, PumpState::Starting, kStartingMs);
      break;
    // If the hose is still allowed, the start timer keeps running and startFlow picks up the new
    // authorisation. If not, the pump falls back to waiting before fuel flows.
    case PumpState::Starting:
      if (!hoseAllowed) setState(pi, PumpState::WaitingAuthorisation);
      break;
    default:  // already authorised: the new authorisation replaces the old one, and waits afresh
      if (waitsForLiftMs > 0) p.timerDueMs = clock_.nowMs() + waitsForLiftMs;
      break;
  }
}

// Checks the caller's figures and turns them into an authorisation in whole units, without
// touching the pump. Tests run in a fixed order, so with several bad arguments the first one found
// is reported.
Authorisation Pumps::limitedAuthorisation(int16_t deliveryType, int16_t limitType, double value, int16_t hoseMask,
                                          int16_t priceLevel, int32_t clientId, const Pump& p) const {
  Authorisation a;
  a.deliveryType = deliveryType;
  a.limitType = limitType;
  a.byClient = clientId;
  if (limitType < LimitType::None || limitType > LimitType::Volume)
    refuse(Result::InvalidParameter, "LimitType must be 1 (none), 2 (money) or 3 (volume)");
  // Applies even without a limit, where the value is otherwise ignored.
  if (!std::isfinite(value)) refuse(Result::InvalidParameter, "Value must be a finite number");
  if (limitType == LimitType::Money) {
    if (!limits::kMoneyPresets.contains(value))
      refuse(Result::InvalidParameter, "a money preset runs " + limits::fromTo(limits::kMoneyPresets));
    // Money is kept in centavos: 50.25 becomes 5025.
    a.moneyLimit = roundScaled(value, 100.0);
  } else if (limitType == LimitType::Volume) {
    if (!limits::kVolumePresets.contains(value))
      refuse(Result::InvalidParameter, "a volume preset runs " + limits::fromTo(limits::kVolumePresets));
    // Volume is kept in millilitres: 20.5 litres becomes 20500.
    a.volumeLimit = roundScaled(value, 1000.0);
  }
  if (priceLevel != 1 && priceLevel != 2) refuse(Result::InvalidParameter, "PriceLevel must be 1 or 2");
  a.priceLevel = priceLevel;
  // 255 stands for any hose and skips the check against the pump's own hoses.
  if (hoseMask == 255) {
    a.hoseMask = 0xFF;
  } else {
    uint16_t existing = 0;
    // One bit per hose number. On a pump with hoses 1 and 2 this gives 3, so masks 1, 2 and 3 are
    // accepted, while 0, a negative mask or 4 is refused.
    for (const auto& h : p.hoses) existing |= static_cast<uint16_t>(1u << (h.cfg.number - 1));
    if (hoseMask <= 0 || (hoseMask & ~existing)) refuse(Result::InvalidParameter, "Hose names no hose of this pump");
    a.hoseMask = static_cast<uint16_t>(hoseMask);
  }
  return a;
}

void Pumps::authorise(int32_t pumpId, int32_t clientId) {
  const int32_t pi = indexById(pumpId);
  checkCanAuthorise(pumps_[pi], false);
  // A stopped delivery carries on under the authorisation it started with; the client calling now
  // is not recorded in it.
  if (pumps_[pi].state == PumpState::Stopped) {
    resumeFlow(pi);
    return;
  }
  // Apart from the client, the authorisation keeps its default values.
  Authorisation a;
  a.byClient = clientId;
  applyAuthorisation(pi, a);
}

void Pumps::loadPreset(int32_t pumpId, int16_t limitType, double value, int16_t hoseMask, int16_t priceLevel,
                       int32_t clientId) {
  const int32_t pi = indexById(pumpId);
  // Without a limit this counts as a normal delivery, though the caller may still have chosen
  // hoses and a price level.
  const int16_t type = limitType == LimitType::None ? DeliveryType::Normal : DeliveryType::Preset;
  Authorisation a = limitedAuthorisation(type, limitType, value, hoseMask, priceLevel, clientId, pumps_[pi]);
  // The arguments are checked before the pump, so a bad value is reported even when the pump is
  // offline. Passing true refuses a stopped pump even when no limit was given.
  checkCanAuthorise(pumps_[pi], true);
  applyAuthorisation(pi, std::move(a));
}

void Pumps::tagAuthorise(int32_t pumpId, int64_t tag, const CardRead* known, int16_t limitType, double value,
                         int16_t hoseMask, int16_t priceLevel, int32_t clientId) {
  const int32_t pi = indexById(pumpId);
  Authorisation a = limitedAuthorisation(DeliveryType::Tag, limitType, value, hoseMask, priceLevel, clientId, pumps_[pi]);
  checkCanAuthorise(pumps_[pi], true);
  // A tag with no remembered read counts as unknown and is refused below, which is why `known` can
  // be dereferenced after that check.
  const int16_t type = known ? known->cardType : CardType::UnknownTag;
  // A blocked, wrong-shift or unknown card never authorises a pump; like every refusal,
  // this one changes nothing: its reads stay stored for the client to delete.
  if (type != CardType::Attendant && type != CardType::Client)
    refuse(Result::CardRefused, "card type " + std::to_string(type));
  a.tag = tag;
  CardHolder holder{known->parentId, known->number, known->name, tag};
  // The card's type decides which of the two holders is filled; the other stays unset.
  if (type == CardType::Attendant) a.attendant = holder; else a.cardClient = holder;
  applyAuthorisation(pi, std::move(a));
}

void Pumps::cancelAuthorise(int32_t pumpId) {
  const int32_t pi = indexById(pumpId);
  Pump& p = pumps_[pi];
  if (!p.online) refuse(Result::PumpOffline);
  switch (p.state) {
    case PumpState::Authorised:
      p.auth.reset();
      setState(pi, PumpState::Idle);
      break;
    // The nozzle is still out, so the pump goes back to waiting for a new authorisation rather
    // than to idle.
    case PumpState::Starting:
      p.auth.reset();
      setState(pi, PumpState::WaitingAuthorisation);
      break;
    // Once fuel flows, cancelling ends the delivery with what was measured so far. The pump stays
    // Finished until the nozzle is hung up.
    case PumpState::Delivering:
    case PumpState::Stopped:
    case PumpState::Finishing:
      completeDelivery(pi, PumpState::Finished);
      break;
    default:
      refuse(Result::InvalidPumpState, "the pump is neither authorised nor delivering");
  }
}

// Needs a lifted nozzle, or the index would be -1. Starting is entered only with one out, and
// hanging it up leaves that state and drops the timer that leads here.
void Pumps::startFlow(int32_t pi) {
  Pump& p = pumps_[pi];
  const int32_t hi = p.liftedHose - 1;
  const Hose& h = p.hoses[hi];
  const int64_t nowMs = clock_.nowMs();
  Delivery d;
  d.pumpIndex = pi;
  d.hoseIndex = hi;
  // The delivery gets its own copy of the authorisation, so its limits stay with it after the
  // pump's is reset on completion.
  d.auth = p.auth ? *p.auth : Authorisation{};
  d.type = d.auth.deliveryType;
  d.price = d.auth.priceLevel == 2 ? h.price2 : h.price1;  // fixed for the whole delivery
  d.flowStartMs = nowMs;
  d.flowRate = p.cfg.flowRate;
  d.rateSinceMs = nowMs;
  d.peakFlowRate = p.cfg.flowRate;
  // The delivery is in the store, with its ID, before the event names it, so a handler can look it
  // up. The pump points to it only afterwards, and the PumpChanged from setState announces that.
  const int32_t id = deliveries_.start(d).id;
  reports_.emit(event::DeliveryStarted{id});
  p.activeDelivery = id;
  p.shownDelivery = id;
  setState(pi, PumpState::Delivering);
}

// Recomputes the volume from the clock instead of adding a slice per step, so rounding does not
// build up over many steps. The volume is capped by what is left in the tank and by the preset,
// whichever is smaller.
void Pumps::updateFlow(int32_t pi) {
  Pump& p = pumps_[pi];
  Delivery& d = deliveries_.at(p.activeDelivery);
  const Hose& h = p.hoses[d.hoseIndex];
  const Tanks::Tank& tank = tanks_.all()[tanks_.indexByNumber(h.cfg.tankNumber)];
  // Fuel already drawn from the same tank by other running deliveries.
  Millilitres cap = std::max<Millilitres>(0, tank.volume - runningDraw(h.cfg.tankNumber, d.id));
  bool moneyCap = false;
  if (d.auth.limitType == LimitType::Volume) cap = std::min(cap, d.auth.volumeLimit);
  if (d.auth.limitType == LimitType::Money) {
    // A money limit is turned into the volume it buys at the delivery's price. On a tie with the
    // tank the money limit wins, so the value below ends on the preset amount.
    const Millilitres forMoney = volumeFor(d.auth.moneyLimit, d.price);
    if (forMoney <= cap) {
      cap = forMoney;
      moneyCap = true;
    }
  }
  const Millilitres flowed = flowedBy(d, clock_.nowMs());
  const Millilitres before = d.volume;
  d.volume = std::min(flowed, cap);
  const bool capReached = flowed >= cap;
  // A filled money preset shows exactly the amount asked for; computing it back from whole
  // millilitres could be a centavo or more off.
  d.value = (capReached && moneyCap) ? d.auth.moneyLimit : valueOf(d.volume, d.price);
  if (d.volume != before) reports_.emit(event::DeliveryFlowed{d.id});
  if (capReached) {
    // `d` must not be used after this call: a delivery with no volume is erased there.
    completeDelivery(pi, PumpState::Finished);
  } else if (p.state == PumpState::Delivering && d.auth.limitType != LimitType::None &&
             cap - flowed <= static_cast<Millilitres>(d.flowRate) * kFinishingFlowMs / 60000) {
    // Slows down once the rest is at most two seconds of flow. For a 20000 mL preset at 40000 mL
    // per minute that is 1333 mL: after 28.0 s 1334 mL are left and the pump still delivers, after
    // 28.1 s 1267 mL are left and it is finishing. Without a preset, a tank running low does not
    // cause this.
    setState(pi, PumpState::Finishing);
  }
}

// Ends the running delivery, which must exist, and leaves the pump in nextState. The nozzle is not
// touched, so callers that know it is back or torn off clear liftedHose themselves.
void Pumps::completeDelivery(int32_t pi, int16_t nextState) {
  Pump& p = pumps_[pi];
  const int32_t id = p.activeDelivery;
  p.activeDelivery = 0;
  p.pulserDeadUntilMs = -1;  // a dead pulser was this delivery's fault only
  p.auth.reset();
  Delivery& d = deliveries_.at(id);
  // Only the end-of-transaction display times out into idle; the other end states wait for a
  // nozzle, a clear or a return online.
  const int64_t timer = nextState == PumpState::EndOfTransaction ? kEndOfTransactionMs : -1;
  if (d.volume == 0) {  // the nozzle went back before any fuel was measured: nothing to record
    // The ID stays used, leaving a gap in the numbering. Its DeliveryStarted is followed by no
    // DeliveryCompleted, and meters, tank and stack stay as they were.
    deliveries_.erase(id);
    setState(pi, nextState, timer);
    return;
  }
  Hose& h = p.hoses[d.hoseIndex];
  const int32_t ti = tanks_.indexByNumber(h.cfg.tankNumber);
  d.state = DeliveryState::Completed;
  d.completedMs = clock_.nowMs();
  d.completedDT = clock_.now();
  // The totals are noted before and after the additions, so that new minus old equals this
  // delivery's volume and value.
  d.oldVolumeETot = h.elecVolume;
  d.oldValueETot = h.elecValue;
  h.elecVolume += d.volume;
  h.elecValue += d.value;
  h.theoVolume += d.volume;
  // The theoretical value is always volume times price, while the electronic one takes the
  // delivery's value. The two can drift apart when a money preset was filled and its exact amount
  // was used.
  h.theoValue += valueOf(d.volume, d.price);
  d.newVolumeETot = h.elecVolume;
  d.newValueETot = h.elecValue;
  // With its state already Completed, the delivery no longer counts in runningDraw, so the fuel is
  // deducted once, not twice.
  tanks_.take(ti, d.volume);
  p.stack.push_back(id);
  // Meters, tank and stack are final before the first event goes out, so a handler of PumpChanged
  // or DeliveryCompleted reads consistent figures.
  setState(pi, nextState, timer);
  reports_.note("delivery " + std::to_string(id) + " completed: pump " + std::to_string(p.cfg.number) + " hose " +
                std::to_string(h.cfg.number) + ", " + std::to_string(d.volume) + " mL, " + std::to_string(d.value) +
                " centavos, type " + std::to_string(d.type));
  reports_.emit(event::DeliveryCompleted{id});
  tanks_.checkLevel(ti);
  reports_.emit(event::TankChanged{ti});
}

// ---------------------------------------------------------------- deliveries and prices

void Pumps::clearDelivery(int32_t id, int16_t deliveryType, int32_t clientId) {
  const Delivery& d = deliveries_.byId(id);
  deliveries_.checkClear(d, deliveryType, clientId);
  // Copied now because `d` refers into the store and is gone after the erase below.
  const int32_t pi = d.pumpIndex;
  auto& stack = pumps_[pi].stack;
  stack.erase(std::remove(stack.begin(), stack.end(), id), stack.end());
  deliveries_.erase(id);
  reports_.emit(event::DeliveryCleared{id, clientId, clock_.now()});
  reports_.emit(event::PumpChanged{pi});  // its stack is one shorter
}

void Pumps::payDelivery(int32_t id) {
  const Delivery& d = deliveries_.byId(id);
  // Both refusals come before the lock is taken, so a failed payment leaves no lock behind.
  if (d.state != DeliveryState::Completed) refuse(Result::DeliveryNotComplete);
  if (d.lockedBy != LockHolder::Nobody && d.lockedBy != LockHolder::StationCashier)
    refuse(Result::LockedByOtherClient, "held by client " + std::to_string(d.lockedBy));
  // Clearing requires the lock to belong to the one who clears. A delivery the cashier already
  // holds goes straight on.
  if (d.lockedBy == LockHolder::Nobody) deliveries_.lock(id, LockHolder::StationCashier);
  clearDelivery(id, d.type, LockHolder::StationCashier);
}

void Pumps::setHosePrices(int32_t hoseId, int16_t durationType, int16_t priceType, double price1, double price2) {
  const auto [pi, hi] = hoseIndexById(hoseId);
  if (durationType != 1 && durationType != 2) refuse(Result::InvalidParameter, "DurationType must be 1 or 2");
  if (priceType != 1 && priceType != 2) refuse(Result::InvalidParameter, "PriceType must be 1 or 2");
  // Both prices are checked before either is stored, so a bad second price does not leave the
  // first one changed.
  for (double price : {price1, price2}) {
    if (!std::isfinite(price) || !limits::kPrices.contains(price) || !hasAtMostThreeDecimals(price))
      refuse(Result::InvalidParameter, "a price runs " + limits::fromTo(limits::kPrices) + " with at most three decimals");
  }
  Hose& h = pumps_[pi].hoses[hi];
  // A running delivery keeps the price it started with; the new prices apply from the next one.
  h.price1 = roundScaled(price1, 1000.0);
  // Prices are kept in thousandths of a real: 5.799 becomes 5799. startFlow reads them when fuel
  // starts, so a pump authorised before this change delivers at the new price.
  h.price2 = roundScaled(price2, 1000.0);
  reports_.emit(event::PricesChanged{pi, hi});
  // In other states the price changes silently, since switching the state would drop a timer or a
  // delivery in progress.
  if (pumps_[pi].state == PumpState::Idle) setState(pi, PumpState::PriceChange, kPriceChangeMs);
}

// ---------------------------------------------------------------- the simulated field

void Pumps::liftNozzle(int32_t pumpNumber, int32_t hoseNumber) {
  const int32_t pi = indexByNumber(pumpNumber);
  Pump& p = pumps_[pi];
  int32_t hi = -1;
  for (size_t j = 0; j < p.hoses.size(); ++j)
    if (p.hoses[j].cfg.number == hoseNumber) hi = static_cast<int32_t>(j);
  if (hi < 0) refuse(Result::NotFound, "pump " + std::to_string(pumpNumber) + " has no hose " + std::to_string(hoseNumber));
  if (!p.online) refuse(Result::PumpOffline);
  if (p.liftedHose) refuse(Result::InvalidPumpState, "a nozzle is already lifted");
  if (p.loadingPrices) refuse(Result::InvalidPumpState, "the pump is loading new prices");
  // Nothing has been changed up to here, so a refused lift leaves the nozzle down.
  switch (p.state) {
    case PumpState::Idle:
    case PumpState::PriceChange:
    case PumpState::PresetExpired:
    case PumpState::EndOfTransaction:
    case PumpState::Authorised:
      break;
    default:
      refuse(Result::InvalidPumpState);
  }
  // liftedHose holds the position in `hoses` plus one, so that 0 can mean none; currentHose holds
  // the hose's number. They differ when the numbers do not follow the order of the list.
  p.liftedHose = hi + 1;
  p.currentHose = hoseNumber;
  p.shownDelivery = 0;
  if (p.state == PumpState::Authorised && (p.auth->hoseMask >> (hoseNumber - 1) & 1)) {
    setState(pi, PumpState::Starting, kStartingMs);
  } else {
    // An authorised pump also comes here when the mask excludes this hose. It keeps its
    // authorisation but waits for one that fits, and the new state's timer replaces the one that
    // would have let it lapse.
    setState(pi, PumpState::Call, kCallToWaitingMs);
  }
}

void Pumps::hangNozzle(int32_t pumpNumber) {
  const int32_t pi = indexByNumber(pumpNumber);
  Pump& p = pumps_[pi];
  if (!p.online) refuse(Result::PumpOffline);
  if (!p.liftedHose) refuse(Result::InvalidPumpState, "no nozzle is lifted");
  p.liftedHose = 0;
  switch (p.state) {
    case PumpState::Delivering:
    case PumpState::Stopped:
    case PumpState::Finishing:
      // What was measured is booked, then the pump shows the end of the transaction for 500 ms
      // before step() makes it idle.
      completeDelivery(pi, PumpState::EndOfTransaction);
      break;
    // The delivery was completed while the nozzle was still out, so only the closing display is
    // left to do.
    case PumpState::Finished:
    case PumpState::TimeLimitExceeded:
      setState(pi, PumpState::EndOfTransaction, kEndOfTransactionMs);
      break;
    default:  // before fuel flows, hanging up cancels the authorisation
      p.auth.reset();
      p.currentHose = 0;
      p.shownDelivery = 0;
      setState(pi, PumpState::Idle);
  }
}

void Pumps::setOnline(int32_t pumpNumber, bool online) {
  const int32_t pi = indexByNumber(pumpNumber);
  Pump& p = pumps_[pi];
  // Repeating the present setting does nothing, so no second outage is counted and no event or log
  // entry is produced.
  if (p.online == online) return;
  if (online) {
    comeBack(pi);
  } else {
    goOffline(pi, PumpState::NotResponding, "Bomba não responde");
  }
}

// Shared by a pump that stops responding and a module fault, which differ in state and log text.
// authTimeoutMs is left alone, so an AuthorisationTimeout fault outlasts the outage.
void Pumps::goOffline(int32_t pi, int16_t state, const std::string& logText) {
  Pump& p = pumps_[pi];
  // Books what has flowed before the link is given up. The state is set again below, so the last
  // PumpChanged comes when the pump is offline and its nozzle and authorisation are cleared.
  if (p.activeDelivery) completeDelivery(pi, state);
  p.online = false;
  ++p.outages;
  p.liftedHose = 0;
  p.currentHose = 0;
  p.auth.reset();
  p.loadingPrices = false;
  setState(pi, state);
  reports_.logEvent(1, p.cfg.id, p.cfg.number, p.cfg.name, 3, 1, logText, std::nullopt);
}

void Pumps::comeBack(int32_t pi) {
  Pump& p = pumps_[pi];
  p.online = true;
  // Back as an idle pump: its display no longer shows the delivery it stopped in.
  p.shownDelivery = 0;
  setState(pi, PumpState::Idle);
  reports_.logEvent(1, p.cfg.id, p.cfg.number, p.cfg.name, 1, 2, "Bomba voltou a responder", std::nullopt);
}

void Pumps::setFlowRate(int32_t pumpNumber, int32_t mlPerMinute) {
  const int32_t pi = indexByNumber(pumpNumber);
  Pump& p = pumps_[pi];
  if (!p.online) refuse(Result::PumpOffline);
  if (!p.activeDelivery) refuse(Result::InvalidPumpState, "no delivery is running at the pump");
  if (!limits::kFlowRates.contains(mlPerMinute))
    refuse(Result::InvalidParameter, "a flow runs " + limits::fromTo(limits::kFlowRates) + " ml per minute");
  if (!measured(p)) {  // nothing is measured now: the rate applies once it is again
    // Replaces the rate that pauseFlow saved, which resumeFlow will put back.
    p.resumeFlowRate = mlPerMinute;
    return;
  }
  Delivery& d = deliveries_.at(p.activeDelivery);
  // What flowed so far stays as it is; only what flows from now on takes the new rate.
  setRate(d, clock_.nowMs(), mlPerMinute);
  // The peak starts at the configured rate and only rises: going from 40000 to 20000 leaves it at
  // 40000.
  d.peakFlowRate = std::max(d.peakFlowRate, mlPerMinute);
  reports_.emit(event::DeliveryFlowed{d.id});
}

// ---------------------------------------------------------------- device faults

void Pumps::pauseFlow(int32_t pi) {
  Pump& p = pumps_[pi];
  if (!measured(p)) return;  // already paused: keep the rate it had
  Delivery& d = deliveries_.at(p.activeDelivery);
  p.resumeFlowRate = d.flowRate;
  setRate(d, clock_.nowMs(), 0);
  reports_.emit(event::DeliveryFlowed{d.id});
}

void Pumps::resumeFlow(int32_t pi) {
  Pump& p = pumps_[pi];
  // Comes first because measured() is false while the state is still Stopped, and the flow would
  // then not resume.
  setState(pi, PumpState::Delivering);
  if (!measured(p)) return;  // a dead pulser still measures nothing
  Delivery& d = deliveries_.at(p.activeDelivery);
  setRate(d, clock_.nowMs(), p.resumeFlowRate);
  reports_.emit(event::DeliveryFlowed{d.id});
}

void Pumps::fault(int32_t pumpNumber, PumpFault kind, std::optional<int64_t> milliseconds) {
  const int32_t pi = indexByNumber(pumpNumber);
  Pump& p = pumps_[pi];
  // Only these kinds use a duration. Giving one with another kind is refused rather than ignored.
  const bool timed = kind == PumpFault::DeadPulser || kind == PumpFault::AuthorisationTimeout ||
                     kind == PumpFault::PriceChange;
  if (milliseconds && !timed)
    refuse(Result::InvalidParameter, "Milliseconds applies to DeadPulser, AuthorisationTimeout and PriceChange only");
  if (milliseconds && *milliseconds <= 0) refuse(Result::InvalidParameter, "Milliseconds must be above 0");
  // Handled before the online check, because a pump with a module fault is offline and clearing is
  // what brings it back.
  if (kind == PumpFault::Clear) {
    clearFaults(pi);
    return;
  }
  if (!p.online) refuse(Result::PumpOffline);
  const int64_t nowMs = clock_.nowMs();
  switch (kind) {
    case PumpFault::Stop:
      if (p.state != PumpState::Delivering && p.state != PumpState::Finishing)
        refuse(Result::InvalidPumpState, "only a delivering pump can be stopped");
      pauseFlow(pi);
      setState(pi, PumpState::Stopped);
      break;
    case PumpFault::DeadPulser:
      if (!p.activeDelivery) refuse(Result::InvalidPumpState, "no delivery is running at the pump");
      if (p.pulserDeadUntilMs >= 0) refuse(Result::InvalidPumpState, "the pulser is already dead");
      pauseFlow(pi);
      // After this time step() completes the delivery as TimeLimitExceeded with the volume
      // measured before the fault. Without a given time it is 10000 ms.
      p.pulserDeadUntilMs = nowMs + milliseconds.value_or(kNoFlowLimitMs);
      reports_.emit(event::PumpChanged{pi});
      break;
    case PumpFault::AuthorisationTimeout:
      if (!milliseconds) refuse(Result::InvalidParameter, "AuthorisationTimeout needs Milliseconds");
      // Stays in force for later authorisations until the faults are cleared, not just for the
      // present one.
      p.authTimeoutMs = *milliseconds;
      if (p.state == PumpState::Authorised) p.timerDueMs = nowMs + p.authTimeoutMs;  // the wait starts now
      reports_.emit(event::PumpChanged{pi});
      break;
    case PumpFault::Breakaway:
      if (p.state == PumpState::Error) refuse(Result::InvalidPumpState, "the pump is already in error");
      // The hose is torn off: no nozzle is out any more, and whatever flowed is the delivery.
      p.liftedHose = 0;
      p.loadingPrices = false;
      if (p.activeDelivery) {
        // The delivery is booked with Error as the end state, which resets the authorisation too;
        // the other branch has to do that itself.
        completeDelivery(pi, PumpState::Error);
      } else {
        p.auth.reset();
        setState(pi, PumpState::Error);
      }
      reports_.logEvent(1, p.cfg.id, p.cfg.number, p.cfg.name, 3, 6, "Bomba em erro: mangueira rompida", std::nullopt);
      break;
    case PumpFault::ModuleDown:
      goOffline(pi, PumpState::PomraIdNotResponding, "Módulo PomraID da bomba não responde");
      break;
    case PumpFault::PriceChange:
      // Accepts an idle pump, or one still showing a price change from setHosePrices, but not one
      // already loading.
      if (p.state != PumpState::Idle && (p.state != PumpState::PriceChange || p.loadingPrices))
        refuse(Result::InvalidPumpState, "prices load only into an idle pump");
      // Set before the event goes out. Until the timer runs out, this flag blocks lifting and
      // authorising, which an ordinary price change display does not.
      p.loadingPrices = true;
      setState(pi, PumpState::PriceChange, milliseconds.value_or(kPriceLoadMs));
      break;
    case PumpFault::Clear:
      break;
  }
}

// Ends a timeout, an error, a module fault or a price load. A stop or a dead pulser is not cleared
// here: a stop ends by resuming, and both end when the delivery completes.
void Pumps::clearFaults(int32_t pi) {
  Pump& p = pumps_[pi];
  const bool hadTimeout = p.authTimeoutMs > 0;
  if (!hadTimeout && p.state != PumpState::Error && p.state != PumpState::PomraIdNotResponding && !p.loadingPrices)
    refuse(Result::InvalidPumpState, "no fault to clear at the pump");
  p.authTimeoutMs = 0;  // authorisations wait for a lift for ever again
  // Drops the running wait too; otherwise the present authorisation would still lapse.
  if (hadTimeout && p.state == PumpState::Authorised) p.timerDueMs = -1;
  if (p.state == PumpState::PomraIdNotResponding) {
    comeBack(pi);
  } else if (p.state == PumpState::Error || p.loadingPrices) {
    // Read before setState overwrites it, since only leaving the error state is logged.
    const bool error = p.state == PumpState::Error;
    p.loadingPrices = false;
    p.currentHose = 0;
    p.shownDelivery = 0;
    setState(pi, PumpState::Idle);
    if (error) reports_.logEvent(1, p.cfg.id, p.cfg.number, p.cfg.name, 1, 6, "Erro da bomba eliminado", std::nullopt);
  } else {
    // Only the timeout was removed and the state stays the same, so the change is reported
    // directly instead of through setState.
    reports_.emit(event::PumpChanged{pi});
  }
}

// Faults are derived from the pump's present fields rather than kept in a list, so they vanish
// with the condition behind them. Several can hold at once, such as a stopped delivery with a dead
// pulser.
std::vector<PumpFault> Pumps::faultsOf(int32_t index) const {
  const Pump& p = pumps_[static_cast<size_t>(index)];
  std::vector<PumpFault> faults;
  if (p.state == PumpState::Stopped) faults.push_back(PumpFault::Stop);
  if (p.pulserDeadUntilMs >= 0) faults.push_back(PumpFault::DeadPulser);
  if (p.authTimeoutMs > 0) faults.push_back(PumpFault::AuthorisationTimeout);
  if (p.state == PumpState::Error) faults.push_back(PumpFault::Breakaway);
  if (p.state == PumpState::PomraIdNotResponding) faults.push_back(PumpFault::ModuleDown);
  if (p.loadingPrices) faults.push_back(PumpFault::PriceChange);
  return faults;
}

}  // namespace pomra::server
