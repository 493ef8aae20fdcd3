#include "mainwindow/layoutrule.h"

// C++ division truncates toward zero, as the rule's "div" does.
PaneLayout computePaneLayout(int w, int h, int panelWidth, int panelHeight) {
  return PaneLayout{
      w / 2 - panelWidth / 2, h - panelHeight - 50, w / 2, w / 2 - 10, h - 140, h - 140,
  };
}
