// Placing the window on a screen: as designed where it fits, else moved and shrunk onto
// the available area.
#include <gtest/gtest.h>

#include "core/placement.h"

namespace {

// Left, top, width and height: it reaches to x 1229 and y 837, so an area starting at 0, 0 must be
// at least 1229 by 837 to leave it unmoved.
const QRect kDesigned(223, 135, 1006, 702);

// The rows treat each axis apart: 1366 x 768 keeps the left at 223 and pulls the top up to 768 -
// 702 = 66; an area only 668 high also cuts the height.
TEST(FitOnScreen, Table) {
  const struct {
    const char *name;
    QRect available, expected;
  } cases[] = {
      {"large screen: as designed", QRect(0, 0, 1920, 1080), kDesigned},
      {"exactly the designed extent", QRect(223, 135, 1006, 702), kDesigned},
      {"1366 x 768: moved up", QRect(0, 0, 1366, 768), QRect(223, 66, 1006, 702)},
      {"1280 x 720: moved up", QRect(0, 0, 1280, 720), QRect(223, 18, 1006, 702)},
      {"a panel at the top", QRect(0, 32, 1366, 736), QRect(223, 66, 1006, 702)},
      {"a taller panel at the top", QRect(0, 100, 1366, 668), QRect(223, 100, 1006, 668)},
      {"a panel at the bottom", QRect(0, 0, 1280, 690), QRect(223, 0, 1006, 690)},
      {"narrow: moved left", QRect(0, 0, 1100, 1080), QRect(94, 135, 1006, 702)},
      {"smaller both ways: shrunk onto it", QRect(0, 0, 800, 600), QRect(0, 0, 800, 600)},
      {"a second screen to the right", QRect(1920, 0, 1280, 720), QRect(1920, 18, 1006, 702)},
      {"no area known", QRect(), kDesigned},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const QRect placed = fitOnScreen(kDesigned, c.available);
    EXPECT_EQ(placed, c.expected);
    // An empty rectangle contains nothing, so the row with no area known must skip this check.
    if (!c.available.isEmpty()) {
      EXPECT_TRUE(c.available.contains(placed));
    }
  }
}

}  // namespace
