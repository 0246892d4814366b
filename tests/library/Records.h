// Holding the outputs of any operation of the list: one variable per output
// parameter, of exactly its type, in a tuple built from the entry point's own
// signature, so that a test can call any record operation without spelling
// out its dozens of variables. Texts left in the variables are released once
// when the holder goes.
#pragma once

#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>

#include <QString>

#include "BStr.h"
#include "olestr.h"

namespace pomra::testing {

template <typename... Outs>
class Outputs {
 public:
  using Values = std::tuple<std::remove_pointer_t<Outs>...>;

  Outputs() = default;
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;
  ~Outputs() {
    std::apply([](auto&... v) { (release(v), ...); }, values);
  }

  // Calls `fn` with leading inputs and the address of every variable.
  template <typename Fn, typename... Ins>
  int32_t call(Fn fn, Ins... inputs) {
    return std::apply([&](auto&... v) { return fn(inputs..., &v...); }, values);
  }

  // Every number set to a pattern and every text to a marker text, so that a
  // failed call can be seen to leave them alone.
  void fillWithSentinels() {
    std::apply([](auto&... v) { (sentinel(v), ...); }, values);
  }
  bool allSentinels() const {
    return std::apply([](const auto&... v) { return (isSentinel(v) && ...); }, values);
  }

  template <std::size_t I>
  auto& at() {
    return std::get<I>(values);
  }
  template <std::size_t I>
  QString text() const {
    return BStr::toQString(std::get<I>(values));
  }

  Values values{};

 private:
  static void release(BSTR& text) {
    SysFreeString(text);
    text = nullptr;
  }
  template <typename T>
  static void release(T&) {}

  static inline const char16_t kMarker[] = u"sentinel";
  static void sentinel(BSTR& text) {
    SysFreeString(text);
    text = SysAllocString(kMarker);
  }
  template <typename T>
  static void sentinel(T& value) {
    std::memset(&value, 0x5A, sizeof value);
  }
  static bool isSentinel(const BSTR& text) {
    return BStr::toQString(text) == QString::fromUtf16(kMarker);
  }
  template <typename T>
  static bool isSentinel(const T& value) {
    T expected;
    std::memset(&expected, 0x5A, sizeof expected);
    return std::memcmp(&expected, &value, sizeof value) == 0;
  }
};

// The outputs of an operation whose parameters are all outputs (event fetches).
template <typename... Outs>
Outputs<Outs...> outputsOf(int32_t (*)(Outs...));
// The outputs of a property operation: an ID, then outputs.
template <typename... Outs>
Outputs<Outs...> outputsOf(int32_t (*)(int32_t, Outs...));

template <typename Fn>
using OutputsOf = decltype(outputsOf(std::declval<Fn>()));

}  // namespace pomra::testing
