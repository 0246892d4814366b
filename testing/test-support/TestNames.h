// Readable names for the rows of parameterised tests. A row prints as what it
// checks (its name, its input) and is named by that print, in place of its
// bytes, in the test list and in failure messages.
#pragma once

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace pomra::testing {

// `text` as a test name (gtest takes letters, digits and '_'): letters and
// digits stay, a blank becomes '_', signs and separators become words, quotes
// and parentheses go, any other byte becomes its hexadecimal code. An empty
// text is named "empty".
inline std::string readableName(std::string_view text) {
  std::string name;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      name += c;
      continue;
    }
    switch (c) {
      case ' ': name += '_'; break;
      case ',': name += "comma"; break;
      case '.': name += "point"; break;
      case '-': name += "minus"; break;
      case '+': name += "plus"; break;
      case '*': name += "times"; break;
      case '/': name += "over"; break;
      case ':': name += "colon"; break;
      case '\t': name += "tab"; break;
      case '"':
      case '(':
      case ')': break;
      default: {
        char hex[4];
        std::snprintf(hex, sizeof hex, "x%02X", byte);
        name += hex;
      }
    }
  }
  return name.empty() ? std::string("empty") : name;
}

// The name generator of INSTANTIATE_TEST_SUITE_P: each row named by its print.
struct PrintedName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return readableName(::testing::PrintToString(info.param));
  }
};

// Prints a row that has a `name` by that name. A test file brings it in with
// `using pomra::testing::PrintTo;` in the namespace of its rows.
template <class Row>
  requires requires(const Row& row) { std::string_view(row.name); }
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

}  // namespace pomra::testing
