// OLE strings keep the Windows layout: a 32-bit byte count, the characters,
// a zero character; the null pointer is the empty text.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "olestr.h"

namespace {

// Five characters of two bytes give a count of 10, so the prefix leaves out the closing zero. The
// count is copied out with memcpy because the text pointer addresses 16-bit characters, not a
// uint32_t.
TEST(OleStrings, LayoutHasByteCountBeforeAndZeroAfter) {
  const char16_t source[] = u"Bomba";
  BSTR text = SysAllocStringLen(source, 5);
  ASSERT_NE(text, nullptr);
  uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<unsigned char*>(text) - 4, 4);
  EXPECT_EQ(bytes, 10u);
  EXPECT_EQ(text[5], u'\0');
  EXPECT_EQ(SysStringLen(text), 5u);
  EXPECT_EQ(std::u16string(text, 5), u"Bomba");
  SysFreeString(text);
}

// A scan for the first zero would answer 1 here; the length must come from the prefix, 6 bytes / 2
// = 3.
TEST(OleStrings, LengthCountsEmbeddedZerosFromThePrefix) {
  const char16_t source[] = {u'a', 0, u'b'};
  BSTR text = SysAllocStringLen(source, 3);
  EXPECT_EQ(SysStringLen(text), 3u);
  SysFreeString(text);
}

TEST(OleStrings, NullSourceGivesZeroFilledText) {
  BSTR text = SysAllocStringLen(nullptr, 3);
  ASSERT_NE(text, nullptr);
  // Compares four characters: the three requested and the closing zero.
  EXPECT_EQ(std::u16string(text, 4), std::u16string(4, u'\0'));
  SysFreeString(text);
}

TEST(OleStrings, AllocStringCopiesUpToTheZero) {
  BSTR text = SysAllocString(u"Etanol");
  EXPECT_EQ(SysStringLen(text), 6u);
  SysFreeString(text);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
}

TEST(OleStrings, NullIsTheEmptyText) {
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);  // ignored
}

TEST(OleStrings, SizeThatOverflowsTheByteCountIsRefused) {
  EXPECT_EQ(SysAllocStringLen(nullptr, std::numeric_limits<uint32_t>::max()), nullptr);
  // 2147483647 characters take 4294967294 bytes, which still fits the prefix; adding the prefix
  // and the closing zero passes 32 bits, so this is refused too.
  EXPECT_EQ(SysAllocStringLen(nullptr, std::numeric_limits<uint32_t>::max() / 2), nullptr);
}

TEST(OleStrings, EmptyTextIsNotNull) {
  BSTR text = SysAllocStringLen(u"", 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SysStringLen(text), 0u);
  EXPECT_EQ(text[0], u'\0');
  SysFreeString(text);
}

}  // namespace
