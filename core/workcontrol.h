#pragma once
// What long work and the window share while the work runs on other threads: how far it
// has got, and whether the user asked it to stop. Work calls checkpoint() between pieces
// of a few MiB, so that a stop is noticed within a fraction of a second, and throws
// WorkCancelled from there; the window reads share() for its progress bar. Everything
// here may be called from any thread at any time.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>

// Work stopped because the user asked it to; whatever it had begun is undone.
class WorkCancelled : public std::exception {
 public:
  const char *what() const noexcept override { return "work cancelled"; }
};

class WorkControl {
 public:
  // The work to do grows by units (bytes, mostly); each stage of a command adds its own.
  void addTotal(std::int64_t units) { total_.fetch_add(units, std::memory_order_relaxed); }
  // units more of it are done.
  void advance(std::int64_t units) { done_.fetch_add(units, std::memory_order_relaxed); }
  // The share done, 0 to 1 (0 while nothing is known of the total).
  double share() const {
    const std::int64_t total = total_.load(std::memory_order_relaxed);
    if (total <= 0) return 0;
    return std::clamp(double(done_.load(std::memory_order_relaxed)) / double(total), 0.0, 1.0);
  }

  void requestStop() { stop_.store(true, std::memory_order_relaxed); }
  // A stop that the work itself finds asked for once share() has reached share (0 to 1), at
  // the first question after that, however the threads are scheduled: a Cancel pressed at a
  // known point of the work, for the tests.
  void requestStopAtShare(double share) { stopAtShare_.store(share, std::memory_order_relaxed); }
  bool stopRequested() const {
    if (stop_.load(std::memory_order_relaxed)) return true;
    const double at = stopAtShare_.load(std::memory_order_relaxed);
    return at <= 1 && share() >= at;
  }
  // Throws WorkCancelled once a stop was asked for.
  void checkpoint() const {
    if (stopRequested()) throw WorkCancelled();
  }

 private:
  std::atomic<std::int64_t> total_{0};
  std::atomic<std::int64_t> done_{0};
  std::atomic<bool> stop_{false};
  std::atomic<double> stopAtShare_{2};  // above 1: none
};

// The same for work that may run without a control (control null): nothing to report,
// nothing to stop.
inline void checkpoint(const WorkControl *control) {
  if (control) control->checkpoint();
}
inline void advance(WorkControl *control, std::int64_t units) {
  if (control) control->advance(units);
}
inline void addTotal(WorkControl *control, std::int64_t units) {
  if (control) control->addTotal(units);
}
