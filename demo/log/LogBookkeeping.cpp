/*
 * Counts the log's lines, restarting at row 0 when a line meets a full log; the extent is
 * recomputed only once a second line is in.
 */
#include "LogBookkeeping.h"

#include <algorithm>
#include <utility>

LogBookkeeping::LogBookkeeping(Measure measure) : measure_(std::move(measure)) {}

LogBookkeeping::Added LogBookkeeping::add(const QString& line) {
  Added added;
  if (count_ >= kLineCap) {
    emptied();
    added.emptyFirst = true;
  }
  widest_ = std::max(widest_, measure_(line));
  added.row = count_++;
  if (count_ > 1) extent_ = widest_ + measure_(QStringLiteral("W"));
  added.extent = extent_;
  return added;
}

void LogBookkeeping::emptied() {
  count_ = 0;
  widest_ = 0;
}
