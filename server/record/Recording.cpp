#include "Recording.h"

#include "Methods.h"

namespace pomra::server::record {

using nlohmann::json;
// Lines are rewritten with their members in the order they came.
using ordered = nlohmann::ordered_json;

namespace {

constexpr std::string_view kSessionOf = "<session of connection ";

json holderToJson(const std::optional<CardHolder>& h) {
  if (!h) return nullptr;
  return {{"id", h->id}, {"number", h->number}, {"name", h->name}, {"tag", h->tag}};
}

std::optional<CardHolder> holderFromJson(const json& j) {
  if (j.is_null()) return std::nullopt;
  return CardHolder{j.at("id").get<int32_t>(), j.at("number").get<int32_t>(), j.at("name").get<std::string>(),
                    j.at("tag").get<int64_t>()};
}

json readToJson(int32_t pumpNumber, const CardRead& r) {
  return {{"pump", pumpNumber}, {"id", r.id},       {"number", r.number}, {"name", r.name},
          {"cardType", r.cardType}, {"parentId", r.parentId}, {"tag", r.tag},     {"timeStamp", r.timeStamp}};
}

SavedStation::StoredRead readFromJson(const json& j) {
  SavedStation::StoredRead s;
  s.pumpNumber = j.at("pump").get<int32_t>();
  CardRead& r = s.read;
  r.id = j.at("id").get<int32_t>();
  r.number = j.at("number").get<int32_t>();
  r.name = j.at("name").get<std::string>();
  r.cardType = j.at("cardType").get<int16_t>();
  r.parentId = j.at("parentId").get<int32_t>();
  r.tag = j.at("tag").get<int64_t>();
  r.timeStamp = j.at("timeStamp").get<double>();
  return s;
}

// Replaces every occurrence of `secret` in `text`.
void replaceAll(std::string& text, std::string_view secret, std::string_view placeholder) {
  if (secret.empty()) return;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + placeholder.size()))
    text.replace(at, secret.size(), placeholder);
}

// The requests of a line: one, or a batch's.
template <typename Json, typename F>
void eachObject(Json& value, F&& f) {
  if (value.is_array()) {
    for (auto& entry : value)
      if (entry.is_object()) f(entry);
  } else if (value.is_object()) {
    f(value);
  }
}

std::string text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The first member where two values differ, as a path (`result.Session`, `params.Record.pState`).
std::optional<std::string> firstDifference(const json& a, const json& b, const std::string& path) {
  if (a.type() == b.type() && a.is_object()) {
    for (const auto& [key, value] : a.items()) {
      const std::string at = path.empty() ? key : path + "." + key;
      if (!b.contains(key)) return at + ": expected " + text(value) + ", got no such member";
      if (auto d = firstDifference(value, b.at(key), at)) return d;
    }
    for (const auto& [key, value] : b.items())
      if (!a.contains(key))
        return (path.empty() ? key : path + "." + key) + ": expected no such member, got " + text(value);
    return std::nullopt;
  }
  if (a.type() == b.type() && a.is_array()) {
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      if (auto d = firstDifference(a[i], b[i], path + "[" + std::to_string(i) + "]")) return d;
    if (a.size() != b.size())
      return path + ": expected " + std::to_string(a.size()) + " entries, got " + std::to_string(b.size());
    return std::nullopt;
  }
  if (a == b) return std::nullopt;
  return (path.empty() ? std::string("the line") : path) + ": expected " + text(a) + ", got " + text(b);
}

}  // namespace

std::string sessionOf(uint64_t connection) { return std::string(kSessionOf) + std::to_string(connection) + ">"; }

std::optional<uint64_t> sessionConnection(std::string_view placeholder) {
  if (!placeholder.starts_with(kSessionOf) || !placeholder.ends_with(">")) return std::nullopt;
  const std::string digits(placeholder.substr(kSessionOf.size(), placeholder.size() - kSessionOf.size() - 1));
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(digits);
}

// ------------------------------------------------------------------ the starting state

