/*
 * Turns the live forecourt into JSON in three ways: event records written as text, property
 * documents returned to calls, and a whole-state snapshot with raw integer figures. The renderer
 * runs start, then one begin per record, then finish, which slices a single shared text buffer
 * into one view per record. Members that an event and a call have in common are written by
 * templates, which take either the text writer or a document builder. Forecourt data is only read
 * here, through references and indices that have to stay valid for the length of a call.
 */
#include "Records.h"

#include <array>
#include <cmath>

namespace pomra::server::wire {

using nlohmann::json;
using Pump = Forecourt::Pump;
using Hose = Forecourt::Hose;
using Tank = Forecourt::Tank;

namespace {

// Builds a document member by member, for the records that the calls return as
// documents; the events write the same members as text with a JsonWriter.
struct ObjectBuilder {
  // Set to an empty object because a default json is null, and a builder given no members should
  // still yield an object.
  json object = json::object();
  template <class T>
  ObjectBuilder& field(std::string_view name, const T& v) {
    // Assignment means that a name given twice keeps its last value. Returning the builder lets
    // the shared templates chain calls exactly as they do on a JsonWriter.
    object[std::string(name)] = v;
    return *this;
  }
};

// Level of a horizontal cylinder holding a fraction of its volume, as a fraction of its diameter.
double solveLevelFraction(double volumeFraction) {
  // An angle a covers (a - sin a) / 2π of the circle's area, which grows steadily from 0 to 1 as a
  // goes from 0 to 2π, so bisection always closes in on the one answer.
  double lo = 0, hi = 2 * M_PI;  // the angle the liquid surface subtends at the axis
  // Sixty halvings shrink the interval from 2π to about 5e-18, finer than a double needs here, so
  // there is no tolerance to test and the cost is fixed.
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2;
    if ((mid - std::sin(mid)) / (2 * M_PI) < volumeFraction) lo = mid; else hi = mid;
  }
  // Half the angle gives the height of the surface. A fraction of 0.5 settles at angle π and gives
  // level 0.5, while 0.25 settles near 2.31 and gives about 0.298: a quarter of the volume stands
  // higher than a quarter of the diameter.
  return (1 - std::cos(lo / 2)) / 2;
}

// Fractions at or beyond the ends are answered directly, so a tank holding more than its capacity
// shows a level of one full diameter, and only values between 0 and 1 reach the cache and the
// bisection.
double cylinderLevelFraction(double volumeFraction) {
  if (volumeFraction <= 0) return 0;
  if (volumeFraction >= 1) return 1;
  // The bisection below is dear, and the tanks report the same few fractions over
  // and over (volumes move only with deliveries): remember the last ones.
  struct Solved {
    // The -1 marks an unused slot: it cannot match, since fractions of 0 or less have already
    // returned.
    double fraction = -1, level = 0;
  };
  // Each thread has its own slots and its own counter, so no lock is needed.
  thread_local std::array<Solved, 16> solved;
  thread_local size_t next = 0;
  // Exact comparison of doubles is enough, because the same volume and capacity divide to the same
  // bits every time. A near miss merely costs another bisection.
  for (const Solved& s : solved)
    if (s.fraction == volumeFraction) return s.level;
  // The slots are overwritten in turn, oldest first: the 17th distinct fraction takes the place of
  // the first. Hits do not renew a slot.
  Solved& slot = solved[next++ % solved.size()];
  slot = {volumeFraction, solveLevelFraction(volumeFraction)};
  return slot.level;
}

// Rounds to one decimal, halves away from zero: 1234.56 becomes 12345.6, then 12346, then 1234.6.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

// A tank's figures as the wire shows them: volumes in litres, levels and diameter in millimetres.
// It is worked out once per record so that events and calls give the same numbers.
struct TankFigures {
  double volume, tcVolume, ullage, temperature, productLevel, waterVolume, waterLevel, capacity, diameterMm;
};

// The corrected volume is rounded to three decimals: 10000 litres at 25 degrees is multiplied by 1
// - 0.00095 * 10 = 0.9905 and gives 9905. Below 15 degrees the factor exceeds 1 and the corrected
// volume is the larger one.
TankFigures tankFigures(const Tank& t) {
  TankFigures r{};
  r.capacity = litres(t.cfg.capacity);
  r.volume = litres(t.volume);
  r.diameterMm = t.cfg.diameter * 1000.0;
  // Volume corrected to 15 degrees with the expansion of a light fuel.
  r.tcVolume = std::round(r.volume * (1.0 - 0.00095 * (t.cfg.temperature - 15.0)) * 1000.0) / 1000.0;
  // The free space is what product and water together leave. The subtraction is done in the stored
  // units and converted once.
  r.ullage = litres(t.cfg.capacity - t.volume - t.cfg.waterVolume);
  r.temperature = t.cfg.temperature;
  // Water is added to the product because this level is the height of the product's surface above
  // the tank's bottom, not the thickness of the product layer. A tank 2.5 m across and half full
  // in total gives 1250.0. The casts come before the division to keep its fractional part.
  r.productLevel = round1(r.diameterMm * cylinderLevelFraction(static_cast<double>(t.volume + t.cfg.waterVolume) /
                                                               static_cast<double>(t.cfg.capacity)));
  r.waterVolume = litres(t.cfg.waterVolume);
  // The water's own level takes the water volume alone, so it is at or below the product level
  // whenever the product volume is not negative.
  r.waterLevel = round1(r.diameterMm * cylinderLevelFraction(static_cast<double>(t.cfg.waterVolume) /
                                                             static_cast<double>(t.cfg.capacity)));
  return r;
}

// Used for tank status events with a JsonWriter and for tankProperties with an ObjectBuilder, so a
// member added here appears in both.
template <class Out>
void writeTankFigures(Out& out, const TankFigures& t) {
  out.field("pGaugeVolume", t.volume)
      .field("pGaugeTCVolume", t.tcVolume)
      .field("pGaugeUllage", t.ullage)
      .field("pGaugeTemperature", t.temperature)
      .field("pGaugeLevel", t.productLevel)
      .field("pGaugeWaterVolume", t.waterVolume)
      .field("pGaugeWaterLevel", t.waterLevel)
      .field("pCapacity", t.capacity)
      .field("pDiameter", t.diameterMm);
}

// The attendant's and the card client's members, zero or empty where there is none.
template <class Out>
void writeCardHolders(Out& out, const CardHolder* attendant, const CardHolder* cardClient) {
  // Either pointer may be null, and each member is written regardless, so readers find the same
  // set of names in every record. The names are passed as views and need their holder alive during
  // the call.
  out.field("pAttendantNumber", attendant ? attendant->number : 0)
      .field("pAttendantName", attendant ? std::string_view(attendant->name) : std::string_view())
      .field("pAttendantTag", attendant ? attendant->tag : 0)
      .field("pCardClientID", cardClient ? cardClient->id : 0)
      .field("pCardClientNumber", cardClient ? cardClient->number : 0)
      .field("pCardClientName", cardClient ? std::string_view(cardClient->name) : std::string_view())
      .field("pCardClientTag", cardClient ? cardClient->tag : 0);
}

// The hose a delivery came from, with its pump, tank and grade.
struct PlaceOfDelivery {
  // These are references into the forecourt, so a place is for use within one call and must not be
  // kept across a change to the pumps or tanks.
  const Pump& pump;
  const Hose& hose;
  const Tank& tank;
  const GradeConfig& grade;
};

// A delivery keeps positions in the pump and hose lists, not IDs or numbers. They are used
// unchecked, so they must match the forecourt passed in. Tank and grade are then found from the
// hose.
PlaceOfDelivery placeOf(const Forecourt& f, const Delivery& d) {
  const Pump& p = f.pumps()[d.pumpIndex];
  const Hose& h = p.hoses[d.hoseIndex];
  const Tank& t = f.tankOfHose(h);
  return {p, h, t, f.gradeOfTank(t)};
}

// The members that name the hose and where it stands, from its number to its grade's ID.
template <class Out>
void writePlace(Out& out, const PlaceOfDelivery& at) {
  // The hose ID and the grade's names are left out because the callers write those themselves.
  // Adding one here would put it into their records twice.
  out.field("pHoseNumber", at.hose.cfg.number)
      .field("pHosePhysicalNumber", at.hose.cfg.physicalNumber)
      .field("pPumpID", at.pump.cfg.id)
      .field("pPumpNumber", at.pump.cfg.number)
      .field("pPumpName", at.pump.cfg.name)
      .field("pTankID", at.tank.cfg.id)
      .field("pTankNumber", at.tank.cfg.number)
      .field("pTankName", at.tank.cfg.name)
      .field("pGradeID", at.grade.id);
}

// Expects an object already begun and leaves it open; RecordRenderer closes it. The index is a
// position in the pump list, not a pump ID.
void pumpRecord(JsonWriter& out, const Forecourt& f, int32_t pi) {
  const Pump& p = f.pumps()[pi];
  out.field("PumpID", p.cfg.id)
      .field("PumpNumber", p.cfg.number)
      .field("State", p.state)
      .field("ReservedFor", 0)
      .field("ReservedBy", -1);
  // The current hose is matched by its number, not by position, and stays null when no hose
  // carries that number.
  const Hose* hose = nullptr;
  for (const auto& h : p.hoses)
    if (h.cfg.number == p.currentHose) hose = &h;
  // A shown delivery of 0 means none. An ID that is no longer among the deliveries is treated the
  // same way, so the pump record is still written, with zero volume and value.
  const Delivery* d = nullptr;
  if (auto it = f.deliveries().find(p.shownDelivery); p.shownDelivery && it != f.deliveries().end()) d = &it->second;
  if (hose) {
    const GradeConfig& g = f.gradeOfTank(f.tankOfHose(*hose));
    // Without an authorisation the pump shows price level 1. A shown delivery overrides this below
    // with its own level and price, so a later price change does not alter what was charged.
    // Otherwise level 2 takes price2 and any other level takes price1.
    const int16_t level = p.auth ? p.auth->priceLevel : int16_t{1};
    out.field("HoseID", hose->cfg.id)
        .field("pHoseNumber", hose->cfg.number)
        .field("pHosePhysicalNumber", hose->cfg.physicalNumber)
        .field("pGradeID", g.id)
        .field("pGradeNumber", g.number)
        .field("pGradeName", g.name)
        .field("pShortGradeName", g.shortName)
        .field("pPriceLevel", d ? d->auth.priceLevel : level)
        .field("Price", pricePerLitre(d ? d->price : (level == 2 ? hose->price2 : hose->price1)));
  } else {
    // The same nine members as in the branch above, zeroed, so that a pump without a current hose
    // keeps the record's shape. Change the two branches together.
    out.field("HoseID", 0)
        .field("pHoseNumber", 0)
        .field("pHosePhysicalNumber", 0)
        .field("pGradeID", 0)
        .field("pGradeNumber", 0)
        .field("pGradeName", "")
        .field("pShortGradeName", "")
        .field("pPriceLevel", 0)
        .field("Price", 0.0);
  }
  // The shown delivery's authorisation goes before the pump's present one, so tag, attendant and
  // card client belong to the same sale as the volume and value.
  const Authorisation* auth = d ? &d->auth : (p.auth ? &*p.auth : nullptr);
  const auto* attendant = auth && auth->attendant ? &*auth->attendant : nullptr;
  const auto* cardClient = auth && auth->cardClient ? &*auth->cardClient : nullptr;
  // The flow rate is reported only in these two states. It is the configured rate divided by 1000,
  // not a measurement: 40000 is written as 40.
  const bool flowing = p.state == PumpState::Delivering || p.state == PumpState::Finishing;
  out.field("Volume", d ? litres(d->volume) : 0.0)
      .field("pValue", d ? reais(d->value) : 0.0)
      .field("pStackSize", static_cast<int16_t>(p.stack.size()))
      .field("pPumpName", p.cfg.name)
      .field("pPhysicalNumber", p.cfg.physicalNumber)
      .field("pSide", p.cfg.side)
      .field("pAddress", p.cfg.address)
      .field("pPriceLevel1", p.cfg.priceLevel1)
      .field("pPriceLevel2", p.cfg.priceLevel2)
      .field("pPumpType", p.cfg.type)
      .field("pPortID", p.cfg.portId)
      .field("pAuthMode", p.cfg.authMode)
      .field("pStackMode", p.cfg.stackMode)
      .field("pPrepayAllowed", p.cfg.prepayAllowed)
      .field("pPreauthAllowed", p.cfg.preauthAllowed)
      .field("pPriceFormat", p.cfg.priceDspFormat)
      .field("pValueFormat", p.cfg.valueDspFormat)
      .field("pVolumeFormat", p.cfg.volumeDspFormat)
      .field("pTag", auth ? auth->tag : 0)
      .field("pAttendantID", attendant ? attendant->id : 0)
;
  writeCardHolders(out, attendant, cardClient);
  out.field("pCurFlowRate", flowing ? p.cfg.flowRate / 1000.0 : 0.0).field("pPeakFlowRate", d ? p.cfg.flowRate / 1000.0 : 0.0);
}

// Serves both the Delivery event and deliveryProperties. The latter picks members by name from the
// result, so renaming or dropping one here breaks that lookup.
template <class Out>
void deliveryRecord(Out& out, const Forecourt& f, const Delivery& d) {
  const PlaceOfDelivery at = placeOf(f, d);
  const GradeConfig& g = at.grade;
  // Decides which times count: in any state but Completed the completion time and age are 0, and
  // the duration runs up to the forecourt's present time.
  const bool done = d.state == DeliveryState::Completed;
  const auto& a = d.auth;
  const auto* attendant = a.attendant ? &*a.attendant : nullptr;
  const auto* cardClient = a.cardClient ? &*a.cardClient : nullptr;
  out.field("pDeliveryID", d.id).field("pHoseID", at.hose.cfg.id);
  writePlace(out, at);
  // Age and duration round differently. Age drops the part second, so 61999 ms is 61 s. Duration
  // adds 500 first, so 61499 ms is 61 s and 61500 ms is 62 s.
  out.field("pGradeNumber", g.number)
      .field("pGradeName", g.name)
      .field("pGradeShortName", g.shortName)
      .field("pGradeCode", g.code)
      .field("pDeliveryState", d.state)
      .field("pDeliveryType", d.type)
      .field("pVolume", litres(d.volume))
      .field("pPriceLevel", a.priceLevel)
      .field("pPrice", pricePerLitre(d.price))
      .field("pValue", reais(d.value))
      .field("pVolume2", 0.0)
      .field("pCompletedDT", done ? d.completedDT : 0.0)
      .field("pLockedBy", d.lockedBy)
      .field("pReservedBy", -1)
      .field("pAttendantID", attendant ? attendant->id : 0)
      .field("pAge", done ? static_cast<int32_t>((f.nowMs() - d.completedMs) / 1000) : 0)
      .field("pClearedDT", 0.0)
      .field("pOldVolumeETot", litres(d.oldVolumeETot))
      .field("pOldVolume2ETot", 0.0)
      .field("pOldValueETot", reais(d.oldValueETot))
      .field("pNewVolumeETot", litres(d.newVolumeETot))
      .field("pNewVolume2ETot", 0.0)
      .field("pNewValueETot", reais(d.newValueETot))
      .field("pTag", a.tag)
      .field("pDuration", static_cast<int32_t>(((done ? d.completedMs : f.nowMs()) - d.flowStartMs + 500) / 1000))
;
  writeCardHolders(out, attendant, cardClient);
  out.field("pPeakFlowRate", d.peakFlowRate / 1000.0);
}

// The state is 2 as soon as any bit of the alarm mask is set and 1 otherwise; the mask itself
// follows, so readers can tell which alarms they are.
void tankStatusRecord(JsonWriter& out, const Forecourt& f, const Tank& t) {
  writeTankFigures(out, tankFigures(t));
  const GradeConfig& g = f.gradeOfTank(t);
  out.field("pTankID", t.cfg.id)
      .field("pTankNumber", t.cfg.number)
      .field("pTankName", t.cfg.name)
      .field("pGradeID", g.id)
      .field("pGradeName", g.name)
      .field("pShortGradeName", g.shortName)
      .field("pGaugeID", t.cfg.gaugeId)
      .field("pProbeNo", t.cfg.probeNo)
      .field("pState", static_cast<int16_t>(t.alarms ? 2 : 1))
      .field("pAlarmsMask", t.alarms);
}

// Volume and value are those of this one delivery, while the two totals are the hose's running
// meters as they stand when the record is written.
void hoseTotalsRecord(JsonWriter& out, const Forecourt& f, const Delivery& d) {
  const PlaceOfDelivery at = placeOf(f, d);
  out.field("pHoseID", at.hose.cfg.id)
      .field("pVolume", litres(d.volume))
      .field("pValue", reais(d.value))
      .field("pVolumeETot", litres(at.hose.elecVolume))
      .field("pValueETot", reais(at.hose.elecValue));
  writePlace(out, at);
  out.field("pGradeName", at.grade.name);
}

void logRecord(JsonWriter& out, const Forecourt& f, const event::LogEntry& e) {
  // The test is whether an index is present, not whether it is nonzero, so the tank at position 0
  // counts. For entries without a tank the value-initialised figures give zeros.
  const Tank* tank = e.tankIndex ? &f.tanks()[static_cast<size_t>(*e.tankIndex)] : nullptr;
  const TankFigures figures = tank ? tankFigures(*tank) : TankFigures{};
  out.field("pLogEventID", e.id)
      .field("pDeviceType", e.deviceType)
      .field("pDeviceID", e.deviceId)
      .field("pDeviceNumber", e.deviceNumber)
      .field("pDeviceName", e.deviceName)
      .field("pEventLevel", e.level)
      .field("pEventType", e.type)
      .field("pEventDesc", e.description)
      .field("pGeneratedDT", e.generatedDT)
      .field("pClearedDT", 0.0)
      .field("pClearedBy", 0)
      .field("pAckedBy", 0)
      .field("pVolume", 0.0)
      .field("pValue", 0.0)
      .field("pProductVolume", figures.volume)
      .field("pProductLevel", figures.productLevel)
      .field("pWaterLevel", figures.waterLevel)
      .field("pTemperature", figures.temperature);
}

constexpr int64_t kZigBeeNetwork = 0x0013A20040A10000;  // the coordinator; devices add their slot number


}  // namespace

