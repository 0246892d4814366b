// Where the window opens: at its designed position when the screen has room
// for it there, else moved just inside the screen's available area.
#pragma once

#include <QPoint>
#include <QRect>

namespace pomra::ui {

// The top-left corner for a window whose designed place is `designed` on a
// screen whose available area (without panels and docks) is `available`: the
// designed corner when the whole window fits there, else the nearest corner
// that keeps it inside; a window larger than the area keeps its top-left
// edges inside, so that its title bar and first controls stay reachable.
QPoint placeWithin(const QRect& designed, const QRect& available);

}  // namespace pomra::ui
