/*
 * Copies QString text into an OLE string that the object owns and frees, and copies it back by its
 * stored length, so embedded nulls survive.
 */
#include "BStr.h"

BStr::BStr(const QString& text)
    : text_(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.utf16()), static_cast<uint32_t>(text.size()))) {}

BStr::~BStr() { SysFreeString(text_); }

BStr& BStr::operator=(BStr&& other) noexcept {
  if (this != &other) {
    SysFreeString(text_);
    text_ = other.text_;
    other.text_ = nullptr;
  }
  return *this;
}

QString BStr::toQString(BSTR text) {
  if (text == nullptr) return {};
  return QString::fromUtf16(text, static_cast<qsizetype>(SysStringLen(text)));
}
