/*
 * Simulates a fuel station: pumps, hoses, tanks, deliveries and card reads, driven by a
 * millisecond clock that moves when advance() is called. Commands and nozzle or card actions check
 * their input, change a pump's state through setState() and send records to the event sink; step()
 * then fires the pumps' timers and lets fuel flow. A delivery runs from startFlow() through
 * updateFlow() to completeDelivery(), which books it on the hose, the tank and the pump's stack,
 * where it stays until a client locks and clears it. Amounts are kept as whole millilitres,
 * centavos and thousandths of a price, and converted when a record is built.
 */
#include "Forecourt.h"

#include <algorithm>
#include <cmath>

#include "Traffic.h"
#include "pomra_codes.h"

namespace pomra::server {
namespace {

using nlohmann::json;

constexpr int64_t kCallToWaitingMs = 500;     // the pump reports the call, then waits for authorisation
constexpr int64_t kStartingMs = 1000;         // pump reset before fuel flows
constexpr int64_t kEndOfTransactionMs = 500;  // EOT shown before the pump is idle again
constexpr int64_t kPriceChangeMs = 1000;      // price change shown on an idle pump
constexpr int64_t kFinishingFlowMs = 2000;    // a preset closer than this much flow slows the pump down
constexpr int64_t kZigBeePeriodMs = 60000;
// Dates are doubles counted in days, so now() divides the millisecond clock by this: 43200000 ms
// add 0.5, half a day.
constexpr double kMsPerDay = 86400000.0;

// Throws, so a look-up can end in it without returning anything, and callers have no "not found"
// value to test. With a detail the message reads as the result's text, a colon and the detail.
[[noreturn]] void fail(Result result, std::string detail = {}) {
  std::string message = resultText(code(result));
  if (!detail.empty()) message += ": " + detail;
  throw RpcError{code(result), message};
}

// A decimal price is rarely exact in binary, so the scaled value may miss a whole number slightly;
// the tolerance grows with its size. 5.499 scales to about 5499 and passes, while 5.4995 scales to
// 5499.5 and is refused.
bool hasAtMostThreeDecimals(double v) {
  const double scaled = v * 1000.0;
  return std::fabs(scaled - std::round(scaled)) <= 1e-6 * std::max(1.0, std::fabs(scaled));
}

// Level of a horizontal cylinder holding a fraction of its volume, as a fraction of its diameter.
double cylinderLevelFraction(double volumeFraction) {
  // Fractions outside 0 to 1 are held to an empty or a full tank, so the search below always has
  // an answer inside its interval.
  if (volumeFraction <= 0) return 0;
  if (volumeFraction >= 1) return 1;
  // The filled fraction for an angle a is (a - sin a) / 2π. It has no simple inverse but grows
  // steadily with a, so the angle is found by halving the interval; 60 halvings take it below the
  // precision of a double.
  double lo = 0, hi = 2 * M_PI;  // the angle the liquid surface subtends at the axis
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2;
    if ((mid - std::sin(mid)) / (2 * M_PI) < volumeFraction) lo = mid; else hi = mid;
  }
  // Turns the angle into a height. Half the volume gives the angle π, and (1 - cos(π/2)) / 2 is
  // 0.5, half the diameter.
  return (1 - std::cos(lo / 2)) / 2;
}

double round1(double v) { return std::round(v * 10.0) / 10.0; }

}  // namespace

// Copies the station's configuration into live pumps, hoses and tanks, whose volumes, prices and
// counters then change on their own. Deliveries and card reads refer to pumps and hoses by their
// position in these vectors, so the order built here must stay as it is for the life of the
// object. The noise generator starts from the seed, so equal seeds give equal radio figures.
Forecourt::Forecourt(Station station, Options options, EventSink events, LogSink log)
    : station_(std::move(station)),
      options_(options),
      events_(std::move(events)),
      log_(std::move(log)),
      nextZigBeeMs_(kZigBeePeriodMs),
      zigBeeNoise_(options.seed * 2654435761u + 1) {
  for (const auto& t : station_.tanks) {
    Tank tank;
    tank.cfg = t;
    tank.volume = t.volume;
    // A tank that starts below a tenth of its capacity gets the alarm bit without an event, and
    // checkTankLevel() will not report it again while the bit is set.
    if (tank.volume * 10 < t.capacity) tank.alarms |= TankAlarm::LowProduct;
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
      // Both pairs of counters start from the electronic figures. The volumes then grow alike; the
      // values can part when a money preset is charged exactly, as completeDelivery() books them.
      hose.elecVolume = hose.theoVolume = h.elecVolume;
      hose.elecValue = hose.theoValue = h.elecValue;
      pump.hoses.push_back(hose);
    }
    pumps_.push_back(std::move(pump));
  }
  if (options_.traffic) traffic_ = std::make_unique<Traffic>(options_.customersPerMinute, options_.seed);
}

// Defined here because destroying the unique_ptr to Traffic needs the complete type, which
// Traffic.h brings in.
Forecourt::~Forecourt() = default;

// ---------------------------------------------------------------- clock

double Forecourt::now() const { return options_.startDT + clockOffsetDays_ + static_cast<double>(nowMs_) / kMsPerDay; }

void Forecourt::setDateTime(double dateTime) {
  // Solves now() for the offset and leaves nowMs_ alone, so pump timers, ages and durations do not
  // jump with the date. With a start of 45000, half a day run and a new date of 45010, the offset
  // becomes 9.5. Dates already stored in deliveries and card reads keep their old values.
  clockOffsetDays_ = dateTime - options_.startDT - static_cast<double>(nowMs_) / kMsPerDay;
  serverEvent(2, "Relógio do controlador ajustado");
}

// Long spans are cut into steps so that timers, flow and traffic interleave as they would in slow
// running; a remainder shorter than kStepMs is a step of its own. The clock moves before step()
// runs, so the step sees the time at its end. Zero or a negative span does nothing.
void Forecourt::advance(int64_t milliseconds) {
  while (milliseconds > 0) {
    const int64_t s = std::min(milliseconds, kStepMs);
    nowMs_ += s;
    milliseconds -= s;
    step();
  }
}

// For each pump the timer comes before the flow, so a delivery started by its timer is looked at
// in the same step: nothing has flowed yet, but an empty tank ends it at once. Traffic follows
// when all pumps are up to date.
void Forecourt::step() {
  for (int32_t i = 0; i < pumpCount(); ++i) {
    Pump& p = pumps_[i];
    if (p.timerDueMs >= 0 && nowMs_ >= p.timerDueMs) {
      // Disarmed before the switch, because setState() below may arm a new timer that must not be
      // overwritten.
      p.timerDueMs = -1;
      switch (p.state) {
        case PumpState::Call: setState(i, PumpState::WaitingAuthorisation); break;
        case PumpState::Starting: startFlow(i); break;
        case PumpState::EndOfTransaction:
        case PumpState::PriceChange:
          // The hose and the delivery are taken off the display before setState(), whose record is
          // built from them; the idle record then shows zeros.
          p.currentHose = 0;
          p.shownDelivery = 0;
          setState(i, PumpState::Idle);
          break;
        default: break;
      }
    }
    if (p.activeDelivery) updateFlow(i);
  }
  if (traffic_) traffic_->step(*this, nowMs_);
  if (nowMs_ >= nextZigBeeMs_) {
    // Added to the due time and not to the current time, so that a late step does not shift the
    // later reports.
    nextZigBeeMs_ += kZigBeePeriodMs;
    emitZigBee();
  }
}

// ---------------------------------------------------------------- look-ups

int32_t Forecourt::pumpIndexById(int32_t id) const {
  for (int32_t i = 0; i < pumpCount(); ++i)
    if (pumps_[i].cfg.id == id) return i;
  fail(Result::NotFound, "no pump with ID " + std::to_string(id));
}

int32_t Forecourt::pumpIndexByNumber(int32_t number) const {
  for (int32_t i = 0; i < pumpCount(); ++i)
    if (pumps_[i].cfg.number == number) return i;
  fail(Result::NotFound, "no pump number " + std::to_string(number));
}

// Gives the positions of the pump and of the hose within it, both from 0. Three ways to name a
// hose meet in this file: this position, liftedHose, which is the position plus 1 so that 0 can
// mean none, and currentHose, which holds the configured hose number.
std::pair<int32_t, int32_t> Forecourt::hoseIndexById(int32_t id) const {
  for (int32_t i = 0; i < pumpCount(); ++i)
    for (size_t j = 0; j < pumps_[i].hoses.size(); ++j)
      if (pumps_[i].hoses[j].cfg.id == id) return {i, static_cast<int32_t>(j)};
  fail(Result::NotFound, "no hose with ID " + std::to_string(id));
}

