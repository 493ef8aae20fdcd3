// The resize rule: the panes share the window's width, the panel stays near the bottom.
#include <gtest/gtest.h>

#include <vector>

#include "mainwindow/layoutrule.h"

namespace {

// Odd on purpose: the expected left edges come from halving window and panel separately, each cut
// to a whole number. At width 1006 that is 503 - 232 = 271, where halving the difference, 541,
// would give 270.
constexpr int kPanelWidth = 465;
constexpr int kPanelHeight = 105;

// One row of the table; the initializers are positional, so a reordered field here or in
// PaneLayout changes what the rows mean.
struct LayoutCase {
  const char *name;
  int w, h, panelWidth, panelHeight;
  // May hold negative numbers: the rule clamps nothing, so a window too small for the panel gives
  // edges and sizes below zero.
  PaneLayout expected;
};

TEST(LayoutRule, Table) {
  const std::vector<LayoutCase> cases = {
      {"designed size", 1006, 702, kPanelWidth, kPanelHeight, {271, 547, 503, 493, 562, 562}},
      {"odd width", 801, 702, kPanelWidth, kPanelHeight, {168, 547, 400, 390, 562, 562}},
      {"narrow window: the panel is cut off at the left",
       400,
       702,
       kPanelWidth,
       kPanelHeight,
       {-32, 547, 200, 190, 562, 562}},
      {"widest window with a negative left", 463, 702, kPanelWidth, kPanelHeight, {-1, 547, 231, 221, 562, 562}},
      {"left edge at zero", 464, 702, kPanelWidth, kPanelHeight, {0, 547, 232, 222, 562, 562}},
      {"low window: the panel's top is negative", 1006, 100, kPanelWidth, kPanelHeight, {271, -55, 503, 493, -40, -40}},
      {"top at zero", 1006, 155, kPanelWidth, kPanelHeight, {271, 0, 503, 493, 15, 15}},
      {"highest window with a negative top", 1006, 154, kPanelWidth, kPanelHeight, {271, -1, 503, 493, 14, 14}},
      {"no lower bound for the panes", 1, 1, kPanelWidth, kPanelHeight, {-232, -154, 0, -10, -139, -139}},
      {"empty window", 0, 0, kPanelWidth, kPanelHeight, {-232, -155, 0, -10, -140, -140}},
      // Division truncates toward zero: -7 div 2 is -3, not -4, and -1 div 2 is 0.
      {"negative width", -7, 702, kPanelWidth, kPanelHeight, {-235, 547, -3, -13, 562, 562}},
      {"width minus one", -1, 702, kPanelWidth, kPanelHeight, {-232, 547, 0, -10, 562, 562}},
      {"negative odd panel width", 1006, 702, -5, kPanelHeight, {505, 547, 503, 493, 562, 562}},
      {"other panel size", 1000, 600, 100, 20, {450, 530, 500, 490, 460, 460}},
      {"large window", 3841, 2161, kPanelWidth, kPanelHeight, {1688, 2006, 1920, 1910, 2021, 2021}},
  };
  for (const LayoutCase &c : cases) {
    // Names the row in a failure, since every row fails at the same lines below.
    SCOPED_TRACE(c.name);
    const PaneLayout got = computePaneLayout(c.w, c.h, c.panelWidth, c.panelHeight);
    EXPECT_EQ(got.panelLeft, c.expected.panelLeft);
    // The window's height less the panel's and 50 more: 702 - 105 - 50 = 547, reaching zero at
    // height 155.
    EXPECT_EQ(got.panelTop, c.expected.panelTop);
    EXPECT_EQ(got.memoMainWidth, c.expected.memoMainWidth);
    EXPECT_EQ(got.memoResWidth, c.expected.memoResWidth);
    // Follows the window alone, 140 less than its height: a panel 20 high in a window of 600 still
    // leaves 460.
    EXPECT_EQ(got.memoMainHeight, c.expected.memoMainHeight);
    EXPECT_EQ(got.memoResHeight, c.expected.memoResHeight);
  }
}

}  // namespace
