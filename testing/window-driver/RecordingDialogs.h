// Message boxes that tests answer: each box is recorded instead of shown.
#pragma once

#include <functional>

#include <QString>
#include <QStringList>

#include "Dialogs.h"

namespace pomra::driver {

// Records each message box; `onShow`, when set, may act while the box is "open".
class RecordingDialogs final : public Dialogs {
 public:
  void showMessage(const QString& text) override {
    messages.append(text);
    if (onShow) onShow(text);
  }
  QStringList messages;
  std::function<void(const QString&)> onShow;
};

}  // namespace pomra::driver
