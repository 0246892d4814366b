// The window's modal message boxes, behind a seam that tests answer.
#pragma once

#include <QString>

class QWidget;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows `text` and returns when the operator has closed the box.
  virtual void showMessage(const QString& text) = 0;
};

// Real message boxes over the given window.
class MessageBoxDialogs final : public Dialogs {
 public:
  explicit MessageBoxDialogs(QWidget* parent = nullptr) : parent_(parent) {}
  void showMessage(const QString& text) override;

 private:
  QWidget* parent_;
};
