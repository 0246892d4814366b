#include "JsonRpc.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "JsonWriter.h"

namespace pomra::server {

using nlohmann::json;

namespace {

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON value that starts at `pos` in text already known to be valid JSON.
size_t skipValue(std::string_view text, size_t pos) {
  size_t depth = 0;
  bool inString = false;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (inString) {
      if (c == '\\') ++pos;
      else if (c == '"') {
        inString = false;
        if (depth == 0) return pos + 1;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return pos;  // the end of a scalar inside its container
      if (--depth == 0) return pos + 1;
    } else if (depth == 0 && (c == ',' || isBlank(c))) {
      return pos;
    }
  }
  return pos;
}

size_t skipBlanks(std::string_view text, size_t pos) {
  while (pos < text.size() && isBlank(text[pos])) ++pos;
  return pos;
}

// The raw text of each entry of a valid JSON array.
std::vector<std::string_view> arrayEntries(std::string_view array) {
  std::vector<std::string_view> entries;
  size_t pos = skipBlanks(array, 1);
  while (pos < array.size() && array[pos] != ']') {
    const size_t end = skipValue(array, pos);
    entries.push_back(array.substr(pos, end - pos));
    pos = skipBlanks(array, end);
    if (pos < array.size() && array[pos] == ',') pos = skipBlanks(array, pos + 1);
  }
  return entries;
}

// The raw text of a member of a valid JSON object, by its key as written; the last one counts.
std::optional<std::string_view> rawMember(std::string_view object, std::string_view quotedKey) {
  std::optional<std::string_view> found;
  size_t pos = skipBlanks(object, 1);
  while (pos < object.size() && object[pos] == '"') {
    const size_t keyEnd = skipValue(object, pos);
    const std::string_view key = object.substr(pos, keyEnd - pos);
    pos = skipBlanks(object, skipBlanks(object, keyEnd) + 1);  // past the colon
    const size_t valueEnd = skipValue(object, pos);
    if (key == quotedKey) found = object.substr(pos, valueEnd - pos);
    pos = skipBlanks(object, valueEnd);
    if (pos < object.size() && object[pos] == ',') pos = skipBlanks(object, pos + 1);
  }
  return found;
}

// What the JSON parser lets through: a NUL (where it stops reading) and nesting deep
// enough to exhaust the stack of whatever copies or prints the value recursively.
void checkShape(std::string_view line) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\0') throw BadRequest{"null", JsonRpc::ParseError, "Parse error: a NUL byte in the line"};
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxNesting)
        throw BadRequest{"null", JsonRpc::InvalidRequest,
                         "Invalid Request: nested deeper than " + std::to_string(kMaxNesting) + " levels"};
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
}

bool isValidId(const json& id) { return id.is_string() || id.is_number() || id.is_null(); }

// A request from its members (null: absent; of a key written twice, the last); `text`
// is the request's raw JSON. Throws BadRequest.
Request checkedRequest(const json* jsonrpc, const json* id, json* method, json* params, std::string_view text) {
  std::string idText = "null";
  if (id && isValidId(*id)) {
    const auto raw = rawMember(text, "\"id\"");
    idText = raw ? std::string(*raw) : dump(*id);  // a key written with escapes is re-printed
  }
  const bool version = jsonrpc && jsonrpc->is_string() && jsonrpc->get_ref<const std::string&>() == "2.0";
  if (!version || !method || !method->is_string() || (id && !isValidId(*id)))
    throw BadRequest{idText, JsonRpc::InvalidRequest, "Invalid Request"};
  Request r;
  if (id) r.id = std::move(idText);
  r.method = std::move(method->get_ref<std::string&>());
  if (params) r.params = std::move(*params);
  return r;
}

