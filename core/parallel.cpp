#include "core/parallel.h"

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace parallel {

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

// One call of forEachPiece: its pieces are handed out in order, to the pool's threads and
// to the caller, and the caller waits for the last to end.
struct Job {
  const std::function<void(std::size_t)> *work;
  std::size_t count;
  std::size_t next = 0;  // the first piece not handed out
  std::size_t left;      // the pieces not ended
  std::vector<std::exception_ptr> errors;
};

// Threads that wait for pieces of the jobs queued, oldest job first. They are never stopped:
// the pool lives as long as the process (its threads wait, doing nothing, when there is no
// work), so that no thread that outlives main() can find it destroyed.
class Pool {
 public:
  static Pool &instance() {
    static Pool *pool = new Pool();
    return *pool;
  }

  void run(std::size_t count, const std::function<void(std::size_t)> &work) {
    Job job{&work, count, 0, count, std::vector<std::exception_ptr>(count)};
    std::unique_lock lock(mutex_);
    queue_.push_back(&job);
    const std::size_t helpers = std::min(count - 1, threads_);
    if (helpers == threads_)
      work_.notify_all();
    else
      for (std::size_t i = 0; i < helpers; ++i) work_.notify_one();
    // The caller takes its own job's pieces until none is left to hand out, then waits for
    // those that other threads took.
    while (job.next < job.count) runOne(job, lock);
    done_.wait(lock, [&] { return job.left == 0; });
    lock.unlock();
    for (const std::exception_ptr &error : job.errors)
      if (error) std::rethrow_exception(error);
  }

 private:
  Pool() {
    const std::size_t wanted = std::max(1u, std::thread::hardware_concurrency()) - 1;
    for (std::size_t i = 0; i < wanted; ++i) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (...) {
        // No more threads to be had (std::system_error), or no memory for one more
        // (std::bad_alloc): the callers do the rest themselves.
        break;
      }
      ++threads_;
    }
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty(); });
      runOne(*queue_.front(), lock);
    }
  }

  // Hands out the job's next piece and runs it without the lock; the last piece handed out
  // takes the job off the queue, the last to end wakes its caller.
  void runOne(Job &job, std::unique_lock<std::mutex> &lock) {
    const std::size_t i = job.next++;
    if (job.next == job.count) queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
    lock.unlock();
    try {
      (*job.work)(i);
    } catch (...) {
      job.errors[i] = std::current_exception();
    }
    lock.lock();
    // The caller wakes only under the lock, so the job outlives this.
    if (--job.left == 0) done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job *> queue_;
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
    std::thread([doomed = std::move(bytes)]() mutable { doomed = TextBytes(); }).detach();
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

}  // namespace parallel
