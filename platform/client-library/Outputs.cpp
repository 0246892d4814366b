/*
 * Copies the members of a JSON reply record into the caller's own variables, and collects the
 * named parameters of a request. Each output is a slot with a name, a kind and a target pointer;
 * fillFrom goes over the slots three times, first checking and staging the values, then allocating
 * the texts, then writing. A reply that does not fit, or memory that runs out while texts are
 * allocated, is met before the first write, so the variables are still as the caller left them.
 */
#include "Outputs.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "Text.h"
#include "pomra_codes.h"

namespace pomra::library {
namespace {

using nlohmann::json;

// An integer member within [low, high]; booleans count as 0 and 1.
std::optional<int64_t> integerIn(const json& value, int64_t low, int64_t high) {
  int64_t n = 0;
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    // Above the int64_t maximum the cast below would turn the value negative: 2^63 would become
    // the lowest int64_t and pass the range check of an Int64 output.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    n = static_cast<int64_t>(u);
  } else if (value.is_number_integer()) {
    n = value.get<int64_t>();
  } else if (value.is_boolean()) {
    n = value.get<bool>() ? 1 : 0;
  } else {
    return std::nullopt;
  }
  // A 40000 meant for an Int16 output ends here, since the limit is 32767; it is refused, not
  // truncated.
  if (n < low || n > high) return std::nullopt;
  return n;
}

template <typename T>
std::optional<int64_t> integerOf(const json& value) {
  return integerIn(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
}

}  // namespace

int32_t Outputs::fillFrom(const json& record) {
  if (slots_.empty()) return 0;
  if (!record.is_object()) return code(Result::BadReply);

  // Read and check every value first; nothing is written until all fit.
  struct Staged {
    int64_t integer = 0;
    double real = 0;
    std::u16string text;
  };
  std::vector<Staged> staged(slots_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const auto member = record.find(slots_[i].name);
    if (member == record.end()) return code(Result::BadReply);
    const json& value = *member;
    Staged& into = staged[i];
    std::optional<int64_t> integer;
    switch (slots_[i].kind) {
      case Kind::Int16:
        integer = integerOf<int16_t>(value);
        break;
      case Kind::Int32:
        integer = integerOf<int32_t>(value);
        break;
      case Kind::Int64:
        integer = integerOf<int64_t>(value);
        break;
      case Kind::Float64:
        // Whole numbers are accepted as well, so 5 gives 5.0; booleans are not, unlike for the
        // integer kinds.
        if (!value.is_number()) return code(Result::BadReply);
        into.real = value.get<double>();
        // Goes straight to the next slot, past the integer check after the switch, because
        // `integer` stays empty for this kind.
        continue;
      case Kind::Text:
        if (value.is_string()) {
          into.text = utf8ToUtf16(value.get_ref<const std::string&>());
        } else if (!value.is_null()) {  // null stands for the empty text
          return code(Result::BadReply);
        }
        continue;
    }
    if (!integer) return code(Result::BadReply);
    into.integer = *integer;
  }

  // Allocate every new text before touching the caller's variables, so that
  // running out of memory leaves them as they were.
  std::vector<BSTR> texts(slots_.size(), nullptr);
  try {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].kind == Kind::Text) texts[i] = allocText(staged[i].text);
    }
  } catch (...) {
    // Texts not reached yet are still null, which SysFreeString ignores.
    for (BSTR text : texts) SysFreeString(text);
    throw;
  }

  for (std::size_t i = 0; i < slots_.size(); ++i) {
    void* target = slots_[i].target;
    switch (slots_[i].kind) {
      case Kind::Int16:
        *static_cast<int16_t*>(target) = static_cast<int16_t>(staged[i].integer);
        break;
      case Kind::Int32:
        *static_cast<int32_t*>(target) = static_cast<int32_t>(staged[i].integer);
        break;
      case Kind::Int64:
        *static_cast<int64_t*>(target) = staged[i].integer;
        break;
      case Kind::Float64:
        *static_cast<double*>(target) = staged[i].real;
        break;
      case Kind::Text:
        // Read the variable now: two outputs naming one variable must still
        // release each text once.
        replaceText(static_cast<BSTR*>(target), texts[i]);
        break;
    }
  }
  return 0;
}

void Request::add(const char* name, double value) {
  // NaN and infinity have no JSON form. A finite value added later does not make the request valid
  // again.
  if (!std::isfinite(value)) valid_ = false;
  params_[name] = value;
}

void Request::add(const char* name, BSTR text) { params_[name] = textToUtf8(text); }

}  // namespace pomra::library