int32_t Forecourt::tankIndexByNumber(int32_t number) const {
  for (size_t i = 0; i < tanks_.size(); ++i)
    if (tanks_[i].cfg.number == number) return static_cast<int32_t>(i);
  fail(Result::NotFound, "no tank number " + std::to_string(number));
}

const GradeConfig& Forecourt::gradeOfTank(const Tank& tank) const {
  for (const auto& g : station_.grades)
    if (g.number == tank.cfg.gradeNumber) return g;
  return station_.grades.front();  // the station file is checked: never reached
}

Forecourt::Tank& Forecourt::tankOfHose(const Hose& hose) { return tanks_[tankIndexByNumber(hose.cfg.tankNumber)]; }
const Forecourt::Tank& Forecourt::tankOfHose(const Hose& hose) const {
  return tanks_[tankIndexByNumber(hose.cfg.tankNumber)];
}

// The reference lasts as long as the delivery's entry in the map; clearDelivery() therefore copies
// what it still needs before erasing.
Delivery& Forecourt::deliveryById(int32_t id) {
  auto it = deliveries_.find(id);
  if (it == deliveries_.end()) fail(Result::NotFound, "no delivery with ID " + std::to_string(id));
  return it->second;
}

// ---------------------------------------------------------------- records

json Forecourt::gradeProperties(int32_t id) const {
  for (const auto& g : station_.grades)
    if (g.id == id)
      return {{"pNumber", g.number}, {"pName", g.name}, {"pShortGradeName", g.shortName}, {"pCode", g.code},
              {"pType", g.type}};
  fail(Result::NotFound, "no grade with ID " + std::to_string(id));
}

// Works out what a gauge would read from the tank's one product volume and its configured water.
// The product level includes the water beneath it: 7000 L of fuel over 500 L of water in a 15000 L
// tank fill half, so a diameter of 2.5 m reads 1250 mm. The corrected volume shrinks by 0.095 %
// for each degree above 15: 10000 L at 25 degrees give 9905 L.
json Forecourt::tankFigures(const Tank& t) const {
  const double capacity = litres(t.cfg.capacity);
  const double volume = litres(t.volume);
  const double diameterMm = t.cfg.diameter * 1000.0;
  // Volume corrected to 15 degrees with the expansion of a light fuel.
  const double tcVolume = std::round(volume * (1.0 - 0.00095 * (t.cfg.temperature - 15.0)) * 1000.0) / 1000.0;
  const double productLevel = round1(diameterMm * cylinderLevelFraction(static_cast<double>(t.volume + t.cfg.waterVolume) /
                                                                         static_cast<double>(t.cfg.capacity)));
  const double waterLevel =
      round1(diameterMm * cylinderLevelFraction(static_cast<double>(t.cfg.waterVolume) / static_cast<double>(t.cfg.capacity)));
  return {{"pGaugeVolume", volume},
          {"pGaugeTCVolume", tcVolume},
          {"pGaugeUllage", litres(t.cfg.capacity - t.volume - t.cfg.waterVolume)},
          {"pGaugeTemperature", t.cfg.temperature},
          {"pGaugeLevel", productLevel},
          {"pGaugeWaterVolume", litres(t.cfg.waterVolume)},
          {"pGaugeWaterLevel", waterLevel},
          {"pCapacity", capacity},
          {"pDiameter", diameterMm}};
}

json Forecourt::tankProperties(int32_t id) const {
  for (const auto& t : tanks_) {
    if (t.cfg.id != id) continue;
    json r = tankFigures(t);
    r["pNumber"] = t.cfg.number;
    r["pName"] = t.cfg.name;
    r["pGradeID"] = gradeIdOf(t.cfg.gradeNumber);
    r["pType"] = t.cfg.type;
    // One volume is kept per tank, so this figure equals pGaugeVolume.
    r["pTheoVolume"] = litres(t.volume);
    r["pGaugeID"] = t.cfg.gaugeId;
    r["pProbeNo"] = t.cfg.probeNo;
    r["pGaugeAlarmsMask"] = t.alarms;
    return r;
  }
  fail(Result::NotFound, "no tank with ID " + std::to_string(id));
}

json Forecourt::pumpProperties(int32_t id) const {
  // Answers from the configuration alone; the live state of the pump is told by pumpEvent() and
  // allPumpStatuses().
  const PumpConfig& c = pumps_[pumpIndexById(id)].cfg;
  return {{"pNumber", c.number},
          {"pName", c.name},
          {"pPhysicalNumber", c.physicalNumber},
          {"pSide", c.side},
          {"pAddress", c.address},
          {"pPriceLevel1", c.priceLevel1},
          {"pPriceLevel2", c.priceLevel2},
          {"pPriceDspFormat", c.priceDspFormat},
          {"pVolumeDspFormat", c.volumeDspFormat},
          {"pValueDspFormat", c.valueDspFormat},
          {"pType", c.type},
          {"pPortID", c.portId},
          {"pAttendantID", 0},
          {"pAuthMode", c.authMode},
          {"pStackMode", c.stackMode},
          {"pPrepayAllowed", c.prepayAllowed},
          {"pPreauthAllowed", c.preauthAllowed},
          {"pSlotZigBeeID", c.slotZigBeeId},
          {"pMuxSlotZigBeeID", c.muxSlotZigBeeId},
          {"pPriceControl", c.priceControl},
          {"pHasPreset", c.hasPreset}};
}

json Forecourt::hoseProperties(int32_t id) const {
  const auto [pi, hi] = hoseIndexById(id);
  // Prices and counters come from the live hose and not from its configuration, so they follow
  // setHosePrices() and completed deliveries.
  const Hose& h = pumps_[pi].hoses[hi];
  return {{"pNumber", h.cfg.number},
          {"pPumpID", pumps_[pi].cfg.id},
          {"pTankID", tankIdOf(h.cfg.tankNumber)},
          {"pPhysicalNumber", h.cfg.physicalNumber},
          {"pMtrTheoValue", reais(h.theoValue)},
          {"pMtrTheoVolume", litres(h.theoVolume)},
          {"pMtrElecValue", reais(h.elecValue)},
          {"pMtrElecVolume", litres(h.elecVolume)},
          {"pUVEAntenna", h.cfg.uveAntenna},
          {"pPrice1", pricePerLitre(h.price1)},
          {"pPrice2", pricePerLitre(h.price2)},
          {"pEnabled", 1}};
}

json Forecourt::hoseSummary(int32_t id) const {
  const auto [pi, hi] = hoseIndexById(id);
  const Pump& p = pumps_[pi];
  const Hose& h = p.hoses[hi];
  // A hose has no grade of its own: it is found through the tank the hose draws from.
  const Tank& t = tankOfHose(h);
  const GradeConfig& g = gradeOfTank(t);
  return {{"pNumber", h.cfg.number},
          {"pPhysicalNumber", h.cfg.physicalNumber},
          {"pPumpID", p.cfg.id},
          {"pPumpNumber", p.cfg.number},
          {"pPumpName", p.cfg.name},
          {"pTankID", t.cfg.id},
          {"pTankNumber", t.cfg.number},
          {"pTankName", t.cfg.name},
          {"pGradeID", g.id},
          {"pGradeNumber", g.number},
          {"pGradeName", g.name},
          {"pGradeShortName", g.shortName},
          {"pGradeCode", g.code},
          {"pMtrTheoValue", reais(h.theoValue)},
          {"pMtrTheoVolume", litres(h.theoVolume)},
          {"pMtrElecValue", reais(h.elecValue)},
          {"pMtrElecVolume", litres(h.elecVolume)},
          {"pPrice1", pricePerLitre(h.price1)},
          {"pPrice2", pricePerLitre(h.price2)},
          {"pEnabled", 1}};
}

int32_t Forecourt::pumpHoseByNumber(int32_t pumpId, int32_t number) const {
  const Pump& p = pumps_[pumpIndexById(pumpId)];
  for (const auto& h : p.hoses)
    if (h.cfg.number == number) return h.cfg.id;
  fail(Result::NotFound, "pump " + std::to_string(p.cfg.number) + " has no hose " + std::to_string(number));
}