const std::vector<RecordRenderer::Rendered>& RecordRenderer::render(const Event& happening, const Forecourt& f) {
  // Drops the previous event's records, which ends the life of the views handed out for them.
  start();
  // std::visit needs a handler for each kind of event, so those that send nothing have empty ones.
  // They begin no record and the result is an empty list.
  std::visit(
      Overloaded{
          [&](const event::PumpChanged& e) { pumpRecord(begin(EventType::Pump), f, e.pumpIndex); },
          [&](const event::DeliveryStarted&) {},
          [&](const event::DeliveryCompleted& e) {
            // One completion yields two records, the delivery and then its hose's totals. The
            // delivery is looked up by ID, so it must still be in the forecourt when the event is
            // rendered.
            const Delivery& d = f.deliveryById(e.deliveryId);
            deliveryRecord(begin(EventType::Delivery), f, d);
            hoseTotalsRecord(begin(EventType::HoseTotals), f, d);
          },
          [&](const event::DeliveryCleared& e) {
            // Written from the event alone, with no lookup, so it does not depend on the delivery
            // still being there.
            begin(EventType::DeliveryCleared)
                .field("pDeliveryID", e.deliveryId)
                .field("pClearedBy", e.clearedBy)
                .field("pClearedDT", e.clearedDT);
          },
          [&](const event::TankChanged& e) {
            tankStatusRecord(begin(EventType::TankStatus), f, f.tanks()[static_cast<size_t>(e.tankIndex)]);
          },
          [&](const event::PricesChanged&) {},
          [&](const event::DeliveryFlowed&) {},
          [&](const event::DeliveryLocked&) {},
          [&](const event::ClockMoved&) {},
          [&](const event::CardReadStored& e) {
            // The read's details come from the event itself; the forecourt is used only to turn
            // the pump's position into its ID.
            const CardRead& r = e.read;
            begin(EventType::CardRead)
                .field("pCardReadID", r.id)
                .field("pNumber", r.number)
                .field("pName", r.name)
                .field("PumpID", f.pumps()[static_cast<size_t>(r.pumpIndex)].cfg.id)
                .field("pCardType", r.cardType)
                .field("pParentID", r.parentId)
                .field("pTag", r.tag)
                .field("pTimeStamp", r.timeStamp);
          },
          [&](const event::CardReadsDeleted&) {},
          [&](const event::LogEntry& e) { logRecord(begin(EventType::LogEvent), f, e); },
          [&](const event::ServerNotice& e) {
            begin(EventType::Server).field("pEventID", e.eventId).field("pEventText", e.text);
          },
          [&](const event::ClientNotice& e) { clientRecord(e); },
          [&](const event::ZigBeeStatus& e) {
            // The device's address is the coordinator's plus its own offset, so offset 3 gives the
            // base plus 3. The parent is always given as the coordinator.
            begin(EventType::ZigBeeStatus)
                .field("pPortID", e.portId)
                .field("pZBAddress", kZigBeeNetwork + e.address)
                .field("pLQI", e.lqi)
                .field("pRSSI", e.rssi)
                .field("pParZBAddress", kZigBeeNetwork)
                .field("ZBChannel", int16_t{15})
                .field("pMemBlocks", int16_t{0})
                .field("pMemFree", e.memFree);
          },
      },
      happening);
  return finish();
}

