// The C header of the client library: C99 and C++, one declaration per entry
// point with its one-line description, and the codes as named constants.
#include <string_view>

#include "Describe.h"
#include "pomra_named_codes.h"

namespace pomra::describe {
namespace {

// Declarations longer than this put one parameter on each line.
constexpr size_t kLineWidth = 100;

const char* const kPreamble = R"(/* pomra_client.h - the C interface of PomraClient.dll, the client library of
 * the Pomra forecourt controller, version @VERSION@.
 *
 * Generated from the library's list of entry points; do not edit.
 *
 * Every entry point but ResultString returns a result code: POMRA_OK (0) on
 * success, one of the POMRA_ codes below otherwise; ResultString gives the
 * text that explains a code. Outputs are written only on success.
 *
@NULL_OUTPUTS@
 *
 * Texts are OLE strings (BSTR): UTF-16 characters preceded by a 32-bit count
 * of bytes and followed by a zero character; the null pointer is the empty
 * text. An input text stays the caller's (the library copies it during the
 * call). An output text (POMRA_INOUT BSTR *) follows the release-and-replace
 * rule: the library releases the text the variable holds and stores a new one,
 * so the variable must hold NULL or a text, and the caller releases the new
 * text with SysFreeString.
 *
 * Link with: pkg-config --cflags --libs pomra-client
 * On Windows: the import library libPomraClient.dll.a (MinGW) or
 * PomraClient.lib (Microsoft's linker), with PomraClient.dll beside the program.
 */
#ifndef POMRA_CLIENT_H
#define POMRA_CLIENT_H

#include <stdint.h>

#if defined(_WIN32)
#include <windows.h>
#include <oleauto.h> /* BSTR, SysAllocStringLen, SysFreeString, SysStringLen */
/* The entry points use stdcall, which 32-bit Windows knows; elsewhere it means nothing. */
#define POMRA_STDCALL __stdcall
#else
#include <stdlib.h>
#include <string.h>
#define POMRA_STDCALL

#ifdef __cplusplus
typedef char16_t OLECHAR;
#else
typedef uint16_t OLECHAR;
#endif
typedef OLECHAR *BSTR;

/* On this platform a text is one block from the C library's heap (malloc)
 * that starts with the 32-bit count, 4 bytes before the text's pointer; the
 * library and its caller share that heap. */
#define POMRA_TEXT_PREFIX_BYTES 4

/* Releases a text; NULL is ignored. */
static inline void SysFreeString(BSTR text) {
  if (text != NULL) free((unsigned char *)text - POMRA_TEXT_PREFIX_BYTES);
}

/* The number of characters of a text; 0 for NULL. */
static inline uint32_t SysStringLen(BSTR text) {
  uint32_t bytes = 0;
  if (text != NULL) memcpy(&bytes, (unsigned char *)text - POMRA_TEXT_PREFIX_BYTES, sizeof bytes);
  return bytes / (uint32_t)sizeof(OLECHAR);
}

/* A new text of len characters copied from text (zeros when text is NULL);
 * NULL when memory runs out or the size does not fit the count. */
static inline BSTR SysAllocStringLen(const OLECHAR *text, uint32_t len) {
  unsigned char *block;
  uint32_t bytes;
  BSTR chars;
  if (len > (UINT32_MAX - POMRA_TEXT_PREFIX_BYTES - sizeof(OLECHAR)) / sizeof(OLECHAR)) return NULL;
  bytes = len * (uint32_t)sizeof(OLECHAR);
  block = (unsigned char *)malloc((size_t)POMRA_TEXT_PREFIX_BYTES + bytes + sizeof(OLECHAR));
  if (block == NULL) return NULL;
  memcpy(block, &bytes, sizeof bytes);
  chars = (BSTR)(block + POMRA_TEXT_PREFIX_BYTES);
  if (text != NULL) {
    memcpy(chars, text, bytes);
  } else {
    memset(chars, 0, bytes);
  }
  chars[len] = 0;
  return chars;
}
#endif

/* What each parameter is: read by the call, written by it, or a text variable
 * whose text is released and replaced. They expand to nothing. */
#define POMRA_IN
#define POMRA_OUT
#define POMRA_INOUT

)";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// `text` as lines of the preamble's comment, its backquotes dropped.
std::string commentLines(std::string_view text) {
  std::string out;
  std::string line = " *";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::string word;
    for (const char c : text.substr(start, end - start)) {
      if (c != '`') word += c;
    }
    if (line.size() + 1 + word.size() > 78 && line.size() > 2) {
      out += line + "\n";
      line = " *";
    }
    line += " " + word;
    start = end + 1;
  }
  return out + line + "\n";
}

std::string define(const std::string& name, int64_t value) {
  std::string line = "#define " + name;
  line.append(name.size() < 40 ? 48 - line.size() : 1, ' ');
  return line + std::to_string(value) + "\n";
}

std::string declaration(const EntryPoint& e) {
  const std::string head = e.returns + " POMRA_STDCALL " + e.name;
  std::string oneLine = head + cParameters(e, true) + ";\n";
  if (oneLine.size() <= kLineWidth) return oneLine;
  std::string out = head + "(\n";
  for (size_t i = 0; i < e.params.size(); ++i) {
    EntryPoint single = e;
    single.params = {e.params[i]};
    const std::string p = cParameters(single, true);
    out += "    " + p.substr(1, p.size() - 2) + (i + 1 < e.params.size() ? ",\n" : ");\n");
  }
  return out;
}

}  // namespace

std::string cHeader(const std::vector<EntryPoint>& entries, const std::string& version) {
  std::string out = replaced(replaced(kPreamble, "@VERSION@", version), "@NULL_OUTPUTS@\n", commentLines(nullOutputRule()));

  out += "/* ---- Result codes ---- */\n";
  for (const ResultCode& r : resultCodes()) out += define(resultConstant(r.code), r.code);

  std::string_view group;
  for (const NamedCode& c : kNamedCodes) {
    if (c.group != group) {
      group = c.group;
      out += "\n/* ---- " + std::string(group) + " ---- */\n";
    }
    std::string prefix = upperSnake(c.group);
    if (c.group == "EventType") prefix = "EVENT";
    if (c.group == "LimitType") prefix = "LIMIT";
    if (c.group == "CardType") prefix = "CARD";
    if (c.group == "Defaults") prefix = "DEFAULT";
    out += define("POMRA_" + prefix + "_" + upperSnake(c.name), c.value);
  }

  out += "\n#ifdef __cplusplus\nextern \"C\" {\n#endif\n";
  for (const EntryPoint& e : entries) out += "\n/* " + e.summary + " */\n" + declaration(e);
  out += "\n#ifdef __cplusplus\n}\n#endif\n\n#endif /* POMRA_CLIENT_H */\n";
  return out;
}

}  // namespace pomra::describe
