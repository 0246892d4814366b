/*
 * Turns numbers and OLE dates into log text, and typed decimals into numbers, using only the
 * RegionalSettings passed in. Those settings start from the POSIX values and are overlaid with
 * what the named locales supply. dateTime splits an OLE value into a day count and a time of day,
 * then sends both through renderPattern and its strftime-style interpreter; values it cannot show
 * as a date go to real. oleDate runs the other way, and parseDecimal accepts the separator that
 * real writes. Digits pass through to_chars and from_chars, which ignore the C library's locale.
 */
#include "Formats.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <string>

namespace pomra::format {
namespace {

// ---- Regional settings ------------------------------------------------------

// The locale that a category takes from the environment, by POSIX precedence.
QString localeNameFor(const char* categoryVariable) {
  for (const char* variable : {"LC_ALL", categoryVariable, "LANG"}) {
    const char* value = std::getenv(variable);
    // A variable that is set but empty counts as unset, so the search goes on: LC_ALL="" with
    // LANG=pt_BR.UTF-8 gives the LANG value.
    if (value != nullptr && *value != '\0') return QString::fromLocal8Bit(value);
  }
  return QStringLiteral("C");
}

// A locale object for one category; null when the locale is not installed.
class LocaleHandle {
 public:
  LocaleHandle(int mask, const QString& name) {
    const QByteArray bytes = name.toLocal8Bit();
    handle_ = newlocale(mask, bytes.constData(), static_cast<locale_t>(nullptr));
  }
  ~LocaleHandle() {
    if (handle_ != static_cast<locale_t>(nullptr)) freelocale(handle_);
  }
  // The handle is owned: a copy would make two destructors free the same locale_t.
  LocaleHandle(const LocaleHandle&) = delete;
  LocaleHandle& operator=(const LocaleHandle&) = delete;

  bool valid() const { return handle_ != static_cast<locale_t>(nullptr); }
  // One item of the locale's information, decoded from the locale's code set.
  QString item(nl_item what) const {
    const char* text = nl_langinfo_l(what, handle_);
    if (text == nullptr) return {};
    return utf8_ ? QString::fromUtf8(text) : QString::fromLatin1(text);
  }
  void readCodeSet() {
    const char* codeSet = nl_langinfo_l(CODESET, handle_);
    utf8_ = codeSet != nullptr && (std::strcmp(codeSet, "UTF-8") == 0 || std::strcmp(codeSet, "utf8") == 0);
  }