// For client notices rendered without a forecourt. It uses the same buffers as the other overload,
// so each call ends the validity of the other's result too.
const std::vector<RecordRenderer::Rendered>& RecordRenderer::render(const event::ClientNotice& notice) {
  start();
  clientRecord(notice);
  return finish();
}

// Must run between start and finish, which both render overloads see to.
void RecordRenderer::clientRecord(const event::ClientNotice& e) {
  begin(EventType::Client).field("pClientID", e.clientId).field("pEventID", e.eventId).field("pEventText", e.text);
}

// Clearing keeps the vectors' capacity for the next event. The writer must be reset because finish
// closes its object but leaves it in place; otherwise the next begin would close that object
// again, into the emptied text.
void RecordRenderer::start() {
  text_.clear();
  bounds_.clear();
  rendered_.clear();
  writer_.reset();
}

// The returned writer lives in writer_ and is replaced by the next begin, so finish one record's
// members before beginning another.
JsonWriter& RecordRenderer::begin(int16_t type) {
  if (writer_) writer_->endObject();
  // The offset is taken after the previous object is closed, so its closing text stays with the
  // previous record. If the first record is 400 characters long, the second begins at offset 400.
  bounds_.push_back({type, text_.size()});
  writer_.emplace(text_);
  return writer_->beginObject();
}

