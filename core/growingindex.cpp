#include "core/growingindex.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/filesource.h"
#include "core/parallel.h"
#include "core/textoriginal.h"

namespace {
std::atomic<bool> heldForTesting{false};
std::atomic<int> partsLetThroughForTesting{0};
std::atomic<std::int64_t> partDelayMsForTesting{0};
// A part the text has not taken takes in those made after it up to this much of the text,
// so that the text appends what came meanwhile in few steps, none of them long.
constexpr std::int64_t kJoinedBytes = std::int64_t(128) << 20;
}  // namespace

void GrowingIndex::holdForTesting(bool held) {
  partsLetThroughForTesting.store(0, std::memory_order_relaxed);
  heldForTesting.store(held, std::memory_order_release);
}

void GrowingIndex::letPartsThroughForTesting(int count) {
  partsLetThroughForTesting.fetch_add(count, std::memory_order_acq_rel);
}

void GrowingIndex::setPartDelayForTesting(std::chrono::milliseconds delay) {
  partDelayMsForTesting.store(delay.count(), std::memory_order_relaxed);
}

GrowingIndex::GrowingIndex(std::shared_ptr<FileSource> source, std::shared_ptr<const TextOriginal> original,
                           TextBuffer::Growth first, std::int64_t batchBytes)
    : source_(std::move(source)), original_(std::move(original)), batchBytes_(batchBytes) {
  thread_ = std::thread([this, part = std::move(first)]() mutable {
    parallel::workBehindTheWindow();
    run(std::move(part));
  });
}

GrowingIndex::~GrowingIndex() {
  control_.requestStop();
  changed_.notify_all();
  thread_.join();
}

namespace {
// The batches of a source scanned on a thread of its own, up to kAhead of them ahead of the
// one taken last, so that the disk and the scan's threads go on while a part is made and
// the index's threads go on while a batch is scanned, each at its own pace. A stop (through
// control) or an error of the scan is raised by take once the batches before it are taken.
class ScanAhead {
 public:
  static constexpr std::size_t kAhead = 2;
  ScanAhead(FileSource &source, std::int64_t batchBytes, WorkControl &control)
      : thread_([this, &source, batchBytes, &control] { scan(source, batchBytes, control); }) {}
  ~ScanAhead() {
    {
      std::lock_guard lock(mutex_);
      leaving_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ScanAhead(const ScanAhead &) = delete;
  ScanAhead &operator=(const ScanAhead &) = delete;

  std::shared_ptr<const FileSource::Batch> take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || error_; });
    if (ready_.empty()) std::rethrow_exception(error_);
    std::shared_ptr<const FileSource::Batch> batch = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    changed_.notify_all();
    return batch;
  }

 private:
  void scan(FileSource &source, std::int64_t batchBytes, WorkControl &control) {
    try {
      for (;;) {
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return ready_.size() < kAhead || leaving_; });
          if (leaving_) return;
        }
        std::shared_ptr<const FileSource::Batch> batch = source.scanBatch(batchBytes, &control);
        const bool last = batch->last;
        {
          std::lock_guard lock(mutex_);
          ready_.push_back(std::move(batch));
        }
        changed_.notify_all();
        if (last) return;
      }
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        error_ = std::current_exception();
      }
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<const FileSource::Batch>> ready_;
  std::exception_ptr error_;
  bool leaving_ = false;
  std::thread thread_;
};
}  // namespace

void GrowingIndex::run(TextBuffer::Growth part) {
  try {
    // The batch the next part is made of, from the scan that reads and maps the file ahead
    // of the parts (on the threads of a pool of its own) while they are made.
    std::shared_ptr<const FileSource::Batch> batch;
    std::optional<ScanAhead> ahead;
    if (!source_->complete()) ahead.emplace(*source_, batchBytes_, control_);
    bool handReleased = false;
    for (;;) {
      while (heldForTesting.load(std::memory_order_acquire)) {
        int let = partsLetThroughForTesting.load(std::memory_order_acquire);
        if (let > 0 && partsLetThroughForTesting.compare_exchange_strong(let, let - 1, std::memory_order_acq_rel))
          break;
        control_.checkpoint();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (const std::int64_t delay = partDelayMsForTesting.load(std::memory_order_relaxed); delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        control_.checkpoint();
      }
      if (ahead)
        batch = ahead->take();
      else
        batch.reset();
      // What Open scanned in hand: the batch holds its last page, where this part starts.
      if (!handReleased) source_->releaseHand();
      handReleased = true;
      const bool last = !batch || batch->last;
      const std::int64_t available = batch ? batch->shownEnd : original_->size();
      part.make(available, last, &control_);
      // The pages of the last part are read no more: they go (and the memory of the scan
      // with them) before the text hears of the end.
      if (last) {
        batch.reset();
        source_->releaseHand();
      }
      std::optional<TextBuffer::Growth> next;
      if (!last) next.emplace(part.next());
      {
        // A part the text has not taken yet takes this one in (up to kJoinedBytes): the
        // text appends what came meanwhile in few steps.
        std::lock_guard lock(mutex_);
        if (made_.empty() || made_.back().end() - made_.back().from() >= kJoinedBytes)
          made_.push_back(std::move(part));
        else
          made_.back().join(std::move(part));
        ended_ = last;
      }
      changed_.notify_all();
      if (last) break;
      part = std::move(*next);
    }
  } catch (const WorkCancelled &) {
    source_->releaseHand();
    std::lock_guard lock(mutex_);
    ended_ = true;
  } catch (...) {
    source_->releaseHand();
    std::lock_guard lock(mutex_);
    error_ = std::current_exception();
    ended_ = true;
  }
  changed_.notify_all();
}

std::vector<TextBuffer::Growth> GrowingIndex::takeParts() {
  std::vector<TextBuffer::Growth> parts;
  std::lock_guard lock(mutex_);
  parts.reserve(made_.size());
  for (TextBuffer::Growth &part : made_) parts.push_back(std::move(part));
  made_.clear();
  return parts;
}

bool GrowingIndex::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::exception_ptr GrowingIndex::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::int64_t GrowingIndex::scannedBytes() const {
  return std::min(source_->fileSize(), std::int64_t(source_->scannedPages()) * std::int64_t(source_->pageSize()));
}

std::int64_t GrowingIndex::fileSize() const { return source_->fileSize(); }

TextEncoding GrowingIndex::encoding(TextEncoding asciiEncoding) const { return source_->encoding(asciiEncoding); }

void GrowingIndex::waitUntilEnded(WorkControl &control) {
  control.addTotal(fileSize());
  std::int64_t told = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    const std::int64_t scanned = scannedBytes();
    control.advance(scanned - told);
    told = scanned;
    if (ended_) return;
    lock.unlock();
    control.checkpoint();
    lock.lock();
    if (ended_) continue;
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
}
