/*
 * Turns a JSON description into a Station and refuses it with a StationError at the first field
 * that breaks a rule. Built-in text and files take the same way: the text is parsed to JSON, then
 * stationFromJson() reads it object by object through a FieldReader, which checks type and range,
 * fills in defaults and remembers which keys were asked for. Grades are read before tanks and
 * tanks before pumps, because each section refers to the one before by number. Volumes and prices
 * come out as whole thousandths.
 */
#include "StationFile.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <fstream>
#include <set>
#include <sstream>

#include "Limits.h"

namespace pomra::server {
namespace {

using nlohmann::json;

// Reads one object of the station file, naming each field by its path in errors.
class FieldReader {
 public:
  // Keeps a reference to the object, not a copy, so the JSON must outlive the reader. Each nested
  // object gets its own reader with a longer path, for example station.pumps[0].hoses[1].
  FieldReader(const json& object, std::string path) : object_(object), path_(std::move(path)) {
    if (!object_.is_object()) fail(path_, "expected an object");
  }

  // Every key must be one that was read: a misspelt key is an error, not a silent default.
  void requireNoOtherKeys() const {
    // Call this after the last read: a key counts as known only once find() has been asked for it,
    // so an earlier call would refuse valid fields.
    for (const auto& [key, value] : object_.items()) {
      if (!read_.count(key)) fail(path_ + "." + key, "unknown field");
    }
  }

  // The length is counted in bytes, so an accented letter in UTF-8 takes two of them or more. An
  // empty string is refused even where a fallback exists, since that stands in only for an absent
  // key.
  std::string text(const char* key, size_t maxLength, const char* fallback = nullptr) {
    const json* v = find(key);
    if (!v) {
      if (fallback) return fallback;
      fail(at(key), "missing");
    }
    if (!v->is_string()) fail(at(key), "expected a string");
    const auto& s = v->get_ref<const std::string&>();
    if (s.empty() || s.size() > maxLength) fail(at(key), "expected 1 to " + std::to_string(maxLength) + " bytes");
    // Read as unsigned char, because the bytes of an accented UTF-8 letter are 0x80 and up and
    // would be negative in a signed char, hence wrongly below 0x20.
    for (unsigned char c : s) {
      if (c < 0x20 || c == 0x7f) fail(at(key), "control characters are not allowed");
    }
    return s;
  }

  int64_t integer(const char* key, int64_t min, int64_t max, std::optional<int64_t> fallback = std::nullopt) {
    const json* v = find(key);
    if (!v) {
      if (fallback) return *fallback;
      fail(at(key), "missing");
    }
    // A number written as 5.0 is a float to the parser and is refused here.
    if (!v->is_number_integer()) fail(at(key), "expected an integer");
    // Compared as unsigned first: 18446744073709551615 would become -1 in the conversion to
    // int64_t below, and a range that admits -1 would take it. The cast of max needs max to be
    // zero or more.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(max)) fail(at(key), range(min, max));
    const int64_t n = v->get<int64_t>();
    if (n < min || n > max) fail(at(key), range(min, max));
    return n;
  }

  // A decimal number with at most three decimals, returned in thousandths.
  int64_t thousandths(const char* key, double min, double max, std::optional<double> fallback = std::nullopt) {
    // min, max and the fallback are in the file's own unit, not in thousandths. The fallback runs
    // through the same check and scaling as a value from the file.
    const json* v = find(key);
    double d;
    if (!v) {
      if (!fallback) fail(at(key), "missing");
      d = *fallback;
    } else {
      if (!v->is_number()) fail(at(key), "expected a number");
      d = v->get<double>();
    }
    if (!std::isfinite(d) || d < min || d > max) fail(at(key), "expected a number from " + fmt(min) + " to " + fmt(max));
    const double scaled = d * 1000.0;
    // 5.49 has no exact double, so the product may land a hair beside 5490; rounding gives 5490
    // where a plain cast could cut it to 5489.
    const double rounded = std::round(scaled);
    if (std::fabs(scaled - rounded) > 1e-6 * std::max(1.0, std::fabs(scaled))) fail(at(key), "at most three decimals");
    return static_cast<int64_t>(rounded);
  }