const std::vector<RecordRenderer::Rendered>& RecordRenderer::finish() {
  if (writer_) writer_->endObject();
  // The views are made only now: the text may have moved while it grew.
  for (size_t i = 0; i < bounds_.size(); ++i) {
    // A record ends where the next begins, and the last at the end of the text. With offsets 0 and
    // 400 in 700 characters, the views are 400 and 300 long.
    const size_t end = i + 1 < bounds_.size() ? bounds_[i + 1].offset : text_.size();
    rendered_.push_back({bounds_[i].type, std::string_view(text_).substr(bounds_[i].offset, end - bounds_[i].offset)});
  }
  return rendered_;
}

json gradeProperties(const Forecourt& f, int32_t id) {
  const GradeConfig& g = f.gradeById(id);
  return {{"pNumber", g.number}, {"pName", g.name}, {"pShortGradeName", g.shortName}, {"pCode", g.code},
          {"pType", g.type}};
}

// Starts from the same gauge figures as the tank status event and adds the configuration. The
// theoretical volume is the same stored volume as the gauge volume.
json tankProperties(const Forecourt& f, int32_t id) {
  {
    const Tank& t = f.tankById(id);
    ObjectBuilder figures;
    writeTankFigures(figures, tankFigures(t));
    json r = std::move(figures.object);
    r["pNumber"] = t.cfg.number;
    r["pName"] = t.cfg.name;
    // The grade's ID is derived from the grade number in the tank's configuration, without looking
    // the grade up.
    r["pGradeID"] = gradeIdOf(t.cfg.gradeNumber);
    r["pType"] = t.cfg.type;
    r["pTheoVolume"] = litres(t.volume);
    r["pGaugeID"] = t.cfg.gaugeId;
    r["pProbeNo"] = t.cfg.probeNo;
    r["pGaugeAlarmsMask"] = t.alarms;
    return r;
  }
}

