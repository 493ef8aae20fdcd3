#include "common/failingallocation.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// Per thread, so that the threads a test does not drive allocate as usual.
thread_local bool armed = false;
thread_local long countdown = -1;
thread_local std::size_t threshold = SIZE_MAX;
thread_local long made = 0;
std::atomic<std::size_t> everyThreadThreshold{SIZE_MAX};

bool failsNow(std::size_t bytes) {
  if (bytes >= everyThreadThreshold.load(std::memory_order_relaxed)) return true;
  if (!armed) return false;
  ++made;
  if (bytes >= threshold) return true;
  return countdown >= 0 && countdown-- == 0;
}

void *allocate(std::size_t bytes) {
  if (failsNow(bytes)) throw std::bad_alloc();
  if (void *p = std::malloc(bytes ? bytes : 1)) return p;
  throw std::bad_alloc();
}

void *allocateOrNull(std::size_t bytes) noexcept {
  if (failsNow(bytes)) return nullptr;
  return std::malloc(bytes ? bytes : 1);
}

}  // namespace

namespace failingallocation {

void failNth(long n) {
  armed = true;
  countdown = n;
  threshold = SIZE_MAX;
  made = 0;
}

void failFrom(std::size_t bytes) {
  armed = true;
  countdown = -1;
  threshold = bytes;
  made = 0;
}

void failFromOnEveryThread(std::size_t bytes) { everyThreadThreshold.store(bytes, std::memory_order_relaxed); }

long disarm() {
  everyThreadThreshold.store(SIZE_MAX, std::memory_order_relaxed);
  armed = false;
  countdown = -1;
  threshold = SIZE_MAX;
  return made;
}

}  // namespace failingallocation

// Every form that allocates with malloc is replaced, and every form that frees, so that
// each pointer is freed as it was allocated (the sanitizers check that).
void *operator new(std::size_t bytes) { return allocate(bytes); }
void *operator new[](std::size_t bytes) { return allocate(bytes); }
void *operator new(std::size_t bytes, const std::nothrow_t &) noexcept { return allocateOrNull(bytes); }
void *operator new[](std::size_t bytes, const std::nothrow_t &) noexcept { return allocateOrNull(bytes); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
