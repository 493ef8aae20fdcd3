#include "core/parallel.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

namespace parallel {

namespace {

// The niceness of the calling thread alone (a thread's own id: 0 would be the whole process
// on other systems), or the window's when it cannot be told.
int ownNiceness(int otherwise) {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)));
  return errno == 0 ? nice : otherwise;
}

// The niceness of the window's thread: the program's main thread, as it starts.
const int windowNiceness = ownNiceness(0);

}  // namespace

void workBehindTheWindow() {
  // A thread started by one that works behind the window is as nice already.
  const int target = std::min(windowNiceness + kBehindTheWindow, 19);
  if (ownNiceness(target) < target) (void)::setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), target);
}

bool worksBehindTheWindow() { return ownNiceness(windowNiceness) > windowNiceness; }

std::size_t piecesFor(std::size_t size, std::size_t minPiece, std::size_t maxPieces, std::size_t perProcessor) {
  const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(
      1, std::min({processors * perProcessor, maxPieces, size / std::max<std::size_t>(minPiece, 1)}));
}

std::vector<std::size_t> evenCuts(std::size_t size, std::size_t count) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < count; ++i) cuts.push_back(std::size_t((unsigned __int128)size * i / count));
  return cuts;
}

std::vector<std::size_t> lineStarts(std::string_view text, const std::vector<std::size_t> &cuts) {
  std::vector<std::size_t> starts{0};
  for (std::size_t cut : cuts) {
    cut = std::max(cut, starts.back());
    // A cut right after a break is a line's start already, unless it splits a CR LF.
    if (cut > 0 && cut < text.size() && !(text[cut - 1] == '\r' || text[cut - 1] == '\n')) {
      const std::size_t at = text.find_first_of("\r\n", cut);
      cut = at == std::string_view::npos ? text.size() : at + 1;
    }
    if (cut > 0 && cut < text.size() && text[cut - 1] == '\r' && text[cut] == '\n') ++cut;
    if (cut > starts.back() && cut < text.size()) starts.push_back(cut);
  }
  return starts;
}

namespace {

// One call of forEachPiece: its pieces are handed out in order, one at a time, to the
// pool's threads and to the caller, by a count that each taker moves on by one; the last
// piece to end wakes the caller. Held by the pool's threads that take it up as long as they
// look at it, so that it outlives the caller's return.
struct Job {
  Job(const std::function<void(std::size_t)> &work, std::size_t count)
      : work(&work), count(count), left(count), errors(count) {}

  // Runs pieces until none is left to hand out.
  void runPieces() {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      try {
        (*work)(i);
      } catch (...) {
        errors[i] = std::current_exception();
      }
      if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) left.notify_all();
    }
  }
  bool handedOut() const { return next.load(std::memory_order_relaxed) >= count; }
  // Once every piece has ended: the work is not called again.
  void waitForAll() {
    for (std::size_t n; (n = left.load(std::memory_order_acquire)) != 0;) left.wait(n, std::memory_order_acquire);
  }

  const std::function<void(std::size_t)> *work;
  const std::size_t count;
  std::atomic<std::size_t> next{0};  // the first piece not handed out
  std::atomic<std::size_t> left;     // the pieces not ended
  std::vector<std::exception_ptr> errors;
};

// Threads that wait for pieces of the jobs published, each in a slot of its own (a few jobs
// may run at once: forEachPiece called from several threads, or from inside a piece). They
// are never stopped: the pool lives as long as the process (its threads wait, doing nothing,
// when there is no work), so that no thread that outlives main() can find it destroyed.
// A job is published and its threads woken without a lock: every sleeping thread is woken
// at once and finds the job itself, where a lock would let them in one after another, each
// woken by the one before it, which on a busy or virtual machine costs tens of microseconds
// a thread before the last one starts.
class Pool {
 public:
  // The pool for the caller: of threads that work behind the window's as it does or not.
  static Pool &instance() {
    if (worksBehindTheWindow()) {
      static Pool *behind = new Pool(true);
      return *behind;
    }
    static Pool *pool = new Pool(false);
    return *pool;
  }
  // The pool of work that waits on the disk, apart from the other so that neither waits for
  // the other's threads.
  static Pool &readers() {
    if (worksBehindTheWindow()) {
      static Pool *behind = new Pool(true);
      return *behind;
    }
    static Pool *pool = new Pool(false);
    return *pool;
  }

  void run(std::size_t count, const std::function<void(std::size_t)> &work) {
    const auto job = std::make_shared<Job>(work, count);
    Slot *slot = publish(job);
    if (slot) {
      published_.fetch_add(1, std::memory_order_release);
      // Only as many threads as there are pieces for, besides the caller.
      if (count - 1 >= threads_)
        published_.notify_all();
      else
        for (std::size_t i = 0; i + 1 < count; ++i) published_.notify_one();
    }
    // The caller takes its own job's pieces until none is left to hand out, then waits for
    // those that other threads took.
    job->runPieces();
    if (slot) slot->clear();
    job->waitForAll();
    for (const std::exception_ptr &error : job->errors)
      if (error) std::rethrow_exception(error);
  }

 private:
  // A job published, held under a lock of its own that is held only to take or leave the
  // job (a few instructions, spun on); seen tells without the lock whether one is there.
  class Slot {
   public:
    bool take(const std::shared_ptr<Job> &job) {
      if (seen_.load(std::memory_order_relaxed)) return false;
      const Locked locked(*this);
      if (job_) return false;
      job_ = job;
      seen_.store(true, std::memory_order_relaxed);
      return true;
    }
    void clear() {
      const Locked locked(*this);
      job_.reset();
      seen_.store(false, std::memory_order_relaxed);
    }
    std::shared_ptr<Job> job() {
      if (!seen_.load(std::memory_order_relaxed)) return nullptr;
      const Locked locked(*this);
      return job_;
    }