 private:
  locale_t handle_ = static_cast<locale_t>(nullptr);
  bool utf8_ = true;
};

// ---- Numbers ---------------------------------------------------------------

void appendNumber(QString& out, int64_t value) {
  // Room for the longest int64_t, 19 digits and a sign. to_chars writes no terminating zero, so
  // the length comes from result.ptr.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out += QLatin1String(buffer, static_cast<qsizetype>(result.ptr - buffer));
}

// `value` with at least `width` characters, padded on the left with `pad`.
void appendPadded(QString& out, int64_t value, int width, char pad) {
  QString digits;
  appendNumber(digits, value);
  // A pad of '\0' means no padding. The width is a minimum: 7 with width 2 and '0' gives 07, while
  // 2026 with width 1 stays whole.
  if (pad != '\0') {
    for (qsizetype i = digits.size(); i < width; ++i) out += QLatin1Char(pad);
  }
  out += digits;
}

// Narrower than QChar::isDigit, which also accepts digits of other scripts; those have no Latin-1
// form and could not be handed to from_chars.
bool isAsciiDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// ---- Dates -----------------------------------------------------------------

constexpr int64_t kMillisecondsPerDay = 86'400'000;
// The OLE date range: 01/01/0100 to 31/12/9999.
constexpr int64_t kFirstOleDay = -657'434;
// Both limits count days from oleEpoch and are themselves valid days.
constexpr int64_t kLastOleDay = 2'958'465;

// Day 0 of the OLE count, so day 1 is 31/12/1899 and day 2 is 01/01/1900.
QDate oleEpoch() { return QDate(1899, 12, 30); }

// Appends to `out` in a single pass over the pattern: plain characters are copied, and each
// conversion is parsed with `j` running ahead of `i`. `depth` counts how far compound conversions
// such as %T have called back into this function.
void renderInto(QString& out, const QString& pattern, const QDate& date, const QTime& time,
                const RegionalSettings& settings, int depth) {
  const qsizetype n = pattern.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = pattern[i];
    // A percent sign that ends the pattern has no conversion to introduce and is copied like any
    // other character.
    if (c != QLatin1Char('%') || i + 1 >= n) {
      out += c;
      continue;
    }
    // %[flag][E|O]conversion; the flag decides the padding of numbers.
    qsizetype j = i + 1;
    // Zero means that no flag was given and the conversion's own padding holds. On the 5th, %d
    // gives 05, %-d gives 5 and %_d gives a blank and 5.
    char flag = 0;
    if (j < n && QStringLiteral("-_0^#").contains(pattern[j])) flag = pattern[j++].toLatin1();
    if (j < n && (pattern[j] == QLatin1Char('E') || pattern[j] == QLatin1Char('O'))) ++j;
    // The pattern ended after a flag or modifier, as in "%-": the unfinished rest is written as it
    // stands.
    if (j >= n) {
      out += pattern.mid(i);
      return;
    }
    // A character outside Latin-1 becomes 0 here, matches no case and reaches the default branch,
    // which copies the original text.
    const char conversion = pattern[j].toLatin1();
    auto number = [&](int64_t value, int width, char defaultPad) {
      char pad = defaultPad;
      if (flag == '-') pad = '\0';
      if (flag == '_') pad = ' ';
      if (flag == '0') pad = '0';
      appendPadded(out, value, width, pad);
    };
    auto nested = [&](const char* inner) {
      // Bounds the recursion. The inner patterns below hold only simple conversions, so they
      // finish at depth 1; a compound that named another compound too deeply would write nothing.
      if (depth < 2) renderInto(out, QString::fromLatin1(inner), date, time, settings, depth + 1);
    };
    // Midnight and noon both read 12: hour 0 gives 12, 12 gives 12, 13 gives 1.
    const int hour12 = time.hour() % 12 == 0 ? 12 : time.hour() % 12;
    // Qt counts Monday as 1 to Sunday as 7; the remainder moves Sunday to 0, where the day name
    // lists begin.
    const int weekday = date.dayOfWeek() % 7;  // 0 = Sunday
    auto name = [&](const QStringList& names, int index) {
      // An invalid date has month 0 and so index -1; it writes no name instead of reading outside
      // the list.
      if (index >= 0 && index < names.size()) out += names[index];
    };
    switch (conversion) {
      case 'd': number(date.day(), 2, '0'); break;
      case 'e': number(date.day(), 2, ' '); break;
      case 'm': number(date.month(), 2, '0'); break;
      case 'Y': number(date.year(), 1, '0'); break;
      // The remainder keeps the sign of the year in C++, so 100 is added and taken off again: 2026
      // gives 26, and -1 gives 99 rather than -1.
      case 'y': number(((date.year() % 100) + 100) % 100, 2, '0'); break;
      case 'C': number(date.year() / 100, 2, '0'); break;
      case 'j': number(date.dayOfYear(), 3, '0'); break;
      case 'H': number(time.hour(), 2, '0'); break;
      case 'k': number(time.hour(), 2, ' '); break;
      case 'I': number(hour12, 2, '0'); break;
      case 'l': number(hour12, 2, ' '); break;
      case 'M': number(time.minute(), 2, '0'); break;
      case 'S': number(time.second(), 2, '0'); break;
      case 'u': number(date.dayOfWeek(), 1, '0'); break;
      case 'w': number(weekday, 1, '0'); break;
      case 'p': out += time.hour() < 12 ? settings.amText : settings.pmText; break;
      case 'P': out += (time.hour() < 12 ? settings.amText : settings.pmText).toLower(); break;
      case 'a': name(settings.shortDayNames, weekday); break;
      case 'A': name(settings.dayNames, weekday); break;
      case 'b':
      case 'h': name(settings.shortMonthNames, date.month() - 1); break;
      case 'B': name(settings.monthNames, date.month() - 1); break;
      case 'D': nested("%m/%d/%y"); break;
      case 'T': nested("%H:%M:%S"); break;
      case 'F': nested("%Y-%m-%d"); break;
      case 'R': nested("%H:%M"); break;
      case 'r': nested("%I:%M:%S %p"); break;
      case 'n': out += QLatin1Char('\n'); break;
      case 't': out += QLatin1Char('\t'); break;
      case '%': out += QLatin1Char('%'); break;
      default:  // not a conversion this program knows: written as it stands
        out += pattern.mid(i, j - i + 1);
        break;
    }
    // Stops on the conversion character; the loop's own increment then steps past it.
    i = j;
  }
}

}  // namespace

