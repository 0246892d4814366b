// OLE strings (BSTR) with the Windows semantics: UTF-16 characters preceded
// by a 32-bit count of bytes and followed by a zero character. The null
// pointer is the empty text. Both the demo and the client library link this,
// and both allocate from the one process heap, so a text allocated on one side
// can be released on the other.
//
// On Windows these are the system's own functions (OleAut32, which
// olestr.cpp is not built for), so that a program written for Windows
// releases the library's texts with the SysFreeString it already calls. The
// declarations are the system's but for the character type: char16_t here,
// wchar_t in <oleauto.h>, both one UTF-16 unit.
#pragma once

#include <cstdint>

using OLECHAR = char16_t;
using BSTR = OLECHAR*;

#if defined(_WIN32)
#define POMRA_OLE_API __declspec(dllimport)
#define POMRA_OLE_CALL __stdcall
#else
#define POMRA_OLE_API
#define POMRA_OLE_CALL
#endif

extern "C" {
// A new text holding `len` characters copied from `text` (or left as zero
// characters when `text` is null). Null when the size overflows or memory runs out.
POMRA_OLE_API BSTR POMRA_OLE_CALL SysAllocStringLen(const OLECHAR* text, uint32_t len);
// A copy of the zero-terminated `text`; null for a null `text`.
POMRA_OLE_API BSTR POMRA_OLE_CALL SysAllocString(const OLECHAR* text);
// Releases a text; the null text is ignored.
POMRA_OLE_API void POMRA_OLE_CALL SysFreeString(BSTR text);
// The number of characters of a text, from its byte count; 0 for the null text.
POMRA_OLE_API uint32_t POMRA_OLE_CALL SysStringLen(BSTR text);
}
