// The list of the message log: a QListWidget whose content is as wide as a
// horizontal extent set from outside (how far the widest line reaches), so
// that the horizontal scroll range follows that extent, not the rows' texts.
#pragma once

#include <QListWidget>

class LogListWidget : public QListWidget {
  Q_OBJECT
 public:
  explicit LogListWidget(QWidget* parent = nullptr);

  // How many pixels wide the content can be scrolled; 0 at first.
  int horizontalExtent() const { return extent_; }
  void setHorizontalExtent(int pixels);

  // Brings the current line into view at the next turn of the event loop,
  // once however many lines arrived meanwhile: the view lays out all its rows
  // to scroll, which is too dear to do for every line of a burst.
  void revealCurrentSoon();

  // Every row is this tall, whatever its text.
  static constexpr int kRowHeight = 13;

 private:
  int extent_ = 0;
  bool revealPending_ = false;
};