// The separator must be set here because the struct's default is a comma. Day, month and AM/PM
// texts keep their English defaults.
RegionalSettings RegionalSettings::posix() {
  RegionalSettings settings;
  settings.decimalSeparator = QLatin1Char('.');
  settings.shortDate = QStringLiteral("%m/%d/%y");
  settings.longTime = QStringLiteral("%H:%M:%S");
  return settings;
}

RegionalSettings RegionalSettings::brazilian() {
  RegionalSettings settings;
  settings.decimalSeparator = QLatin1Char(',');
  settings.shortDate = QStringLiteral("%d/%m/%Y");
  settings.longTime = QStringLiteral("%H:%M:%S");
  // With empty texts, %p and %P write nothing.
  settings.amText.clear();
  settings.pmText.clear();
  // Both day lists start at Sunday, to match the weekday index in renderInto.
  settings.dayNames = {"domingo", "segunda", "terça", "quarta", "quinta", "sexta", "sábado"};
  settings.shortDayNames = {"dom", "seg", "ter", "qua", "qui", "sex", "sáb"};
  settings.monthNames = {"janeiro", "fevereiro", "março",    "abril",   "maio",     "junho",
                         "julho",   "agosto",    "setembro", "outubro", "novembro", "dezembro"};
  settings.shortMonthNames = {"jan", "fev", "mar", "abr", "mai", "jun", "jul", "ago", "set", "out", "nov", "dez"};
  return settings;
}

RegionalSettings RegionalSettings::fromEnvironment() {
  // Each category is looked up by itself, so numbers and dates may follow different locales.
  return fromLocaleNames(localeNameFor("LC_NUMERIC"), localeNameFor("LC_TIME"));
}

// The two locales are applied independently: if only one can be opened, its values are used and
// the other's part stays at the POSIX settings.
RegionalSettings RegionalSettings::fromLocaleNames(const QString& numericLocale, const QString& timeLocale) {
  RegionalSettings settings = posix();

  LocaleHandle numeric(LC_NUMERIC_MASK, numericLocale);
  if (numeric.valid()) {
    numeric.readCodeSet();
    const QString radix = numeric.item(RADIXCHAR);
    // The separator is a single QChar, so only the first character of the radix text is kept.
    if (!radix.isEmpty()) settings.decimalSeparator = radix[0];
  }

  LocaleHandle time(LC_TIME_MASK, timeLocale);
  if (time.valid()) {
    time.readCodeSet();
    const QString date = time.item(D_FMT);
    const QString clock = time.item(T_FMT);
    if (!date.isEmpty()) settings.shortDate = date;
    if (!clock.isEmpty()) settings.longTime = clock;
    // Taken over even when empty, unlike the two patterns above: a locale may have no AM/PM texts,
    // and %p should then write nothing, while an empty pattern would lose the whole date or time.
    settings.amText = time.item(AM_STR);
    settings.pmText = time.item(PM_STR);
    // DAY_1 and ABDAY_1 stand for Sunday, the order that the name lists need.
    const nl_item days[] = {DAY_1, DAY_2, DAY_3, DAY_4, DAY_5, DAY_6, DAY_7};
    const nl_item shortDays[] = {ABDAY_1, ABDAY_2, ABDAY_3, ABDAY_4, ABDAY_5, ABDAY_6, ABDAY_7};
    const nl_item months[] = {MON_1, MON_2, MON_3, MON_4, MON_5, MON_6, MON_7, MON_8, MON_9, MON_10, MON_11, MON_12};
    const nl_item shortMonths[] = {ABMON_1, ABMON_2, ABMON_3, ABMON_4,  ABMON_5,  ABMON_6,
                                   ABMON_7, ABMON_8, ABMON_9, ABMON_10, ABMON_11, ABMON_12};
    for (int i = 0; i < 7; ++i) {
      // Assigns by index into lists that already hold seven and, further down, twelve default
      // entries; a default list made shorter would be overrun.
      settings.dayNames[i] = time.item(days[i]);
      settings.shortDayNames[i] = time.item(shortDays[i]);
    }
    for (int i = 0; i < 12; ++i) {
      settings.monthNames[i] = time.item(months[i]);
      settings.shortMonthNames[i] = time.item(shortMonths[i]);
    }
  }
  return settings;
}

