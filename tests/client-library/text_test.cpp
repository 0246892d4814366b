// The library's conversions between the wire's UTF-8 and OLE texts.
#include <gtest/gtest.h>

#include "Text.h"

namespace pomra::library {
namespace {

TEST(TextConversion, Utf8BecomesUtf16WithSurrogatePairs) {
  EXPECT_EQ(utf8ToUtf16("Ação"), u"Ação");
  // These four bytes are one code point above U+FFFF, so the result holds two UTF-16 units.
  EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(utf8ToUtf16(""), u"");
}

TEST(TextConversion, MalformedUtf8BecomesReplacementCharacters) {
  // The literal is split because a hexadecimal escape would take the following b as another digit.
  EXPECT_EQ(utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(utf8ToUtf16("a\xC3"), u"a\uFFFD") << "cut short at the end";
  // Both bytes together give one replacement character, not one each.
  EXPECT_EQ(utf8ToUtf16("\xC0\xAF"), u"\uFFFD") << "overlong";
  EXPECT_EQ(utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD") << "an encoded surrogate";
}

TEST(TextConversion, OleTextBecomesUtf8) {
  BSTR text = SysAllocString(u"João \U0001F600");
  EXPECT_EQ(textToUtf8(text), "João \xF0\x9F\x98\x80");
  SysFreeString(text);
  EXPECT_EQ(textToUtf8(nullptr), "");
  // A high surrogate followed by a plain letter has no partner, so it becomes U+FFFD, the bytes EF
  // BF BD.
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  BSTR broken = SysAllocStringLen(lone, 3);
  EXPECT_EQ(textToUtf8(broken), "a\xEF\xBF\xBD" "b");
  SysFreeString(broken);
}

}  // namespace
}  // namespace pomra::library
