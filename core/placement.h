#pragma once
// Where a window of a designed outer geometry goes on a screen.

#include <QRect>

// The designed rectangle where the available area holds it; otherwise moved, and shrunk
// where it is larger than the area, so that it lies wholly on the area.
QRect fitOnScreen(const QRect &designed, const QRect &available);
