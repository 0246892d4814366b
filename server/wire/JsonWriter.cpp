#include "JsonWriter.h"

#include <array>
#include <charconv>
#include <cmath>

namespace pomra::server::wire {

JsonWriter& JsonWriter::open(char bracket) {
  separate();
  out_ += bracket;
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  out_ += bracket;
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  // Member names are this program's own plain ASCII: nothing in them needs escaping.
  out_ += '"';
  out_ += name;
  out_ += "\":";
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::value(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::value(double v) {
  separate();
  if (!std::isfinite(v)) {
    out_ += "null";
    return *this;
  }
  // The shortest text that reads back as the same double, in plain decimals
  // between 1e-4 and 1e15 and with an exponent outside, always with a point or
  // an exponent so that it reads back as a real.
  char text[32];
  const double magnitude = std::fabs(v);
  const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e15);
  const auto end = std::to_chars(text, text + sizeof text, v, plain ? std::chars_format::fixed : std::chars_format::scientific).ptr;
  out_.append(text, end);
  if (plain && std::string_view(text, static_cast<size_t>(end - text)).find('.') == std::string_view::npos) out_ += ".0";
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view v) {
  separate();
  appendString(v);
  return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::object:
      beginObject();
      for (const auto& [name, member] : v.items()) {
        // A document's names may come from anywhere: they are escaped.
        separate();
        appendString(name);
        out_ += ':';
        needComma_ = false;
        value(member);
      }
      return endObject();
    case Type::array:
      beginArray();
      for (const auto& element : v) value(element);
      return endArray();
    case Type::string:
      return value(v.get_ref<const std::string&>());
    case Type::boolean:
      return value(v.get<bool>());
    case Type::number_integer:
      return value(v.get<int64_t>());
    case Type::number_unsigned:
      return value(v.get<uint64_t>());
    case Type::number_float:
      return value(v.get<double>());
    default:  // null, discarded, binary: nothing a reply carries
      return null();
  }
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

void JsonWriter::appendInteger(int64_t v) {
  char text[24];
  out_.append(text, std::to_chars(text, text + sizeof text, v).ptr);
}

void JsonWriter::appendInteger(uint64_t v) {
  char text[24];
  out_.append(text, std::to_chars(text, text + sizeof text, v).ptr);
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is
// not one; then `skip` is how many bytes one replacement character stands for: the
// lead byte and the continuation bytes that fitted before the sequence broke off.
size_t utf8SequenceLength(std::string_view s, size_t& skip) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  skip = 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    const bool fits = i < s.size() && byte(i) >= (i == 1 ? low : 0x80) && byte(i) <= (i == 1 ? high : 0xBF);
    if (!fits) return 0;
    skip = i + 1;
  }
  return length;
}

// The bytes that a string cannot carry as they are: controls, quote, backslash, and
// the bytes of multi-byte UTF-8 sequences, which are checked.
constexpr auto kNeedsCare = [] {
  std::array<bool, 256> care{};
  for (int c = 0; c < 256; ++c) care[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return care;
}();

}  // namespace

void JsonWriter::appendString(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  size_t plainFrom = 0;  // the start of bytes that go out as they are
  auto flush = [&](size_t to) { out_.append(v.data() + plainFrom, to - plainFrom); };
  for (size_t i = 0; i < v.size();) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (!kNeedsCare[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t skip;
      if (const size_t length = utf8SequenceLength(v.substr(i), skip)) {
        i += length;
        continue;
      }
      flush(i);
      out_ += "\xEF\xBF\xBD";  // U+FFFD in place of bytes that are not UTF-8
      plainFrom = i += skip;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 15];
    }
    plainFrom = ++i;
  }
  flush(v.size());
  out_ += '"';
}

}  // namespace pomra::server::wire
