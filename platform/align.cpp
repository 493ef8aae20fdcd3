/*
 * Places docked children side by side from the host's left border. An event filter on the host and
 * the setters below both lead to AlignControls, so a docked control's own position and height last
 * only until that pass.
 */
#include "platform/align.h"

#include <QEvent>
#include <QWidget>
#include <algorithm>

namespace {

bool isDockedLeft(const QWidget *w) { return w->property("Align").toString() == QLatin1String("alLeft"); }

class AlignmentFilter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)
      AlignControls(static_cast<QWidget *>(watched));
    // The event is only observed: false lets the host handle it as usual.
    return false;
  }
};

void realignParentOf(QWidget *control) {
  if (isDockedLeft(control) && control->parentWidget()) AlignControls(control->parentWidget());
}

}  // namespace

void AlignControls(QWidget *host) {
  const int border = host->property("BorderWidth").toInt();
  const int top = border;
  // Host height 100 with border 2 gives 96; a host shorter than both borders gives 0, not a
  // negative height.
  const int height = std::max(0, host->height() - 2 * border);
  int left = border;
  for (QObject *child : host->children()) {
    auto *w = qobject_cast<QWidget *>(child);
    if (!w || !isDockedLeft(w)) continue;
    w->setGeometry(left, top, std::max(0, w->width()), height);
    // Width is read back after setGeometry, which keeps it within the widget's minimum and
    // maximum, so the next child starts where this one really ends.
    left += w->width();
  }
}

void InstallAlignment(QWidget *host) {
  host->installEventFilter(new AlignmentFilter(host));
  AlignControls(host);
}

void SetControlLeft(QWidget *control, int left) {
  control->move(left, control->y());
  realignParentOf(control);
}

void SetControlTop(QWidget *control, int top) {
  control->move(control->x(), top);
  realignParentOf(control);
}

void SetControlWidth(QWidget *control, int width) {
  control->resize(std::max(0, width), control->height());
  realignParentOf(control);
}

void SetControlHeight(QWidget *control, int height) {
  control->resize(control->width(), std::max(0, height));
  realignParentOf(control);
}