   private:
    struct Locked {
      explicit Locked(Slot &slot) : slot(slot) {
        while (slot.lock_.exchange(true, std::memory_order_acquire)) pause();
      }
      ~Locked() { slot.lock_.store(false, std::memory_order_release); }
      Locked(const Locked &) = delete;
      Locked &operator=(const Locked &) = delete;
      Slot &slot;
    };
    std::atomic<bool> lock_{false};
    std::atomic<bool> seen_{false};
    std::shared_ptr<Job> job_;
  };

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  static constexpr std::size_t kSlots = 16;

  explicit Pool(bool behind) {
    const std::size_t wanted = std::max(1u, std::thread::hardware_concurrency()) - 1;
    for (std::size_t i = 0; i < wanted; ++i) {
      try {
        std::thread([this, behind] {
          if (behind) workBehindTheWindow();
          serve();
        }).detach();
      } catch (...) {
        // No more threads to be had (std::system_error), or no memory for one more
        // (std::bad_alloc): the callers do the rest themselves.
        break;
      }
      ++threads_;
    }
  }

  // A free slot that now holds job, or none when every slot is taken (then the caller runs
  // its pieces alone, which gives the same result).
  Slot *publish(const std::shared_ptr<Job> &job) {
    if (threads_ == 0) return nullptr;
    for (Slot &slot : slots_)
      if (slot.take(job)) return &slot;
    return nullptr;
  }

  // A published job with pieces left to hand out, or none.
  std::shared_ptr<Job> findJob() {
    for (Slot &slot : slots_) {
      std::shared_ptr<Job> job = slot.job();
      if (job && !job->handedOut()) return job;
    }
    return nullptr;
  }

  void serve() {
    for (;;) {
      // Read before the slots are looked at: a job published after the look changes it, and
      // the wait below then returns at once.
      const std::uint32_t seen = published_.load(std::memory_order_acquire);
      if (const std::shared_ptr<Job> job = findJob()) {
        job->runPieces();
        continue;
      }
      published_.wait(seen, std::memory_order_acquire);
    }
  }

  std::array<Slot, kSlots> slots_;
  std::atomic<std::uint32_t> published_{0};  // how many jobs have been published, for the wake-up
  std::size_t threads_ = 0;
};

}  // namespace

void adviseHugePages(char *data, std::size_t size) {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
  if (size < 4 * kHuge) return;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1), end = (at + size) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(data + (begin - at), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void readyRoom(char *data, std::size_t size, const WorkControl *control) {
  checkpoint(control);
  constexpr std::uintptr_t kPage = 4096, kHuge = std::uintptr_t(2) << 20;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  // Whole pages only: the pages at either end are shared with other memory.
  const std::uintptr_t begin = (at + kPage - 1) & ~(kPage - 1), end = (at + size) & ~(kPage - 1);
  if (end <= begin) return;
  adviseHugePages(data, size);
  // Pieces of whole huge pages, of 2 MiB at least, four per processor (for a busy machine).
  const std::size_t pieces = piecesFor(end - begin, kHuge, 64, 4);
  if (pieces < 2) return;
  std::vector<std::uintptr_t> cuts{begin};
  for (const std::size_t cut : evenCuts(end - begin, pieces))
    cuts.push_back(std::max(cuts.back(), (begin + cut) & ~(kHuge - 1)));
  cuts.push_back(end);
  // Each page is written once, with the byte it holds, so that its page fault comes now. A
  // page fault holds the lock of this range alone, where a request to map the pages
  // (MADV_POPULATE_WRITE) holds the process's whole map of memory while it fills its range:
  // any thread that maps memory meanwhile (the window's, as it paints) then waits, for
  // seconds where memory is short and huge pages are gathered.
  constexpr std::uintptr_t kStep = std::uintptr_t(8) << 20;
  forEachPiece(pieces, [&](std::size_t i) {
    for (std::uintptr_t from = cuts[i]; from < cuts[i + 1]; from += kStep) {
      checkpoint(control);
      for (std::uintptr_t page = from; page < std::min(cuts[i + 1], from + kStep); page += kPage) {
        volatile char *byte = data + (page - at);
        *byte = *byte;
      }
    }
  });
}

void releaseAside(TextBytes &&bytes) noexcept {
  constexpr std::size_t kAsideFrom = std::size_t(16) << 20;
  if (bytes.capacity() < kAsideFrom) {
    bytes = TextBytes();
    return;
  }
  try {
    std::thread([doomed = std::move(bytes)]() mutable {
      workBehindTheWindow();
      doomed = TextBytes();
    }).detach();
  } catch (...) {
    // No thread to be had (std::system_error), or no memory for one (std::bad_alloc): the
    // bytes went with the thread's work, here.
  }
}

void releaseAside(std::string &&bytes) noexcept {
  TextBytes taken(std::move(bytes));
  bytes.clear();
  releaseAside(std::move(taken));
}

void forEachPiece(std::size_t count, const std::function<void(std::size_t)> &work) {
  if (count == 0) return;
  if (count == 1) {
    work(0);
    return;
  }
  Pool::instance().run(count, work);
}

void forEachPieceReading(std::size_t count, const std::function<void(std::size_t)> &work) {
  if (count == 0) return;
  if (count == 1) {
    work(0);
    return;
  }
  Pool::readers().run(count, work);
}

}  // namespace parallel