json savedToJson(const SavedStation& s) {
  json hoses = json::array(), tanks = json::array(), deliveries = json::array(), reads = json::array(),
       tags = json::array();
  for (const auto& h : s.hoses)
    hoses.push_back({{"id", h.id},
                     {"price1", h.price1},
                     {"price2", h.price2},
                     {"elecVolume", h.elecVolume},
                     {"elecValue", h.elecValue},
                     {"theoVolume", h.theoVolume},
                     {"theoValue", h.theoValue}});
  for (const auto& [number, volume] : s.tankVolumes) tanks.push_back({{"number", number}, {"volume", volume}});
  for (const auto& c : s.deliveries) {
    const Delivery& d = c.delivery;
    const Authorisation& a = d.auth;
    deliveries.push_back({{"pump", c.pumpNumber},
                          {"hose", c.hoseNumber},
                          {"id", d.id},
                          {"type", d.type},
                          {"price", d.price},
                          {"volume", d.volume},
                          {"value", d.value},
                          {"completedDT", d.completedDT},
                          {"durationMs", c.durationMs},
                          {"oldVolumeETot", d.oldVolumeETot},
                          {"oldValueETot", d.oldValueETot},
                          {"newVolumeETot", d.newVolumeETot},
                          {"newValueETot", d.newValueETot},
                          {"peakFlowRate", d.peakFlowRate},
                          {"auth",
                           {{"limitType", a.limitType},
                            {"moneyLimit", a.moneyLimit},
                            {"volumeLimit", a.volumeLimit},
                            {"hoseMask", a.hoseMask},
                            {"priceLevel", a.priceLevel},
                            {"tag", a.tag},
                            {"byClient", a.byClient},
                            {"attendant", holderToJson(a.attendant)},
                            {"cardClient", holderToJson(a.cardClient)}}}});
  }
  for (const auto& r : s.cardReads) reads.push_back(readToJson(r.pumpNumber, r.read));
  for (const auto& r : s.knownTags) tags.push_back(readToJson(r.pumpNumber, r.read));
  return {{"nextDeliveryId", s.nextDeliveryId}, {"nextCardReadId", s.nextCardReadId}, {"hoses", hoses},
          {"tanks", tanks}, {"deliveries", deliveries}, {"cardReads", reads}, {"knownTags", tags}};
}

SavedStation savedFromJson(const json& j) {
  SavedStation s;
  s.nextDeliveryId = j.at("nextDeliveryId").get<int32_t>();
  s.nextCardReadId = j.at("nextCardReadId").get<int32_t>();
  for (const auto& h : j.at("hoses"))
    s.hoses.push_back({h.at("id").get<int32_t>(), h.at("price1").get<PriceMilli>(), h.at("price2").get<PriceMilli>(),
                       h.at("elecVolume").get<Millilitres>(), h.at("theoVolume").get<Millilitres>(),
                       h.at("elecValue").get<Centavos>(), h.at("theoValue").get<Centavos>()});
  for (const auto& t : j.at("tanks")) s.tankVolumes[t.at("number").get<int32_t>()] = t.at("volume").get<Millilitres>();
  for (const auto& e : j.at("deliveries")) {
    SavedStation::CompletedDelivery c;
    c.pumpNumber = e.at("pump").get<int32_t>();
    c.hoseNumber = e.at("hose").get<int32_t>();
    c.durationMs = e.at("durationMs").get<int64_t>();
    Delivery& d = c.delivery;
    d.id = e.at("id").get<int32_t>();
    d.type = e.at("type").get<int16_t>();
    d.price = e.at("price").get<PriceMilli>();
    d.volume = e.at("volume").get<Millilitres>();
    d.value = e.at("value").get<Centavos>();
    d.completedDT = e.at("completedDT").get<double>();
    d.oldVolumeETot = e.at("oldVolumeETot").get<Millilitres>();
    d.oldValueETot = e.at("oldValueETot").get<Centavos>();
    d.newVolumeETot = e.at("newVolumeETot").get<Millilitres>();
    d.newValueETot = e.at("newValueETot").get<Centavos>();
    d.peakFlowRate = e.at("peakFlowRate").get<int32_t>();
    const json& a = e.at("auth");
    Authorisation& auth = d.auth;
    auth.deliveryType = d.type;
    auth.limitType = a.at("limitType").get<int16_t>();
    auth.moneyLimit = a.at("moneyLimit").get<Centavos>();
    auth.volumeLimit = a.at("volumeLimit").get<Millilitres>();
    auth.hoseMask = a.at("hoseMask").get<uint16_t>();
    auth.priceLevel = a.at("priceLevel").get<int16_t>();
    auth.tag = a.at("tag").get<int64_t>();
    auth.byClient = a.at("byClient").get<int32_t>();
    auth.attendant = holderFromJson(a.at("attendant"));
    auth.cardClient = holderFromJson(a.at("cardClient"));
    s.deliveries.push_back(std::move(c));
  }
  for (const auto& r : j.at("cardReads")) s.cardReads.push_back(readFromJson(r));
  for (const auto& r : j.at("knownTags")) s.knownTags.push_back(readFromJson(r));
  return s;
}

