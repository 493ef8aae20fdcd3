#include "core/growingindex.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <utility>

#include "core/filesource.h"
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
  thread_ = std::thread([this, part = std::move(first)]() mutable { run(std::move(part)); });
}

GrowingIndex::~GrowingIndex() {
  control_.requestStop();
  changed_.notify_all();
  thread_.join();
}

void GrowingIndex::run(TextBuffer::Growth part) {
  try {
    // The batch the next part is made of, and the scan of the batch after it, which reads
    // and maps the file while the part is made (each on the threads of the pool).
    std::shared_ptr<const FileSource::Batch> batch;
    std::future<std::shared_ptr<const FileSource::Batch>> ahead;
    const auto scanNext = [this] { return source_->scanBatch(batchBytes_, &control_); };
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
      if (ahead.valid())
        batch = ahead.get();
      else if (!source_->complete())
        batch = scanNext();
      else
        batch.reset();
      // What Open scanned in hand: the batch holds its last page, where this part starts.
      if (!handReleased) source_->releaseHand();
      handReleased = true;
      const bool last = !batch || batch->last;
      const std::int64_t available = batch ? batch->shownEnd : original_->size();
      if (!last) ahead = std::async(std::launch::async, scanNext);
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
