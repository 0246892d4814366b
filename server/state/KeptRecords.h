// The fields of every record the station keeps, listed once: each with its column
// in the state file, its member in a recording's header and where its value lives.
// The state file's rows and the header's JSON are both made from these tables, each
// side walking them in its own way; neither side's format is known here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "Forecourt.h"

namespace pomra::server::kept {

// A value: `path` is the members that lead to it from the record, outermost first.
template <class... Path>
struct Field {
  const char* column;
  const char* member;
  std::tuple<Path...> path;
};

// Fields that a header nests in one object of their own; their columns stand with the rest.
template <class Fields>
struct Group {
  const char* member;
  Fields fields;
};

// A record inside the record that may be missing: the header nests it, null when it
// is missing; the file's columns are its fields' behind `prefix`, all NULL when missing.
template <class Fields, class... Path>
struct Optional {
  const char* prefix;
  const char* member;
  std::tuple<Path...> path;
  Fields fields;
};

template <class... Path>
constexpr Field<Path...> field(const char* column, const char* member, Path... path) {
  return {column, member, {path...}};
}
template <class... Fields>
constexpr Group<std::tuple<Fields...>> group(const char* member, Fields... fields) {
  return {member, {fields...}};
}
template <class Fields, class... Path>
constexpr Optional<Fields, Path...> optional(const char* prefix, const char* member, Fields fields, Path... path) {
  return {prefix, member, {path...}, fields};
}

// The value that `path` leads to in `record`.
template <class Record, class... Path>
auto& at(Record& record, const std::tuple<Path...>& path) {
  return std::apply([&record](auto... step) -> auto& { return (record .* ... .* step); }, path);
}

// Calls `f` with each of `fields`, in order.
template <class Fields, class F>
void each(const Fields& fields, F&& f) {
  std::apply([&f](const auto&... x) { (f(x), ...); }, fields);
}

// A kept list: its table in the file, its member in the header, the fields of a row.
template <class Row, class Fields>
struct Table {
  const char* table;
  const char* member;
  Fields fields;
  using Record = Row;
};
template <class Row, class Fields>
constexpr Table<Row, Fields> table(const char* name, const char* member, Fields fields) {
  return {name, member, fields};
}

// ------------------------------------------------------------------ the records

inline constexpr auto kCardHolderFields = std::tuple{
    field("id", "id", &CardHolder::id), field("number", "number", &CardHolder::number),
    field("name", "name", &CardHolder::name), field("tag", "tag", &CardHolder::tag)};

using Hose = SavedStation::Hose;
inline constexpr auto kHoses = table<Hose>(
    "hoses", "hoses",
    std::tuple{field("id", "id", &Hose::id), field("price1", "price1", &Hose::price1),
               field("price2", "price2", &Hose::price2), field("elec_volume", "elecVolume", &Hose::elecVolume),
               field("elec_value", "elecValue", &Hose::elecValue), field("theo_volume", "theoVolume", &Hose::theoVolume),
               field("theo_value", "theoValue", &Hose::theoValue)});

// A tank's row: its number and volume (SavedStation keeps them as a map).
using TankVolume = std::pair<int32_t, Millilitres>;
inline constexpr auto kTanks = table<TankVolume>(
    "tanks", "tanks", std::tuple{field("number", "number", &TankVolume::first), field("volume", "volume", &TankVolume::second)});

using CompletedDelivery = SavedStation::CompletedDelivery;
// The authorisation's delivery type is not a field: it is the delivery's (see restored()).
inline constexpr auto kDeliveries = [] {
  constexpr auto d = &CompletedDelivery::delivery;
  constexpr auto auth = &Delivery::auth;
  using A = Authorisation;
  return table<CompletedDelivery>(
      "deliveries", "deliveries",
      std::tuple{field("id", "id", d, &Delivery::id), field("pump", "pump", &CompletedDelivery::pumpNumber),
                 field("hose", "hose", &CompletedDelivery::hoseNumber), field("type", "type", d, &Delivery::type),
                 field("price", "price", d, &Delivery::price), field("volume", "volume", d, &Delivery::volume),
                 field("value", "value", d, &Delivery::value),
                 field("completed_dt", "completedDT", d, &Delivery::completedDT),
                 field("duration_ms", "durationMs", &CompletedDelivery::durationMs),
                 field("old_volume", "oldVolumeETot", d, &Delivery::oldVolumeETot),
                 field("old_value", "oldValueETot", d, &Delivery::oldValueETot),
                 field("new_volume", "newVolumeETot", d, &Delivery::newVolumeETot),
                 field("new_value", "newValueETot", d, &Delivery::newValueETot),
                 field("peak_flow_rate", "peakFlowRate", d, &Delivery::peakFlowRate),
                 group("auth", field("limit_type", "limitType", d, auth, &A::limitType),
                       field("money_limit", "moneyLimit", d, auth, &A::moneyLimit),
                       field("volume_limit", "volumeLimit", d, auth, &A::volumeLimit),
                       field("hose_mask", "hoseMask", d, auth, &A::hoseMask),
                       field("price_level", "priceLevel", d, auth, &A::priceLevel),
                       field("tag", "tag", d, auth, &A::tag), field("by_client", "byClient", d, auth, &A::byClient),
                       optional("attendant_", "attendant", kCardHolderFields, d, auth, &A::attendant),
                       optional("card_client_", "cardClient", kCardHolderFields, d, auth, &A::cardClient))});
}();

using StoredRead = SavedStation::StoredRead;
inline constexpr auto kReadFields = [] {
  constexpr auto r = &StoredRead::read;
  return std::tuple{field("id", "id", r, &CardRead::id), field("pump", "pump", &StoredRead::pumpNumber),
                    field("number", "number", r, &CardRead::number), field("name", "name", r, &CardRead::name),
                    field("card_type", "cardType", r, &CardRead::cardType),
                    field("parent_id", "parentId", r, &CardRead::parentId), field("tag", "tag", r, &CardRead::tag),
                    field("time_stamp", "timeStamp", r, &CardRead::timeStamp)};
}();
inline constexpr auto kCardReads = table<StoredRead>("card_reads", "cardReads", kReadFields);
inline constexpr auto kKnownTags = table<StoredRead>("known_tags", "knownTags", kReadFields);  // the last read of every tag

// The IDs never given twice: a row of the file's counters, a member of the header.
struct Counter {
  const char* row;
  const char* member;
  int32_t SavedStation::* value;
};
inline constexpr Counter kNextDeliveryId{"next_delivery_id", "nextDeliveryId", &SavedStation::nextDeliveryId};
inline constexpr Counter kNextCardReadId{"next_card_read_id", "nextCardReadId", &SavedStation::nextCardReadId};
inline constexpr std::array kCounters{kNextDeliveryId, kNextCardReadId};

// ------------------------------------------------------------------ from the station

inline Hose hoseOf(const Forecourt::Hose& h) {
  return {.id = h.cfg.id, .price1 = h.price1, .price2 = h.price2, .elecVolume = h.elecVolume,
          .theoVolume = h.theoVolume, .elecValue = h.elecValue, .theoValue = h.theoValue};
}

inline CompletedDelivery completedOf(const Forecourt& f, const Delivery& d) {
  const auto& pump = f.pumps()[static_cast<size_t>(d.pumpIndex)];
  return {pump.cfg.number, pump.hoses[static_cast<size_t>(d.hoseIndex)].cfg.number, d, d.completedMs - d.flowStartMs};
}

// What a delivery read back holds beyond its fields.
inline CompletedDelivery& restored(CompletedDelivery& c) {
  c.delivery.auth.deliveryType = c.delivery.type;
  return c;
}

}  // namespace pomra::server::kept