SavedStation snapshot(const Forecourt& f) {
  SavedStation s;
  s.nextDeliveryId = f.nextDeliveryId();
  s.nextCardReadId = f.nextCardReadId();
  const auto pumpNumber = [&](int32_t index) { return f.pumps()[static_cast<size_t>(index)].cfg.number; };
  for (const auto& p : f.pumps())
    for (const auto& h : p.hoses)
      s.hoses.push_back({h.cfg.id, h.price1, h.price2, h.elecVolume, h.theoVolume, h.elecValue, h.theoValue});
  for (const auto& t : f.tanks()) s.tankVolumes[t.cfg.number] = t.volume;
  for (const auto& [id, d] : f.deliveries()) {
    if (d.state != DeliveryState::Completed) continue;
    const auto& pump = f.pumps()[static_cast<size_t>(d.pumpIndex)];
    s.deliveries.push_back({pump.cfg.number, pump.hoses[static_cast<size_t>(d.hoseIndex)].cfg.number, d,
                            d.completedMs - d.flowStartMs});
  }
  for (const auto& [id, r] : f.cardReads()) s.cardReads.push_back({pumpNumber(r.pumpIndex), r});
  for (const auto& [tag, r] : f.knownTags()) s.knownTags.push_back({pumpNumber(r.pumpIndex), r});
  return s;
}

// ------------------------------------------------------------------ secrets

std::string Scrubber::request(std::string_view line) const {
  ordered value = ordered::parse(line, nullptr, false);
  if (value.is_discarded()) return known(std::string(line));  // not JSON: only the secrets it may hold verbatim
  bool changed = false;
  eachObject(value, [&](ordered& request) {
    if (!request.contains("method") || !request["method"].is_string() || !request.contains("params") ||
        !request["params"].is_object())
      return;
    ordered& params = request["params"];
    const std::string method = request["method"].get<std::string>();
    if (method == "Subscribe" && params.contains("Session") && params["Session"].is_string()) {
      const auto it = sessions_.find(params["Session"].get<std::string>());
      if (it != sessions_.end()) {
        params["Session"] = sessionOf(it->second);
        changed = true;
      }
    }
    if (const Method* m = findMethod(method))
      for (const Field& field : m->params)
        if (field.secret && params.contains(field.name)) {
          ordered& value = params[std::string(field.name)];
          // A wrong token stays wrong in the replay: only the right one stands for the replay's own.
          value = value.is_string() && value.get<std::string>() == controlToken_ ? kSecret : kOtherSecret;
          changed = true;
        }
  });
  // Rewritten only where a secret was: every other line is kept byte for byte.
  return known(changed ? value.dump(-1, ' ', false, ordered::error_handler_t::replace) : std::string(line));
}

std::string Scrubber::reply(uint64_t connection, std::string_view request, std::string_view line) {
  if (request.find("ClientLogonEx") != std::string_view::npos) {
    ordered value = ordered::parse(line, nullptr, false);
    bool changed = false;
    eachObject(value, [&](ordered& reply) {
      if (!reply.contains("result") || !reply["result"].is_object()) return;
      ordered& result = reply["result"];
      if (!result.contains("Session") || !result["Session"].is_string()) return;
      sessions_[result["Session"].get<std::string>()] = connection;
      live_[connection] = result["Session"].get<std::string>();
      result["Session"] = kSession;
      changed = true;
    });
    if (changed) {
      std::string out = value.dump(-1, ' ', false, ordered::error_handler_t::replace);
      if (!line.empty() && line.back() == '\n') out.push_back('\n');
      return known(std::move(out));
    }
  }
  return known(std::string(line));
}

std::string Scrubber::other(std::string_view line) const { return known(std::string(line)); }

std::optional<std::string> Scrubber::session(uint64_t connection) const {
  std::optional<std::string> found;
  for (const auto& [token, c] : sessions_)
    if (c == connection) found = token;
  return found;
}

void Scrubber::closed(uint64_t connection) { live_.erase(connection); }

// Whatever the line, the control token and the session tokens of open connections leave
// it as placeholders (a long recording sees many logons come and go: every line is not
// searched for all of them).
std::string Scrubber::known(std::string line) const {
  replaceAll(line, controlToken_, kSecret);
  for (const auto& [connection, token] : live_) replaceAll(line, token, sessionOf(connection));
  return line;
}

// ------------------------------------------------------------------ differences

std::string difference(std::string_view expected, std::string_view got) {
  if (expected == got) return {};
  const json a = json::parse(expected, nullptr, false);
  const json b = json::parse(got, nullptr, false);
  if (a.is_discarded() || b.is_discarded()) return "the line differs";
  if (auto d = firstDifference(a, b, "")) return *d;
  return "the same JSON, written differently";
}

}  // namespace pomra::server::record
