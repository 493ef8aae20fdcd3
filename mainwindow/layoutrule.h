#pragma once
// The resize layout rule: the panes share the window's width and the processing panel
// stays centred near the bottom. All values in pixels; no minimum is applied.

struct PaneLayout {
  int panelLeft;
  int panelTop;
  int memoMainWidth;
  int memoResWidth;
  int memoMainHeight;
  int memoResHeight;
};

// For a window of outer width w and height h and a panel of panelWidth x panelHeight.
PaneLayout computePaneLayout(int w, int h, int panelWidth, int panelHeight);
