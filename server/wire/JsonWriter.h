// JSON text written straight into a caller's buffer, without building a document:
// the event and reply lines go out this way, into buffers that are reused, so a
// line costs no allocation once the buffers have grown. The text is what
// nlohmann::json's dump() gives for the same values (the numbers, the escapes and
// the replacement of invalid UTF-8), so both ways read the same to a peer.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pomra::server::wire {

class JsonWriter {
 public:
  // Appends to `out`; the caller clears it when it wants a fresh line.
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& beginObject() { return open('{'); }
  JsonWriter& endObject() { return close('}'); }
  JsonWriter& beginArray() { return open('['); }
  JsonWriter& endArray() { return close(']'); }
  // The name of the next member of the object being written: one of this program's
  // own names, plain ASCII, written as it is.
  JsonWriter& key(std::string_view name);

  JsonWriter& value(bool v);
  JsonWriter& value(double v);
  JsonWriter& value(std::string_view v);
  JsonWriter& value(const std::string& v) { return value(std::string_view(v)); }
  JsonWriter& value(const char* v) { return value(std::string_view(v)); }
  JsonWriter& value(const nlohmann::json& v);
  JsonWriter& null();
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JsonWriter& value(T v) {
    separate();
    appendInteger(static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(v));
    return *this;
  }
  // Text that is already JSON, as the next value.
  JsonWriter& raw(std::string_view json);

  // One member of an object: the records are written as lists of these.
  template <class T>
  JsonWriter& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

 private:
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);
  void separate() {
    if (needComma_) out_ += ',';
    needComma_ = true;
  }
  void appendInteger(int64_t v);
  void appendInteger(uint64_t v);
  void appendString(std::string_view v);

  std::string& out_;
  bool needComma_ = false;
};

}  // namespace pomra::server::wire
