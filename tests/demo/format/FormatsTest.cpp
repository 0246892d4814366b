#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <optional>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "Formats.h"
#include "TestNames.h"

using namespace pomra::format;
using pomra::testing::PrintedName;

namespace {

using pomra::testing::PrintTo;

RegionalSettings comma() { return RegionalSettings::brazilian(); }
RegionalSettings point() {
  RegionalSettings settings = RegionalSettings::brazilian();
  settings.decimalSeparator = QLatin1Char('.');
  return settings;
}

// Each row is named by the literal it formats.
struct RealCase {
  const char* name;
  double value;
  const char* underComma;
};
#define REAL_ROW(value, underComma) RealCase{#value, value, underComma}

class RealFormat : public ::testing::TestWithParam<RealCase> {};

TEST_P(RealFormat, WritesGeneralFormatUnderCommaAndPoint) {
  const RealCase& c = GetParam();
  EXPECT_EQ(real(c.value, comma()).toStdString(), c.underComma);
  QString pointed = QString::fromUtf8(c.underComma);
  pointed.replace(QLatin1Char(','), QLatin1Char('.'));
  EXPECT_EQ(real(c.value, point()), pointed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RealFormat,
    ::testing::Values(
        REAL_ROW(0.0, "0"), REAL_ROW(-0.0, "0"), REAL_ROW(1.0, "1"), REAL_ROW(-1.0, "-1"),
        REAL_ROW(12.5, "12,5"), REAL_ROW(12.50, "12,5"), REAL_ROW(0.5, "0,5"), REAL_ROW(-0.5, "-0,5"),
        REAL_ROW(100.0, "100"), REAL_ROW(4.799, "4,799"), REAL_ROW(1234567.125, "1234567,125"),
        REAL_ROW(0.1 + 0.2, "0,3"),  // 15 digits hide the binary tail
        REAL_ROW(1.0 / 3.0, "0,333333333333333"), REAL_ROW(2.0 / 3.0, "0,666666666666667"),
        REAL_ROW(123456789012345678.0, "1,23456789012346E17"),
        // notation boundaries
        REAL_ROW(0.0001, "0,0001"), REAL_ROW(0.00009999, "9,999E-5"), REAL_ROW(0.001234, "0,001234"),
        REAL_ROW(-0.0001, "-0,0001"), REAL_ROW(1.5e-5, "1,5E-5"), REAL_ROW(1e-5, "1E-5"),
        REAL_ROW(999999999999999.0, "999999999999999"), REAL_ROW(1e15, "1E15"), REAL_ROW(-1e15, "-1E15"),
        REAL_ROW(1.5e15, "1,5E15"), REAL_ROW(-2.5e20, "-2,5E20"), REAL_ROW(1e100, "1E100"),
        REAL_ROW(1e-100, "1E-100"), REAL_ROW(123456789012345.0, "123456789012345"),
        REAL_ROW(12345678901234.5, "12345678901234,5"),
        // rounding to 15 digits that carries into a new digit
        REAL_ROW(999999999999999.9, "1E15"), REAL_ROW(0.00009999999999999999, "0,0001"),
        REAL_ROW(9.999999999999998, "10"), REAL_ROW(0.9999999999999999, "1"),
        REAL_ROW(5e-324, "4,94065645841247E-324"), REAL_ROW(1.7976931348623157e308, "1,79769313486232E308")),
    PrintedName{});

TEST(RealFormat, NotANumberAndInfinities) {
  EXPECT_EQ(real(std::numeric_limits<double>::quiet_NaN(), comma()), "NAN");
  EXPECT_EQ(real(std::numeric_limits<double>::infinity(), comma()), "INF");
  EXPECT_EQ(real(-std::numeric_limits<double>::infinity(), comma()), "-INF");
}

TEST(IntegerFormat, SignedDecimalWithoutPadding) {
  EXPECT_EQ(integer(0), "0");
  EXPECT_EQ(integer(7), "7");
  EXPECT_EQ(integer(-3), "-3");
  EXPECT_EQ(integer(static_cast<int16_t>(-32768)), "-32768");
  EXPECT_EQ(integer(static_cast<int32_t>(0x80000001u)), "-2147483647");  // a mask with its top bit set
  EXPECT_EQ(integer(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(integer(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(integer(1234567890123LL), "1234567890123");
}

// Each row is named by the literal it formats.
struct DateCase {
  const char* name;
  double value;
  const char* brazilian;
};
#define DATE_ROW(value, brazilian) DateCase{#value, value, brazilian}

class DateTimeFormat : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateTimeFormat, ShortDateThenLongTimeUnlessMidnight) {
  EXPECT_EQ(dateTime(GetParam().value, comma()).toStdString(), GetParam().brazilian);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DateTimeFormat,
    ::testing::Values(DATE_ROW(0.0, "30/12/1899"), DATE_ROW(1.0, "31/12/1899"), DATE_ROW(2.0, "01/01/1900"),
                      DATE_ROW(46006.0, "15/12/2025"),                      // midnight: date alone
                      DATE_ROW(46006.5, "15/12/2025 12:00:00"),
                      DATE_ROW(46006.0 + (14 * 3600 + 5 * 60 + 9) / 86400.0, "15/12/2025 14:05:09"),
                      DATE_ROW(46006.0 + 0.5 / 86400.0, "15/12/2025"),      // half a second: no h, m or s
                      DATE_ROW(46006.0 + 1.0 / 86400.0, "15/12/2025 00:00:01"),
                      DATE_ROW(46006.99999999999, "16/12/2025"),           // rounds up to the next midnight
                      DATE_ROW(0.25, "30/12/1899 06:00:00"),
                      DATE_ROW(-1.25, "29/12/1899 06:00:00"),              // whole part days back, fraction the time
                      DATE_ROW(-0.5, "30/12/1899 12:00:00"), DATE_ROW(-1.0, "29/12/1899"),
                      DATE_ROW(-657434.0, "01/01/100"), DATE_ROW(2958465.0, "31/12/9999"),
                      DATE_ROW(2958466.0, "2958466"), DATE_ROW(-657435.0, "-657435"),
                      // Before 30/12/1899 the whole part counts days back and the time still
                      // runs forward from that day's midnight. -0.99999999999 is 30/12/1899 at
                      // 23:59:59.999999, which to the millisecond is the next midnight: the
                      // date alone, 31/12/1899. Rounding the whole value first and dividing
                      // toward zero gave 29/12/1899, two days early.
                      DATE_ROW(-0.99999999999, "31/12/1899"),
                      DATE_ROW(-1.9999999999, "30/12/1899"),    // 29/12/1899 23:59:59.99999
                      DATE_ROW(-2.99999999999, "29/12/1899"),   // 28/12/1899 23:59:59.999999
                      DATE_ROW(-(86399.0 / 86400.0), "30/12/1899 23:59:59"),  // a second short stays on its day
                      DATE_ROW(-1.5, "29/12/1899 12:00:00")),
    PrintedName{});

TEST(DateTimeFormat, NotANumberIsWrittenAsAReal) {
  EXPECT_EQ(dateTime(std::numeric_limits<double>::quiet_NaN(), comma()), "NAN");
}

TEST(DateTimeFormat, OtherPatterns) {
  RegionalSettings us = RegionalSettings::posix();
  EXPECT_EQ(dateTime(46006.75, us), "12/15/25 18:00:00");
  us.shortDate = QStringLiteral("%D");
  us.longTime = QStringLiteral("%I:%M:%S %p");
  EXPECT_EQ(dateTime(46006.75, us), "12/15/25 06:00:00 PM");
  EXPECT_EQ(dateTime(46006.0 + 1 / 24.0 * 0.5, us), "12/15/25 12:30:00 AM");
  us.shortDate = QStringLiteral("%F");
  us.longTime = QStringLiteral("%T");
  EXPECT_EQ(dateTime(46006.75, us), "2025-12-15 18:00:00");
  us.shortDate = QStringLiteral("%e.%m.%Y r.");
  us.longTime = QStringLiteral("%Hh%M");
  EXPECT_EQ(dateTime(45298.5, us), " 7.01.2024 r. 12h00");
  us.shortDate = QStringLiteral("%-d/%-m/%y %a %b 100%%");
  EXPECT_EQ(dateTime(45298.0, us), "7/1/24 Sun Jan 100%");
  us.shortDate = QStringLiteral("%A %B %Q %j");  // unknown conversion written as it stands
  EXPECT_EQ(dateTime(45298.0, us), "Sunday January %Q 007");
}

TEST(OleDate, EncodesLocalDateAndTime) {
  EXPECT_DOUBLE_EQ(oleDate(QDateTime(QDate(1899, 12, 30), QTime(0, 0))), 0.0);
  EXPECT_DOUBLE_EQ(oleDate(QDateTime(QDate(2025, 12, 15), QTime(12, 0))), 46006.5);
  EXPECT_DOUBLE_EQ(oleDate(QDateTime(QDate(1899, 12, 29), QTime(6, 0))), -1.25);
  // and back
  EXPECT_EQ(dateTime(oleDate(QDateTime(QDate(2026, 3, 1), QTime(23, 59, 58))), comma()), "01/03/2026 23:59:58");
}

// Each row is named by the text it reads.
struct ParseCase {
  const char* text;
  bool valid;
  double value;
  friend void PrintTo(const ParseCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }
};

class DecimalInput : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DecimalInput, UnderComma) {
  const ParseCase& c = GetParam();
  const QString text = QString::fromUtf8(c.text);
  if (c.valid) {
    EXPECT_DOUBLE_EQ(parseDecimal(text, comma()), c.value);
  } else {
    try {
      parseDecimal(text, comma());
      FAIL() << "accepted '" << c.text << "'";
    } catch (const ConversionError& error) {
      EXPECT_EQ(error.message(), "'" + text + "' is not a valid floating point value");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecimalInput,
    ::testing::Values(ParseCase{"  ,   ", true, 0.0},    // untouched preset field
                      ParseCase{" ,   ", true, 0.0},     // untouched price field
                      ParseCase{"12,500", true, 12.5}, ParseCase{"4,799", true, 4.799},
                      ParseCase{" 7,   ", true, 7.0},    // a lone digit in the second position
                      ParseCase{" 7,5  ", true, 7.5}, ParseCase{"-5,000", true, -5.0},
                      ParseCase{"+5,250", true, 5.25}, ParseCase{"-,5", true, -0.5},
                      ParseCase{"- ,   ", false, 0}, // a sign then a blank: the blank is not the end
                      ParseCase{"12", true, 12.0}, ParseCase{",", true, 0.0}, ParseCase{"5,", true, 5.0},
                      ParseCase{"1 ,500", false, 0},     // a blank between digits
                      ParseCase{"1 2,5", false, 0}, ParseCase{"", false, 0}, ParseCase{"   ", false, 0},
                      ParseCase{"-", false, 0}, ParseCase{"+", false, 0}, ParseCase{"1.234,5", false, 0},
                      ParseCase{"12.5", false, 0}, ParseCase{"1e5", false, 0}, ParseCase{"\t1,5", false, 0},
                      ParseCase{"1,5\t", false, 0}, ParseCase{"--1", false, 0}, ParseCase{"1,2,3", false, 0},
                      ParseCase{"٣,5", false, 0}),       // only ASCII digits
    PrintedName{});

TEST(DecimalInput, PointSeparatorRejectsEveryMaskText) {
  for (const char* text : {"  ,   ", " ,   ", "12,500", " 7,   ", "-5,000"}) {
    EXPECT_THROW(parseDecimal(QString::fromUtf8(text), point()), ConversionError) << text;
  }
  EXPECT_DOUBLE_EQ(parseDecimal(QStringLiteral(" 12.5 "), point()), 12.5);
  EXPECT_DOUBLE_EQ(parseDecimal(QStringLiteral("-.25"), point()), -0.25);
}

TEST(DecimalInput, NegativeZeroKeepsItsSign) {
  EXPECT_TRUE(std::signbit(parseDecimal(QStringLiteral("-0,000"), comma())));
}

TEST(DecimalInput, LongDigitRuns) {
  EXPECT_DOUBLE_EQ(parseDecimal(QStringLiteral("0,") + QString(400, QLatin1Char('0')) + "1", comma()), 0.0);
  EXPECT_THROW(parseDecimal(QStringLiteral("1") + QString(400, QLatin1Char('0')), comma()), ConversionError);
}

// Environment variables are restored after each test.
class EnvironmentGuard {
 public:
  EnvironmentGuard() {
    for (const char* name : kNames) saved_.push_back(std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt);
    for (const char* name : kNames) unsetenv(name);
  }
  ~EnvironmentGuard() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) setenv(kNames[i], saved_[i]->c_str(), 1); else unsetenv(kNames[i]);
    }
  }

 private:
  static constexpr const char* kNames[] = {"LC_ALL", "LC_NUMERIC", "LC_TIME", "LANG"};
  std::vector<std::optional<std::string>> saved_;
};

TEST(RegionalSettingsFromEnvironment, CLocaleGivesPointAndPosixPatterns) {
  EnvironmentGuard guard;
  setenv("LANG", "C.UTF-8", 1);
  const RegionalSettings settings = RegionalSettings::fromEnvironment();
  EXPECT_EQ(settings.decimalSeparator, QLatin1Char('.'));
  EXPECT_EQ(settings.shortDate, "%m/%d/%y");
  EXPECT_EQ(settings.longTime, "%H:%M:%S");
}

TEST(RegionalSettingsFromEnvironment, UnknownLocaleFallsBackToC) {
  EnvironmentGuard guard;
  setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
  EXPECT_EQ(RegionalSettings::fromEnvironment().decimalSeparator, QLatin1Char('.'));
}

TEST(RegionalSettingsFromEnvironment, BrazilianWhenInstalled) {
  EnvironmentGuard guard;
  setenv("LANG", "C", 1);
  setenv("LC_NUMERIC", "pt_BR.UTF-8", 1);
  setenv("LC_TIME", "pt_BR.UTF-8", 1);
  locale_t probe = newlocale(LC_ALL_MASK, "pt_BR.UTF-8", static_cast<locale_t>(nullptr));
  if (probe == static_cast<locale_t>(nullptr)) GTEST_SKIP() << "pt_BR.UTF-8 is not installed";
  freelocale(probe);
  const RegionalSettings settings = RegionalSettings::fromEnvironment();
  EXPECT_EQ(settings.decimalSeparator, QLatin1Char(','));
  EXPECT_EQ(settings.shortDate, "%d/%m/%Y");
  EXPECT_EQ(dateTime(46006.5, settings), "15/12/2025 12:00:00");
  EXPECT_EQ(real(-2.5e20, settings), "-2,5E20");
}

TEST(RegionalSettingsFromEnvironment, LcAllOverridesTheCategories) {
  EnvironmentGuard guard;
  setenv("LC_NUMERIC", "pt_BR.UTF-8", 1);
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(RegionalSettings::fromEnvironment().decimalSeparator, QLatin1Char('.'));
}

}  // namespace
