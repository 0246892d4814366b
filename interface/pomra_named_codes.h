// The codes of pomra_code_list.h as a table of group, name and value, and the
// upper-case spelling that C and JavaScript give them (PumpState, Idle ->
// PUMP_STATE, IDLE).
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "pomra_codes.h"

namespace pomra {

struct NamedCode {
  std::string_view group;
  std::string_view name;
  int64_t value;
};

inline constexpr NamedCode kNamedCodes[] = {
#define POMRA_CODE(Group, Name) {#Group, #Name, static_cast<int64_t>(pomra::Group::Name)},
#include "pomra_code_list.h"
};

// "WaitingAuthorisation" -> "WAITING_AUTHORISATION", "HoseTotals" -> "HOSE_TOTALS".
inline std::string upperSnake(std::string_view camel) {
  std::string out;
  for (size_t i = 0; i < camel.size(); ++i) {
    const auto c = static_cast<unsigned char>(camel[i]);
    const bool upper = std::isupper(c) != 0;
    if (upper && i > 0) {
      const auto before = static_cast<unsigned char>(camel[i - 1]);
      const bool nextLower = i + 1 < camel.size() && std::islower(static_cast<unsigned char>(camel[i + 1])) != 0;
      if (std::islower(before) != 0 || std::isdigit(before) != 0 || (std::isupper(before) != 0 && nextLower)) out += '_';
    }
    out += static_cast<char>(std::toupper(c));
  }
  return out;
}

}  // namespace pomra