QString integer(int64_t value) {
  QString out;
  appendNumber(out, value);
  return out;
}

QString real(double value, const RegionalSettings& settings) {
  if (std::isnan(value)) return QStringLiteral("NAN");
  if (std::isinf(value)) return value < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
  // Catches negative zero too, which would otherwise come out with a sign.
  if (value == 0) return QStringLiteral("0");

  // 15 significant digits, correctly rounded: d.dddddddddddddde[+-]x
  char buffer[64];
  // 14 digits after the point and one before it make the 15.
  const auto printed = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 14);
  const char* p = buffer;
  const bool negative = *p == '-';
  if (negative) ++p;
  std::string digits;
  for (; p < printed.ptr && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') digits += *p;
  }
  int exponent10 = 0;  // of d.ddd form
  if (p < printed.ptr) {
    ++p;  // 'e'
    // from_chars takes a minus sign but no plus, so the plus is stepped over.
    if (*p == '+') ++p;
    std::from_chars(p, printed.ptr, exponent10);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  // Written as 0.d1d2... x 10^e, fixed notation for -3 <= e <= 15.
  const int e = exponent10 + 1;
  QString out;
  if (negative) out += QLatin1Char('-');
  // With a comma separator, 0.0001 has digits "1" and e = -3 and gives 0,0001; 0.00001 has e = -4
  // and gives 1E-5. At the top, 1E14 has e = 15 and is written out, while 1E15 has e = 16 and
  // stays scientific.
  if (e >= -3 && e <= 15) {
    if (e <= 0) {
      out += QLatin1Char('0');
      out += settings.decimalSeparator;
      out += QString(-e, QLatin1Char('0'));
      out += QLatin1String(digits.data(), static_cast<qsizetype>(digits.size()));
    } else {
      // `e` is the number of digits before the separator. 1234.5 has digits "12345" and e = 4, so
      // it splits after 1234; 1200 has digits "12" and gets its two dropped zeros back.
      const std::size_t whole = static_cast<std::size_t>(e);
      if (digits.size() <= whole) {
        out += QLatin1String(digits.data(), static_cast<qsizetype>(digits.size()));
        out += QString(static_cast<qsizetype>(whole - digits.size()), QLatin1Char('0'));
      } else {
        out += QLatin1String(digits.data(), static_cast<qsizetype>(whole));
        out += settings.decimalSeparator;
        out += QLatin1String(digits.data() + whole, static_cast<qsizetype>(digits.size() - whole));
      }
    }
  } else {
    out += QLatin1Char(digits[0]);
    if (digits.size() > 1) {
      out += settings.decimalSeparator;
      out += QLatin1String(digits.data() + 1, static_cast<qsizetype>(digits.size() - 1));
    }
    out += QLatin1Char('E');
    if (exponent10 < 0) out += QLatin1Char('-');
    // Uses the exponent of the d.ddd form, not `e`, with no plus or leading zeros: 1.5E+20 is
    // written 1,5E20.
    appendNumber(out, std::abs(exponent10));
  }
  return out;
}

QString renderPattern(const QString& pattern, const QDate& date, const QTime& time,
                      const RegionalSettings& settings) {
  QString out;
  renderInto(out, pattern, date, time, settings, 0);
  return out;
}