  double real(const char* key, double min, double max, std::optional<double> fallback = std::nullopt) {
    const json* v = find(key);
    if (!v) {
      if (fallback) return *fallback;
      fail(at(key), "missing");
    }
    if (!v->is_number()) fail(at(key), "expected a number");
    const double d = v->get<double>();
    if (!std::isfinite(d) || d < min || d > max) fail(at(key), "expected a number from " + fmt(min) + " to " + fmt(max));
    return d;
  }

  const json& array(const char* key, size_t minSize, size_t maxSize) {
    const json* v = find(key);
    if (!v) fail(at(key), "missing");
    if (!v->is_array()) fail(at(key), "expected an array");
    if (v->size() < minSize || v->size() > maxSize)
      fail(at(key), "expected " + std::to_string(minSize) + " to " + std::to_string(maxSize) + " entries");
    return *v;
  }

  std::string at(const char* key) const { return path_ + "." + key; }
  [[noreturn]] static void fail(const std::string& where, const std::string& what) {
    throw StationError(where + ": " + what);
  }

 private:
  // Notes the key before looking it up. Every typed read goes through here, which is what lets
  // requireNoOtherKeys() tell known keys from misspelt ones.
  const json* find(const char* key) {
    read_.insert(key);
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  static std::string range(int64_t min, int64_t max) {
    return "expected an integer from " + std::to_string(min) + " to " + std::to_string(max);
  }
  static std::string fmt(double d) {
    std::ostringstream s;
    s << d;
    return s.str();
  }

  const json& object_;
  std::string path_;
  std::set<std::string> read_;
};


// Goes through the same checks as a station file, so an edit here must keep them: unique numbers,
// tanks that name a listed grade, hoses that name a listed tank. No hose gives a price, so each
// takes its grade's: hose 1 of pump 5 draws on tank 3, which holds grade 3, and gets a price1 of
// 3.99.
const char* const kBuiltIn = R"json({
  "name": "Auto Posto Pomra",
  "grades": [
    {"number": 1, "name": "Gasolina Comum", "shortName": "GC", "code": "01", "type": 1, "price1": 5.49, "price2": 5.39},
    {"number": 2, "name": "Gasolina Aditivada", "shortName": "GA", "code": "02", "type": 1, "price1": 5.79, "price2": 5.69},
    {"number": 3, "name": "Etanol", "shortName": "ET", "code": "03", "type": 2, "price1": 3.99, "price2": 3.89},
    {"number": 4, "name": "Diesel S10", "shortName": "S10", "code": "04", "type": 3, "price1": 6.09, "price2": 5.99}
  ],
  "tanks": [
    {"number": 1, "name": "Tanque 1 - Gasolina Comum", "grade": 1, "capacity": 30000, "diameter": 2.54,
     "volume": 21450.5, "waterVolume": 18.2, "temperature": 24.6, "gaugeId": 1, "probeNo": 1},
    {"number": 2, "name": "Tanque 2 - Gasolina Aditivada", "grade": 2, "capacity": 15000, "diameter": 2.02,
     "volume": 9870, "waterVolume": 6.5, "temperature": 24.9, "gaugeId": 1, "probeNo": 2},
    {"number": 3, "name": "Tanque 3 - Etanol", "grade": 3, "capacity": 30000, "diameter": 2.54,
     "volume": 17325.25, "waterVolume": 0, "temperature": 25.3, "gaugeId": 1, "probeNo": 3},
    {"number": 4, "name": "Tanque 4 - Diesel S10", "grade": 4, "capacity": 20000, "diameter": 2.2,
     "volume": 12640.75, "waterVolume": 22.4, "temperature": 23.8, "gaugeId": 1, "probeNo": 4}
  ],
  "pumps": [
    {"number": 1, "name": "Bomba 01", "side": 1, "address": 1, "portId": 1, "zigBeeId": 1, "flowRate": 38,
     "hoses": [{"number": 1, "tank": 1, "elecVolume": 412350.214, "elecValue": 2102331.87},
               {"number": 2, "tank": 2, "elecVolume": 98231.5, "elecValue": 541280.02}]},
    {"number": 2, "name": "Bomba 02", "side": 2, "address": 2, "portId": 1, "zigBeeId": 1, "flowRate": 38,
     "hoses": [{"number": 1, "tank": 1, "elecVolume": 388120.9, "elecValue": 1987644.31},
               {"number": 2, "tank": 2, "elecVolume": 101877.25, "elecValue": 561733.4}]},
    {"number": 3, "name": "Bomba 03", "side": 1, "address": 3, "portId": 1, "zigBeeId": 2, "flowRate": 40,
     "hoses": [{"number": 1, "tank": 1, "elecVolume": 301544.02, "elecValue": 1541002.75},
               {"number": 2, "tank": 2, "elecVolume": 87220.11, "elecValue": 480112.96},
               {"number": 3, "tank": 3, "elecVolume": 250110.7, "elecValue": 901882.14},
               {"number": 4, "tank": 4, "elecVolume": 60117.3, "elecValue": 352220.55}]},
    {"number": 4, "name": "Bomba 04", "side": 2, "address": 4, "portId": 1, "zigBeeId": 2, "flowRate": 40,
     "hoses": [{"number": 1, "tank": 1, "elecVolume": 298700.45, "elecValue": 1529113.08},
               {"number": 2, "tank": 2, "elecVolume": 90410.6, "elecValue": 497300.01},
               {"number": 3, "tank": 3, "elecVolume": 243890.02, "elecValue": 880217.7},
               {"number": 4, "tank": 4, "elecVolume": 58770.8, "elecValue": 344801.22}]},
    {"number": 5, "name": "Bomba 05", "side": 1, "address": 5, "portId": 2, "zigBeeId": 3, "flowRate": 35,
     "hoses": [{"number": 1, "tank": 3, "elecVolume": 410002.5, "elecValue": 1478830.6}]},
    {"number": 6, "name": "Bomba 06", "side": 2, "address": 6, "portId": 2, "zigBeeId": 3, "flowRate": 35,
     "hoses": [{"number": 1, "tank": 1, "elecVolume": 222310.33, "elecValue": 1134790.12},
               {"number": 2, "tank": 3, "elecVolume": 198450.2, "elecValue": 716209.45},
               {"number": 3, "tank": 2, "elecVolume": 70113.9, "elecValue": 385210.66}]},
    {"number": 7, "name": "Bomba 07 Diesel", "side": 1, "address": 7, "portId": 3, "zigBeeId": 4, "flowRate": 60,
     "hoses": [{"number": 1, "tank": 4, "elecVolume": 688120.4, "elecValue": 4011203.9}]},
    {"number": 8, "name": "Bomba 08 Diesel", "side": 2, "address": 8, "portId": 3, "zigBeeId": 4, "flowRate": 60,
     "hoses": [{"number": 1, "tank": 4, "elecVolume": 702004.15, "elecValue": 4102887.5},
               {"number": 2, "tank": 4, "elecVolume": 1204.5, "elecValue": 7010.2}]}
  ]
})json";

}  // namespace