json pumpProperties(const Forecourt& f, int32_t id) {
  const PumpConfig& c = f.pumps()[f.pumpIndexById(id)].cfg;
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

// The lookup gives two positions, the pump's in the forecourt and the hose's within that pump;
// neither is an ID.
json hoseProperties(const Forecourt& f, int32_t id) {
  const auto [pi, hi] = f.hoseIndexById(id);
  const Hose& h = f.pumps()[pi].hoses[hi];
  return {{"pNumber", h.cfg.number},
          {"pPumpID", f.pumps()[pi].cfg.id},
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

// Unlike hoseProperties, this follows the hose to its tank and grade, so that one call gives their
// names and numbers as well.
json hoseSummary(const Forecourt& f, int32_t id) {
  const auto [pi, hi] = f.hoseIndexById(id);
  const Pump& p = f.pumps()[pi];
  const Hose& h = p.hoses[hi];
  const Tank& t = f.tankOfHose(h);
  const GradeConfig& g = f.gradeOfTank(t);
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

// Builds three strings with one character per pump, all in pump list order, so position n in each
// describes the same pump.
json allPumpStatuses(const Forecourt& f) {
  std::string states, hoses, counts;
  for (const auto& p : f.pumps()) {
    // 48 is the character 0, so values 0 to 9 appear as digits and larger ones run on through the
    // character table: 10 becomes a colon. States 1, 3 and 10 give "13:".
    states += static_cast<char>(48 + p.state);
    hoses += static_cast<char>(48 + p.currentHose);
    counts += static_cast<char>(48 + static_cast<int>(p.stack.size()));
  }
  return {{"pStates", states}, {"pCurrentHoses", hoses}, {"pDeliveriesCount", counts}};
}

json deliveryProperties(const Forecourt& f, int32_t id) {
  ObjectBuilder record;
  deliveryRecord(record, f, f.deliveryById(id));
  // Reading through a const reference cannot insert a missing member, and nlohmann requires the
  // name to exist, so each name below must match one that deliveryRecord writes. Some are renamed
  // on the way out, such as pDeliveryState to pState.
  const json& e = record.object;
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

json cardReadProperties(const Forecourt& f, int32_t id) {
  const CardRead& r = f.cardReadById(id);
  return {{"pNumber", r.number},       {"pName", r.name}, {"PumpID", f.pumps()[r.pumpIndex].cfg.id},
          {"pCardType", r.cardType},   {"ParentID", r.parentId}, {"pTag", r.tag},
          {"pTimeStamp", r.timeStamp}};
}

// ---------------------------------------------------------------- events

json pumpState(const Forecourt& f, int32_t pumpIndex) {
  const Pump& p = f.pumps()[static_cast<size_t>(pumpIndex)];
  // Stays a JSON null when the pump has no authorisation, so the member is present either way.
  json auth = nullptr;
  if (p.auth)
    auth = {{"DeliveryType", p.auth->deliveryType}, {"LimitType", p.auth->limitType},
            {"MoneyLimitCentavos", p.auth->moneyLimit}, {"VolumeLimitMl", p.auth->volumeLimit},
            {"HoseMask", p.auth->hoseMask}, {"PriceLevel", p.auth->priceLevel}, {"Tag", p.auth->tag},
            {"ByClient", p.auth->byClient}};
  // liftedHose counts positions from 1, with 0 for none, so a value of 2 reads hoses[1] and shows
  // that hose's number. currentHose already is a number and goes out as it is.
  return {{"Number", p.cfg.number}, {"ID", p.cfg.id}, {"Name", p.cfg.name}, {"State", p.state},
          {"Online", p.online}, {"LiftedHose", p.liftedHose ? p.hoses[p.liftedHose - 1].cfg.number : 0},
          {"CurrentHose", p.currentHose}, {"Stack", p.stack}, {"Authorisation", auth},
          {"ActiveDelivery", p.activeDelivery}};
}

json hoseState(const Forecourt& f, int32_t pumpIndex, int32_t hoseIndex) {
  const Pump& p = f.pumps()[static_cast<size_t>(pumpIndex)];
  const Hose& h = p.hoses[static_cast<size_t>(hoseIndex)];
  // Prices and meters go out as the stored integers, with the unit in the member's name, so
  // nothing is lost to conversion.
  return {{"ID", h.cfg.id},
          {"Pump", p.cfg.number},
          {"Number", h.cfg.number},
          {"Tank", h.cfg.tankNumber},
          {"Grade", f.gradeOfTank(f.tankOfHose(h)).shortName},
          {"Price1Milli", h.price1},
          {"Price2Milli", h.price2},
          {"ElecVolumeMl", h.elecVolume},
          {"ElecValueCentavos", h.elecValue},
          {"TheoVolumeMl", h.theoVolume},
          {"TheoValueCentavos", h.theoValue}};
}

json tankState(const Forecourt& f, int32_t tankIndex) {
  const Tank& t = f.tanks()[static_cast<size_t>(tankIndex)];
  return {{"Number", t.cfg.number}, {"ID", t.cfg.id}, {"Name", t.cfg.name}, {"Grade", f.gradeOfTank(t).shortName},
          {"VolumeMl", t.volume},   {"WaterMl", t.cfg.waterVolume},       {"CapacityMl", t.cfg.capacity},
          {"AlarmsMask", t.alarms}};
}

json deliveryState(const Forecourt& f, const Delivery& d) {
  const Pump& p = f.pumps()[static_cast<size_t>(d.pumpIndex)];
  // The completion times are given as stored whatever the state, where deliveryRecord puts 0 for a
  // delivery that is not completed.
  return {{"ID", d.id},
          {"Pump", p.cfg.number},
          {"Hose", p.hoses[static_cast<size_t>(d.hoseIndex)].cfg.number},
          {"State", d.state},
          {"Type", d.type},
          {"VolumeMl", d.volume},
          {"ValueCentavos", d.value},
          {"PriceMilli", d.price},
          {"PriceLevel", d.auth.priceLevel},
          {"LockedBy", d.lockedBy},
          {"Tag", d.auth.tag},
          {"CompletedMs", d.completedMs},
          {"CompletedDT", d.completedDT}};
}

json cardReadState(const Forecourt& f, const CardRead& r) {
  return {{"ID", r.id},         {"Pump", f.pumps()[static_cast<size_t>(r.pumpIndex)].cfg.number},
          {"CardType", r.cardType}, {"Tag", r.tag}, {"Name", r.name}, {"Number", r.number}};
}

json traffic(bool on, double customersPerMinute) {
  return {{"On", on}, {"CustomersPerMinute", customersPerMinute}};
}

json state(const Forecourt& f) {
  // Made as arrays explicitly, so that a list with no entries is written as an empty array and not
  // as null.
  json pumps = json::array(), hoses = json::array(), tanks = json::array(), deliveries = json::array(),
       reads = json::array();
  for (int32_t pi = 0; pi < f.pumpCount(); ++pi) {
    pumps.push_back(pumpState(f, pi));
    // Hoses form one flat list, in pump order and then hose order. Each entry carries its pump's
    // number, which ties it back to the pump.
    for (size_t hi = 0; hi < f.pumps()[static_cast<size_t>(pi)].hoses.size(); ++hi)
      hoses.push_back(hoseState(f, pi, static_cast<int32_t>(hi)));
  }
  for (size_t ti = 0; ti < f.tanks().size(); ++ti) tanks.push_back(tankState(f, static_cast<int32_t>(ti)));
  for (const auto& [id, d] : f.deliveries()) deliveries.push_back(deliveryState(f, d));
  for (const auto& [id, r] : f.cardReads()) reads.push_back(cardReadState(f, r));
  return {{"ClockMs", f.nowMs()}, {"DateTime", f.now()}, {"Pumps", pumps}, {"Hoses", hoses}, {"Tanks", tanks},
          {"Deliveries", deliveries}, {"CardReads", reads}, {"NextDeliveryID", f.nextDeliveryId()},
          {"NextCardReadID", f.nextCardReadId()}};
}

}  // namespace pomra::server::wire