int32_t Forecourt::hoseCount() const {
  int32_t n = 0;
  for (const auto& p : pumps_) n += static_cast<int32_t>(p.hoses.size());
  return n;
}

// Ordinals start at 1 and run through the pumps in order, hose by hose. With two hoses on the
// first pump, ordinal 3 is the first hose of the second. Zero, a negative value or one above
// hoseCount() is refused as not found.
int32_t Forecourt::hoseIdByOrdinal(int32_t index) const {
  int32_t n = 0;
  for (const auto& p : pumps_)
    for (const auto& h : p.hoses)
      if (++n == index) return h.cfg.id;
  fail(Result::NotFound, "no hose at ordinal " + std::to_string(index));
}

json Forecourt::allPumpStatuses() const {
  std::string states, hoses, counts;
  for (const auto& p : pumps_) {
    // 48 is the character '0', so state 3 becomes "3". Each pump takes exactly one character in
    // all three strings, which lets a client find a pump by its place; a value of 10 becomes ':',
    // the character after '9', and not two digits.
    states += static_cast<char>(48 + p.state);
    hoses += static_cast<char>(48 + p.currentHose);
    counts += static_cast<char>(48 + static_cast<int>(p.stack.size()));
  }
  return {{"pStates", states}, {"pCurrentHoses", hoses}, {"pDeliveriesCount", counts}};
}

// Counts completed deliveries and leaves running ones out. deliveryIdByOrdinal() must use the same
// test, so that ordinals from 1 to this count all name a delivery.
int32_t Forecourt::deliveryCount() const {
  int32_t n = 0;
  for (const auto& [id, d] : deliveries_)
    if (d.state == DeliveryState::Completed) ++n;
  return n;
}

// An ordinal is good until the set of completed deliveries changes: clearing one moves the others,
// so clients should keep the ID and not the ordinal.
int32_t Forecourt::deliveryIdByOrdinal(int32_t index) const {
  int32_t n = 0;
  for (const auto& [id, d] : deliveries_)
    if (d.state == DeliveryState::Completed && ++n == index) return id;
  fail(Result::NotFound, "no delivery at ordinal " + std::to_string(index));
}

json Forecourt::deliveryProperties(int32_t id) const {
  auto it = deliveries_.find(id);
  if (it == deliveries_.end()) fail(Result::NotFound, "no delivery with ID " + std::to_string(id));
  // Built from the event record so that a query and an event agree on each figure, under partly
  // different names. A member renamed in deliveryEvent() would turn into null here without an
  // error, because indexing a non-const json object adds what it lacks.
  json e = deliveryEvent(it->second);
  return {{"pHoseID", e["pHoseID"]},
          {"pState", e["pDeliveryState"]},
          {"pType", e["pDeliveryType"]},
          {"pVolume", e["pVolume"]},
          {"pPriceLevel", e["pPriceLevel"]},
          {"pPrice", e["pPrice"]},
          {"pValue", e["pValue"]},
          {"pVolume2", e["pVolume2"]},
          {"pCompletedDT", e["pCompletedDT"]},
          {"pLockedBy", e["pLockedBy"]},
          {"pReservedBy", e["pReservedBy"]},
          {"pAttendantID", e["pAttendantID"]},
          {"pAge", e["pAge"]},
          {"pClearedDT", e["pClearedDT"]},
          {"pOldVolumeETot", e["pOldVolumeETot"]},
          {"pOldVolume2ETot", e["pOldVolume2ETot"]},
          {"pOldValueETot", e["pOldValueETot"]},
          {"pNewVolumeETot", e["pNewVolumeETot"]},
          {"pNewVolume2ETot", e["pNewVolume2ETot"]},
          {"pNewValueETot", e["pNewValueETot"]},
          {"pTag", e["pTag"]},
          {"pDuration", e["pDuration"]},
          {"CardClientID", e["pCardClientID"]},
          {"pPeakFlowRate", e["pPeakFlowRate"]}};
}

int32_t Forecourt::cardReadIdByOrdinal(int32_t index) const {
  int32_t n = 0;
  for (const auto& [id, r] : cardReads_)
    if (++n == index) return id;
  fail(Result::NotFound, "no card read at ordinal " + std::to_string(index));
}

json Forecourt::cardReadProperties(int32_t id) const {
  auto it = cardReads_.find(id);
  if (it == cardReads_.end()) fail(Result::NotFound, "no card read with ID " + std::to_string(id));
  const CardRead& r = it->second;
  return {{"pNumber", r.number},       {"pName", r.name}, {"PumpID", pumps_[r.pumpIndex].cfg.id},
          {"pCardType", r.cardType},   {"ParentID", r.parentId}, {"pTag", r.tag},
          {"pTimeStamp", r.timeStamp}};
}

// ---------------------------------------------------------------- events

void Forecourt::emit(int16_t type, json record) {
  // Without a sink the record is dropped here, after the caller has built it; state changes do not
  // depend on anyone listening.
  if (events_) events_(type, record);
}

// Takes a picture of the pump as it stands, so whoever emits it must have finished changing the
// pump first. The hose comes from currentHose and the amounts from shownDelivery, which outlives
// activeDelivery: the totals stay on display after the flow ends, until the pump is idle,
// authorised or lifted again.
json Forecourt::pumpEvent(int32_t pi) const {
  const Pump& p = pumps_[pi];
  json e = {{"PumpID", p.cfg.id}, {"PumpNumber", p.cfg.number}, {"State", p.state}, {"ReservedFor", 0},
            {"ReservedBy", -1}};
  const Hose* hose = nullptr;
  for (const auto& h : p.hoses)
    if (h.cfg.number == p.currentHose) hose = &h;
  const Delivery* d = nullptr;
  // No delivery is shown when the number is 0, and likewise when the delivery was erased in the
  // meantime, by clearDelivery() or because no fuel flowed. The amounts then read zero.
  if (auto it = deliveries_.find(p.shownDelivery); p.shownDelivery && it != deliveries_.end()) d = &it->second;
  if (hose) {
    const GradeConfig& g = gradeOfTank(tankOfHose(*hose));
    // The level matters for the price before fuel flows. Once there is a delivery, its own level
    // and price are used, so a price change during the flow does not alter the record.
    const int16_t level = p.auth ? p.auth->priceLevel : int16_t{1};
    e.update({{"HoseID", hose->cfg.id}, {"pHoseNumber", hose->cfg.number},
              {"pHosePhysicalNumber", hose->cfg.physicalNumber}, {"pGradeID", g.id}, {"pGradeNumber", g.number},
              {"pGradeName", g.name}, {"pShortGradeName", g.shortName},
              {"pPriceLevel", d ? d->auth.priceLevel : level},
              {"Price", pricePerLitre(d ? d->price : (level == 2 ? hose->price2 : hose->price1))}});
  } else {
    e.update({{"HoseID", 0}, {"pHoseNumber", 0}, {"pHosePhysicalNumber", 0}, {"pGradeID", 0}, {"pGradeNumber", 0},
              {"pGradeName", ""}, {"pShortGradeName", ""}, {"pPriceLevel", 0}, {"Price", 0.0}});
  }
  // The delivery's copy goes first because completeDelivery() resets the pump's authorisation
  // before it emits; the tag, attendant and card client would otherwise vanish from the last
  // record of the sale.
  const Authorisation* auth = d ? &d->auth : (p.auth ? &*p.auth : nullptr);
  // Flow rates are kept in millilitres a minute and shown in litres a minute, 40000 as 40.0. The
  // current rate is zero outside these two states, while the peak stays as long as a delivery is
  // shown.
  const bool flowing = p.state == PumpState::Delivering || p.state == PumpState::Finishing;
  e.update({{"Volume", d ? litres(d->volume) : 0.0},
            {"pValue", d ? reais(d->value) : 0.0},
            {"pStackSize", static_cast<int16_t>(p.stack.size())},
            {"pPumpName", p.cfg.name},
            {"pPhysicalNumber", p.cfg.physicalNumber},
            {"pSide", p.cfg.side},
            {"pAddress", p.cfg.address},
            {"pPriceLevel1", p.cfg.priceLevel1},
            {"pPriceLevel2", p.cfg.priceLevel2},
            {"pPumpType", p.cfg.type},
            {"pPortID", p.cfg.portId},
            {"pAuthMode", p.cfg.authMode},
            {"pStackMode", p.cfg.stackMode},
            {"pPrepayAllowed", p.cfg.prepayAllowed},
            {"pPreauthAllowed", p.cfg.preauthAllowed},
            {"pPriceFormat", p.cfg.priceDspFormat},
            {"pValueFormat", p.cfg.valueDspFormat},
            {"pVolumeFormat", p.cfg.volumeDspFormat},
            {"pTag", auth ? auth->tag : 0},
            {"pAttendantID", auth && auth->attendant ? auth->attendant->id : 0},
            {"pAttendantNumber", auth && auth->attendant ? auth->attendant->number : 0},
            {"pAttendantName", auth && auth->attendant ? auth->attendant->name : ""},
            {"pAttendantTag", auth && auth->attendant ? auth->attendant->tag : 0},
            {"pCardClientID", auth && auth->cardClient ? auth->cardClient->id : 0},
            {"pCardClientNumber", auth && auth->cardClient ? auth->cardClient->number : 0},
            {"pCardClientName", auth && auth->cardClient ? auth->cardClient->name : ""},
            {"pCardClientTag", auth && auth->cardClient ? auth->cardClient->tag : 0},
            {"pCurFlowRate", flowing ? p.cfg.flowRate / 1000.0 : 0.0},
            {"pPeakFlowRate", d ? p.cfg.flowRate / 1000.0 : 0.0}});
  return e;
}

