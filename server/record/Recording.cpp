/*
 * Converts between the station's state and the JSON of a recording's header, replaces secrets in
 * recorded lines, and explains how two lines differ. The state goes both ways through the field
 * tables in kept, so savedToJson() and savedFromJson() follow the same member names. The Scrubber
 * learns session tokens in reply() and uses them in later calls, so lines must reach it in the
 * order they happened, with closed() after a connection's last line. Text that needs no
 * placeholder comes through unchanged.
 */
#include "Recording.h"

#include <type_traits>
#include <vector>

#include "KeptRecords.h"
#include "Methods.h"

namespace pomra::server::record {

using nlohmann::json;
// Lines are rewritten with their members in the order they came.
using ordered = nlohmann::ordered_json;

namespace {

constexpr std::string_view kSessionOf = "<session of connection ";

// The kept records as a header's members: a group or an optional record is an object
// of its own (null when the record is missing). In a class, so that every overload sees the others.
struct Members {
  template <class Record, class... Path>
  static void put(json& j, const kept::Field<Path...>& f, const Record& r) {
    j[f.member] = kept::at(r, f.path);
  }
  template <class Record, class Fields>
  static void put(json& j, const kept::Group<Fields>& g, const Record& r) {
    json& inner = j[g.member] = json::object();
    kept::each(g.fields, [&](const auto& f) { put(inner, f, r); });
  }
  template <class Record, class Fields, class... Path>
  static void put(json& j, const kept::Optional<Fields, Path...>& o, const Record& r) {
    const auto& value = kept::at(r, o.path);
    // Starts as null and stays so when the record is missing; the first member put into it turns
    // the null into an object.
    json& inner = j[o.member] = nullptr;
    if (value) kept::each(o.fields, [&](const auto& f) { put(inner, f, *value); });
  }

  template <class Record, class... Path>
  static void get(const json& j, const kept::Field<Path...>& f, Record& r) {
    auto& value = kept::at(r, f.path);
    // at() throws when the member is missing and get() when its type does not fit, so an
    // incomplete header is refused rather than filled up with defaults.
    value = j.at(f.member).template get<std::remove_reference_t<decltype(value)>>();
  }
  template <class Record, class Fields>
  static void get(const json& j, const kept::Group<Fields>& g, Record& r) {
    kept::each(g.fields, [&](const auto& f) { get(j.at(g.member), f, r); });
  }
  template <class Record, class Fields, class... Path>
  static void get(const json& j, const kept::Optional<Fields, Path...>& o, Record& r) {
    auto& value = kept::at(r, o.path);
    const json& inner = j.at(o.member);
    // Cleared before the null test, so that a null in the JSON also removes a value the record
    // already held.
    value.reset();
    if (inner.is_null()) return;
    auto& record = value.emplace();
    kept::each(o.fields, [&](const auto& f) { get(inner, f, record); });
  }

  // The rows of a kept list, each an object.
  template <class Table, class Rows>
  static json list(const Table& table, const Rows& rows) {
    json out = json::array();
    for (const auto& item : rows) {
      const typename Table::Record& row = item;  // a map's entry becomes its row
      json& entry = out.emplace_back(json::object());
      kept::each(table.fields, [&](const auto& f) { put(entry, f, row); });
    }
    return out;
  }
  template <class Table>
  static auto rows(const json& j, const Table& table) {
    std::vector<typename Table::Record> out;
    for (const json& entry : j.at(table.member)) {
      auto& row = out.emplace_back();
      kept::each(table.fields, [&](const auto& f) { get(entry, f, row); });
    }
    return out;
  }
};

// Replaces every occurrence of `secret` in `text`.
void replaceAll(std::string& text, std::string_view secret, std::string_view placeholder) {
  // An empty secret is found at every position, so the loop below would never end.
  if (secret.empty()) return;
  // The search goes on behind the placeholder, which may contain the secret itself: with the
  // secret "secret" in "a secret", the match at 2 becomes "<secret>" and the search resumes at 2 +
  // 8 = 10.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + placeholder.size()))
    text.replace(at, secret.size(), placeholder);
}

// The requests of a line: one, or a batch's.
template <typename Json, typename F>
void eachObject(Json& value, F&& f) {
  // Entries of a batch that are not objects are skipped, and so is a discarded parse result, which
  // is neither array nor object.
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
  // Here a is the expected value and b the one that came. json keeps members sorted by key, so the
  // first difference is the first by name, depth first, whatever the order in the text; members
  // that only b has are reported last.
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
    // The shared entries are compared before the lengths: [1,2] against [1,3,4] gives "[1]:
    // expected 2, got 3", not the entry counts.
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      if (auto d = firstDifference(a[i], b[i], path + "[" + std::to_string(i) + "]")) return d;
    if (a.size() != b.size())
      return path + ": expected " + std::to_string(a.size()) + " entries, got " + std::to_string(b.size());
    return std::nullopt;
  }
  // Numbers compare by value across types, so 1 equals 1.0 although their types differ.
  if (a == b) return std::nullopt;
  return (path.empty() ? std::string("the line") : path) + ": expected " + text(a) + ", got " + text(b);
}

}  // namespace

