#include "Placement.h"

#include <algorithm>

namespace pomra::ui {

namespace {

// The start of a span of `length` that begins at `designed`, moved to lie within
// [first, first + room); the span's start wins when it cannot lie wholly within.
int placeSpan(int designed, int length, int first, int room) {
  return std::max(first, std::min(designed, first + room - length));
}

}  // namespace

QPoint placeWithin(const QRect& designed, const QRect& available) {
  if (!available.isValid()) return designed.topLeft();  // no screen to fit: as designed
  return {placeSpan(designed.x(), designed.width(), available.x(), available.width()),
          placeSpan(designed.y(), designed.height(), available.y(), available.height())};
}

}  // namespace pomra::ui
