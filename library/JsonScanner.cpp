/*
 * Reads one JSON text front to back with a single cursor, pos_. A caller enters an object with
 * beginObject, alternates nextMember with reading or skipping the value, and ends with atEnd to
 * reject trailing text. A syntax error sets failed_, which stays set and makes every later read
 * fail. Reading and skipping share the same string, number and literal readers, which get a null
 * output when a value is only checked.
 */
#include "JsonScanner.h"

#include <charconv>

#include "Text.h"

namespace pomra::library {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void JsonScanner::skipSpace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

bool JsonScanner::expect(char c) {
  skipSpace();
  if (pos_ >= text_.size() || text_[pos_] != c) return fail();
  ++pos_;
  return true;
}

// Judges by the first character alone: "txx" is Boolean here, and readLiteral rejects it later.
// Every number shows as Real until readNumber narrows it. White space is consumed, leaving pos_ on
// the value's first character, as the readers require. Invalid does not set failed_ by itself.
JsonKind JsonScanner::peek() {
  if (failed_) return JsonKind::Invalid;
  skipSpace();
  if (pos_ >= text_.size()) return JsonKind::Invalid;
  switch (text_[pos_]) {
    case '{': return JsonKind::Object;
    case '[': return JsonKind::Array;
    case '"': return JsonKind::String;
    case 't':
    case 'f': return JsonKind::Boolean;
    case 'n': return JsonKind::Null;
    default: return (text_[pos_] == '-' || isDigit(text_[pos_])) ? JsonKind::Real : JsonKind::Invalid;
  }
}

bool JsonScanner::beginObject() {
  if (failed_ || !expect('{')) return fail();
  firstMember_ = true;
  return true;
}

// One firstMember_ flag serves all nesting levels. In {"a":{},"b":1} the key "a" clears it, the
// inner beginObject sets it and the inner closing brace clears it again, so a comma is demanded
// before "b". The previous value must be read or skipped before the next call.
bool JsonScanner::nextMember(std::string& key) {
  if (failed_) return false;
  skipSpace();
  if (pos_ >= text_.size()) return fail();
  if (text_[pos_] == '}') {
    ++pos_;
    firstMember_ = false;
    return false;
  }
  if (!firstMember_ && !expect(',')) return false;
  firstMember_ = false;
  skipSpace();
  if (!readString(&key)) return false;
  return expect(':');
}

bool JsonScanner::readString(std::string* out) {
  if (pos_ >= text_.size() || text_[pos_] != '"') return fail();
  ++pos_;
  if (out != nullptr) out->clear();
  for (;;) {
    // Copy the plain run up to the next quote, backslash or control character.
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      // Unsigned, because where char is signed the bytes of multi-byte UTF-8 are negative and
      // would pass for control characters.
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (out != nullptr) out->append(text_.data() + start, pos_ - start);
    if (pos_ >= text_.size()) return fail();
    const char c = text_[pos_++];
    if (c == '"') return true;
    if (c != '\\') return fail();  // a raw control character
    if (pos_ >= text_.size()) return fail();
    const char escape = text_[pos_++];
    char plain = 0;
    switch (escape) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        auto hex4 = [&](uint32_t& unit) {
          if (pos_ + 4 > text_.size()) return false;
          unit = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = hexValue(text_[pos_++]);
            if (h < 0) return false;
            unit = unit * 16 + static_cast<uint32_t>(h);
          }
          return true;
        };
        uint32_t unit = 0;
        if (!hex4(unit)) return fail();
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          uint32_t low = 0;
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return fail();
          pos_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail();
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          return fail();
        }
        if (out != nullptr) appendUtf8(*out, unit);
        // Continues the outer loop, past the push_back below, which would add a zero byte.
        continue;
      }
      default:
        return fail();
    }
    if (out != nullptr) out->push_back(plain);
  }
}

