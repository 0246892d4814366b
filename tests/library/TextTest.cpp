// The library's conversions between the wire's UTF-8 and OLE texts.
#include <gtest/gtest.h>

#include "Text.h"

namespace pomra::library {
namespace {

TEST(TextConversion, Utf8BecomesUtf16WithSurrogatePairs) {
  EXPECT_EQ(utf8ToUtf16("Ação"), u"Ação");
  // U+1F600 lies above U+FFFF, so its four UTF-8 bytes must become two units: 0x1F600 - 0x10000 =
  // 0xF600, which splits into 0xD83D and 0xDE00.
  EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(utf8ToUtf16(""), u"");
}

TEST(TextConversion, MalformedUtf8BecomesReplacementCharacters) {
  // The literal is split because a hex escape takes every hex digit after it, and "\xFFb" would
  // swallow the b. The bad byte costs one U+FFFD and the text after it survives.
  EXPECT_EQ(utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(utf8ToUtf16("a\xC3"), u"a\uFFFD") << "cut short at the end";
  // C0 AF would decode to 0x2F, a slash, which needs only one byte. The whole sequence yields a
  // single U+FFFD, not one for each byte, and so do the three bytes of the surrogate 0xD800 below.
  EXPECT_EQ(utf8ToUtf16("\xC0\xAF"), u"\uFFFD") << "overlong";
  EXPECT_EQ(utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD") << "an encoded surrogate";
}

TEST(TextConversion, OleTextBecomesUtf8) {
  BSTR text = SysAllocString(u"João \U0001F600");
  EXPECT_EQ(textToUtf8(text), "João \xF0\x9F\x98\x80");
  SysFreeString(text);
  // A null BSTR counts as an empty text.
  EXPECT_EQ(textToUtf8(nullptr), "");
  // 0xD800 opens a surrogate pair but b cannot close it, so it alone becomes U+FFFD, which is EF
  // BF BD in UTF-8. The array has no terminator, hence the explicit length of 3.
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  BSTR broken = SysAllocStringLen(lone, 3);
  EXPECT_EQ(textToUtf8(broken), "a\xEF\xBF\xBD" "b");
  SysFreeString(broken);
}

}  // namespace
}  // namespace pomra::library

// The event path's JSON reader: strict, and never past its input.
#include "JsonScanner.h"
#include "TestNames.h"

namespace pomra::library {
namespace {

using pomra::testing::PrintedName;
using pomra::testing::PrintTo;

// skipValue() passes over one value only, so atEnd() is what rejects leftovers such as the second
// object in "{} {}".
bool isValidJson(std::string_view text) {
  JsonScanner scanner(text);
  return scanner.skipValue() && scanner.atEnd();
}

struct JsonCase {
  const char* name;
  const char* text;
  bool valid;
};

class JsonScannerValidity : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonScannerValidity, AcceptsExactlyWellFormedJson) {
  EXPECT_EQ(isValidJson(GetParam().text), GetParam().valid) << GetParam().text;
}

// Raw literals hand the backslashes to the scanner untouched. The raw newline case needs an
// ordinary literal, so that a real line break reaches the scanner.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonScannerValidity,
    ::testing::Values(JsonCase{"nested object", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", true},
                      JsonCase{"blanks and exponent", R"( { "a" : -0.5e+3 , "b" : 0 } )", true},
                      JsonCase{"every escape", R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", true},
                      JsonCase{"empty array", "[]", true}, JsonCase{"empty object", "{}", true},
                      JsonCase{"capital exponent", "1E-2", true}, JsonCase{"nothing", "", false},
                      JsonCase{"unclosed object", "{", false}, JsonCase{"trailing comma in object", R"({"a":1,})", false},
                      JsonCase{"trailing comma in array", "[1,]", false}, JsonCase{"leading comma", R"({,"a":1})", false},
                      JsonCase{"missing colon", R"({"a" 1})", false}, JsonCase{"leading zero", R"({"a":01})", false},
                      JsonCase{"point without fraction", "1.", false}, JsonCase{"fraction alone", ".5", false},
                      JsonCase{"plus sign", "+1", false}, JsonCase{"minus alone", "-", false},
                      JsonCase{"true cut short", "tru", false}, JsonCase{"null cut short", "nul", false},
                      JsonCase{"unclosed string", R"("abc)", false}, JsonCase{"raw newline in string", "\"a\nb\"", false},
                      JsonCase{"unknown escape", R"("\x")", false}, JsonCase{"lone high surrogate", R"("\ud83d")", false},
                      JsonCase{"lone low surrogate", R"("\ude00")", false},
                      JsonCase{"short unicode escape", R"("\u12")", false}, JsonCase{"two values", "{} {}", false},
                      JsonCase{"extra brace", R"({"a":1}})", false}),
    PrintedName{});

TEST(JsonScanner, NestingIsBounded) {
  // The limit is inclusive: kMaxDepth nested arrays pass, and one more fails although its brackets
  // balance.
  EXPECT_TRUE(isValidJson(std::string(JsonScanner::kMaxDepth, '[') + std::string(JsonScanner::kMaxDepth, ']')));
  EXPECT_FALSE(isValidJson(std::string(JsonScanner::kMaxDepth + 1, '[') + std::string(JsonScanner::kMaxDepth + 1, ']')));
  // Being unclosed, this text is invalid at any depth; the point is that the scanner returns,
  // where unbounded recursion could exhaust the stack.
  EXPECT_FALSE(isValidJson(std::string(100000, '[')));
}

// Each nextMember() must be followed by consuming that member's value, so the steps depend on one
// another and use ASSERT to stop at the first failure.
TEST(JsonScanner, ReadsMembersAndScalars) {
  JsonScanner scanner(R"({"n":-12,"big":18446744073709551615,"x":2.5,"s":"Jo\u00e3o","t":true,"z":null,"o":{"k":[1]}})");
  ASSERT_TRUE(scanner.beginObject());
  std::string key;
  JsonScalar value;
  ASSERT_TRUE(scanner.nextMember(key));
  ASSERT_TRUE(scanner.readScalar(value));
  EXPECT_EQ(key, "n");
  EXPECT_EQ(value.kind, JsonKind::Integer);
  EXPECT_EQ(value.integer, -12);
  ASSERT_TRUE(scanner.nextMember(key) && scanner.readScalar(value));
  // The value is 2^64 - 1, too large for int64_t, so it is reported as Unsigned, while -12 above
  // is an Integer.
  EXPECT_EQ(value.kind, JsonKind::Unsigned);
  EXPECT_EQ(value.unsignedValue, UINT64_MAX);
  ASSERT_TRUE(scanner.nextMember(key) && scanner.readScalar(value));
  EXPECT_EQ(value.kind, JsonKind::Real);
  EXPECT_EQ(value.real, 2.5);
  ASSERT_TRUE(scanner.nextMember(key) && scanner.readScalar(value));
  EXPECT_EQ(value.text, "João");
  ASSERT_TRUE(scanner.nextMember(key) && scanner.readScalar(value));
  EXPECT_TRUE(value.boolean);
  ASSERT_TRUE(scanner.nextMember(key) && scanner.readScalar(value));
  EXPECT_EQ(value.kind, JsonKind::Null);
  ASSERT_TRUE(scanner.nextMember(key));
  EXPECT_EQ(scanner.peek(), JsonKind::Object);
  // The refusal neither consumes the object nor marks the scanner as failed, so skipValue() can
  // still step over it.
  EXPECT_FALSE(scanner.readScalar(value)) << "an object is no scalar";
  EXPECT_FALSE(scanner.failed());
  ASSERT_TRUE(scanner.skipValue());
  // False means either the end of the object or an error, and failed() tells them apart. The
  // closing brace is consumed too, as atEnd() then holds.
  EXPECT_FALSE(scanner.nextMember(key));
  EXPECT_FALSE(scanner.failed());
  EXPECT_TRUE(scanner.atEnd());
}

}  // namespace
}  // namespace pomra::library
