#include "platform/longwork.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dialogs.h"

namespace {

std::chrono::milliseconds boxDelay{300};
int runningWork = 0;

// What the worker leaves for the window's thread: whether it has ended and what it threw.
// The window's thread reads it under the lock, and once more after the join.
struct Outcome {
  std::mutex mutex;
  bool ended = false;
  std::exception_ptr error;

  bool hasEnded() {
    const std::lock_guard lock(mutex);
    return ended;
  }
};

// How the worker wakes the window's thread when it has ended: a write to an event file that
// the window's loop watches. (A system call, rather than an event posted across threads, so
// that ThreadSanitizer sees what it orders.) Without one, the loop looks every millisecond.
class WakeUp {
 public:
  explicit WakeUp(QEventLoop &loop) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0) {
      notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
      QObject::connect(notifier_.get(), &QSocketNotifier::activated, &loop, [this, &loop] {
        std::uint64_t count = 0;
        if (::read(fd_, &count, sizeof count) < 0) count = 0;
        loop.quit();
      });
    } else {
      poll_ = std::make_unique<QTimer>();
      QObject::connect(poll_.get(), &QTimer::timeout, &loop, &QEventLoop::quit);
      poll_->start(1);
    }
  }
  ~WakeUp() {
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  WakeUp(const WakeUp &) = delete;
  WakeUp &operator=(const WakeUp &) = delete;

  // From the worker.
  void signal() const {
    const std::uint64_t one = 1;
    if (fd_ >= 0 && ::write(fd_, &one, sizeof one) < 0) {
      // The counter cannot overflow with one write per worker; nothing to do.
    }
  }

 private:
  int fd_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::unique_ptr<QTimer> poll_;
};

}  // namespace

std::chrono::milliseconds longWorkBoxDelay() { return boxDelay; }

void setLongWorkBoxDelay(std::chrono::milliseconds delay) { boxDelay = delay; }

bool longWorkRunning() { return runningWork > 0; }

void longwork::run(const QString &caption, const std::function<void(WorkControl &)> &work) {
  WorkControl control;
  Outcome outcome;
  QEventLoop loop;
  const WakeUp wakeUp(loop);
  std::unique_ptr<ProgressBox> box;
  ++runningWork;
  // Without a delay the box stands before the work begins, so that what it answers as it
  // appears reaches the work before its first step.
  if (boxDelay.count() <= 0) box = dialogBackend().showProgress(caption, control);
  {
    // The loop and its wake-up outlive the worker, which is joined before they go.
    std::jthread worker([&] {
      try {
        work(control);
      } catch (...) {
        outcome.error = std::current_exception();
      }
      {
        const std::lock_guard lock(outcome.mutex);
        outcome.ended = true;
      }
      wakeUp.signal();
    });
    try {
      if (!box) {
        // Until the box stands, input waits in the queue (in order, none of it lost) while
        // the window paints and answers; the window's own close waits too.
        bool delayPassed = false;
        QTimer delay;
        delay.setSingleShot(true);
        delay.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire early
        QObject::connect(&delay, &QTimer::timeout, &loop, [&] {
          delayPassed = true;
          loop.quit();
        });
        delay.start(boxDelay);
        while (!delayPassed && !outcome.hasEnded()) loop.exec(QEventLoop::ExcludeUserInputEvents);
        if (!outcome.hasEnded()) box = dialogBackend().showProgress(caption, control);
      }
      // The box is modal: input goes to it and nowhere else.
      while (!outcome.hasEnded()) loop.exec();
    } catch (...) {
      control.requestStop();
      box.reset();
      --runningWork;
      throw;
    }
  }
  box.reset();
  --runningWork;
  if (outcome.error) std::rethrow_exception(outcome.error);
}
