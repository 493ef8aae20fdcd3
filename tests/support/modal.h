#pragma once
// Helpers of the tests that meet modal boxes: the long work's box delay for one test, and an
// action on the next modal window.

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>

#include "platform/longwork.h"

// Sets the long work's box delay for one test.
class BoxDelay {
 public:
  explicit BoxDelay(std::chrono::milliseconds delay) : saved_(longWorkBoxDelay()) { setLongWorkBoxDelay(delay); }
  ~BoxDelay() { setLongWorkBoxDelay(saved_); }
  BoxDelay(const BoxDelay &) = delete;
  BoxDelay &operator=(const BoxDelay &) = delete;

 private:
  std::chrono::milliseconds saved_;
};

// Runs action on the next modal window once it is shown.
inline void onModal(std::function<void(QWidget *)> action) {
  auto *timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, action = std::move(action)] {
    if (QWidget *modal = QApplication::activeModalWidget()) {
      timer->stop();
      timer->deleteLater();
      action(modal);
    }
  });
  timer->start(5);
}
