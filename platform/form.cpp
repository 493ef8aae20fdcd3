#include "platform/form.h"

#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>
#include <QWindow>

#include "core/placement.h"
#include "platform/standinfonts.h"

TForm::TForm(QWidget *parent) : QMainWindow(parent) {}

void TForm::SetBounds(int left, int top, int width, int height) {
  const QRect designed(left, top, width, height);
  QScreen *screen = QGuiApplication::screenAt(designed.topLeft());
  if (!screen) screen = QGuiApplication::primaryScreen();
  bounds_ = screen ? fitOnScreen(designed, screen->availableGeometry()) : designed;
  outer_ = bounds_.size();
  placing_ = true;
  applyBounds();
}

QMargins TForm::frame() const {
  const QWindow *window = windowHandle();
  // Before the platform has a window there is no frame to know.
  return window && window->handle() ? window->frameMargins() : QMargins();
}

void TForm::applyBounds() {
  applied_ = frame();
  const QSize inner = bounds_.size().shrunkBy(applied_);
  if (const QWindow *window = windowHandle(); window && window->handle()) {
    // The inner rectangle, which the frame then surrounds at the placed position.
    setGeometry(QRect(bounds_.topLeft() + QPoint(applied_.left(), applied_.top()), inner));
  } else {
    move(bounds_.topLeft());
    resize(inner);
  }
}

// The window manager frames the window after it is shown, and may change the frame later:
// the inner size is set again so that the outer size stays the one placed.
void TForm::frameMayHaveChanged() {
  if (placing_ && frame() != applied_) applyBounds();
}

void TForm::showEvent(QShowEvent *event) {
  QMainWindow::showEvent(event);
  frameMayHaveChanged();
}

void TForm::moveEvent(QMoveEvent *event) {
  QMainWindow::moveEvent(event);
  frameMayHaveChanged();
}

void TForm::resizeEvent(QResizeEvent *event) {
  QMainWindow::resizeEvent(event);
  if (placing_) {
    if (frame() != applied_)
      applyBounds();  // the size to come is the placed one; until then it is read as placed
    else if (event->size() != bounds_.size().shrunkBy(applied_))
      placing_ = false;  // resized by the user or the window manager
  }
  if (!placing_) outer_ = event->size().grownBy(frame());
  emit OnResize(this);
}

void TForm::BringToFront() {
  raise();
  activateWindow();
}

void TForm::Create() {
  BuildFromDescription();
  UseStandInFonts(this);
  emit OnCreate(this);
}