json Forecourt::deliveryEvent(const Delivery& d) const {
  const Pump& p = pumps_[d.pumpIndex];
  const Hose& h = p.hoses[d.hoseIndex];
  const Tank& t = tankOfHose(h);
  const GradeConfig& g = gradeOfTank(t);
  // Decides the date and time figures: a running delivery has no completion date and an age of 0,
  // and its duration counts up to now. The age drops part seconds while the duration rounds, by
  // the 500 added before dividing: 12600 ms is an age of 12 but a duration of 13.
  const bool done = d.state == DeliveryState::Completed;
  const auto& a = d.auth;
  return {{"pDeliveryID", d.id},
          {"pHoseID", h.cfg.id},
          {"pHoseNumber", h.cfg.number},
          {"pHosePhysicalNumber", h.cfg.physicalNumber},
          {"pPumpID", p.cfg.id},
          {"pPumpNumber", p.cfg.number},
          {"pPumpName", p.cfg.name},
          {"pTankID", t.cfg.id},
          {"pTankNumber", t.cfg.number},
          {"pTankName", t.cfg.name},
          {"pGradeID", g.id},
          {"pGradeNumber", g.number},
          {"pGradeName", g.name},
          {"pGradeShortName", g.shortName},
          {"pGradeCode", g.code},
          {"pDeliveryState", d.state},
          {"pDeliveryType", d.type},
          {"pVolume", litres(d.volume)},
          {"pPriceLevel", a.priceLevel},
          {"pPrice", pricePerLitre(d.price)},
          {"pValue", reais(d.value)},
          {"pVolume2", 0.0},
          {"pCompletedDT", done ? d.completedDT : 0.0},
          {"pLockedBy", d.lockedBy},
          {"pReservedBy", -1},
          {"pAttendantID", a.attendant ? a.attendant->id : 0},
          {"pAge", done ? static_cast<int32_t>((nowMs_ - d.completedMs) / 1000) : 0},
          {"pClearedDT", 0.0},
          {"pOldVolumeETot", litres(d.oldVolumeETot)},
          {"pOldVolume2ETot", 0.0},
          {"pOldValueETot", reais(d.oldValueETot)},
          {"pNewVolumeETot", litres(d.newVolumeETot)},
          {"pNewVolume2ETot", 0.0},
          {"pNewValueETot", reais(d.newValueETot)},
          {"pTag", a.tag},
          {"pDuration", static_cast<int32_t>(((done ? d.completedMs : nowMs_) - d.flowStartMs + 500) / 1000)},
          {"pAttendantNumber", a.attendant ? a.attendant->number : 0},
          {"pAttendantName", a.attendant ? a.attendant->name : ""},
          {"pAttendantTag", a.attendant ? a.attendant->tag : 0},
          {"pCardClientID", a.cardClient ? a.cardClient->id : 0},
          {"pCardClientNumber", a.cardClient ? a.cardClient->number : 0},
          {"pCardClientName", a.cardClient ? a.cardClient->name : ""},
          {"pCardClientTag", a.cardClient ? a.cardClient->tag : 0},
          {"pPeakFlowRate", d.peakFlowRate / 1000.0}};
}

json Forecourt::tankStatusEvent(const Tank& t) const {
  // Starts from the same gauge figures as tankProperties() and adds the identity; pState follows
  // from the alarms alone, 2 with any set and 1 with none.
  json e = tankFigures(t);
  const GradeConfig& g = gradeOfTank(t);
  e.update({{"pTankID", t.cfg.id},
            {"pTankNumber", t.cfg.number},
            {"pTankName", t.cfg.name},
            {"pGradeID", g.id},
            {"pGradeName", g.name},
            {"pShortGradeName", g.shortName},
            {"pGaugeID", t.cfg.gaugeId},
            {"pProbeNo", t.cfg.probeNo},
            {"pState", static_cast<int16_t>(t.alarms ? 2 : 1)},
            {"pAlarmsMask", t.alarms}});
  return e;
}

// Volume and value are those of the one delivery, while the ETot members are the hose's running
// counters. It must therefore be built after completeDelivery() has added the delivery to them.
json Forecourt::hoseTotalsEvent(int32_t pi, int32_t hi, const Delivery& d) const {
  const Pump& p = pumps_[pi];
  const Hose& h = p.hoses[hi];
  const Tank& t = tankOfHose(h);
  const GradeConfig& g = gradeOfTank(t);
  return {{"pHoseID", h.cfg.id},          {"pVolume", litres(d.volume)},
          {"pValue", reais(d.value)},     {"pVolumeETot", litres(h.elecVolume)},
          {"pValueETot", reais(h.elecValue)}, {"pHoseNumber", h.cfg.number},
          {"pHosePhysicalNumber", h.cfg.physicalNumber}, {"pPumpID", p.cfg.id},
          {"pPumpNumber", p.cfg.number},  {"pPumpName", p.cfg.name},
          {"pTankID", t.cfg.id},          {"pTankNumber", t.cfg.number},
          {"pTankName", t.cfg.name},      {"pGradeID", g.id},
          {"pGradeName", g.name}};
}

void Forecourt::logEvent(int16_t deviceType, int32_t deviceId, int32_t deviceNumber, const std::string& deviceName,
                         int16_t level, int16_t type, const std::string& description, const Tank* tank) {
  // The tank is optional: with one, its present gauge figures go into the record; without one,
  // those members are 0.0 and the empty object is not read.
  json figures = tank ? tankFigures(*tank) : json::object();
  emit(EventType::LogEvent,
       {{"pLogEventID", nextLogEventId_++},
        {"pDeviceType", deviceType},
        {"pDeviceID", deviceId},
        {"pDeviceNumber", deviceNumber},
        {"pDeviceName", deviceName},
        {"pEventLevel", level},
        {"pEventType", type},
        {"pEventDesc", description},
        {"pGeneratedDT", now()},
        {"pClearedDT", 0.0},
        {"pClearedBy", 0},
        {"pAckedBy", 0},
        {"pVolume", 0.0},
        {"pValue", 0.0},
        {"pProductVolume", tank ? figures["pGaugeVolume"] : json(0.0)},
        {"pProductLevel", tank ? figures["pGaugeLevel"] : json(0.0)},
        {"pWaterLevel", tank ? figures["pGaugeWaterLevel"] : json(0.0)},
        {"pTemperature", tank ? tank->cfg.temperature : 0.0}});
  if (log_) log_("alarm: " + deviceName + ": " + description);
}

void Forecourt::serverEvent(int32_t eventId, const std::string& text) {
  emit(EventType::Server, {{"pEventID", eventId}, {"pEventText", text}});
}

