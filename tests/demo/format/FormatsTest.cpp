/*
 * Checks how numbers, dates and typed decimals are turned into text and back under given regional
 * settings, and how those settings are read from the environment. Tables of rows feed the
 * parameterised tests, and single tests take the cases that need other settings or a different
 * kind of check. Most tests build their settings directly and depend on nothing outside. Those
 * that read the environment first create a guard that clears the locale variables and restores
 * them at the end, since the variables are shared by the whole process.
 */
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
#include "TestSettings.h"

using namespace pomra::format;
using pomra::testing::commaSettings;
using pomra::testing::pointSettings;
using pomra::testing::PrintedName;

namespace {

using pomra::testing::PrintTo;

// A value and its text under the Brazilian settings; each row is named by the
// literal it formats.
struct FormatCase {
  // The spelling of the literal and not its value, so 12.5 and 12.50 are two rows with different
  // names.
  const char* name;
  double value;
  const char* text;
};
// The macro writes the expression once and uses it both as text and as value, so the name cannot
// drift from what is formatted.
#define ROW(value, text) FormatCase{#value, value, text}

class RealFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(RealFormat, WritesGeneralFormatUnderCommaAndPoint) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(real(c.value, commaSettings()).toStdString(), c.text);
  QString pointed = QString::fromUtf8(c.text);
  // The expected text under a point is derived from the one under a comma. This works because a
  // comma in the table is always the decimal separator; thousands are not grouped.
  pointed.replace(QLatin1Char(','), QLatin1Char('.'));
  EXPECT_EQ(real(c.value, pointSettings()), pointed);
}

// Values are rounded to 15 significant digits before the notation is chosen. Plain digits are used
// from 0.0001 up to below 1E15 and an exponent outside that, so 999999999999999.9 first rounds up
// and is then written as 1E15. Trailing zeros are dropped, negative zero loses its sign, and the
// exponent has neither a plus sign nor padding.
INSTANTIATE_TEST_SUITE_P(
    Table, RealFormat,
    ::testing::Values(
        ROW(0.0, "0"), ROW(-0.0, "0"), ROW(1.0, "1"), ROW(-1.0, "-1"),
        ROW(12.5, "12,5"), ROW(12.50, "12,5"), ROW(0.5, "0,5"), ROW(-0.5, "-0,5"),
        ROW(100.0, "100"), ROW(4.799, "4,799"), ROW(1234567.125, "1234567,125"),
        ROW(0.1 + 0.2, "0,3"),  // 15 digits hide the binary tail
        ROW(1.0 / 3.0, "0,333333333333333"), ROW(2.0 / 3.0, "0,666666666666667"),
        ROW(123456789012345678.0, "1,23456789012346E17"),
        // notation boundaries
        ROW(0.0001, "0,0001"), ROW(0.00009999, "9,999E-5"), ROW(0.001234, "0,001234"),
        ROW(-0.0001, "-0,0001"), ROW(1.5e-5, "1,5E-5"), ROW(1e-5, "1E-5"),
        ROW(999999999999999.0, "999999999999999"), ROW(1e15, "1E15"), ROW(-1e15, "-1E15"),
        ROW(1.5e15, "1,5E15"), ROW(-2.5e20, "-2,5E20"), ROW(1e100, "1E100"),
        ROW(1e-100, "1E-100"), ROW(123456789012345.0, "123456789012345"),
        ROW(12345678901234.5, "12345678901234,5"),
        // rounding to 15 digits that carries into a new digit
        ROW(999999999999999.9, "1E15"), ROW(0.00009999999999999999, "0,0001"),
        ROW(9.999999999999998, "10"), ROW(0.9999999999999999, "1"),
        ROW(5e-324, "4,94065645841247E-324"), ROW(1.7976931348623157e308, "1,79769313486232E308")),
    PrintedName{});

TEST(RealFormat, NotANumberAndInfinities) {
  // These have no digits to round and get fixed words. Infinity keeps its sign.
  EXPECT_EQ(real(std::numeric_limits<double>::quiet_NaN(), commaSettings()), "NAN");
  EXPECT_EQ(real(std::numeric_limits<double>::infinity(), commaSettings()), "INF");
  EXPECT_EQ(real(-std::numeric_limits<double>::infinity(), commaSettings()), "-INF");
}

