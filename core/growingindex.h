#pragma once
// GrowingIndex: the rest of a document kept on disk scanned and indexed on a thread of its
// own while the document is read and edited. The thread scans the file a batch at a time
// and makes, from the pages the scan has in hand, the part of the text's index that follows
// the one before (TextBuffer::Growth); it never touches the text. The text's thread takes
// the parts made (takeParts) and appends them itself, a few at a time, when it suits it.
//
// The thread stops when the last part is made, when the scan or the index fails (the error
// is kept: error()), and when the index is destroyed (a stop, then a join).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/codec.h"
#include "core/textbuffer.h"
#include "core/workcontrol.h"

class FileSource;
class TextOriginal;

class GrowingIndex {
 public:
  // Makes first (prepared, not made) and the parts after it of original, whose pages source
  // scans, batchBytes of the file at a time.
  GrowingIndex(std::shared_ptr<FileSource> source, std::shared_ptr<const TextOriginal> original,
               TextBuffer::Growth first, std::int64_t batchBytes);
  ~GrowingIndex();
  GrowingIndex(const GrowingIndex &) = delete;
  GrowingIndex &operator=(const GrowingIndex &) = delete;

  // The parts made since the last call, in order.
  std::vector<TextBuffer::Growth> takeParts();
  const std::shared_ptr<FileSource> &source() const { return source_; }
  const std::shared_ptr<const TextOriginal> &original() const { return original_; }
  std::int64_t batchBytes() const { return batchBytes_; }
  // Whether the thread has ended: the last part made, or failed.
  bool ended() const;
  // What the thread failed with, or null.
  std::exception_ptr error() const;
  // The file bytes scanned so far, of fileSize().
  std::int64_t scannedBytes() const;
  std::int64_t fileSize() const;
  // The encoding the pages scanned so far choose (see FileSource::encoding).
  TextEncoding encoding(TextEncoding asciiEncoding) const;

  // Waits until the thread has ended; control hears the file bytes scanned and may stop the
  // wait (WorkCancelled), which leaves the thread going.
  void waitUntilEnded(WorkControl &control);

  // While held, the thread makes no part after the one it is making (for tests: the first
  // screen shown before the index ends).
  static void holdForTesting(bool held);
  // While held, lets count more parts be made (for tests: parts made one at a time, in step
  // with the text's thread, however the threads are scheduled). A hold set or released
  // forgets the parts let through.
  static void letPartsThroughForTesting(int count);
  // The thread waits this long before it makes each part (for tests: an index that takes a
  // while whatever the size of the file); 0: not at all.
  static void setPartDelayForTesting(std::chrono::milliseconds delay);

 private:
  void run(TextBuffer::Growth part);

  std::shared_ptr<FileSource> source_;
  std::shared_ptr<const TextOriginal> original_;
  const std::int64_t batchBytes_;
  WorkControl control_;  // the thread's: a stop ends it
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<TextBuffer::Growth> made_;
  bool ended_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};