// Sends `count` records, cycling through eight kinds and moving to the next pump after each round
// of eight. With a count of 20 the kinds run twice and then through the first four, on the pumps
// at positions 0, 1 and 2, wrapping round where there are fewer. The station must have a pump, and
// a tank once the second record is due. A count of 0 or less sends just the marker.
std::string Forecourt::emitLoad(int32_t count) {
  constexpr int kKinds = 8;
  for (int32_t i = 0; i < count; ++i) {
    const auto pi = static_cast<int32_t>((i / kKinds) % static_cast<int32_t>(pumps_.size()));
    const Pump& pump = pumps_[pi];
    switch (i % kKinds) {
      case 0:
        emit(EventType::Pump, pumpEvent(pi));
        break;
      case 1:
        emit(EventType::TankStatus, tankStatusEvent(tanks_[static_cast<std::size_t>(i / kKinds) % tanks_.size()]));
        break;
      case 2:
        emit(EventType::ZigBeeStatus, {{"pPortID", pump.cfg.portId},
                                       {"pZBAddress", int64_t{0x0013A20040A10000} + pump.cfg.slotZigBeeId},
                                       {"pLQI", int16_t{250}},
                                       {"pRSSI", int16_t{-45}},
                                       {"pParZBAddress", int64_t{0x0013A20040A10000}},
                                       {"ZBChannel", int16_t{15}},
                                       {"pMemBlocks", int16_t{0}},
                                       {"pMemFree", int16_t{1800}}});
        break;
      case 3:
        logEvent(1, pump.cfg.id, pump.cfg.number, pump.cfg.name, 1, 9, "Evento de carga", nullptr);
        break;
      case 4:
        emit(EventType::Client, {{"pClientID", 0}, {"pEventID", 9}, {"pEventText", "Evento de carga"}});
        break;
      case 5:
        emit(EventType::DeliveryCleared, {{"pDeliveryID", 0}, {"pClearedBy", 0}, {"pClearedDT", now()}});
        break;
      case 6:
        // This case does more than send a record: readCard() stores a card read and learns the
        // tag. Adding i gives each one in the batch a tag of its own.
        readCard(pump.cfg.number, CardType::UnknownTag, 0x00E2000017221101LL + i, "", 0);
        break;
      default:
        serverEvent(102, "Evento de carga");
        break;
    }
  }
  // The counter makes the marker differ from batch to batch. It is sent last and returned, so a
  // caller who sees it among the events knows that the batch before it has been emitted.
  const std::string marker = "EmitEvents " + std::to_string(++loadBatches_);
  serverEvent(101, marker);
  return marker;
}

void Forecourt::emitZigBee() {
  // One status report per radio device; the link figures wander a little, drawn from a
  // generator of their own so that they do not disturb the traffic's draws.
  std::vector<int32_t> devices;
  // Pumps may share a radio device, which then reports once; the ID 0 means that the pump has
  // none.
  for (const auto& p : pumps_)
    if (p.cfg.slotZigBeeId && std::find(devices.begin(), devices.end(), p.cfg.slotZigBeeId) == devices.end())
      devices.push_back(p.cfg.slotZigBeeId);
  for (int32_t device : devices) {
    // One step of a linear congruential generator that wraps at 64 bits. The top five bits are
    // taken because the low bits of such a generator repeat after short cycles. The figures stay
    // within 193 to 255 for pLQI, -73 to -42 for pRSSI and 1800 to 1831 for pMemFree.
    zigBeeNoise_ = zigBeeNoise_ * 6364136223846793005ull + 1442695040888963407ull;
    const auto noise = static_cast<int32_t>(zigBeeNoise_ >> 59);  // 0..31
    int32_t port = 0;
    // Where several pumps share the device, the port of the last one is reported.
    for (const auto& p : pumps_)
      if (p.cfg.slotZigBeeId == device) port = p.cfg.portId;
    emit(EventType::ZigBeeStatus, {{"pPortID", port},
                                   {"pZBAddress", int64_t{0x0013A20040A10000} + device},
                                   {"pLQI", static_cast<int16_t>(255 - noise * 2)},
                                   {"pRSSI", static_cast<int16_t>(-42 - noise)},
                                   {"pParZBAddress", int64_t{0x0013A20040A10000}},
                                   {"ZBChannel", int16_t{15}},
                                   {"pMemBlocks", int16_t{0}},
                                   {"pMemFree", static_cast<int16_t>(1800 + noise)}});
  }
}

// ---------------------------------------------------------------- pump state machine

void Forecourt::setState(int32_t pi, int16_t state, int64_t timerMs) {
  // Changes of pump state go through here, which keeps state, timer and record together. A
  // negative timer disarms the old one, so it cannot fire in a state it was not meant for. The
  // record goes out last and shows the hose, delivery and authorisation as they are, so callers
  // must set those before the call.
  Pump& p = pumps_[pi];
  p.state = state;
  p.timerDueMs = timerMs >= 0 ? nowMs_ + timerMs : -1;
  emit(EventType::Pump, pumpEvent(pi));
}

// Refuses an authorisation before anything is changed. The stack test keeps a pump from selling on
// while its completed deliveries wait: with a limit of 2, two deliveries not yet cleared block it
// until clearDelivery() takes one away. States not listed here, such as those with fuel flowing or
// a finished sale with the nozzle still up, are refused.
void Forecourt::checkCanAuthorise(const Pump& p) const {
  if (!p.online) fail(Result::PumpOffline);
  if (static_cast<int32_t>(p.stack.size()) >= p.cfg.stackLimit)
    fail(Result::InvalidPumpState, "the pump's delivery stack is full");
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
      fail(Result::InvalidPumpState, "the pump is delivering");
  }
}

// Stores the authorisation and moves the pump on as far as its nozzle allows. Callers run
// checkCanAuthorise() first, since the states it refuses are not handled here.
void Forecourt::applyAuthorisation(int32_t pi, Authorisation auth) {
  Pump& p = pumps_[pi];
  p.auth = std::move(auth);
  // Bit n-1 of the mask stands for hose number n, so hose 3 needs the bit worth 4. The position in
  // liftedHose is turned into the hose's number first, as the two need not agree.
  const bool hoseAllowed = p.liftedHose && (p.auth->hoseMask >> (p.hoses[p.liftedHose - 1].cfg.number - 1) & 1);
  switch (p.state) {
    case PumpState::Idle:
    case PumpState::PriceChange:
    case PumpState::EndOfTransaction:
      // Takes the previous sale off the display, which may still be showing at the end of a
      // transaction.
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
      // The new authorisation does not cover the lifted hose, so the start is called off and its
      // timer disarmed. If it does cover it, the timer runs on and startFlow() picks up the new
      // terms.
      if (!hoseAllowed) setState(pi, PumpState::WaitingAuthorisation);
      break;
    default:  // already authorised: the new authorisation replaces the old one
      break;
  }
}

// Checks the client's terms and turns them into whole centavos or millilitres. It reads the pump's
// hoses but changes nothing, so a refusal leaves an earlier authorisation in force.
Authorisation Forecourt::limitedAuthorisation(int16_t deliveryType, int16_t limitType, double value, int16_t hoseMask,
                                              int16_t priceLevel, int32_t clientId, const Pump& p) const {
  Authorisation a;
  a.deliveryType = deliveryType;
  a.limitType = limitType;
  a.byClient = clientId;
  if (limitType < LimitType::None || limitType > LimitType::Volume)
    fail(Result::InvalidParameter, "LimitType must be 1 (none), 2 (money) or 3 (volume)");
  // Needed before the range tests: NaN compares false with both bounds and would slip through
  // them. It applies even when the limit type is none and the value is not used.
  if (!std::isfinite(value)) fail(Result::InvalidParameter, "Value must be a finite number");
  if (limitType == LimitType::Money) {
    if (value < 0.01 || value > 9999.99) fail(Result::InvalidParameter, "a money preset runs from 0.01 to 9999.99");
    // 50.00 becomes 5000 centavos; from here on the limit is compared in whole units.
    a.moneyLimit = roundScaled(value, 100.0);
  } else if (limitType == LimitType::Volume) {
    if (value < 0.001 || value > 9999.999) fail(Result::InvalidParameter, "a volume preset runs from 0.001 to 9999.999");
    a.volumeLimit = roundScaled(value, 1000.0);
  }
  if (priceLevel != 1 && priceLevel != 2) fail(Result::InvalidParameter, "PriceLevel must be 1 or 2");
  a.priceLevel = priceLevel;
  // 255 stands for all hoses, whatever number the pump has. Other masks may name existing hoses
  // only: with hoses 1, 2 and 3 the existing bits make 7, so 5 allows hoses 1 and 3, while 8 and 0
  // are refused.
  if (hoseMask == 255) {
    a.hoseMask = 0xFF;
  } else {
    uint16_t existing = 0;
    for (const auto& h : p.hoses) existing |= static_cast<uint16_t>(1u << (h.cfg.number - 1));
    if (hoseMask <= 0 || (hoseMask & ~existing)) fail(Result::InvalidParameter, "Hose names no hose of this pump");
    a.hoseMask = static_cast<uint16_t>(hoseMask);
  }
  return a;
}