// Checks the JSON grammar before converting, so forms such as "1." never reach from_chars. A
// leading zero ends the integer part: 012 reads as 0, and the "12" left over fails at the next
// expect or atEnd.
bool JsonScanner::readNumber(JsonScalar* out) {
  const std::size_t start = pos_;
  bool integral = true;
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size() || !isDigit(text_[pos_])) return fail();
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (pos_ >= text_.size() || !isDigit(text_[pos_])) return fail();
    while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !isDigit(text_[pos_])) return fail();
    while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
  }
  if (out == nullptr) return true;
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (std::from_chars(first, last, out->real).ec != std::errc()) {
    // Out of the double's range: JSON allows it, a record field never needs it.
    out->real = 0;
    integral = false;
    out->kind = JsonKind::Invalid;
    return true;
  }
  // 9223372036854775807 becomes Integer and 9223372036854775808 Unsigned; 18446744073709551616 and
  // -9223372036854775809 fall through to Real, whose rounded value is already stored.
  if (integral) {
    if (std::from_chars(first, last, out->integer).ec == std::errc()) {
      out->kind = JsonKind::Integer;
      return true;
    }
    if (*first != '-' && std::from_chars(first, last, out->unsignedValue).ec == std::errc()) {
      out->kind = JsonKind::Unsigned;
      return true;
    }
  }
  out->kind = JsonKind::Real;
  return true;
}

bool JsonScanner::readLiteral(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return fail();
  pos_ += word.size();
  return true;
}

// Only kind is reset, so other fields may keep values from an earlier read. For an object or array
// failed_ stays clear and pos_ stays on the bracket, ready for beginObject or skipValue.
bool JsonScanner::readScalar(JsonScalar& value) {
  value.kind = JsonKind::Invalid;
  switch (peek()) {
    case JsonKind::String:
      if (!readString(&value.text)) return false;
      value.kind = JsonKind::String;
      return true;
    case JsonKind::Real:
      return readNumber(&value);
    case JsonKind::Boolean:
      value.boolean = text_[pos_] == 't';
      if (!readLiteral(value.boolean ? "true" : "false")) return false;
      value.kind = JsonKind::Boolean;
      return true;
    case JsonKind::Null:
      if (!readLiteral("null")) return false;
      value.kind = JsonKind::Null;
      return true;
    case JsonKind::Invalid:
      return fail();
    default:
      return false;  // an object or array: the caller may skip it
  }
}

// Recurses once per nesting level, starting at 1. With the limit of 64, 64 nested arrays pass if
// the innermost is empty; a value inside it would be at depth 65 and fail.
bool JsonScanner::skip(int depth) {
  if (depth > kMaxDepth) return fail();
  switch (peek()) {
    case JsonKind::String:
      return readString(nullptr);
    case JsonKind::Real:
      return readNumber(nullptr);
    case JsonKind::Boolean:
      return readLiteral(text_[pos_] == 't' ? "true" : "false");
    case JsonKind::Null:
      return readLiteral("null");
    case JsonKind::Object: {
      ++pos_;
      // A local flag, so that firstMember_ stays with the object the caller is walking.
      for (bool first = true;; first = false) {
        skipSpace();
        if (pos_ < text_.size() && text_[pos_] == '}') {
          ++pos_;
          return true;
        }
        if (!first && !expect(',')) return false;
        skipSpace();
        if (!readString(nullptr) || !expect(':') || !skip(depth + 1)) return false;
      }
    }
    case JsonKind::Array: {
      ++pos_;
      for (bool first = true;; first = false) {
        skipSpace();
        if (pos_ < text_.size() && text_[pos_] == ']') {
          ++pos_;
          return true;
        }
        if (!first && !expect(',')) return false;
        if (!skip(depth + 1)) return false;
      }
    }
    case JsonKind::Invalid:
    default:
      return fail();
  }
}

bool JsonScanner::skipValue(std::size_t* begin, std::size_t* end) {
  if (failed_) return false;
  skipSpace();
  // Taken after the white space, so the two offsets enclose just the value: for "  [1, 2] ," they
  // are 2 and 8.
  if (begin != nullptr) *begin = pos_;
  if (!skip(1)) return false;
  if (end != nullptr) *end = pos_;
  return true;
}

// Leftover text gives false without setting failed_, so failed() alone does not reveal it.
bool JsonScanner::atEnd() {
  if (failed_) return false;
  skipSpace();
  return pos_ == text_.size();
}

}  // namespace pomra::library