// One request object of a parsed document (`text` is its raw JSON); throws BadRequest.
Request request(json& message, std::string_view text) {
  // One pass over the members; of a key written twice, the parser kept the last.
  json* jsonrpc = nullptr;
  json* id = nullptr;
  json* method = nullptr;
  json* params = nullptr;
  if (message.is_object())
    for (auto it = message.begin(); it != message.end(); ++it) {
      const std::string& key = it.key();
      if (key == "jsonrpc") jsonrpc = &*it;
      else if (key == "id") id = &*it;
      else if (key == "method") method = &*it;
      else if (key == "params") params = &*it;
    }
  return checkedRequest(jsonrpc, id, method, params, text);
}

// Reads a single request object straight from the parser's events: the envelope's
// members are kept as they pass, and only "params" is built into a document (with the
// parser's own builder, so that it is the very value a whole-document parse gives).
// A call without parameters builds no document at all. Accepts and refuses exactly
// what the whole-document parse does: both are the same parser.
class RequestReader {
 public:
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  struct Member {
    bool present = false;
    json value;  // a scalar as it came; an object or array member only as its kind
  };
  Member jsonrpc, id, method, params;

  bool null() { return builder_ ? builder_->null() : set(nullptr); }
  bool boolean(bool v) { return builder_ ? builder_->boolean(v) : set(v); }
  bool number_integer(json::number_integer_t v) { return builder_ ? builder_->number_integer(v) : set(v); }
  bool number_unsigned(json::number_unsigned_t v) { return builder_ ? builder_->number_unsigned(v) : set(v); }
  bool number_float(json::number_float_t v, const string_t& text) {
    return builder_ ? builder_->number_float(v, text) : set(v);
  }
  bool string(string_t& v) { return builder_ ? builder_->string(v) : set(std::move(v)); }
  bool binary(binary_t& v) { return builder_ ? builder_->binary(v) : set(json::binary(std::move(v))); }
  bool key(string_t& k) {
    if (builder_) return builder_->key(k);
    if (depth_ == 1) current_ = member(k);
    return true;
  }
  bool start_object(std::size_t n) {
    return open(json::value_t::object, [&] { return builder_->start_object(n); });
  }
  bool start_array(std::size_t n) {
    return open(json::value_t::array, [&] { return builder_->start_array(n); });
  }
  bool end_object() {
    return close([&] { return builder_->end_object(); });
  }
  bool end_array() {
    return close([&] { return builder_->end_array(); });
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

 private:
  Member* member(const string_t& k) {
    if (k == "jsonrpc") return &jsonrpc;
    if (k == "id") return &id;
    if (k == "method") return &method;
    if (k == "params") return &params;
    return nullptr;
  }
  // A scalar outside params: kept when it is the value of an envelope's member.
  bool set(json v) {
    if (depth_ == 1 && current_) *current_ = {true, std::move(v)};
    return true;
  }
  template <typename Start>
  bool open(json::value_t kind, Start start) {
    ++depth_;
    if (builder_) return start();
    if (depth_ != 2 || !current_) return true;
    *current_ = {true, json(kind)};
    if (current_ != &params) return true;
    builder_.emplace(params.value);  // what follows, to params' end, builds its document
    builderFrom_ = depth_;
    return start();
  }
  template <typename End>
  bool close(End end) {
    const bool ok = builder_ ? end() : true;
    if (builder_ && depth_ == builderFrom_) builder_.reset();
    --depth_;
    return ok;
  }

  using Builder = nlohmann::detail::json_sax_dom_parser<json>;  // the parser's own document builder
  size_t depth_ = 0;
  Member* current_ = nullptr;  // the envelope's member whose value comes next
  std::optional<Builder> builder_;
  size_t builderFrom_ = 0;
};

// The request as clients write it, read by hand: an object of the envelope's members,
// each at most once; its keys, "jsonrpc", "method" and a string id in printable ASCII
// without escapes; a whole-number id of up to 18 digits; params an object or an array,
// which alone goes to the JSON parser. Anything else is left to the parser (nullopt),
// which reads what this accepts as the same request: the tests hold the two to that.
std::optional<Request> plainRequest(std::string_view line, size_t pos) {
  const auto at = [&](char c) { return pos < line.size() && line[pos] == c; };
  const auto plainString = [&](std::string_view& out) {
    if (!at('"')) return false;
    size_t end = pos + 1;
    for (; end < line.size() && line[end] != '"'; ++end) {
      const auto c = static_cast<unsigned char>(line[end]);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    if (end == line.size()) return false;
    out = line.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    return true;
  };
  const auto wholeNumber = [&] {
    if (at('-')) ++pos;
    const size_t digits = pos;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') ++pos;
    const size_t count = pos - digits;
    return count > 0 && count <= 18 && (line[digits] != '0' || count == 1);
  };
  enum Member { Version, Id, Method, Parameters, Other };
  bool seen[4] = {};
  std::string_view version, method, id, params;
  pos = skipBlanks(line, pos + 1);
  for (;;) {
    std::string_view key;
    if (!plainString(key)) return std::nullopt;
    pos = skipBlanks(line, pos);
    if (!at(':')) return std::nullopt;
    pos = skipBlanks(line, pos + 1);
    const Member member = key == "jsonrpc" ? Version
                          : key == "id"    ? Id
                          : key == "method" ? Method
                          : key == "params" ? Parameters
                                            : Other;
    if (member == Other || seen[member]) return std::nullopt;
    seen[member] = true;
    const size_t from = pos;
    switch (member) {
      case Version:
        if (!plainString(version)) return std::nullopt;
        break;
      case Method:
        if (!plainString(method)) return std::nullopt;
        break;
      case Id:
        if (std::string_view text; !plainString(text) && !wholeNumber()) return std::nullopt;
        id = line.substr(from, pos - from);
        break;
      case Parameters:
        if (!at('{') && !at('[')) return std::nullopt;
        pos = skipValue(line, pos);
        params = line.substr(from, pos - from);
        break;
      case Other:
        return std::nullopt;
    }
    pos = skipBlanks(line, pos);
    if (at(',')) {
      pos = skipBlanks(line, pos + 1);
      continue;
    }
    if (!at('}')) return std::nullopt;
    break;
  }
  if (skipBlanks(line, pos + 1) != line.size() || version != "2.0" || !seen[Method]) return std::nullopt;
  Request r;
  r.id = id;
  r.method = method;
  if (seen[Parameters]) {
    r.params = json::parse(params.begin(), params.end(), nullptr, false);
    if (r.params.is_discarded()) return std::nullopt;
  }
  return r;
}

// A line that holds one request object (its first byte, at `start`, is '{').
Request singleRequest(std::string_view line, size_t start) {
  if (auto plain = plainRequest(line, start)) return std::move(*plain);
  RequestReader reader;
  if (!json::sax_parse(line.begin(), line.end(), &reader)) throw BadRequest{"null", JsonRpc::ParseError, "Parse error"};
  const std::string_view text = line.substr(start, skipValue(line, start) - start);
  const auto found = [](RequestReader::Member& m) { return m.present ? &m.value : nullptr; };
  return checkedRequest(found(reader.jsonrpc), found(reader.id), found(reader.method), found(reader.params), text);
}

}  // namespace

Message parseMessage(std::string_view line) {
  checkShape(line);
  if (const size_t first = skipBlanks(line, 0); first < line.size() && line[first] == '{') {
    Message m;
    m.entries.push_back({singleRequest(line, first), std::nullopt});
    return m;
  }
  json parsed = json::parse(line.begin(), line.end(), nullptr, false);
  if (parsed.is_discarded()) throw BadRequest{"null", JsonRpc::ParseError, "Parse error"};
  const size_t start = skipBlanks(line, 0);
  const std::string_view text = line.substr(start, skipValue(line, start) - start);
  Message m;
  if (!parsed.is_array()) {
    m.entries.push_back({request(parsed, text), std::nullopt});
    return m;
  }
  m.batch = true;
  if (parsed.empty()) throw BadRequest{"null", JsonRpc::InvalidRequest, "Invalid Request: an empty batch"};
  if (parsed.size() > kMaxBatch)
    throw BadRequest{"null", JsonRpc::InvalidRequest,
                     "Invalid Request: a batch of more than " + std::to_string(kMaxBatch) + " requests"};
  const auto texts = arrayEntries(text);
  for (size_t i = 0; i < parsed.size(); ++i) {
    try {
      m.entries.push_back({request(parsed[i], texts[i]), std::nullopt});
    } catch (const BadRequest& e) {
      m.entries.push_back({std::nullopt, e});
    }
  }
  return m;
}

// Replies are written member by member, without a document around them.
std::string replyWithResult(std::string_view id, const json& result) {
  std::string reply = R"({"jsonrpc":"2.0","id":)";
  reply += id;
  reply += ',';
  wire::JsonWriter(reply).key("result").value(result).endObject();
  return reply;
}

std::string replyWithError(std::string_view id, int32_t code, const std::string& message) {
  std::string reply = R"({"jsonrpc":"2.0","id":)";
  reply += id;
  reply += ',';
  wire::JsonWriter writer(reply);
  writer.key("error").beginObject().field("code", code).field("message", message).endObject().endObject();
  return reply;
}

std::string errorLine(std::string_view id, int32_t code, const std::string& message) {
  return replyWithError(id, code, message) + "\n";
}

using namespace std::string_view_literals;  // lengths known when compiled, not counted per line

void appendEventStart(std::string& out, int64_t seq) {
  char number[24];
  out += R"({"jsonrpc":"2.0","method":"Event","params":{"Seq":)"sv;
  out.append(number, std::to_chars(number, number + sizeof number, seq).ptr);
}

void appendEventRest(std::string& out, int16_t type, std::string_view record) {
  char number[24];
  out += R"(,"Type":)"sv;
  out.append(number, std::to_chars(number, number + sizeof number, type).ptr);
  out += R"(,"Record":)"sv;
  out += record;
  out += "}}\n"sv;
}

namespace {

const json& emptyObject() {
  static const json empty = json::object();
  return empty;
}
}  // namespace

Params::Params(const json& params) : params_(params.is_null() ? emptyObject() : params) {
  if (!params_.is_object()) throw Refusal{JsonRpc::InvalidParams, "params must be an object"};
}

const json& Params::get(const char* name) const {
  auto it = params_.find(name);
  if (it == params_.end()) invalid(name, "missing");
  return *it;
}

void Params::invalid(const char* name, const std::string& what) {
  throw Refusal{JsonRpc::InvalidParams, std::string("Invalid params: ") + name + ": " + what};
}

int64_t Params::integer(const char* name, int64_t min, int64_t max) const {
  const json& v = get(name);
  if (!v.is_number_integer()) invalid(name, "expected an integer");
  const std::string range = "expected " + std::to_string(min) + " to " + std::to_string(max);
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    invalid(name, range);
  const int64_t n = v.get<int64_t>();
  if (n < min || n > max) invalid(name, range);
  return n;
}

int32_t Params::int32(const char* name) const {
  return static_cast<int32_t>(integer(name, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int16_t Params::int16(const char* name) const {
  return static_cast<int16_t>(integer(name, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
}

int64_t Params::int64(const char* name) const {
  return integer(name, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

double Params::real(const char* name) const {
  const json& v = get(name);
  if (!v.is_number()) invalid(name, "expected a number");
  const double d = v.get<double>();
  if (!std::isfinite(d)) invalid(name, "expected a finite number");
  return d;
}

bool Params::boolean(const char* name) const {
  const json& v = get(name);
  if (!v.is_boolean()) invalid(name, "expected true or false");
  return v.get<bool>();
}

std::string Params::text(const char* name, size_t maxBytes) const {
  const json& v = get(name);
  if (!v.is_string()) invalid(name, "expected a string");
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() > maxBytes) invalid(name, "longer than " + std::to_string(maxBytes) + " bytes");
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) invalid(name, "control characters are not allowed");
  return s;
}

}  // namespace pomra::server
