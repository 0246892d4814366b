#include "Outputs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "Text.h"
#include "pomra_codes.h"

namespace pomra::library {
namespace {

using nlohmann::json;

// An integer within the range of T; booleans count as 0 and 1.
template <typename T>
std::optional<int64_t> integerOf(const JsonScalar& value) {
  int64_t n = 0;
  switch (value.kind) {
    case JsonKind::Integer: n = value.integer; break;
    case JsonKind::Boolean: n = value.boolean ? 1 : 0; break;
    default: return std::nullopt;
  }
  if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return std::nullopt;
  return n;
}

// One member of a parsed reply as a scalar.
JsonScalar scalarOf(const json& value) {
  JsonScalar s;
  switch (value.type()) {
    case json::value_t::null: s.kind = JsonKind::Null; break;
    case json::value_t::boolean:
      s.kind = JsonKind::Boolean;
      s.boolean = value.get<bool>();
      break;
    case json::value_t::number_integer:
      s.kind = JsonKind::Integer;
      s.integer = value.get<int64_t>();
      s.real = static_cast<double>(s.integer);
      break;
    case json::value_t::number_unsigned: {
      const auto u = value.get<uint64_t>();
      s.real = static_cast<double>(u);
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        s.kind = JsonKind::Integer;
        s.integer = static_cast<int64_t>(u);
      } else {
        s.kind = JsonKind::Unsigned;
        s.unsignedValue = u;
      }
      break;
    }
    case json::value_t::number_float:
      s.kind = JsonKind::Real;
      s.real = value.get<double>();
      break;
    case json::value_t::string:
      s.kind = JsonKind::String;
      s.text = value.get<std::string>();
      break;
    default: s.kind = JsonKind::Object; break;
  }
  return s;
}

}  // namespace

bool Outputs::stage(Slot& slot, const JsonScalar& value) {
  std::optional<int64_t> integer;
  switch (slot.kind) {
    case Kind::Int16: integer = integerOf<int16_t>(value); break;
    case Kind::Int32: integer = integerOf<int32_t>(value); break;
    case Kind::Int64: integer = integerOf<int64_t>(value); break;
    case Kind::Float64:
      if (value.kind != JsonKind::Integer && value.kind != JsonKind::Unsigned && value.kind != JsonKind::Real) {
        return false;
      }
      slot.real = value.real;
      slot.staged = true;
      return true;
    case Kind::Text:
      if (value.kind == JsonKind::String) {
        slot.text = utf8ToUtf16(value.text);
      } else if (value.kind == JsonKind::Null) {  // null stands for the empty text
        slot.text.clear();
      } else {
        return false;
      }
      slot.staged = true;
      return true;
  }
  if (!integer) return false;
  slot.integer = *integer;
  slot.staged = true;
  return true;
}

int32_t Outputs::fillFrom(const json& record) {
  if (slots_.empty()) return 0;
  if (!record.is_object()) return code(Result::BadReply);
  for (Slot& slot : slots_) {
    const auto member = record.find(slot.name);
    if (member == record.end() || !stage(slot, scalarOf(*member))) return code(Result::BadReply);
  }
  return commit();
}

int32_t Outputs::fillFrom(std::string_view recordJson) {
  // Slots by the hash of their names, to find each member's slot quickly.
  auto hashOf = [](std::string_view name) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
  };
  std::vector<std::pair<uint32_t, std::size_t>> byHash(slots_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i) byHash[i] = {hashOf(slots_[i].name), i};
  std::sort(byHash.begin(), byHash.end());

  JsonScanner scanner(recordJson);
  if (!scanner.beginObject()) return code(Result::BadReply);
  std::string key;
  JsonScalar value;
  while (scanner.nextMember(key)) {
    Slot* slot = nullptr;
    const uint32_t h = hashOf(key);
    for (auto it = std::lower_bound(byHash.begin(), byHash.end(), std::pair<uint32_t, std::size_t>{h, 0});
         it != byHash.end() && it->first == h; ++it) {
      if (key == slots_[it->second].name) slot = &slots_[it->second];
    }
    if (slot == nullptr) {
      if (!scanner.skipValue()) return code(Result::BadReply);
      continue;
    }
    if (!scanner.readScalar(value) || !stage(*slot, value)) return code(Result::BadReply);
  }
  if (scanner.failed() || !scanner.atEnd()) return code(Result::BadReply);
  return commit();
}

int32_t Outputs::commit() {
  for (const Slot& slot : slots_) {
    if (!slot.staged) return code(Result::BadReply);
  }
  // Allocate every new text before touching the caller's variables, so that
  // running out of memory leaves them as they were.
  std::vector<BSTR> texts(slots_.size(), nullptr);
  try {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].kind == Kind::Text) texts[i] = allocText(slots_[i].text);
    }
  } catch (...) {
    for (BSTR text : texts) SysFreeString(text);
    throw;
  }
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    switch (slot.kind) {
      case Kind::Int16: *static_cast<int16_t*>(slot.target) = static_cast<int16_t>(slot.integer); break;
      case Kind::Int32: *static_cast<int32_t*>(slot.target) = static_cast<int32_t>(slot.integer); break;
      case Kind::Int64: *static_cast<int64_t*>(slot.target) = slot.integer; break;
      case Kind::Float64: *static_cast<double*>(slot.target) = slot.real; break;
      case Kind::Text:
        // Read the variable now: two outputs naming one variable must still
        // release each text once.
        replaceText(static_cast<BSTR*>(slot.target), texts[i]);
        break;
    }
  }
  return 0;
}

void Request::add(const char* name, double value) {
  if (!std::isfinite(value)) valid_ = false;
  params_[name] = value;
}

void Request::add(const char* name, BSTR text) { params_[name] = textToUtf8(text); }

}  // namespace pomra::library