void Forecourt::authorise(int32_t pumpId, int32_t clientId) {
  const int32_t pi = pumpIndexById(pumpId);
  checkCanAuthorise(pumps_[pi]);
  // Keeps the default terms of Authorisation and records just who gave it.
  Authorisation a;
  a.byClient = clientId;
  applyAuthorisation(pi, a);
}

void Forecourt::loadPreset(int32_t pumpId, int16_t limitType, double value, int16_t hoseMask, int16_t priceLevel,
                           int32_t clientId) {
  const int32_t pi = pumpIndexById(pumpId);
  // The type travels with the delivery, and clearDelivery() later demands the same one. An
  // authorisation without a limit therefore has to be cleared as Normal and not as Preset.
  const int16_t type = limitType == LimitType::None ? DeliveryType::Normal : DeliveryType::Preset;
  // The terms are checked before the pump's state, so a wrong parameter is reported as such even
  // when the pump is busy as well.
  Authorisation a = limitedAuthorisation(type, limitType, value, hoseMask, priceLevel, clientId, pumps_[pi]);
  checkCanAuthorise(pumps_[pi]);
  applyAuthorisation(pi, std::move(a));
}

// Authorises by card. The card must have been read by readCard() before, at whichever pump; its
// latest read decides whether it is an attendant, a client or refused.
void Forecourt::tagAuthorise(int32_t pumpId, int64_t tag, int16_t limitType, double value, int16_t hoseMask,
                             int16_t priceLevel, int32_t clientId) {
  const int32_t pi = pumpIndexById(pumpId);
  Authorisation a = limitedAuthorisation(DeliveryType::Tag, limitType, value, hoseMask, priceLevel, clientId, pumps_[pi]);
  // Must come before the card test: that test deletes stored reads, which should not happen when
  // the pump could not have been authorised anyway.
  checkCanAuthorise(pumps_[pi]);
  auto known = knownTags_.find(tag);
  const int16_t type = known == knownTags_.end() ? CardType::UnknownTag : known->second.cardType;
  if (type != CardType::Attendant && type != CardType::Client) {
    // A blocked, wrong-shift or unknown card never authorises a pump. Its stored reads at
    // this pump are used up, so that a client working through the reads moves on.
    for (auto it = cardReads_.begin(); it != cardReads_.end();)
      it = (it->second.tag == tag && it->second.pumpIndex == pi) ? cardReads_.erase(it) : std::next(it);
    fail(Result::CardRefused, "card type " + std::to_string(type));
  }
  a.tag = tag;
  // The iterator is valid here, because a tag that was not found counts as UnknownTag and has left
  // through fail() above.
  const CardRead& r = known->second;
  CardHolder holder{r.parentId, r.number, r.name, tag};
  if (type == CardType::Attendant) a.attendant = holder; else a.cardClient = holder;
  applyAuthorisation(pi, std::move(a));
}

// Undoes an authorisation, or stops the flow if fuel is already running. A stopped delivery is
// booked like any other, and the pump stays Finished until the nozzle is hung up.
void Forecourt::cancelAuthorise(int32_t pumpId) {
  const int32_t pi = pumpIndexById(pumpId);
  Pump& p = pumps_[pi];
  if (!p.online) fail(Result::PumpOffline);
  switch (p.state) {
    case PumpState::Authorised:
      p.auth.reset();
      setState(pi, PumpState::Idle);
      break;
    case PumpState::Starting:
      p.auth.reset();
      // The nozzle is still lifted, so the pump goes back to waiting and not to idle. The state
      // change also disarms the start timer, which would otherwise let fuel flow.
      setState(pi, PumpState::WaitingAuthorisation);
      break;
    case PumpState::Delivering:
    case PumpState::Finishing:
      completeDelivery(pi, PumpState::Finished);
      break;
    default:
      fail(Result::InvalidPumpState, "the pump is neither authorised nor delivering");
  }
}

// Called when the Starting timer runs out. A nozzle is lifted then, because Starting is entered
// with a lifted hose, and hanging up or going offline leaves that state and disarms the timer.
void Forecourt::startFlow(int32_t pi) {
  Pump& p = pumps_[pi];
  const int32_t hi = p.liftedHose - 1;
  const Hose& h = p.hoses[hi];
  Delivery d;
  d.id = nextDeliveryId_++;
  d.pumpIndex = pi;
  d.hoseIndex = hi;
  // Copied, because the pump's own authorisation is reset at completion while the delivery needs
  // its limits, tag and holder until it is cleared.
  d.auth = p.auth ? *p.auth : Authorisation{};
  d.type = d.auth.deliveryType;
  d.price = d.auth.priceLevel == 2 ? h.price2 : h.price1;  // fixed for the whole delivery
  d.flowStartMs = nowMs_;
  d.peakFlowRate = p.cfg.flowRate;
  // Stored before setState(), whose record looks the delivery up by the ID in shownDelivery.
  deliveries_[d.id] = d;
  p.activeDelivery = d.id;
  p.shownDelivery = d.id;
  setState(pi, PumpState::Delivering);
}

Millilitres Forecourt::pumpCurrentVolume(int32_t index) const {
  const Pump& p = pumps_[index];
  return p.activeDelivery ? deliveries_.at(p.activeDelivery).volume : 0;
}

// Recomputes the delivered amount from the start time at each step, instead of adding to it, so
// roundings do not pile up. The flow is capped by the fuel left in the tank and by the preset;
// reaching the cap completes the delivery.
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
  // A tank's volume falls when a delivery completes and not while it runs, so what others have
  // drawn so far is taken off here. With 10000 mL in the tank and 6000 mL drawn by another pump,
  // 4000 mL are left. When the other delivery completes, its amount moves from one term to the
  // other and the cap does not jump.
  Millilitres cap = std::max<Millilitres>(0, tank.volume - drawnElsewhere);
  bool moneyCap = false;
  if (d.auth.limitType == LimitType::Volume) cap = std::min(cap, d.auth.volumeLimit);
  if (d.auth.limitType == LimitType::Money) {
    const Millilitres forMoney = volumeFor(d.auth.moneyLimit, d.price);
    // On a tie the money limit wins, so that the sale ends at exactly the preset amount.
    if (forMoney <= cap) {
      cap = forMoney;
      moneyCap = true;
    }
  }
  // Multiplied before dividing, to keep the fraction of a minute: 40000 mL a minute for 1500 ms
  // give 1000 mL.
  const Millilitres flowed = static_cast<Millilitres>(p.cfg.flowRate) * (nowMs_ - d.flowStartMs) / 60000;
  d.volume = std::min(flowed, cap);
  const bool capReached = flowed >= cap;
  // A sale stopped by its money preset is charged that amount as it stands. Worked out from whole
  // millilitres it could miss it: at 99.999 a litre, one millilitre is worth about 10 centavos.
  d.value = (capReached && moneyCap) ? d.auth.moneyLimit : valueOf(d.volume, d.price);
  if (capReached) {
    completeDelivery(pi, PumpState::Finished);
  } else if (p.state == PumpState::Delivering && d.auth.limitType != LimitType::None &&
             cap - flowed <= static_cast<Millilitres>(p.cfg.flowRate) * kFinishingFlowMs / 60000) {
    // Slows down within two seconds' flow of the cap, 1333 mL at 40000 mL a minute. A delivery
    // without a preset does not pass through this state, even when the tank runs out.
    setState(pi, PumpState::Finishing);
  }
}

