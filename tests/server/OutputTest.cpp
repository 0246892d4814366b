// A connection's output holds its own bytes with texts shared by other connections
// spliced in between; a send takes its pieces from any byte on, at most so many.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Connection.h"

namespace pomra::server::tests {
namespace {

// The pieces from byte `from` on, at most `max`, joined; `count` is how many there were.
std::string joined(const Output& output, size_t from, size_t max, size_t& count) {
  std::string text;
  count = 0;
  output.pieces(from, max, [&](const char* data, size_t size) {
    EXPECT_GT(size, 0u) << "an empty piece";
    text.append(data, size);
    ++count;
  });
  return text;
}

TEST(OutputTest, PiecesFromAnyByteOnAreTheBytesInOrder) {
  const auto shared = [](const char* text) { return std::make_shared<const std::string>(text); };
  Output output;
  output.append("ab");
  output.appendShared(shared("CDE"));
  output.appendOwn([](std::string& out) { out += "f"; });
  output.appendShared(shared("GH"));
  output.appendShared(shared("IJ"));  // two shared texts in a row: no own bytes between them
  const std::string all = "abCDEfGHIJ";
  // The boundaries of the pieces, for counting what a cap leaves out.
  const size_t ends[] = {2, 5, 6, 8, 10};
  ASSERT_EQ(output.size(), all.size());
  EXPECT_FALSE(output.contiguous());
  for (size_t from = 0; from <= all.size(); ++from) {
    for (size_t max : {size_t{1}, size_t{2}, size_t{3}, size_t{100}}) {
      SCOPED_TRACE("from " + std::to_string(from) + ", at most " + std::to_string(max));
      size_t expectedEnd = all.size(), left = max;
      for (size_t end : ends)
        if (end > from && --left == 0) {
          expectedEnd = end;
          break;
        }
      size_t count = 0;
      EXPECT_EQ(joined(output, from, max, count), all.substr(from, expectedEnd - from));
      EXPECT_LE(count, max);
    }
  }
  output.clear();
  EXPECT_TRUE(output.empty());
  EXPECT_TRUE(output.contiguous());
  size_t count = 0;
  EXPECT_EQ(joined(output, 0, 100, count), "");
  EXPECT_EQ(count, 0u);
}

TEST(OutputTest, OwnBytesAloneAreOnePiece) {
  Output output;
  output.append("{\"a\":1}\n");
  output.append("{\"b\":2}\n");
  EXPECT_TRUE(output.contiguous());
  EXPECT_EQ(output.own(), "{\"a\":1}\n{\"b\":2}\n");
  size_t count = 0;
  EXPECT_EQ(joined(output, 5, 100, count), "1}\n{\"b\":2}\n");
  EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace pomra::server::tests
