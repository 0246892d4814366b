// The bookkeeping of the operator's message log, apart from the list that
// shows it: the cap on its lines, the row the caret moves to, the widest line
// and the horizontal extent that follows from it. Qt Core only; the window
// passes how wide a line is drawn.
#pragma once

#include <functional>

#include <QString>

class LogBookkeeping {
 public:
  // At most this many lines: the line after them empties the log first.
  static constexpr int kLineCap = 10001;

  // How many pixels wide `line` is drawn in the log's font.
  using Measure = std::function<int(const QString& line)>;

  explicit LogBookkeeping(Measure measure);

  // What the view does for one new line.
  struct Added {
    bool emptyFirst = false;  // the log was full: every line leaves before this one
    int row = 0;              // where the line goes; the caret moves there
    int extent = 0;           // the horizontal extent to show from now on
  };
  // Each line is measured once, when it arrives. With two lines or more the
  // extent is the widest line plus the width of a "W"; with one or none it
  // keeps its last value.
  Added add(const QString& line);

  // The operator emptied the log: the widest line left with the others, but
  // the extent stays until two lines are in again.
  void emptied();

  int count() const { return count_; }
  int extent() const { return extent_; }

 private:
  Measure measure_;
  int count_ = 0;
  int widest_ = 0;
  int extent_ = 0;
};
