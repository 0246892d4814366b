// Conversions between the wire's UTF-8 and the interface's UTF-16 OLE texts.
#pragma once

#include <string>
#include <string_view>

#include "olestr.h"

namespace pomra::library {

// Appends one code point to UTF-8 text.
void appendUtf8(std::string& out, char32_t cp);
// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view utf8);
// An OLE text (null is the empty text) to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string textToUtf8(BSTR text);

// A new OLE text holding `text`; null for the empty text. Throws std::bad_alloc
// when memory runs out.
BSTR allocText(std::u16string_view text);

// The out-text rule: releases what the caller's variable holds and stores `text`.
inline void replaceText(BSTR* variable, BSTR text) {
  SysFreeString(*variable);
  *variable = text;
}

}  // namespace pomra::library