// Ends the pump's running delivery and books it. There must be one: deliveries_.at() throws for
// the ID 0. The records go out in a fixed order: pump, delivery, hose totals, then the tank, with
// a log event before it if the tank has just run low.
void Forecourt::completeDelivery(int32_t pi, int16_t nextState) {
  Pump& p = pumps_[pi];
  const int32_t id = p.activeDelivery;
  p.activeDelivery = 0;
  p.auth.reset();
  Delivery& d = deliveries_.at(id);
  // Just the end of a transaction passes by itself; Finished waits for the nozzle and
  // NotResponding for the pump to come back.
  const int64_t timer = nextState == PumpState::EndOfTransaction ? kEndOfTransactionMs : -1;
  if (d.volume == 0) {  // the nozzle went back before any fuel was measured: nothing to record
    // From here d refers to an erased entry, hence the early return. shownDelivery still holds the
    // ID, which pumpEvent() then does not find, so the pump shows zero amounts.
    deliveries_.erase(id);
    setState(pi, nextState, timer);
    return;
  }
  Hose& h = p.hoses[d.hoseIndex];
  Tank& tank = tankOfHose(h);
  d.state = DeliveryState::Completed;
  d.completedMs = nowMs_;
  d.completedDT = now();
  // The old totals must be taken before the counters grow and the new ones after, so that their
  // difference is exactly this delivery.
  d.oldVolumeETot = h.elecVolume;
  d.oldValueETot = h.elecValue;
  h.elecVolume += d.volume;
  h.elecValue += d.value;
  h.theoVolume += d.volume;
  // Volume times price, while the electronic counter above takes the charged value. The two differ
  // when a money preset fixed the charge.
  h.theoValue += valueOf(d.volume, d.price);
  d.newVolumeETot = h.elecVolume;
  d.newValueETot = h.elecValue;
  // The delivery is marked completed above and leaves the tank here, with no record sent in
  // between; updateFlow() of another pump thus counts its fuel once.
  tank.volume -= d.volume;
  // Put on the stack before setState(), so that the pump's record already carries the new stack
  // size.
  p.stack.push_back(id);
  setState(pi, nextState, timer);
  if (log_) {
    log_("delivery " + std::to_string(id) + " completed: pump " + std::to_string(p.cfg.number) + " hose " +
         std::to_string(h.cfg.number) + ", " + std::to_string(d.volume) + " mL, " + std::to_string(d.value) +
         " centavos, type " + std::to_string(d.type));
  }
  emit(EventType::Delivery, deliveryEvent(d));
  emit(EventType::HoseTotals, hoseTotalsEvent(pi, d.hoseIndex, d));
  // Runs before the tank's record, which then shows an alarm raised by this very delivery.
  checkTankLevel(tank);
  emit(EventType::TankStatus, tankStatusEvent(tank));
}

void Forecourt::checkTankLevel(Tank& tank) {
  // Below a tenth of the capacity, tested without division: a 15000 L tank is low under 1500 L.
  // The bit is set and reported once, and stays until raiseTankAlarm() replaces the mask. If that
  // clears it while the tank is still low, the next delivery reports it again.
  const bool low = tank.volume * 10 < tank.cfg.capacity;
  if (low && !(tank.alarms & TankAlarm::LowProduct)) {
    tank.alarms |= TankAlarm::LowProduct;
    logEvent(2, tank.cfg.id, tank.cfg.number, tank.cfg.name, 2, 4, "Nível baixo de produto", &tank);
  }
}

// ---------------------------------------------------------------- the simulated field

void Forecourt::liftNozzle(int32_t pumpNumber, int32_t hoseNumber) {
  const int32_t pi = pumpIndexByNumber(pumpNumber);
  Pump& p = pumps_[pi];
  int32_t hi = -1;
  for (size_t j = 0; j < p.hoses.size(); ++j)
    if (p.hoses[j].cfg.number == hoseNumber) hi = static_cast<int32_t>(j);
  if (hi < 0) fail(Result::NotFound, "pump " + std::to_string(pumpNumber) + " has no hose " + std::to_string(hoseNumber));
  if (!p.online) fail(Result::PumpOffline);
  if (p.liftedHose) fail(Result::InvalidPumpState, "a nozzle is already lifted");
  // A Finished pump is not among these: its nozzle has to be hung up first. Lifting during a price
  // change or at the end of a transaction cuts that display short, as the new state replaces its
  // timer.
  switch (p.state) {
    case PumpState::Idle:
    case PumpState::PriceChange:
    case PumpState::EndOfTransaction:
    case PumpState::Authorised:
      break;
    default:
      fail(Result::InvalidPumpState);
  }
  // Position plus 1 here, the configured number in the next line; the record and the hose mask go
  // by the number.
  p.liftedHose = hi + 1;
  p.currentHose = hoseNumber;
  p.shownDelivery = 0;
  // An authorisation for another hose is kept, but the pump calls and waits like an unauthorised
  // one. A new authorisation that covers this hose starts it.
  if (p.state == PumpState::Authorised && (p.auth->hoseMask >> (hoseNumber - 1) & 1)) {
    setState(pi, PumpState::Starting, kStartingMs);
  } else {
    setState(pi, PumpState::Call, kCallToWaitingMs);
  }
}

void Forecourt::hangNozzle(int32_t pumpNumber) {
  const int32_t pi = pumpIndexByNumber(pumpNumber);
  Pump& p = pumps_[pi];
  if (!p.online) fail(Result::PumpOffline);
  if (!p.liftedHose) fail(Result::InvalidPumpState, "no nozzle is lifted");
  // Cleared for all cases below, so that the next liftNozzle() is accepted.
  p.liftedHose = 0;
  switch (p.state) {
    case PumpState::Delivering:
    case PumpState::Finishing:
      // Still flowing, so the delivery is booked now. The totals stay on display until step()
      // returns the pump to idle.
      completeDelivery(pi, PumpState::EndOfTransaction);
      break;
    case PumpState::Finished:
      // The delivery was booked when the flow stopped, so what remains is to show the end of the
      // transaction.
      setState(pi, PumpState::EndOfTransaction, kEndOfTransactionMs);
      break;
    default:  // before fuel flows, hanging up cancels the authorisation
      p.auth.reset();
      p.currentHose = 0;
      p.shownDelivery = 0;
      setState(pi, PumpState::Idle);
  }
}

// Plays a card held to a pump's reader. Each call stores a new read, even for the same tag, and no
// pump is authorised by it: that takes a tagAuthorise() with the tag.
int32_t Forecourt::readCard(int32_t pumpNumber, int16_t cardType, int64_t tag, const std::string& name, int32_t number) {
  const int32_t pi = pumpIndexByNumber(pumpNumber);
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
  // A client card with number 7 gets the parent 4007, and an attendant's with the same number
  // 3007. For other card types the parent keeps its default.
  if (cardType == CardType::Client || cardType == CardType::BlockedClient) r.parentId = 4000 + number;
  cardReads_[r.id] = r;
  // The latest read of a tag replaces what was known of it, so a card read again as blocked is
  // refused from then on.
  knownTags_[tag] = r;
  emit(EventType::CardRead, {{"pCardReadID", r.id},
                             {"pNumber", r.number},
                             {"pName", r.name},
                             {"PumpID", pumps_[pi].cfg.id},
                             {"pCardType", r.cardType},
                             {"pParentID", r.parentId},
                             {"pTag", r.tag},
                             {"pTimeStamp", r.timeStamp}});
  return r.id;
}

void Forecourt::deleteCardRead(int32_t id) {
  // Removes the stored read but not the entry in knownTags_, so the tag can still authorise a pump
  // afterwards.
  if (!cardReads_.erase(id)) fail(Result::NotFound, "no card read with ID " + std::to_string(id));
}

void Forecourt::setPumpOnline(int32_t pumpNumber, bool online) {
  const int32_t pi = pumpIndexByNumber(pumpNumber);
  Pump& p = pumps_[pi];
  // Nothing changed, so no record and no log event are sent.
  if (p.online == online) return;
  if (!online) {
    // Fuel already delivered is booked before the pump is cut off. This sends one NotResponding
    // record with the delivery's hose; the one below follows after hose and authorisation are
    // cleared.
    if (p.activeDelivery) completeDelivery(pi, PumpState::NotResponding);
    p.online = false;
    p.liftedHose = 0;
    p.currentHose = 0;
    p.auth.reset();
    setState(pi, PumpState::NotResponding);
    logEvent(1, p.cfg.id, p.cfg.number, p.cfg.name, 3, 1, "Bomba não responde", nullptr);
  } else {
    p.online = true;
    // The pump comes back idle with no nozzle lifted and no authorisation, as they were dropped
    // when it went offline. Its stack of completed deliveries is kept.
    setState(pi, PumpState::Idle);
    logEvent(1, p.cfg.id, p.cfg.number, p.cfg.name, 1, 2, "Bomba voltou a responder", nullptr);
  }
}

