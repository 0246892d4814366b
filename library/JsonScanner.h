// A strict, allocation-light pull reader of one JSON text, for every line the
// library reads (replies and notifications): a full document per line would
// cost more than the loopback round trip it rides on. It only walks objects
// member by member and reads scalars, skipping (but still checking) whatever
// it is not asked for; nesting is bounded, so no input can exhaust the stack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pomra::library {

enum class JsonKind { Null, Boolean, Integer, Unsigned, Real, String, Object, Array, Invalid };

// One scalar value as read.
struct JsonScalar {
  JsonKind kind = JsonKind::Invalid;
  bool boolean = false;
  int64_t integer = 0;    // JsonKind::Integer
  uint64_t unsignedValue = 0;  // JsonKind::Unsigned: above the int64 range
  double real = 0;        // JsonKind::Real, and every number as a double
  std::string text;       // JsonKind::String, unescaped UTF-8
};

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : text_(text) {}

  // The kind of the value that comes next (Invalid at a syntax error).
  JsonKind peek();
  // Enters the object that comes next.
  bool beginObject();
  // The next member's key, with its colon consumed; false after the closing
  // brace (or on an error: see failed()).
  bool nextMember(std::string& key);
  // Reads the scalar that comes next; false for an object, an array or an error.
  bool readScalar(JsonScalar& value);
  // Skips the value that comes next, checking it; `begin`/`end` give its bytes.
  bool skipValue(std::size_t* begin = nullptr, std::size_t* end = nullptr);
  // True when nothing but white space is left.
  bool atEnd();
  bool failed() const { return failed_; }

  // Values nest at most this deep.
  static constexpr int kMaxDepth = 64;

 private:
  void skipSpace();
  bool fail() {
    failed_ = true;
    return false;
  }
  bool expect(char c);
  bool readString(std::string* out);
  bool readNumber(JsonScalar* out);
  bool readLiteral(std::string_view word);
  bool skip(int depth);

  std::string_view text_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  bool firstMember_ = false;  // inside an object, before its first member
};

}  // namespace pomra::library
