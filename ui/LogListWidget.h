// The list of the message log: a QListWidget whose horizontal scroll range is
// set from outside (how far the widest line reaches), not from its rows.
#pragma once

#include <QListWidget>

class LogListWidget : public QListWidget {
  Q_OBJECT
 public:
  explicit LogListWidget(QWidget* parent = nullptr);

  // How many pixels wide the content can be scrolled; 0 at first.
  int horizontalExtent() const { return extent_; }
  void setHorizontalExtent(int pixels);

  // Every row is this tall, whatever its text.
  static constexpr int kRowHeight = 13;

 protected:
  void updateGeometries() override;

 private:
  int extent_ = 0;
};
