// BStr: the demo's owner of one OLE text. Move-only; releases its text once.
// Conversions to and from QString happen here, at the library's edge only.
#pragma once

#include <QString>

#include "olestr.h"

class BStr {
 public:
  BStr() = default;
  explicit BStr(const QString& text);
  ~BStr();
  BStr(BStr&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }
  BStr& operator=(BStr&& other) noexcept;
  BStr(const BStr&) = delete;
  BStr& operator=(const BStr&) = delete;

  // The text, still owned here; null is the empty text.
  BSTR get() const { return text_; }
  // The variable's address for an output parameter. What it holds stays: the
  // operation releases the old text when it stores a new one.
  BSTR* out() { return &text_; }

  QString toQString() const { return toQString(text_); }
  static QString toQString(BSTR text);

 private:
  BSTR text_ = nullptr;
};