// Every fault throws before the return, so a caller gets a whole Station or none.
Station stationFromJson(const json& description) {
  Station station;
  FieldReader root(description, "station");
  station.name = root.text("name", 60, "Posto");

  // Serves twice: insert() reports a duplicate, and the tanks below look their grade up in it.
  std::set<int64_t> gradeNumbers;
  const json& grades = root.array("grades", 1, 32);
  for (size_t i = 0; i < grades.size(); ++i) {
    FieldReader r(grades[i], "station.grades[" + std::to_string(i) + "]");
    GradeConfig g;
    g.number = static_cast<int32_t>(r.integer("number", 1, 99));
    if (!gradeNumbers.insert(g.number).second) FieldReader::fail(r.at("number"), "duplicate grade number");
    g.id = gradeIdOf(g.number);
    g.name = r.text("name", 40);
    g.shortName = r.text("shortName", 10);
    g.code = r.text("code", 10);
    g.type = static_cast<int16_t>(r.integer("type", 0, 99, 1));
    g.price1 = r.thousandths("price1", 0.001, 99.999);
    // Without price2 it equals price1. The fallback is turned back into the file's unit because
    // thousandths() scales it again: 5490 becomes 5.49 and then 5490.
    g.price2 = r.thousandths("price2", 0.001, 99.999, static_cast<double>(g.price1) / 1000.0);
    r.requireNoOtherKeys();
    station.grades.push_back(std::move(g));
  }

  std::set<int64_t> tankNumbers;
  const json& tanks = root.array("tanks", 1, 32);
  for (size_t i = 0; i < tanks.size(); ++i) {
    FieldReader r(tanks[i], "station.tanks[" + std::to_string(i) + "]");
    TankConfig t;
    t.number = static_cast<int32_t>(r.integer("number", limits::kTankNumbers.minimum, limits::kTankNumbers.maximum));
    if (!tankNumbers.insert(t.number).second) FieldReader::fail(r.at("number"), "duplicate tank number");
    t.id = tankIdOf(t.number);
    t.name = r.text("name", 40);
    t.gradeNumber = static_cast<int32_t>(r.integer("grade", 1, 99));
    if (!gradeNumbers.count(t.gradeNumber)) FieldReader::fail(r.at("grade"), "no such grade");
    t.type = static_cast<int16_t>(r.integer("type", 0, 99, 1));
    t.capacity = r.thousandths("capacity", 1, 500000);
    t.diameter = r.real("diameter", 0.3, 6.0);
    t.volume = r.thousandths("volume", 0, 500000);
    if (t.volume > t.capacity) FieldReader::fail(r.at("volume"), "more than the capacity");
    t.waterVolume = r.thousandths("waterVolume", 0, 500000, 0.0);
    // Water shares the tank with the product, so the two are also checked as a sum: 29990 of
    // product and 20 of water in a tank of 30000 is refused though each fits alone.
    if (t.volume + t.waterVolume > t.capacity) FieldReader::fail(r.at("waterVolume"), "product and water exceed the capacity");
    t.temperature = r.real("temperature", -40, 60, 25.0);
    t.gaugeId = static_cast<int32_t>(r.integer("gaugeId", 0, 999, 1));
    t.probeNo = static_cast<int16_t>(r.integer("probeNo", 0, 99, t.number));
    r.requireNoOtherKeys();
    station.tanks.push_back(std::move(t));
  }

  std::set<int64_t> pumpNumbers;
  using limits::kHoseNumbers, limits::kPumpNumbers, limits::kTankNumbers;
  const json& pumps = root.array("pumps", 1, kPumpNumbers.maximum);
  for (size_t i = 0; i < pumps.size(); ++i) {
    const std::string path = "station.pumps[" + std::to_string(i) + "]";
    FieldReader r(pumps[i], path);
    PumpConfig p;
    p.number = static_cast<int32_t>(r.integer("number", kPumpNumbers.minimum, kPumpNumbers.maximum));
    if (!pumpNumbers.insert(p.number).second) FieldReader::fail(r.at("number"), "duplicate pump number");
    p.id = pumpIdOf(p.number);
    p.name = r.text("name", 40);
    p.physicalNumber = static_cast<int16_t>(r.integer("physicalNumber", 1, 99, p.number));
    p.side = static_cast<int16_t>(r.integer("side", 1, 2, 1));
    p.address = static_cast<int16_t>(r.integer("address", 0, 255, p.number));
    p.type = static_cast<int16_t>(r.integer("type", 0, 99, 1));
    p.portId = static_cast<int32_t>(r.integer("portId", 0, 99, 1));
    p.slotZigBeeId = static_cast<int32_t>(r.integer("zigBeeId", 0, 999, 0));
    // The shared limit is in thousandths and the field in the file's unit, hence the division; the
    // default of 40 is stored as 40000.
    p.flowRate = static_cast<int32_t>(r.thousandths("flowRate", 1, limits::kFlowRates.maximum / 1000.0, 40.0));
    p.stackLimit = static_cast<int32_t>(r.integer("stackLimit", 1, 9, 9));
    const json& hoses = r.array("hoses", 1, kHoseNumbers.maximum);
    // Made anew for each pump, so hose numbers need to be unique only within their pump;
    // hoseIdOf() therefore takes both numbers.
    std::set<int64_t> hoseNumbers;
    for (size_t j = 0; j < hoses.size(); ++j) {
      FieldReader h(hoses[j], path + ".hoses[" + std::to_string(j) + "]");
      HoseConfig hc;
      hc.number = static_cast<int32_t>(h.integer("number", kHoseNumbers.minimum, kHoseNumbers.maximum));
      if (!hoseNumbers.insert(hc.number).second) FieldReader::fail(h.at("number"), "duplicate hose number");
      hc.id = hoseIdOf(p.number, hc.number);
      hc.tankNumber = static_cast<int32_t>(h.integer("tank", kTankNumbers.minimum, kTankNumbers.maximum));
      if (!tankNumbers.count(hc.tankNumber)) FieldReader::fail(h.at("tank"), "no such tank");
      hc.physicalNumber = static_cast<int32_t>(h.integer("physicalNumber", 1, 99, hc.number));
      // Follows the hose's tank to the tank's grade, for the default prices. It cannot stay null:
      // the tank number was just checked against the tanks read, and each tank's grade was checked
      // when the tank was read.
      const GradeConfig* grade = nullptr;
      for (const auto& t : station.tanks)
        if (t.number == hc.tankNumber)
          for (const auto& g : station.grades)
            if (g.number == t.gradeNumber) grade = &g;
      // A price on the hose wins over its grade's. The default must still pass limits::kPrices,
      // since thousandths() checks fallbacks too.
      hc.price1 = h.thousandths("price1", limits::kPrices.minimum, limits::kPrices.maximum, static_cast<double>(grade->price1) / 1000.0);
      hc.price2 = h.thousandths("price2", limits::kPrices.minimum, limits::kPrices.maximum, static_cast<double>(grade->price2) / 1000.0);
      hc.elecVolume = h.thousandths("elecVolume", 0, 1e9, 0.0);
      // Money is kept in centavos: thousandths of a real must be a whole centavo.
      const int64_t value = h.thousandths("elecValue", 0, 1e10, 0.0);
      // 12.34 arrives as 12340 and is kept as 1234 centavos; 12.345 arrives as 12345, leaves a
      // remainder of 5 and is refused.
      if (value % 10) FieldReader::fail(h.at("elecValue"), "at most two decimals");
      hc.elecValue = value / 10;
      hc.uveAntenna = static_cast<int16_t>(h.integer("uveAntenna", 0, 1, 0));
      h.requireNoOtherKeys();
      p.hoses.push_back(std::move(hc));
    }
    // A hose's place in the list follows its number, not the order in the file. Numbers may have
    // gaps, so hoses 1 and 3 stand at indexes 0 and 1.
    std::sort(p.hoses.begin(), p.hoses.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    r.requireNoOtherKeys();
    station.pumps.push_back(std::move(p));
  }
  root.requireNoOtherKeys();
  // Ordinals follow the configured numbers.
  auto byNumber = [](const auto& a, const auto& b) { return a.number < b.number; };
  // Sorting breaks no link, because tanks name grades and hoses name tanks by number and not by
  // position.
  std::sort(station.grades.begin(), station.grades.end(), byNumber);
  std::sort(station.tanks.begin(), station.tanks.end(), byNumber);
  std::sort(station.pumps.begin(), station.pumps.end(), byNumber);
  return station;
}

Station builtInStation() { return stationFromJson(builtInStationDescription()); }

json builtInStationDescription() { return json::parse(kBuiltIn); }

Station loadStationFile(const std::string& path) { return stationFromJson(stationFileDescription(path)); }

json stationFileDescription(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StationError(path + ": cannot be read");
  std::ostringstream text;
  // An empty file leaves the text empty, which fails as invalid JSON below.
  text << in.rdbuf();
  if (text.str().size() > (1u << 20)) throw StationError(path + ": larger than 1 MiB");
  // With exceptions off, the parser returns a discarded value, so bad JSON reaches the caller as a
  // StationError with the path, not as a parse error of the library.
  json description = json::parse(text.str(), nullptr, false);
  if (description.is_discarded()) throw StationError(path + ": not valid JSON");
  return description;
}

}  // namespace pomra::server
