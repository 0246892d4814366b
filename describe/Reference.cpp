// The reference of every operation, as Markdown and as a section-3 manual
// page. Both are written from the same facts: the texts below are phrased
// once, in `Facts`, and each format only lays them out.
#include <cctype>
#include <string_view>

#include "Describe.h"

namespace pomra::describe {
namespace {

// Writes each code with its name, so {1} becomes "1 NotConnected", and an empty list becomes
// "none". A code outside the result table throws in resultCode.
std::string codeList(const std::vector<int32_t>& codes) {
  std::string out;
  for (const int32_t c : codes) {
    if (!out.empty()) out += ", ";
    out += std::to_string(c) + " " + resultCode(c).name;
  }
  return out.empty() ? "none" : out;
}

std::string typeText(const Parameter& p) {
  std::string out = p.type;
  if (p.dateTime) out += " (date-time: an OLE Automation date)";
  return out;
}

// Only texts have an owner. For other types the result is empty: the Markdown table then shows an
// empty cell, and the manual page leaves out the semicolon that would introduce it.
std::string ownership(const Parameter& p) {
  if (p.type != "text") return {};
  if (!p.pointer) return "the caller's; the library copies it during the call";
  return "released and replaced by the library; the caller releases the new text with SysFreeString";
}

// The facts of one entry point as (label, text) lines.
std::vector<std::pair<std::string, std::string>> facts(const EntryPoint& e) {
  std::vector<std::pair<std::string, std::string>> out;
  if (e.kind == Kind::Unsupported) {
    out.emplace_back("Result codes", codeList(e.libraryCodes));
    return out;
  }
  // The code and its name are written out here instead of being looked up, so a change to them in
  // the result table must be repeated in this text.
  out.emplace_back("Needs a logon", e.needsLogon ? "yes (without one it answers 1 NotConnected)" : "no");
  // The method is tested first, so a local operation that also has a server method, as a logon
  // may, is described by what it sends. ProcessEvents is tested by name because its work on the
  // queue does not show in its kind.
  if (!e.method.empty()) {
    out.emplace_back("On the wire", "the JSON-RPC method " + e.method + " on the calls port");
  } else if (e.kind == Kind::Fetch || e.kind == Kind::Discard || e.name == "ProcessEvents") {
    out.emplace_back("On the wire", "nothing sent: it works on the library's event queue");
  } else {
    out.emplace_back("On the wire", "nothing sent: the library answers by itself");
  }
  // A void entry point has no code to list, so the whole line is left out.
  if (e.returns != "void") {
    // The server's part appears only when there are server codes, which keeps "from the server:
    // none" out of the page.
    out.emplace_back("Result codes", "0 Ok; from the library: " + codeList(e.libraryCodes) +
                                         (e.serverCodes.empty() ? std::string()
                                                                : "; from the server: " + codeList(e.serverCodes)));
  }
  if (!e.events.empty()) {
    std::string text;
    for (const EventCaused& ev : e.events) {
      if (!text.empty()) text += ", ";
      // Gives the name, the number and the entry point that reads the event. Without a reader the
      // text tells the client to discard it, since no fetch would take it off the queue.
      text += ev.name + " (" + std::to_string(ev.type) + (ev.reader.empty() ? ", read by none: discard it" : ", read by " + ev.reader) + ")";
    }
    out.emplace_back("Events it may cause", text + ", sent to the events clients");
  }
  return out;
}

// This text and the next two are shared by both formats. They carry Markdown backquotes, which
// plain() removes for the manual page.
const char* const kIntroduction =
    "Every entry point but `ResultString` returns an `int32_t` result code: 0 (`POMRA_OK`) on success. "
    "Outputs are written only on success, all together. The codes a call may give come from the library "
    "itself (no logon, time-out, lost connection, a reply it cannot read) or from the server, which "
    "returns them as they stand.";

const char* const kTexts =
    "Texts are OLE strings (`BSTR`): UTF-16 characters preceded by a 32-bit count of bytes and followed by a zero "
    "character; the null pointer is the empty text. An input text stays the caller's. An output text follows the "
    "release-and-replace rule: the library releases the text the variable holds and stores a new one, so the "
    "variable must hold NULL or a text, and the caller releases the new text with `SysFreeString` (declared by "
    "`pomra_client.h`).";

const char* const kEvents =
    "An events client (`ClientLogonEx` with `ClientType` 7) receives events on a second connection. "
    "`ProcessEvents` queues what has arrived, `GetNextEventType` names the head's type, and the fetch of that type "
    "(or `DiscardNextEvent`) removes it. One connection per process, used from one thread at a time.";

// ---- Markdown ----------------------------------------------------------------

// The anchor a Markdown viewer gives the heading `### name`: the name in lower case.
std::string anchor(std::string name) {
  // tolower is undefined for negative values other than EOF, and char may be signed, hence the
  // cast before the call.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::string cell(std::string text) {
  // A bare bar would end the table cell. The search goes on two characters later, past the
  // backslash and the bar just written; one character later it would find the same bar again and
  // loop for ever. In "a|b" the bar at 1 is escaped and the search resumes at 3.
  for (auto at = text.find('|'); at != std::string::npos; at = text.find('|', at + 2)) text.replace(at, 1, "\\|");
  return text;
}

}  // namespace

// Writes the introduction, the result codes, an index of operations, one section per operation and
// last the unsupported names. Operations follow the order of the entries in both the index and the
// sections.
std::string referenceMarkdown(const std::vector<EntryPoint>& entries, const std::string& version) {
  std::string out = "# PomraClient.dll reference\n\nThe C interface of the Pomra client library, version " + version +
                    ", as declared by `pomra_client.h` (generated, like this page, from the library's list of entry "
                    "points and the server's method table).\n\n";
  out += "Build a program with `cc prog.c $(pkg-config --cflags --libs pomra-client)`, or in CMake with "
         "`find_package(PomraClient)` and `target_link_libraries(prog PRIVATE PomraClient::PomraClient)`. On Windows, "
         "link with the import library `libPomraClient.dll.a` (MinGW) or `PomraClient.lib` (Microsoft's linker) and "
         "put `PomraClient.dll` beside the program; there the entry points are stdcall (`POMRA_STDCALL`) and the texts "
         "are the system's, from OLEAUT32.\n\n";
  out += std::string(kIntroduction) + "\n\n" + nullOutputRule() + "\n\n" + kTexts + "\n\n" + kEvents + "\n\n";

  out += "## Result codes\n\n| code | constant | name | text |\n|---|---|---|---|\n";
  for (const ResultCode& r : resultCodes()) {
    out += "| " + std::to_string(r.code) + " | `" + resultConstant(r.code) + "` | " + r.name + " | " + cell(r.text) + " |\n";
  }

  out += "\n## Operations\n\n| entry point | what it does |\n|---|---|\n";
  for (const EntryPoint& e : entries) {
    // The link works only while its target equals the anchor of the "###" heading written below,
    // so both are made from the same name.
    if (e.kind != Kind::Unsupported) out += "| [`" + e.name + "`](#" + anchor(e.name) + ") | " + cell(e.summary) + " |\n";
  }
  for (const EntryPoint& e : entries) {
    if (e.kind == Kind::Unsupported) continue;
    // Asks for the parameters without the POMRA_IN, POMRA_OUT and POMRA_INOUT marks; the table
    // below gives the direction instead.
    out += "\n### " + e.name + "\n\n```c\n" + e.returns + " " + e.name + cParameters(e, false) + ";\n```\n\n" + e.summary + "\n\n";
    if (!e.params.empty()) {
      out += "| # | parameter | type | direction | text ownership |\n|---|---|---|---|---|\n";
      for (size_t i = 0; i < e.params.size(); ++i) {
        const Parameter& p = e.params[i];
        out += "| " + std::to_string(i + 1) + " | `" + p.name + "` | " + typeText(p) + " | " +
               std::string(directionName(p.direction)) + " | " + ownership(p) + " |\n";
      }
      out += "\n";
    }
    // These are list items and not table cells, so bars in them need no escaping.
    for (const auto& [label, text] : facts(e)) out += "- **" + label + ":** " + text + "\n";
  }

  out += "\n## Entry points this library does not support\n\nEach takes no parameters and returns 2 "
         "(`POMRA_NOT_SUPPORTED`).\n\n";
  std::string names;
  for (const EntryPoint& e : entries) {
    // The separator goes before each name but the first, so the list has no trailing comma.
    if (e.kind == Kind::Unsupported) names += (names.empty() ? "`" : ", `") + e.name + "`";
  }
  return out + names + "\n";
}

// ---- Manual page ---------------------------------------------------------------

namespace {

// Text safe for roff: backslashes doubled, and a line never starting with a
// control character.
std::string roff(std::string text) {
  std::string out;
  for (const char c : text) {
    // A backslash starts an escape in roff; the sequence written here prints one as a character.
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A bare hyphen may be set as a typographic hyphen; the escaped one prints as a minus sign,
      // which can be copied into a command or searched for.
      out += "\\-";
    } else {
      out += c;
    }
  }
  // A dot or an apostrophe at the start of a line marks a request, and the line would vanish from
  // the page. The zero-width escape in front makes it text. Only the first character is tested, so
  // the text should be a single line.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

std::string plain(std::string text) {
  std::string out;
  for (const char c : text) {
    if (c != '`') out += c;
  }
  return out;
}

}  // namespace

std::string manualPage(const std::vector<EntryPoint>& entries, const std::string& version) {
  // The date field is left empty, so the page does not change from one day to the next.
  std::string out = ".TH POMRACLIENT 3 \"\" \"pomra-client-library " + roff(version) + "\" \"Pomra client library\"\n";
  out += ".SH NAME\nPomraClient \\- C interface of the Pomra forecourt client library\n";
  // The text between .nf and .fi keeps its line breaks. It does not pass through roff(), so its
  // hyphens are escaped by hand.
  out += ".SH SYNOPSIS\n.nf\n.B #include <pomra_client.h>\n.PP\n"
         ".B cc prog.c $(pkg\\-config \\-\\-cflags \\-\\-libs pomra\\-client)\n.fi\n";
  // The backquotes are dropped before escaping, since a manual page would print them as they are.
  out += ".SH DESCRIPTION\n" + roff(plain(kIntroduction)) + "\n.PP\n" + roff(plain(nullOutputRule())) + "\n.PP\n" +
         roff(plain(kTexts)) + "\n.PP\n" +
         roff(plain(kEvents)) + "\n";
  out += ".SH RETURN VALUE\n";
  for (const ResultCode& r : resultCodes()) {
    // After .TP the next line is the tag and what follows is its indented body, so the constant
    // must stay on one line, with the text starting on the next.
    out += ".TP\n.B " + roff(resultConstant(r.code)) + " (" + std::to_string(r.code) + ")\n" + roff(r.text) + "\n";
  }
  out += ".SH OPERATIONS\n";
  for (const EntryPoint& e : entries) {
    if (e.kind == Kind::Unsupported) continue;
    // The signature is set without filling, so that it is not broken between words like running
    // text.
    out += ".SS " + e.name + "\n.nf\n.B " + roff(e.returns + " " + e.name + cParameters(e, false)) + ";\n.fi\n.PP\n" +
           roff(e.summary) + "\n";
    for (size_t i = 0; i < e.params.size(); ++i) {
      const Parameter& p = e.params[i];
      const std::string owner = ownership(p);
      out += ".TP\n.I " + roff(p.name) + "\n" + roff(typeText(p)) + ", " + std::string(directionName(p.direction)) +
             (owner.empty() ? std::string() : "; " + roff(owner)) + "\n";
    }
    // Ends the indented parameter paragraphs, so the facts below start at the normal margin again.
    out += ".PP\n";
    // Adds the full stop itself, so the texts from facts() must not end with one. The break
    // request keeps each fact on its own line; otherwise they would be filled into one paragraph.
    for (const auto& [label, text] : facts(e)) out += roff(label) + ": " + roff(text) + ".\n.br\n";
  }
  out += ".SH UNSUPPORTED ENTRY POINTS\nEach takes no parameters and returns 2 (POMRA_NOT_SUPPORTED):\n";
  std::string names;
  for (const EntryPoint& e : entries) {
    if (e.kind == Kind::Unsupported) names += (names.empty() ? "" : ", ") + e.name;
  }
  out += names + ".\n";
  // .BR sets its arguments in bold and roman by turns, so the space before "(1)" separates two
  // arguments and is not printed.
  out += ".SH SEE ALSO\n.BR pomra\\-server (1),\n.BR pkg\\-config (1)\n";
  return out;
}

}  // namespace pomra::describe