std::string sessionOf(uint64_t connection) { return std::string(kSessionOf) + std::to_string(connection) + ">"; }

std::optional<uint64_t> sessionConnection(std::string_view placeholder) {
  if (!placeholder.starts_with(kSessionOf) || !placeholder.ends_with(">")) return std::nullopt;
  // The prefix ends in a space and so cannot overlap the closing bracket, which keeps this length
  // from going below zero. For "<session of connection 7>" it is 25 - 23 - 1 = 1, the digit 7.
  const std::string digits(placeholder.substr(kSessionOf.size(), placeholder.size() - kSessionOf.size() - 1));
  // stoull would also take leading blanks and a sign, so anything but digits is turned away first.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(digits);
}

// ------------------------------------------------------------------ the starting state

json savedToJson(const SavedStation& s) {
  json j = json::object();
  for (const kept::Counter& counter : kept::kCounters) j[counter.member] = s.*counter.value;
  j[kept::kHoses.member] = Members::list(kept::kHoses, s.hoses);
  j[kept::kTanks.member] = Members::list(kept::kTanks, s.tankVolumes);
  j[kept::kDeliveries.member] = Members::list(kept::kDeliveries, s.deliveries);
  j[kept::kCardReads.member] = Members::list(kept::kCardReads, s.cardReads);
  j[kept::kKnownTags.member] = Members::list(kept::kKnownTags, s.knownTags);
  return j;
}

SavedStation savedFromJson(const json& j) {
  SavedStation s;
  for (const kept::Counter& counter : kept::kCounters) s.*counter.value = j.at(counter.member).get<int32_t>();
  s.hoses = Members::rows(j, kept::kHoses);
  // The list of tank rows becomes a map again; if a number occurs twice, the later row wins.
  for (const auto& [number, volume] : Members::rows(j, kept::kTanks)) s.tankVolumes[number] = volume;
  s.deliveries = Members::rows(j, kept::kDeliveries);
  for (auto& c : s.deliveries) kept::restored(c);
  s.cardReads = Members::rows(j, kept::kCardReads);
  s.knownTags = Members::rows(j, kept::kKnownTags);
  return s;
}

SavedStation snapshot(const Forecourt& f) {
  SavedStation s;
  s.nextDeliveryId = f.nextDeliveryId();
  s.nextCardReadId = f.nextCardReadId();
  // Card reads and known tags hold a pump's index into pumps(); their saved rows also carry its
  // configured number.
  const auto pumpNumber = [&](int32_t index) { return f.pumps()[static_cast<size_t>(index)].cfg.number; };
  for (const auto& p : f.pumps())
    for (const auto& h : p.hoses) s.hoses.push_back(kept::hoseOf(h));
  for (const auto& t : f.tanks()) s.tankVolumes[t.cfg.number] = t.volume;
  for (const auto& [id, d] : f.deliveries())
    if (d.state == DeliveryState::Completed) s.deliveries.push_back(kept::completedOf(f, d));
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
      // Looked up in sessions_ rather than live_, so a Subscribe still names its logon after that
      // connection has closed. A token that no logon answered finds no entry here.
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
  // A plain text search spares parsing the replies to other requests. Replies in a batch are not
  // matched to their requests: one with a string Session in its result counts as a logon.
  if (request.find("ClientLogonEx") != std::string_view::npos) {
    ordered value = ordered::parse(line, nullptr, false);
    bool changed = false;
    eachObject(value, [&](ordered& reply) {
      if (!reply.contains("result") || !reply["result"].is_object()) return;
      ordered& result = reply["result"];
      if (!result.contains("Session") || !result["Session"].is_string()) return;
      // The token is stored before its place is overwritten. As the member is replaced before
      // known() runs, the logon's answer reads <session>, while the same token in later lines
      // reads <session of connection 7> if connection 7 logged on.
      sessions_[result["Session"].get<std::string>()] = connection;
      live_[connection] = result["Session"].get<std::string>();
      result["Session"] = kSession;
      changed = true;
    });
    if (changed) {
      std::string out = value.dump(-1, ' ', false, ordered::error_handler_t::replace);
      // dump() ends without a newline, so the one that came with the line is put back.
      if (!line.empty() && line.back() == '\n') out.push_back('\n');
      return known(std::move(out));
    }
  }
  return known(std::string(line));
}

std::string Scrubber::other(std::string_view line) const { return known(std::string(line)); }

// sessions_ is keyed by token, so finding a connection's token takes a walk through all of them;
// closed connections are still found.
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
  // Reached when only spacing, member order or the form of a number differs, as in {"a":1,"b":2}
  // against {"b":2,"a":1.0}.
  return "the same JSON, written differently";
}

}  // namespace pomra::server::record
