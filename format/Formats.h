// Value formats of the log lines and the decimal input rule. Every function
// takes the regional settings as a parameter; none depends on the C library's
// locale, so tests run under any settings.
#pragma once

#include <cstdint>
#include <stdexcept>

#include <QChar>
#include <QString>

namespace pomra::format {

// The user's regional settings, read once at start-up.
struct RegionalSettings {
  QChar decimalSeparator = QLatin1Char(',');
  QString shortDate = QStringLiteral("%d/%m/%Y");  // strftime pattern, as LC_TIME's D_FMT
  QString longTime = QStringLiteral("%H:%M:%S");   // strftime pattern, as LC_TIME's T_FMT

  // From the POSIX locale of the environment (LC_ALL, LC_NUMERIC, LC_TIME, LANG).
  static RegionalSettings fromEnvironment();
  // Brazilian Portuguese: decimal comma, 15/12/2026, 14:05:09.
  static RegionalSettings brazilian();
};

// Signed decimal, no leading zeros, blanks or grouping.
QString integer(int64_t value);
// General format, at most 15 significant digits, fixed from 1E-4 up to below
// 1E15, scientific otherwise; trailing zeros and a bare separator dropped.
QString real(double value, const RegionalSettings& settings);
// An OLE Automation date: the short date, then a blank and the long time unless
// hour, minute and second are all zero.
QString dateTime(double oleDate, const RegionalSettings& settings);

// The conversion error of the decimal input rule; what() is the message
// "'<text>' is not a valid floating point value" in UTF-8.
class ConversionError : public std::runtime_error {
 public:
  explicit ConversionError(const QString& text);
  QString message() const { return QString::fromUtf8(what()); }
};

// The decimal input rule: turns the text of a masked edit into a number by the
// settings' decimal separator; throws ConversionError when it is not one.
double parseDecimal(const QString& text, const RegionalSettings& settings);

}  // namespace pomra::format
