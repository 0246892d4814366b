// Value formats of the log lines and the decimal input rule. Every function
// takes the regional settings as a parameter; none depends on the C library's
// locale, so tests run under any settings.
#pragma once

#include <cstdint>
#include <stdexcept>

#include <QChar>
#include <QDateTime>
#include <QString>
#include <QStringList>

namespace pomra::format {

// The user's regional settings, read once at start-up.
struct RegionalSettings {
  QChar decimalSeparator = QLatin1Char(',');
  QString shortDate = QStringLiteral("%d/%m/%Y");  // strftime pattern, as LC_TIME's D_FMT
  QString longTime = QStringLiteral("%H:%M:%S");   // strftime pattern, as LC_TIME's T_FMT
  // Texts that some patterns name (%p, %a, %A, %b, %B); the C locale's by default.
  QString amText = QStringLiteral("AM");
  QString pmText = QStringLiteral("PM");
  QStringList dayNames = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  QStringList shortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  QStringList monthNames = {"January", "February", "March",     "April",   "May",      "June",
                            "July",    "August",   "September", "October", "November", "December"};
  QStringList shortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

  // From the POSIX locale of the environment (LC_ALL, LC_NUMERIC, LC_TIME, LANG).
  // A locale that names no installed locale gives the C locale's settings,
  // as it would to any C program.
  static RegionalSettings fromEnvironment();
  // The settings of one named locale ("pt_BR.UTF-8"); the C locale's when it is
  // not installed. `numericLocale` gives the separator, `timeLocale` the rest.
  static RegionalSettings fromLocaleNames(const QString& numericLocale, const QString& timeLocale);
  // The C (POSIX) locale: decimal point, 12/31/99, 23:59:59.
  static RegionalSettings posix();
  // Brazilian Portuguese: decimal comma, 15/12/2026, 14:05:09.
  static RegionalSettings brazilian();
};

// Signed decimal, no leading zeros, blanks or grouping.
QString integer(int64_t value);
// General format, at most 15 significant digits, fixed from 1E-4 up to below
// 1E15, scientific otherwise; trailing zeros and a bare separator dropped.
// Not-a-number is written "NAN", the infinities "INF" and "-INF".
QString real(double value, const RegionalSettings& settings);
// An OLE Automation date: the short date, then a blank and the long time unless
// hour, minute and second are all zero. A value outside the OLE date range
// (years 100 to 9999) or not a number is written in the real format.
QString dateTime(double oleDate, const RegionalSettings& settings);

// Renders one strftime pattern for a calendar date and time of day.
QString renderPattern(const QString& pattern, const QDate& date, const QTime& time,
                      const RegionalSettings& settings);

// The OLE Automation date of a local date and time (days since 30/12/1899;
// before that day the whole part counts days back and the fraction is the time).
double oleDate(const QDateTime& local);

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
