#pragma once
// Helpers of the tests that meet modal boxes: the long work's box delay for one test, an
// action on the next modal window, and work that lasts until the test lets it go.

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/workcontrol.h"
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

// Runs action on the next modal window once it is shown: a modal box, or the progress box of
// long work (modal through the runner, which holds the window's input, not through Qt).
inline void onModal(std::function<void(QWidget *)> action) {
  auto *timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, action = std::move(action)] {
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal) modal = qobject_cast<QDialog *>(QApplication::activeWindow());
    if (modal) {
      timer->stop();
      timer->deleteLater();
      action(modal);
    }
  });
  timer->start(5);
}

// Long work that checkpoints until the test lets it go (release), until a stop is asked for,
// or for at most limit: what a test does while long work runs, it does before letting it go.
class SlowWork {
 public:
  explicit SlowWork(std::chrono::milliseconds limit = std::chrono::seconds(20)) : limit_(limit) {}
  void operator()(WorkControl &control) {
    const auto end = std::chrono::steady_clock::now() + limit_;
    while (!released_ && std::chrono::steady_clock::now() < end) {
      control.checkpoint();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void release() { released_ = true; }

 private:
  std::chrono::milliseconds limit_;
  std::atomic<bool> released_{false};
};
