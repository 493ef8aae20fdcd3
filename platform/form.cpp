#include "platform/form.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>
#include <QWindow>
#include <cstdint>
#include <cstring>

#include "core/placement.h"
#include "platform/standinfonts.h"

// An X window manager tells the frame it draws around a window in a property of the window
// (_NET_FRAME_EXTENTS), and may change it without moving or resizing the window (when it
// maximises the window, it drops the border in some runs after the resize). The window's
// properties are watched so that the outer size is read again after every such change.
class TForm::FrameWatch : public QAbstractNativeEventFilter {
 public:
  explicit FrameWatch(TForm &form) : form_(form) {
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
      QCoreApplication::instance()->installNativeEventFilter(this);
  }
  ~FrameWatch() override {
    if (QCoreApplication *app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
  }

  bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override {
    if (eventType != "xcb_generic_event_t") return false;
    // The X protocol's PropertyNotify event (code 28; the top bit marks a sent event): the
    // code in byte 0, the window in bytes 4 to 7, in the client's byte order.
    const auto *bytes = static_cast<const unsigned char *>(message);
    if ((bytes[0] & 0x7f) != 28) return false;
    std::uint32_t window = 0;
    std::memcpy(&window, bytes + 4, sizeof window);
    const QWindow *handle = form_.windowHandle();
    if (!handle || !handle->handle() || window != handle->winId() || queued_) return false;
    // Qt takes the event after this filter: the frame is read once it has.
    queued_ = true;
    QMetaObject::invokeMethod(
        &form_,
        [this] {
          queued_ = false;
          form_.frameMayHaveChanged();
        },
        Qt::QueuedConnection);
    return false;
  }

 private:
  TForm &form_;
  bool queued_ = false;
};

TForm::TForm(QWidget *parent) : QMainWindow(parent), frameWatch_(std::make_unique<FrameWatch>(*this)) {}

TForm::~TForm() = default;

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

QSize TForm::currentOuter() const { return placing_ ? bounds_.size() : size().grownBy(frame()); }

void TForm::applyBounds() {
  applied_ = frame();
  const QSize inner = placedInner();
  if (const QWindow *window = windowHandle(); window && window->handle()) {
    // The inner rectangle, which the frame then surrounds at the placed position.
    setGeometry(QRect(bounds_.topLeft() + QPoint(applied_.left(), applied_.top()), inner));
  } else {
    move(bounds_.topLeft());
    resize(inner);
  }
}

// The window manager frames the window after it is shown, and may change the frame later:
// while the window is placed, its inner size is set again so that the outer size stays the
// placed one. A window in another state than the normal one (maximised, full screen,
// minimised) is the window manager's to size.
void TForm::frameMayHaveChanged() {
  if (placing_ && windowState() == Qt::WindowNoState && frame() != applied_ && size() == placedInner()) {
    applyBounds();  // its resize follows
    return;
  }
  const QSize outer = currentOuter();
  if (outer == outer_) return;
  outer_ = outer;
  emit OnResize(this);
}

void TForm::showEvent(QShowEvent *event) {
  QMainWindow::showEvent(event);
  frameMayHaveChanged();
}

void TForm::moveEvent(QMoveEvent *event) {
  QMainWindow::moveEvent(event);
  frameMayHaveChanged();
}

void TForm::changeEvent(QEvent *event) {
  QMainWindow::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange) return;
  if (windowState() != Qt::WindowNoState) placing_ = false;
  frameMayHaveChanged();
}

void TForm::resizeEvent(QResizeEvent *event) {
  QMainWindow::resizeEvent(event);
  if (placing_) {
    if (event->size() != placedInner())
      placing_ = false;  // sized by the user or the window manager
    else if (frame() != applied_ && windowState() == Qt::WindowNoState)
      applyBounds();  // the size to come is the placed one; until then it is read as placed
  }
  outer_ = currentOuter();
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
