/*
 * Caps a rectangle to the available area's size, then moves it only as far as needed to lie
 * inside.
 */
#include "core/placement.h"

#include <algorithm>

QRect fitOnScreen(const QRect &designed, const QRect &available) {
  if (available.isEmpty() || available.contains(designed)) return designed;
  const int width = std::min(designed.width(), available.width());
  const int height = std::min(designed.height(), available.height());
  // The capped width keeps std::clamp's upper bound from falling below its lower: in 0 to 1920,
  // left 1800 with width 400 becomes 1520.
  const int left = std::clamp(designed.left(), available.left(), available.left() + available.width() - width);
  const int top = std::clamp(designed.top(), available.top(), available.top() + available.height() - height);
  return QRect(left, top, width, height);
}
