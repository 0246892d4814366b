// OLE strings (BSTR) with the Windows semantics: UTF-16 characters preceded
// by a 32-bit count of bytes and followed by a zero character. The null
// pointer is the empty text. Both the demo and the client library link this,
// and both allocate from the one process heap, so a text allocated on one side
// can be released on the other.
#pragma once

#include <cstdint>

using OLECHAR = char16_t;
using BSTR = OLECHAR*;

extern "C" {
// A new text holding `len` characters copied from `text` (or left as zero
// characters when `text` is null). Null when the size overflows or memory runs out.
BSTR SysAllocStringLen(const OLECHAR* text, uint32_t len);
// A copy of the zero-terminated `text`; null for a null `text`.
BSTR SysAllocString(const OLECHAR* text);
// Releases a text; the null text is ignored.
void SysFreeString(BSTR text);
// The number of characters of a text, from its byte count; 0 for the null text.
uint32_t SysStringLen(BSTR text);
}
