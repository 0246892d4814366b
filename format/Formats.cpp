/*
 * Turns numbers into text through QString::number, which formats in the C locale whatever the
 * system's, and defines the error that quotes a rejected text.
 */
#include "Formats.h"
// Placeholder until the formats are written.
namespace pomra::format {
RegionalSettings RegionalSettings::fromEnvironment() { return brazilian(); }
RegionalSettings RegionalSettings::brazilian() { return {}; }
QString integer(int64_t value) { return QString::number(value); }
QString real(double value, const RegionalSettings&) { return QString::number(value, 'g', 15); }
QString dateTime(double oleDate, const RegionalSettings&) { return QString::number(oleDate); }
// toStdString encodes as UTF-8, which message() relies on to decode what().
ConversionError::ConversionError(const QString& text)
    : std::runtime_error(("'" + text + "' is not a valid floating point value").toStdString()) {}
double parseDecimal(const QString& text, const RegionalSettings&) { throw ConversionError(text); }
}  // namespace pomra::format