// Replaces the whole mask and does not add to it: 0 clears all alarms, the low product one
// included. The tank's volume is not touched, so an alarm set here need not match its level.
void Forecourt::raiseTankAlarm(int32_t tankNumber, int32_t mask) {
  const int32_t ti = tankIndexByNumber(tankNumber);
  if (mask < 0 || mask > TankAlarm::All) fail(Result::InvalidParameter, "Mask runs from 0 to 15");
  Tank& t = tanks_[ti];
  t.alarms = mask;
  logEvent(2, t.cfg.id, t.cfg.number, t.cfg.name, static_cast<int16_t>(mask ? 3 : 1), 3,
           mask ? "Alarme de tanque, máscara " + std::to_string(mask) : std::string("Alarmes do tanque normalizados"), &t);
  emit(EventType::TankStatus, tankStatusEvent(t));
}

// ---------------------------------------------------------------- deliveries and prices

void Forecourt::lockDelivery(int32_t id, int32_t clientId) {
  // A lock holder of -1 means that the delivery is free. Locking it again for the same client
  // succeeds and changes nothing, so a repeated call does no harm.
  Delivery& d = deliveryById(id);
  if (d.state != DeliveryState::Completed) fail(Result::DeliveryNotComplete);
  if (d.lockedBy == clientId) return;
  if (d.lockedBy != -1) fail(Result::LockedByOtherClient, "held by client " + std::to_string(d.lockedBy));
  d.lockedBy = clientId;
}

// Removes a completed delivery for good. The client must hold its lock and name its type, and each
// failed test has its own result code; nothing is changed until all have passed.
void Forecourt::clearDelivery(int32_t id, int16_t deliveryType, int32_t clientId) {
  Delivery& d = deliveryById(id);
  if (d.state != DeliveryState::Completed) fail(Result::DeliveryNotComplete);
  if (d.lockedBy == -1) fail(Result::NotLockedByClient);
  if (d.lockedBy != clientId) fail(Result::LockedByOtherClient, "held by client " + std::to_string(d.lockedBy));
  if (d.type != deliveryType) fail(Result::WrongDeliveryType, "the delivery's type is " + std::to_string(d.type));
  // Copied because d is gone once the delivery is erased, while the pump's record still has to be
  // sent.
  const int32_t pi = d.pumpIndex;
  auto& stack = pumps_[pi].stack;
  // Frees a place on the stack, which lets checkCanAuthorise() accept a pump that was full.
  stack.erase(std::remove(stack.begin(), stack.end(), id), stack.end());
  deliveries_.erase(id);
  emit(EventType::DeliveryCleared, {{"pDeliveryID", id}, {"pClearedBy", clientId}, {"pClearedDT", now()}});
  emit(EventType::Pump, pumpEvent(pi));  // its stack is one shorter
}

void Forecourt::releaseLocks(int32_t clientId) {
  // Other clients cannot lock or clear a delivery while this one holds it; the deliveries
  // themselves stay, free for the next client.
  for (auto& [id, d] : deliveries_)
    if (d.lockedBy == clientId) d.lockedBy = -1;
}

// Sets both prices of a hose, in thousandths: 5.499 is kept as 5499. Both are checked before
// either is stored, so a wrong second price leaves the first as it was. The duration and price
// types are checked but do not affect what is stored.
void Forecourt::setHosePrices(int32_t hoseId, int16_t durationType, int16_t priceType, double price1, double price2) {
  const auto [pi, hi] = hoseIndexById(hoseId);
  if (durationType != 1 && durationType != 2) fail(Result::InvalidParameter, "DurationType must be 1 or 2");
  if (priceType != 1 && priceType != 2) fail(Result::InvalidParameter, "PriceType must be 1 or 2");
  for (double price : {price1, price2}) {
    if (!std::isfinite(price) || price < 0.001 || price > 99.999 || !hasAtMostThreeDecimals(price))
      fail(Result::InvalidParameter, "a price runs from 0.001 to 99.999 with at most three decimals");
  }
  Hose& h = pumps_[pi].hoses[hi];
  // A running delivery keeps the price it started with; the new prices apply from the next one.
  h.price1 = roundScaled(price1, 1000.0);
  h.price2 = roundScaled(price2, 1000.0);
  // Just an idle pump shows the change, for a second. In other states the prices are stored
  // without a record; an authorised pump uses them too, because startFlow() reads the price when
  // fuel begins to flow.
  if (pumps_[pi].state == PumpState::Idle) setState(pi, PumpState::PriceChange, kPriceChangeMs);
}

// ---------------------------------------------------------------- for the traffic

int16_t Forecourt::pumpStateAt(int32_t index) const { return pumps_[index].state; }
// The index in these look-ups is a position from 0 to pumpCount() - 1, not an ID or a number, and
// the caller must keep it in that range.
bool Forecourt::pumpOnlineAt(int32_t index) const { return pumps_[index].online; }
bool Forecourt::pumpNozzleUp(int32_t index) const { return pumps_[index].liftedHose != 0; }
bool Forecourt::pumpStackFull(int32_t index) const {
  return static_cast<int32_t>(pumps_[index].stack.size()) >= pumps_[index].cfg.stackLimit;
}

// ---------------------------------------------------------------- the whole state

json Forecourt::state() const {
  // Gives the whole state in its stored units (millilitres, centavos, thousandths), so that two
  // states can be compared without rounding. Pumps and hoses are named by their configured numbers
  // and not by their positions in the vectors.
  json pumps = json::array(), hoses = json::array(), tanks = json::array(), deliveries = json::array(),
       reads = json::array();
  for (const auto& p : pumps_) {
    // Stays null for a pump without an authorisation, which tells it apart from one authorised
    // without limits.
    json auth = nullptr;
    if (p.auth)
      auth = {{"DeliveryType", p.auth->deliveryType}, {"LimitType", p.auth->limitType},
              {"MoneyLimitCentavos", p.auth->moneyLimit}, {"VolumeLimitMl", p.auth->volumeLimit},
              {"HoseMask", p.auth->hoseMask}, {"PriceLevel", p.auth->priceLevel}, {"Tag", p.auth->tag},
              {"ByClient", p.auth->byClient}};
    pumps.push_back({{"Number", p.cfg.number}, {"ID", p.cfg.id}, {"State", p.state}, {"Online", p.online},
                     {"LiftedHose", p.liftedHose ? p.hoses[p.liftedHose - 1].cfg.number : 0},
                     {"CurrentHose", p.currentHose}, {"Stack", p.stack}, {"Authorisation", auth},
                     {"ActiveDelivery", p.activeDelivery}});
    for (const auto& h : p.hoses)
      hoses.push_back({{"ID", h.cfg.id}, {"Pump", p.cfg.number}, {"Number", h.cfg.number},
                       {"Tank", h.cfg.tankNumber}, {"Price1Milli", h.price1}, {"Price2Milli", h.price2},
                       {"ElecVolumeMl", h.elecVolume}, {"ElecValueCentavos", h.elecValue},
                       {"TheoVolumeMl", h.theoVolume}, {"TheoValueCentavos", h.theoValue}});
  }
  for (const auto& t : tanks_)
    tanks.push_back({{"Number", t.cfg.number}, {"ID", t.cfg.id}, {"VolumeMl", t.volume},
                     {"CapacityMl", t.cfg.capacity}, {"AlarmsMask", t.alarms}});
  for (const auto& [id, d] : deliveries_)
    deliveries.push_back({{"ID", id}, {"Pump", pumps_[d.pumpIndex].cfg.number},
                          {"Hose", pumps_[d.pumpIndex].hoses[d.hoseIndex].cfg.number}, {"State", d.state},
                          {"Type", d.type}, {"VolumeMl", d.volume}, {"ValueCentavos", d.value},
                          {"PriceMilli", d.price}, {"PriceLevel", d.auth.priceLevel}, {"LockedBy", d.lockedBy},
                          {"Tag", d.auth.tag}, {"CompletedMs", d.completedMs}});
  for (const auto& [id, r] : cardReads_)
    reads.push_back({{"ID", id}, {"Pump", pumps_[r.pumpIndex].cfg.number}, {"CardType", r.cardType},
                     {"Tag", r.tag}, {"Name", r.name}, {"Number", r.number}});
  // The two next IDs are the ones that the following delivery and card read will get.
  return {{"ClockMs", nowMs_}, {"DateTime", now()}, {"Pumps", pumps}, {"Hoses", hoses}, {"Tanks", tanks},
          {"Deliveries", deliveries}, {"CardReads", reads}, {"NextDeliveryID", nextDeliveryId_},
          {"NextCardReadID", nextCardReadId_}};
}

}  // namespace pomra::server
