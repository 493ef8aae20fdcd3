/*
 * Turns the window's current size into positions and widths for the panel and both panes.
 */
#include "mainwindow/formmain.h"
#include "mainwindow/layoutrule.h"
#include "platform/align.h"
#include "platform/application.h"

void TFormMain::FormResize(QObject *) {
  // Unlike RunHandler, this also runs during long work, so a resize then still lays out the panes.
  RunHandlerAlways([&] {
    const PaneLayout l =
        computePaneLayout(FormMain->Width(), FormMain->Height(), PanelProc->width(), PanelProc->height());
    SetControlLeft(PanelProc, l.panelLeft);
    SetControlTop(PanelProc, l.panelTop);
    SetControlWidth(MemoMain, l.memoMainWidth);
    SetControlWidth(MemoRes, l.memoResWidth);
    // The panes are docked, so their heights give way to the docking.
    SetControlHeight(MemoMain, l.memoMainHeight);
    SetControlHeight(MemoRes, l.memoResHeight);
  });
}
