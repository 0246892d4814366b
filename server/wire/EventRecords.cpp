/*
 * Turns an event into JSON records, and tells which members each type of record has. Both render
 * overloads follow one path: start empties the buffers, begin opens each record in one shared
 * text, and finish closes the last one and cuts the text into a view per record. The helpers at
 * the top write a record's members through the JsonWriter that begin hands them, reading the
 * figures from the forecourt at that moment. One event may give no record, one or two. The member
 * names come from the entry-point list instead, through the preprocessor.
 */
#include "EventRecords.h"

#include <map>

#include "RecordFields.h"

namespace pomra::server::wire {

using namespace fields;

namespace {

// `pi` is a position in pumps(), not the pump's id or number; those two go out from its
// configuration.
void pumpRecord(JsonWriter& out, const Forecourt& f, int32_t pi) {
  const Pump& p = f.pumps()[pi];
  out.field("PumpID", p.cfg.id)
      .field("PumpNumber", p.cfg.number)
      .field("State", p.state)
      .field("ReservedFor", 0)
      .field("ReservedBy", -1);
  const Hose* hose = nullptr;
  // No match leaves `hose` null, and the else branch below then writes the same nine members as
  // zeros and empty names, so the record keeps its shape.
  for (const auto& h : p.hoses)
    if (h.cfg.number == p.currentHose) hose = &h;
  const Delivery* d = nullptr;
  // A shownDelivery of 0 means none. One that is no longer among the deliveries counts as none
  // too, so `d` is either null or a real entry.
  if (auto it = f.deliveries().find(p.shownDelivery); p.shownDelivery && it != f.deliveries().end()) d = &it->second;
  if (hose) {
    const GradeConfig& g = f.gradeOfTank(f.tankOfHose(*hose));
    // Without an authorisation the level is 1, so the pump shows the hose's first price.
    const int16_t level = p.auth ? p.auth->priceLevel : int16_t{1};
    // A shown delivery's own level and price win over the hose's present ones, so a later price
    // change does not alter what it shows. Without one, level 2 gives price2 and any other level
    // price1.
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
  // The shown delivery's authorisation comes before the pump's current one, so tag and card
  // holders belong to the same delivery as the volume and value.
  const Authorisation* auth = d ? &d->auth : (p.auth ? &*p.auth : nullptr);
  const auto* attendant = auth && auth->attendant ? &*auth->attendant : nullptr;
  const auto* cardClient = auth && auth->cardClient ? &*auth->cardClient : nullptr;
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
  // The current rate drops to 0 once the pump is neither delivering nor finishing, while the peak
  // stays as long as the delivery is shown. Dividing by 1000.0 keeps the fraction: 583 goes out as
  // 0.583.
  out.field("pCurFlowRate", flowing && d ? d->flowRate / 1000.0 : 0.0).field("pPeakFlowRate", d ? d->peakFlowRate / 1000.0 : 0.0);
}

void tankStatusRecord(JsonWriter& out, const Forecourt& f, const Tank& t) {
  writeTankFigures(out, gaugeOf(t));
  const GradeConfig& g = f.gradeOfTank(t);
  // pState sums up the mask: alarms of 0 give 1, any bit set gives 2.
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

// Puts the one delivery's volume and value beside its hose's running electronic totals, which are
// read as they stand now.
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
  // An entry that is not about a tank has no tankIndex; its gauge members are then filled from a
  // default TankGauge, so the record has the same members either way.
  const Tank* tank = e.tankIndex ? &f.tanks()[static_cast<size_t>(*e.tankIndex)] : nullptr;
  const TankGauge figures = tank ? gaugeOf(*tank) : TankGauge{};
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

// "(PumpID, PumpNumber, ...)", as the preprocessor spells an entry point's argument names.
std::vector<std::string> namesOf(std::string_view list) {
  std::vector<std::string> names;
  std::string name;
  // Cuts off the two parentheses, so `list` must hold at least those: "(PumpID, Price)" gives
  // PumpID and Price, and "()" gives no names.
  for (const char c : list.substr(1, list.size() - 2)) {
    if (c == ',') {
      names.push_back(std::move(name));
      // A moved-from string may hold anything, so it is emptied before the next name is gathered.
      name.clear();
    } else if (c != ' ' && c != '\n') {
      name += c;
    }
  }
  // The last name has no comma after it and is added here.
  if (!name.empty()) names.push_back(std::move(name));
  return names;
}

}  // namespace

const std::vector<std::string>* recordMembers(int16_t type) {
  // Built once, on the first call, and not changed afterwards, so the pointers handed out stay
  // valid.
  static const std::map<int16_t, std::vector<std::string>> members = [] {
    std::map<int16_t, std::vector<std::string>> byType;
// The included list expands each fetch entry into one assignment, with the argument names turned
// into text; the other two kinds of entry expand to nothing.
#define POMRA_FETCH(Type, Ret, Name, Params, Args) byType[EventType::Type] = namesOf(#Args);
#define POMRA_OPERATION(Ret, Name, Params, Args)
#define POMRA_UNSUPPORTED(Name)
#include "pomra_entry_points.h"
    // Must name the same members, in the same order, as render writes for a cleared delivery.
    byType[EventType::DeliveryCleared] = {"pDeliveryID", "pClearedBy", "pClearedDT"};
    return byType;
  }();
  const auto it = members.find(type);
  return it == members.end() ? nullptr : &it->second;
}

const std::vector<RecordRenderer::Rendered>& RecordRenderer::render(const Event& happening, const Forecourt& f) {
  start();
  // There is no catch-all, so a new kind of event does not compile until it has a handler here. An
  // empty handler means that no record goes out.
  std::visit(
      Overloaded{
          [&](const event::PumpChanged& e) { pumpRecord(begin(EventType::Pump), f, e.pumpIndex); },
          [&](const event::DeliveryStarted&) {},
          [&](const event::DeliveryCompleted& e) {
            const Delivery& d = f.deliveryById(e.deliveryId);
            deliveryRecord(begin(EventType::Delivery), f, d);
            // The second begin closes the Delivery object before this record starts.
            hoseTotalsRecord(begin(EventType::HoseTotals), f, d);
          },
          [&](const event::DeliveryCleared& e) {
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
            // A device address of 3 goes out as 0x0013A20040A10003, with the bare base as its
            // parent.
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

// Needs no forecourt, and gives the same record as a ClientNotice that arrives as an Event.
const std::vector<RecordRenderer::Rendered>& RecordRenderer::render(const event::ClientNotice& notice) {
  start();
  clientRecord(notice);
  return finish();
}

void RecordRenderer::clientRecord(const event::ClientNotice& e) {
  begin(EventType::Client).field("pClientID", e.clientId).field("pEventID", e.eventId).field("pEventText", e.text);
}

void RecordRenderer::start() {
  text_.clear();
  bounds_.clear();
  rendered_.clear();
  // finish leaves the writer in place, so without this the next begin would close an object that
  // is already closed.
  writer_.reset();
}

// The returned writer is replaced by the next begin, so a record must be fully written before
// another is begun.
JsonWriter& RecordRenderer::begin(int16_t type) {
  // Closing comes before the offset is taken; otherwise the closing brace would fall into the next
  // record's text.
  if (writer_) writer_->endObject();
  bounds_.push_back({type, text_.size()});
  writer_.emplace(text_);
  return writer_->beginObject();
}

const std::vector<RecordRenderer::Rendered>& RecordRenderer::finish() {
  // No begin follows the last record, so it is closed here, before the text's size is used as its
  // end.
  if (writer_) writer_->endObject();
  // The views are made only now: the text may have moved while it grew.
  for (size_t i = 0; i < bounds_.size(); ++i) {
    // A record ends where the next one starts, and the last at the end of the text: offsets 0 and
    // 120 in 200 bytes give bodies of 120 and 80 bytes.
    const size_t end = i + 1 < bounds_.size() ? bounds_[i + 1].offset : text_.size();
    rendered_.push_back({bounds_[i].type, std::string_view(text_).substr(bounds_[i].offset, end - bounds_[i].offset)});
  }
  return rendered_;
}

}  // namespace pomra::server::wire