QString dateTime(double value, const RegionalSettings& settings) {
  // Keeps the conversion to int64_t below within range, since converting a huge or non-finite
  // double is undefined. The limit is loose on purpose of the exact day check, which follows the
  // rounding.
  if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(kLastOleDay + 2)) return real(value, settings);
  // As OLE dates are read: the whole part, toward zero, counts the days and the
  // fraction's magnitude is the time of that day, even before 30/12/1899.
  double whole = 0;
  // Both parts carry the sign of the value. -1.25 gives day -1 and fraction -0.25, whose magnitude
  // is 06:00, so it reads 29/12/1899 06:00.
  const double fraction = std::modf(value, &whole);
  int64_t days = static_cast<int64_t>(whole);
  int64_t milliseconds = std::llround(std::fabs(fraction) * static_cast<double>(kMillisecondsPerDay));
  // A time that rounds up to midnight is the start of the next day.
  if (milliseconds == kMillisecondsPerDay) {
    // Adding is right before the epoch as well: the end of day -1 is the start of day 0.
    ++days;
    milliseconds = 0;
  }
  // Checked after the carry, which can push the last valid day out of range.
  if (days < kFirstOleDay || days > kLastOleDay) return real(value, settings);

  const QDate date = oleEpoch().addDays(days);
  const QTime time = QTime::fromMSecsSinceStartOfDay(static_cast<int>(milliseconds));
  QString out = renderPattern(settings.shortDate, date, time, settings);
  // Milliseconds do not count: half a second past midnight shows the date alone.
  if (time.hour() != 0 || time.minute() != 0 || time.second() != 0) {
    out += QLatin1Char(' ');
    out += renderPattern(settings.longTime, date, time, settings);
  }
  return out;
}

double oleDate(const QDateTime& local) {
  const int64_t days = oleEpoch().daysTo(local.date());
  const double fraction = static_cast<double>(local.time().msecsSinceStartOfDay()) / kMillisecondsPerDay;
  // Before the epoch the time is subtracted, so that dateTime reads it back: 29/12/1899 06:00 is
  // -1 - 0.25 = -1.25.
  return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

ConversionError::ConversionError(const QString& text)
    : std::runtime_error(("'" + text + "' is not a valid floating point value").toStdString()) {}

// Accepts blanks, one sign, digits, a separator with digits, and blanks, in that order. With a
// comma, " -12,50 " collects "12" and "50", is read as 12.50 and returns -12.5.
double parseDecimal(const QString& text, const RegionalSettings& settings) {
  const qsizetype n = text.size();
  qsizetype i = 0;
  const QChar blank = QLatin1Char(' ');
  while (i < n && text[i] == blank) ++i;
  bool negative = false;
  if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
    negative = text[i] == QLatin1Char('-');
    ++i;
  }
  std::string number;
  while (i < n && isAsciiDigit(text[i])) number += text[i++].toLatin1();
  const bool anyWholeDigit = !number.empty();
  bool separator = false;
  std::string fraction;
  if (i < n && text[i] == settings.decimalSeparator) {
    separator = true;
    ++i;
    while (i < n && isAsciiDigit(text[i])) fraction += text[i++].toLatin1();
  }
  // A separator alone is enough and reads as zero; empty text or a lone sign is refused.
  if (!anyWholeDigit && !separator) throw ConversionError(text);
  while (i < n && text[i] == blank) ++i;
  // Anything left over is an error, such as a second separator, a grouping mark or a blank between
  // digits.
  if (i != n) throw ConversionError(text);

  // Plain digits with a point: from_chars reads them whatever the C locale.
  if (number.empty()) number.push_back('0');
  number.push_back('.');
  if (fraction.empty()) {
    number.push_back('0');
  } else {
    number.append(fraction);
  }
  double value = 0;
  const auto parsed = std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::fixed);
  // Both directions share this error code, so the text decides: in "00.0001" the first character
  // other than 0 is the point, in "12.5" it comes before the point.
  if (parsed.ec == std::errc::result_out_of_range) {
    // Too small to hold is zero; too large is not a number this field can take.
    const bool wholeIsZero = number.find_first_not_of('0') == number.find('.');
    if (!wholeIsZero) throw ConversionError(text);
    value = 0;
  } else if (parsed.ec != std::errc()) {
    throw ConversionError(text);
  }
  return negative ? -value : value;
}

}  // namespace pomra::format
