// The regional settings the demo's tests format under: the Brazilian ones
// (decimal comma), and the same with a decimal point.
#pragma once

#include "Formats.h"

namespace pomra::testing {

inline pomra::format::RegionalSettings commaSettings() { return pomra::format::RegionalSettings::brazilian(); }

inline pomra::format::RegionalSettings pointSettings() {
  pomra::format::RegionalSettings settings = pomra::format::RegionalSettings::brazilian();
  settings.decimalSeparator = QLatin1Char('.');
  return settings;
}

}  // namespace pomra::testing
