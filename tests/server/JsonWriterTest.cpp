// The writer that the event and reply lines go out with gives the same text as
// nlohmann::json's dump() of the same values: peers read both ways alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "JsonWriter.h"

namespace pomra::server::tests {
namespace {

using nlohmann::json;

// Indent -1 keeps the text on one line, and false leaves valid UTF-8 unescaped. The replace
// handler puts U+FFFD for invalid bytes, where the default handler would throw.
std::string dumped(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string written(const json& v) {
  std::string out;
  wire::JsonWriter(out).value(v);
  return out;
}

TEST(JsonWriterTest, StringsAreEscapedAndInvalidUtf8ReplacedAsDumpDoes) {
  // The control character case gives its length because a plain literal would stop at the first
  // NUL. The 16 counts the 15 characters written and the literal's closing NUL, so that text also
  // ends in a NUL.
  const std::string cases[] = {
      "",
      "plain text",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t",
      std::string("nul \0 and \x01 \x1f \x7f", 16),
      "Nível baixo de produto, São Paulo",
      "four bytes: \xF0\x9F\x9A\x97",
      "lone continuation \x80 end",
      "invalid lead \xFF\xFE",
      "overlong \xC0\xAF and \xE0\x80\x80",
      "surrogate \xED\xA0\x80",
      "past U+10FFFF \xF4\x90\x80\x80",
      "cut short \xE2\x82 then text",
      "cut short at the end \xF0\x9F\x9A",
      "\xC3",
  };
  // The failure message is dumped with ASCII escapes, so invalid bytes stay readable in the test
  // log.
  for (const auto& text : cases) EXPECT_EQ(written(text), dumped(text)) << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
}

TEST(JsonWriterTest, NumbersReadAsDumpWritesThem) {
  // The values lie on both sides of dump's switch to exponents: 1e14 gives 100000000000000.0 but
  // 1e16 gives 1e+16, and 1e-4 gives 0.0001 but 9.99e-5 gives 9.99e-05.
  const double reals[] = {0.0,   -0.0,   5.49,   5.499,  0.1,      1e-4,    0.00012, 21450.5,  46023.354166666664,
                          -2.5,  1.0,    38.0,   1e14,   123456789012.25, 1e15 / 3, 1e16, 1.5e300,  9.99e-5,
                          1e-7,  -1e20};
  for (const double v : reals) EXPECT_EQ(written(v), dumped(v)) << v;
  const int64_t integers[] = {0, 1, -1, 65535, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  for (const int64_t v : integers) EXPECT_EQ(written(v), dumped(v));
  // This value does not fit int64_t, so it cannot join the array above.
  EXPECT_EQ(written(std::numeric_limits<uint64_t>::max()), dumped(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(written(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(written(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriterTest, DocumentsAndMembersNestAsDumpNestsThem) {
  const json document = {{"Session", "3f0c"},
                         {"list", {1, 2.5, "x", nullptr, true, false, json::array(), json::object()}},
                         {"nested", {{"a", {{"b", json::array({json::object({{"c", -1}})})}}}}},
                         {"odd \"name\"\n", 0}};
  EXPECT_EQ(written(document), dumped(document));

  // Here the writer is driven call by call. The prefix must survive, since the writer appends, and
  // members come out in call order.
  std::string out = "prefix ";
  wire::JsonWriter writer(out);
  writer.beginObject().field("n", int16_t{-3}).field("ok", true).field("text", "a\"b").key("list").beginArray();
  writer.value(1).value(2.0).null().endArray().field("last", 0.5).endObject();
  EXPECT_EQ(out, R"(prefix {"n":-3,"ok":true,"text":"a\"b","list":[1,2.0,null],"last":0.5})");
}

}  // namespace
}  // namespace pomra::server::tests
