/*
 * Moves values from a reply's JSON or a queued Record into the caller's variables, all of them or
 * none when a value is missing or unfit. Both fillFrom overloads find a member's slot through
 * Index, let stage check and convert the value into the slot, and end in commit, the one step that
 * writes to the targets. Until then a BadReply costs the caller nothing. The last two functions
 * serve the other direction, preparing reals and texts for RequestWriter.
 */
#include "Outputs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "Text.h"
#include "pomra_codes.h"

namespace pomra::library {
namespace {

// An integer within the range of T; booleans count as 0 and 1.
template <typename T>
std::optional<int64_t> integerOf(const Outputs::Scalar& value) {
  int64_t n = 0;
  switch (value.kind) {
    case JsonKind::Integer: n = value.integer; break;
    case JsonKind::Boolean: n = value.boolean ? 1 : 0; break;
    // Unsigned lands here too: it holds integers past int64_t, which fit none of the integer
    // slots.
    default: return std::nullopt;
  }
  // Out of range means no value, never a truncated one: 40000 for an int16_t slot is refused, not
  // stored as -25536.
  if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return std::nullopt;
  return n;
}

// Different names may share a hash, so a match here is a hint that Index::find confirms by
// comparing the names.
uint32_t hashOf(std::string_view name) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

Outputs::Scalar scalarOf(const JsonScalar& value) {
  return {value.kind, value.boolean, value.integer, value.real, value.text};
}

}  // namespace

// Changes the slot alone, never the caller's variable. The integer kinds leave the switch and
// share the tail; the others return from inside it. A member that occurs twice is staged twice,
// and the later value stays.
bool Outputs::stage(Slot& slot, const Scalar& value) {
  std::optional<int64_t> integer;
  switch (slot.kind) {
    case Kind::Int16: integer = integerOf<int16_t>(value); break;
    case Kind::Int32: integer = integerOf<int32_t>(value); break;
    case Kind::Int64: integer = integerOf<int64_t>(value); break;
    case Kind::Float64:
      if (value.kind != JsonKind::Integer && value.kind != JsonKind::Unsigned && value.kind != JsonKind::Real) {
        return false;
      }
      // Whoever builds the Scalar must set `real` for integers as well, since a whole number such
      // as 7 is welcome in a double.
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
    case Kind::Utf8:
      // Unlike Text, this kind does not take null for an empty string.
      if (value.kind != JsonKind::String) return false;
      slot.utf8.assign(value.text);
      slot.staged = true;
      return true;
  }
  if (!integer) return false;
  slot.integer = *integer;
  slot.staged = true;
  return true;
}

// The slots of one Outputs by the hash of their names, to find each member's
// slot in a few steps; built on the stack for up to 64 outputs.
class Outputs::Index {
 public:
  explicit Index(std::vector<Slot>& slots) : slots_(slots) {
    // Must come before data(), which picks the array by whether spill_ is empty: 64 slots stay
    // inline, 65 go to spill_.
    if (slots.size() > kInline) spill_.resize(slots.size());
    Entry* entries = data();
    for (std::size_t i = 0; i < slots.size(); ++i) entries[i] = {hashOf(slots[i].name), static_cast<uint32_t>(i)};
    // Sorting by hash and then index puts equal hashes side by side for find. Slot names must
    // differ: of two equal ones find would return the first, and commit would refuse the other as
    // unstaged.
    std::sort(entries, entries + slots.size());
  }
  Slot* find(std::string_view name) {
    const uint32_t h = hashOf(name);
    Entry* entries = data();
    Entry* end = entries + slots_.size();
    // Index 0 makes this the smallest entry with hash `h`, so lower_bound stops at the first of
    // them and the loop walks through any collisions.
    for (Entry* it = std::lower_bound(entries, end, Entry{h, 0}); it != end && it->hash == h; ++it) {
      Slot& slot = slots_[it->index];
      if (name == slot.name) return &slot;
    }
    return nullptr;
  }

 private:
  struct Entry {
    uint32_t hash;
    uint32_t index;
    bool operator<(const Entry& other) const { return hash < other.hash || (hash == other.hash && index < other.index); }
  };
  static constexpr std::size_t kInline = 64;
  Entry* data() { return spill_.empty() ? inline_.data() : spill_.data(); }

  std::vector<Slot>& slots_;
  std::array<Entry, kInline> inline_;
  std::vector<Entry> spill_;
};

int32_t Outputs::fillFrom(std::string_view recordJson) {
  if (slots_.empty()) return 0;  // nothing asked for: the record's shape does not matter
  JsonScanner scanner(recordJson);
  if (!scanner.beginObject()) return code(Result::BadReply);
  Index index(slots_);
  std::string key;
  JsonScalar value;
  while (scanner.nextMember(key)) {
    Slot* slot = index.find(key);
    if (slot == nullptr) {
      // Members nobody asked for are skipped, so the server may send more than the caller wants.
      if (!scanner.skipValue()) return code(Result::BadReply);
      continue;
    }
    if (!scanner.readScalar(value) || !stage(*slot, scalarOf(value))) return code(Result::BadReply);
  }
  if (scanner.failed() || !scanner.atEnd()) return code(Result::BadReply);
  return commit();
}

int32_t Outputs::fillFrom(const Record& record) {
  Index index(slots_);
  for (const RecordMember& member : record.members) {
    Slot* slot = index.find(record.key(member));
    if (slot == nullptr) continue;
    // A RecordMember keeps a single value in its union, so `real` has to be filled in here for
    // each number kind, as stage expects. Null and Boolean need no more than their kind and flag.
    Scalar value{member.kind, member.boolean, 0, 0, {}};
    switch (member.kind) {
      case JsonKind::Integer:
        value.integer = member.value.integer;
        value.real = static_cast<double>(member.value.integer);
        break;
      case JsonKind::Unsigned: value.real = static_cast<double>(member.value.unsignedValue); break;
      case JsonKind::Real: value.real = member.value.real; break;
      case JsonKind::String: value.text = record.text(member); break;
      default: break;
    }
    if (!stage(*slot, value)) {
      return code(Result::BadReply);
    }
  }
  return commit();
}

int32_t Outputs::commit() {
  for (const Slot& slot : slots_) {
    // A slot still unstaged had no member of its name. This check precedes every write, so a
    // partial record changes nothing.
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
    // Entries not yet allocated are null, which SysFreeString ignores.
    for (BSTR text : texts) SysFreeString(text);
    throw;
  }
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    switch (slot.kind) {
      // The narrowing casts keep the value, as integerOf has checked it against the same type.
      case Kind::Int16: *static_cast<int16_t*>(slot.target) = static_cast<int16_t>(slot.integer); break;
      case Kind::Int32: *static_cast<int32_t*>(slot.target) = static_cast<int32_t>(slot.integer); break;
      case Kind::Int64: *static_cast<int64_t*>(slot.target) = slot.integer; break;
      case Kind::Float64: *static_cast<double*>(slot.target) = slot.real; break;
      case Kind::Utf8: *static_cast<std::string*>(slot.target) = slot.utf8; break;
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
  if (!std::isfinite(value)) {
    // JSON has no form for NaN or infinity. The flag marks the whole request, and later valid
    // arguments do not set it back.
    valid_ = false;  // never sent
    return;
  }
  writer_.add(name, value);
}

// The temporary UTF-8 text lives until add returns, and by then it has been copied into the
// request buffer.
void Request::add(const char* name, BSTR text) { writer_.add(name, textToUtf8(text)); }

}  // namespace pomra::library
