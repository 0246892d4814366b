// Prints the codes the forecourt panel's page shares with the C++ side as a
// JavaScript file (pump states and the demo's words for them, delivery states
// and types, limit types, card types, tank alarm bits, who holds a delivery locked, the
// result codes' texts and JSON-RPC's error codes), so that the page never keeps
// copies of its own.
//
//   pomra_codes_js <output file>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "pomra_named_codes.h"
#include "pomra_pump_state_words.h"

namespace {

// `text` (UTF-8) as a JavaScript string literal; the page is served as UTF-8, so
// only quotes, backslashes and control characters need escapes.
std::string quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned char>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The group's codes as a frozen object named like the group (PUMP_STATE).
std::string object(std::string_view group) {
  std::string out = "const " + pomra::upperSnake(group) + " = Object.freeze({\n";
  for (const pomra::NamedCode& code : pomra::kNamedCodes) {
    if (code.group == group) out += "  " + std::string(code.name) + ": " + std::to_string(code.value) + ",\n";
  }
  return out + "});\n";
}

// Named values that are not in the code list, as a frozen object.
std::string object(std::string_view name, std::initializer_list<std::pair<std::string_view, int64_t>> values) {
  std::string out = "const " + std::string(name) + " = Object.freeze({\n";
  for (const auto& [key, value] : values) out += "  " + std::string(key) + ": " + std::to_string(value) + ",\n";
  return out + "});\n";
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pomra_codes_js <output file>\n");
    return 2;
  }
  std::string js =
      "// Generated at build time from interface/pomra_code_list.h, pomra_codes.h, pomra_result_codes.h and\n"
      "// pomra_pump_state_words.h; do not edit.\n"
      "'use strict';\n\n";
  for (const char* group : {"PumpState", "DeliveryState", "DeliveryType", "LimitType", "CardType", "TankAlarm"}) js += object(group);
  js += "\n// The demo's words for each pump state, by state number.\nconst STATE_WORDS = Object.freeze([\n";
  for (const char* words : pomra::kPumpStateWords) js += "  " + quoted(words) + ",\n";
  js += "]);\n";
  js += object("LOCK_HOLDER", {{"Nobody", pomra::LockHolder::Nobody}, {"StationCashier", pomra::LockHolder::StationCashier}});
  namespace J = pomra::JsonRpc;
  js += object("JSON_RPC", {{"ParseError", J::ParseError}, {"InvalidRequest", J::InvalidRequest},
                            {"MethodNotFound", J::MethodNotFound}, {"InvalidParams", J::InvalidParams},
                            {"InternalError", J::InternalError}, {"Unauthorised", J::Unauthorised}});
  js += "\n// The result codes' texts, by code.\nconst RESULT_TEXT = Object.freeze({\n";
#define POMRA_RESULT(Code, Name, Text) js += "  " + std::to_string(Code) + ": " + quoted(Text) + ",\n";
#include "pomra_result_codes.h"
  js += "});\n";

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << js;
  out.close();
  if (!out) {
    std::fprintf(stderr, "pomra_codes_js: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
