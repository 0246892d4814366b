/*
 * Keeps each text in a single malloc block: four bytes of count, the characters, then a two-byte
 * zero. Callers hold a pointer to the first character, so the count sits just below the address
 * they see, and reading the length or releasing the text starts by stepping back over it.
 * SysAllocStringLen builds the block and SysAllocString measures its input and hands over to it,
 * so the layout is written in one place. SysStringLen and SysFreeString rely on that layout and
 * must be given null or a pointer that one of the two allocators returned. No state is shared
 * between calls apart from the heap.
 */
#include "olestr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {
// Four bytes: the distance between the address malloc returned and the pointer callers hold.
// Allocation, release and length all use this one constant, so they must change together. Being a
// multiple of two, it also keeps the characters aligned for char16_t.
constexpr std::size_t kPrefix = sizeof(uint32_t);

// Steps back from the first character to the start of the block. It does no null check, so each
// caller tests for null first; stepping back from null would give a meaningless address.
uint32_t* prefixOf(BSTR text) {
  // The subtraction is done on a byte pointer, because on a BSTR the same number would move four
  // characters, which is eight bytes.
  return reinterpret_cast<uint32_t*>(reinterpret_cast<unsigned char*>(text) - kPrefix);
}
}  // namespace

// Builds the block from an explicit length, so zero characters inside `text` are copied like
// others and counted. For three characters, 6 bytes of text make a block of 4 + 6 + 2 = 12 bytes:
// the count 6 at offset 0, the characters at offset 4 and the terminator at offset 10. A length of
// 0 gives a real, non-null text of 6 bytes in all, which the caller must release too.
extern "C" BSTR SysAllocStringLen(const OLECHAR* text, uint32_t len) {
  // The byte count must fit its 32-bit prefix; the block adds the prefix and
  // the terminating zero character.
  constexpr uint64_t kMaxChars = (std::numeric_limits<uint32_t>::max() - kPrefix - sizeof(OLECHAR)) / sizeof(OLECHAR);
  // The limit works out as (4294967295 - 4 - 2) / 2 = 2147483644 characters. At that length the
  // text takes 4294967288 bytes and the whole block 4294967294, so neither the count nor the size
  // passed to malloc wraps, even where size_t has 32 bits. The test has to come before the
  // multiplication below.
  if (len > kMaxChars) return nullptr;
  // The length is widened before multiplying, so that the product is formed in size_t.
  const std::size_t bytes = static_cast<std::size_t>(len) * sizeof(OLECHAR);
  // The terminator is added to the block size but left out of `bytes`, so the stored count covers
  // the characters alone.
  auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
  // Running out of memory is reported by null, the same answer as for a length that is too large;
  // a caller cannot tell the two apart.
  if (block == nullptr) return nullptr;
  // This narrowing loses nothing, because the length check above keeps `bytes` within 32 bits.
  const uint32_t count = static_cast<uint32_t>(bytes);
  // The prefix counts bytes, not characters; SysStringLen divides it back. It is copied as raw
  // bytes into the block, and read back the same way.
  std::memcpy(block, &count, kPrefix);
  // From here on the caller's pointer is this one, four bytes into the block, so it must not be
  // passed to free directly.
  auto* chars = reinterpret_cast<BSTR>(block + kPrefix);
  // A null source is not an error here, unlike in SysAllocString: it asks for a buffer of `len`
  // characters that the caller can fill in afterwards.
  if (text != nullptr) {
    // Copies exactly the counted bytes, so `text` must have at least `len` readable characters but
    // needs no terminator of its own.
    std::memcpy(chars, text, bytes);
  } else {
    // malloc leaves the memory unset, so the characters are cleared to give the caller defined
    // contents.
    std::memset(chars, 0, bytes);
  }
  // Written in both cases, after the characters, so that code expecting a zero-terminated string
  // can read the text. Index `len` is inside the block thanks to the extra character in the
  // allocation.
  chars[len] = 0;
  return chars;
}

// Measures up to the first zero character and copies that much, so a source with zeros inside is
// cut at the first one; SysAllocStringLen is the one to use for such a text. An empty source gives
// a non-null text of length 0, while a null source gives null.
extern "C" BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  // Counted in size_t, which may be wider than the 32-bit length that SysAllocStringLen takes.
  std::size_t len = 0;
  while (text[len] != 0) ++len;
  // Guards the cast below: where size_t has 64 bits, a length of 4294967301 would otherwise become
  // 5 and return a shortened text as if it were whole. Lengths that fit 32 bits but exceed the
  // byte limit are refused by SysAllocStringLen.
  if (len > std::numeric_limits<uint32_t>::max()) return nullptr;
  return SysAllocStringLen(text, static_cast<uint32_t>(len));
}

// Hands the block back to the heap by its real start. Every copy of the pointer is invalid
// afterwards, and a second release of the same text is an error, since the caller's variable is
// passed by value and is not reset to null here.
extern "C" void SysFreeString(BSTR text) {
  // Tested before prefixOf, which would otherwise compute an address below null; free's own
  // tolerance of null would not help then.
  if (text == nullptr) return;
  // free needs the address that malloc returned, which is the prefix and not the first character.
  std::free(prefixOf(text));
}

// Takes the length from the stored count without scanning, so the cost does not depend on the text
// and zeros inside it are counted. Writing an earlier zero into the characters does not shorten
// the result.
extern "C" uint32_t SysStringLen(BSTR text) {
  // Null has no prefix to read, so it is answered here; the result is the same 0 as for an
  // allocated empty text.
  if (text == nullptr) return 0;
  uint32_t bytes;
  // Reads the count as raw bytes, matching the way SysAllocStringLen stored it.
  std::memcpy(&bytes, prefixOf(text), kPrefix);
  // Turns bytes into characters: a stored count of 6 gives 3. The terminator is not in the count,
  // so nothing is subtracted.
  return bytes / sizeof(OLECHAR);
}