TEST(IntegerFormat, SignedDecimalWithoutPadding) {
  EXPECT_EQ(integer(0), "0");
  EXPECT_EQ(integer(7), "7");
  EXPECT_EQ(integer(-3), "-3");
  EXPECT_EQ(integer(static_cast<int16_t>(-32768)), "-32768");
  // 0x80000001 is read as signed: -2147483648 plus 1 gives -2147483647.
  EXPECT_EQ(integer(static_cast<int32_t>(0x80000001u)), "-2147483647");  // a mask with its top bit set
  EXPECT_EQ(integer(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  // The smallest 64-bit value has no positive counterpart in its type, so code that negates first
  // and then writes the digits would fail on it.
  EXPECT_EQ(integer(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(integer(1234567890123LL), "1234567890123");
}

class DateTimeFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DateTimeFormat, ShortDateThenLongTimeUnlessMidnight) {
  EXPECT_EQ(dateTime(GetParam().value, commaSettings()).toStdString(), GetParam().text);
}

// Day 0 is 30/12/1899, and the fraction is the time of day: 50709 of 86400 seconds gives 14:05:09.
// The time is left out when hours, minutes and seconds are all zero, so half a second after
// midnight shows the date alone. Values outside the years 100 to 9999 are written as plain
// numbers.
INSTANTIATE_TEST_SUITE_P(
    Table, DateTimeFormat,
    ::testing::Values(ROW(0.0, "30/12/1899"), ROW(1.0, "31/12/1899"), ROW(2.0, "01/01/1900"),
                      ROW(46006.0, "15/12/2025"),                      // midnight: date alone
                      ROW(46006.5, "15/12/2025 12:00:00"),
                      ROW(46006.0 + (14 * 3600 + 5 * 60 + 9) / 86400.0, "15/12/2025 14:05:09"),
                      ROW(46006.0 + 0.5 / 86400.0, "15/12/2025"),      // half a second: no h, m or s
                      ROW(46006.0 + 1.0 / 86400.0, "15/12/2025 00:00:01"),
                      ROW(46006.99999999999, "16/12/2025"),           // rounds up to the next midnight
                      ROW(0.25, "30/12/1899 06:00:00"),
                      ROW(-1.25, "29/12/1899 06:00:00"),              // whole part days back, fraction the time
                      ROW(-0.5, "30/12/1899 12:00:00"), ROW(-1.0, "29/12/1899"),
                      ROW(-657434.0, "01/01/100"), ROW(2958465.0, "31/12/9999"),
                      ROW(2958466.0, "2958466"), ROW(-657435.0, "-657435"),
                      // Before 30/12/1899 the whole part counts days back and the time still
                      // runs forward from that day's midnight. -0.99999999999 is 30/12/1899 at
                      // 23:59:59.999999, which to the millisecond is the next midnight: the
                      // date alone, 31/12/1899. Rounding the whole value first and dividing
                      // toward zero gave 29/12/1899, two days early.
                      ROW(-0.99999999999, "31/12/1899"),
                      ROW(-1.9999999999, "30/12/1899"),    // 29/12/1899 23:59:59.99999
                      ROW(-2.99999999999, "29/12/1899"),   // 28/12/1899 23:59:59.999999
                      ROW(-(86399.0 / 86400.0), "30/12/1899 23:59:59"),  // a second short stays on its day
                      ROW(-1.5, "29/12/1899 12:00:00")),
    PrintedName{});

TEST(DateTimeFormat, NotANumberIsWrittenAsAReal) {
  // A NaN compares false with both ends of the date range, so a range check written with < and >
  // alone would let it through.
  EXPECT_EQ(dateTime(std::numeric_limits<double>::quiet_NaN(), commaSettings()), "NAN");
}

TEST(DateTimeFormat, OtherPatterns) {
  RegionalSettings us = RegionalSettings::posix();
  EXPECT_EQ(dateTime(46006.75, us), "12/15/25 18:00:00");
  us.shortDate = QStringLiteral("%D");
  us.longTime = QStringLiteral("%I:%M:%S %p");
  // 0.75 of a day is 18:00, which the twelve-hour pattern writes as 06 with PM.
  EXPECT_EQ(dateTime(46006.75, us), "12/15/25 06:00:00 PM");
  // Half of one twenty-fourth of a day is 00:30, and the twelve-hour clock writes hour 0 as 12.
  EXPECT_EQ(dateTime(46006.0 + 1 / 24.0 * 0.5, us), "12/15/25 12:30:00 AM");
  us.shortDate = QStringLiteral("%F");
  us.longTime = QStringLiteral("%T");
  EXPECT_EQ(dateTime(46006.75, us), "2025-12-15 18:00:00");
  us.shortDate = QStringLiteral("%e.%m.%Y r.");
  us.longTime = QStringLiteral("%Hh%M");
  // %e pads the day with a blank where %d would use a zero, so the text starts with one.
  // Characters that belong to no conversion are copied.
  EXPECT_EQ(dateTime(45298.5, us), " 7.01.2024 r. 12h00");
  us.shortDate = QStringLiteral("%-d/%-m/%y %a %b 100%%");
  // The minus sign in %-d and %-m drops the padding, and a doubled percent sign gives a single
  // one. The value is a whole day, so the time pattern set above is not used.
  EXPECT_EQ(dateTime(45298.0, us), "7/1/24 Sun Jan 100%");
  us.shortDate = QStringLiteral("%A %B %Q %j");  // unknown conversion written as it stands
  EXPECT_EQ(dateTime(45298.0, us), "Sunday January %Q 007");
}

TEST(OleDate, EncodesLocalDateAndTime) {
  EXPECT_DOUBLE_EQ(oleDate(QDateTime(QDate(1899, 12, 30), QTime(0, 0))), 0.0);
  EXPECT_DOUBLE_EQ(oleDate(QDateTime(QDate(2025, 12, 15), QTime(12, 0))), 46006.5);
  // Before day 0 the fraction is taken away from the whole part: 29/12/1899 is -1 and 06:00 is a
  // quarter, which gives -1.25 and not -0.75.
  EXPECT_DOUBLE_EQ(oleDate(QDateTime(QDate(1899, 12, 29), QTime(6, 0))), -1.25);
  // and back
  EXPECT_EQ(dateTime(oleDate(QDateTime(QDate(2026, 3, 1), QTime(23, 59, 58))), commaSettings()), "01/03/2026 23:59:58");
}

// Each row is named by the text it reads.
struct ParseCase {
  const char* text;
  bool valid;
  // Not looked at when valid is false.
  double value;
  // Found by the test library through the argument's type. The quotes make leading and trailing
  // blanks visible.
  friend void PrintTo(const ParseCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }
};

class DecimalInput : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DecimalInput, UnderComma) {
  const ParseCase& c = GetParam();
  const QString text = QString::fromUtf8(c.text);
  if (c.valid) {
    EXPECT_DOUBLE_EQ(parseDecimal(text, commaSettings()), c.value);
  } else {
    // Caught by hand because the message is checked as well as the type. FAIL returns from the
    // test without throwing, so an accepted text does not end up in the handler.
    try {
      parseDecimal(text, commaSettings());
      FAIL() << "accepted '" << c.text << "'";
    } catch (const ConversionError& error) {
      // The message quotes the text as it was typed, with its blanks.
      EXPECT_EQ(error.message(), "'" + text + "' is not a valid floating point value");
    }
  }
}

// Blanks around the number are skipped, but tabs are not, and a blank after a sign or between
// digits is refused. A separator alone counts as zero, so an untouched field reads as 0, while an
// empty text or a lone sign is an error. Under a comma a point is refused too, so "1.234,5" is not
// read as a grouped number.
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

// All five texts contain a comma, which is just an invalid character when the separator is a
// point. Field texts can therefore be read only under settings that use the comma.
TEST(DecimalInput, PointSeparatorRejectsEveryMaskText) {
  for (const char* text : {"  ,   ", " ,   ", "12,500", " 7,   ", "-5,000"}) {
    EXPECT_THROW(parseDecimal(QString::fromUtf8(text), pointSettings()), ConversionError) << text;
  }
  EXPECT_DOUBLE_EQ(parseDecimal(QStringLiteral(" 12.5 "), pointSettings()), 12.5);
  EXPECT_DOUBLE_EQ(parseDecimal(QStringLiteral("-.25"), pointSettings()), -0.25);
}

TEST(DecimalInput, NegativeZeroKeepsItsSign) {
  // The sign bit is tested because -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(parseDecimal(QStringLiteral("-0,000"), commaSettings())));
}

TEST(DecimalInput, LongDigitRuns) {
  // This is 1E-401, too small for a double. It is accepted and becomes 0.
  EXPECT_DOUBLE_EQ(parseDecimal(QStringLiteral("0,") + QString(400, QLatin1Char('0')) + "1", commaSettings()), 0.0);
  // This is 1E400, above the largest double of about 1.8E308. Unlike the value that is too small,
  // it is refused.
  EXPECT_THROW(parseDecimal(QStringLiteral("1") + QString(400, QLatin1Char('0')), commaSettings()), ConversionError);
}

// Environment variables are restored after each test.
class EnvironmentGuard {
 public:
  EnvironmentGuard() {
    // The values are copied into strings because the pointer from getenv may stop being valid once
    // the environment changes. An empty optional records a variable that was not set, which
    // differs from one set to an empty text.
    for (const char* name : kNames) saved_.push_back(std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt);
    // Cleared after all values have been saved, so a test starts without a locale from the
    // caller's shell.
    for (const char* name : kNames) unsetenv(name);
  }
  // As a destructor this also runs when a test returns early through an assertion or a skip.
  ~EnvironmentGuard() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      // A variable that was not set before is removed again and not left as an empty text.
      if (saved_[i]) setenv(kNames[i], saved_[i]->c_str(), 1); else unsetenv(kNames[i]);
    }
  }

 private:
  // LC_ALL overrides the two categories, and LANG applies where none of the others is set.
  static constexpr const char* kNames[] = {"LC_ALL", "LC_NUMERIC", "LC_TIME", "LANG"};
  // Runs parallel to kNames: entry i holds the former value of name i.
  std::vector<std::optional<std::string>> saved_;
};

