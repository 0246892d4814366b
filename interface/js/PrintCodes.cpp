// Prints the codes the forecourt panel's page shares with the C++ side as a
// JavaScript file (pump states and the demo's words for them, delivery states
// and types, card types, tank alarm bits), so that the page never keeps copies
// of its own.
//
//   pomra_codes_js <output file>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

#include "pomra_named_codes.h"
#include "pomra_pump_state_words.h"

namespace {

// `text` as a JavaScript string literal; a byte past ASCII is a Latin-1 character.
std::string quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", byte);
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

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pomra_codes_js <output file>\n");
    return 2;
  }
  std::string js =
      "// Generated at build time from interface/pomra_code_list.h and interface/pomra_pump_state_words.h; do not edit.\n"
      "'use strict';\n\n";
  for (const char* group : {"PumpState", "DeliveryState", "DeliveryType", "CardType", "TankAlarm"}) js += object(group);
  js += "\n// The demo's words for each pump state, by state number.\nconst STATE_WORDS = Object.freeze([\n";
  for (const char* words : pomra::kPumpStateWords) js += "  " + quoted(words) + ",\n";
  js += "]);\n";

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << js;
  out.close();
  if (!out) {
    std::fprintf(stderr, "pomra_codes_js: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
