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
#include <utility>

#include "pomra_codes.h"
#include "pomra_pump_state_words.h"

namespace {

using Entry = std::pair<const char*, int>;

#define POMRA_ENTRY(Group, Name) Entry{#Name, pomra::Group::Name}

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

std::string object(const char* name, std::initializer_list<Entry> entries) {
  std::string out = "const " + std::string(name) + " = Object.freeze({\n";
  for (const auto& [key, value] : entries) out += "  " + std::string(key) + ": " + std::to_string(value) + ",\n";
  return out + "});\n";
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pomra_codes_js <output file>\n");
    return 2;
  }
  std::string js =
      "// Generated at build time from interface/pomra_codes.h and interface/pomra_pump_state_words.h; do not edit.\n"
      "'use strict';\n\n";
  js += object("PUMP_STATE",
               {POMRA_ENTRY(PumpState, Invalid), POMRA_ENTRY(PumpState, NotInstalled),
                POMRA_ENTRY(PumpState, NotResponding), POMRA_ENTRY(PumpState, Idle),
                POMRA_ENTRY(PumpState, PriceChange), POMRA_ENTRY(PumpState, Authorised),
                POMRA_ENTRY(PumpState, WaitingAuthorisation), POMRA_ENTRY(PumpState, Starting),
                POMRA_ENTRY(PumpState, Delivering), POMRA_ENTRY(PumpState, Stopped),
                POMRA_ENTRY(PumpState, Finishing), POMRA_ENTRY(PumpState, Finished),
                POMRA_ENTRY(PumpState, TimeLimitExceeded), POMRA_ENTRY(PumpState, Call),
                POMRA_ENTRY(PumpState, PresetExpired), POMRA_ENTRY(PumpState, EndOfTransaction),
                POMRA_ENTRY(PumpState, Error), POMRA_ENTRY(PumpState, PomraIdNotResponding),
                POMRA_ENTRY(PumpState, LastState)});
  js += object("DELIVERY_STATE", {POMRA_ENTRY(DeliveryState, InProgress), POMRA_ENTRY(DeliveryState, Completed)});
  js += object("DELIVERY_TYPE", {POMRA_ENTRY(DeliveryType, Normal), POMRA_ENTRY(DeliveryType, Preset),
                                 POMRA_ENTRY(DeliveryType, Tag)});
  js += object("CARD_TYPE", {POMRA_ENTRY(CardType, Attendant), POMRA_ENTRY(CardType, BlockedAttendant),
                             POMRA_ENTRY(CardType, WrongShiftAttendant), POMRA_ENTRY(CardType, Client),
                             POMRA_ENTRY(CardType, BlockedClient), POMRA_ENTRY(CardType, UnknownTag)});
  js += object("TANK_ALARM", {POMRA_ENTRY(TankAlarm, LowProduct), POMRA_ENTRY(TankAlarm, HighProduct),
                              POMRA_ENTRY(TankAlarm, HighWater), POMRA_ENTRY(TankAlarm, Leak)});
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