TEST(RegionalSettingsFromEnvironment, CLocaleGivesPointAndPosixPatterns) {
  EnvironmentGuard guard;
  // Set after the guard has cleared the rest, so LANG alone decides.
  setenv("LANG", "C.UTF-8", 1);
  const RegionalSettings settings = RegionalSettings::fromEnvironment();
  EXPECT_EQ(settings.decimalSeparator, QLatin1Char('.'));
  EXPECT_EQ(settings.shortDate, "%m/%d/%y");
  EXPECT_EQ(settings.longTime, "%H:%M:%S");
}

TEST(RegionalSettingsFromEnvironment, UnknownLocaleFallsBackToC) {
  EnvironmentGuard guard;
  // No locale has this name, so the lookup fails and the settings must still be usable.
  setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
  EXPECT_EQ(RegionalSettings::fromEnvironment().decimalSeparator, QLatin1Char('.'));
}

TEST(RegionalSettingsFromEnvironment, BrazilianWhenInstalled) {
  EnvironmentGuard guard;
  // LANG stays at C and the two categories are set one by one, so the separator has to come from
  // LC_NUMERIC and the patterns from LC_TIME.
  setenv("LANG", "C", 1);
  setenv("LC_NUMERIC", "pt_BR.UTF-8", 1);
  setenv("LC_TIME", "pt_BR.UTF-8", 1);
  // Asks the system whether the locale can be loaded without changing the one the process uses.
  locale_t probe = newlocale(LC_ALL_MASK, "pt_BR.UTF-8", static_cast<locale_t>(nullptr));
  // A machine without the locale skips the test; it would otherwise get the C settings and fail.
  if (probe == static_cast<locale_t>(nullptr)) GTEST_SKIP() << "pt_BR.UTF-8 is not installed";
  // The handle served for the question alone and has to be released by whoever created it.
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
  // LC_ALL wins over LC_NUMERIC, so the separator is a point. This needs no skip, since the C
  // locale is always present.
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(RegionalSettings::fromEnvironment().decimalSeparator, QLatin1Char('.'));
}

}  // namespace
