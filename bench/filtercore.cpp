// The filter on its own, as a command-line tool like grep: reads a file as Open does (the
// program's reader and loader, line breaks made CR LF), keeps the lines that pass the word
// test with the program's filter, as OK does, and writes them to a file.
//   filter_core [--phases] FILE WORD OUT
// WORD is given in UTF-8 and searched as its Windows-1251 bytes. It holds the whole file, as
// the window does. --phases prints the time spent in each step to stderr. It is plain C++
// (FileReader, which the window's TextFileReader reads through, and nothing of Qt), linked
// statically, so that it starts as a system tool does.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/codec.h"
#include "core/filereader.h"
#include "core/parallel.h"
#include "core/textloader.h"
#include "processing/wordfilter.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Phases {
  double read = 0, filter = 0, write = 0;
};

void add(double &phase, Clock::time_point &mark) {
  const auto now = Clock::now();
  phase += std::chrono::duration<double, std::milli>(now - mark).count();
  mark = now;
}

void writeAll(int fd, std::string_view bytes) {
  const char *p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) throw std::runtime_error("write failed");
    p += n;
    left -= std::size_t(n);
  }
}

// The document is filtered in a few parts, one after another, each cut on a line boundary
// and filtered as OK filters a text (in pieces on every processor): each part's lines are
// written to the file while the next part is filtered, so that little of the write is left
// once the filter is done. The lines are the same: a line lies in one part, and the parts'
// results follow one another in order.
constexpr std::size_t kParts = 4;
constexpr std::size_t kPartFrom = std::size_t(16) << 20;  // a smaller text is one part

// Writes the parts' results, in order, as they are handed over, on a thread of its own.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Writer() {
    try {
      finish();
    } catch (const std::exception &) {
      // Left behind by a failure that is being raised already.
    }
    thread_.join();
  }
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

  // bytes stay where they are, unchanged, until finish() has returned.
  void hand(std::string_view bytes) {
    {
      const std::lock_guard lock(mutex_);
      handed_.push_back(bytes);
    }
    ready_.notify_one();
  }
  // Waits for everything handed over to be written; raises what the writes raised.
  void finish() {
    std::unique_lock lock(mutex_);
    finishing_ = true;
    ready_.notify_one();
    written_.wait(lock, [&] { return done_; });
    if (!error_.empty()) {
      const std::string error = std::move(error_);
      error_.clear();
      throw std::runtime_error(error);
    }
  }

 private:
  void run() {
    std::size_t next = 0, offset = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return next < handed_.size() || finishing_; });
      if (next == handed_.size()) break;
      const std::string_view bytes = handed_[next++];
      lock.unlock();
      try {
        // The file's room is taken at once, which spares the file system its work on every
        // block as the bytes come (where the call is known; the write does without it).
        if (!bytes.empty()) (void)::fallocate(fd_, 0, off_t(offset), off_t(bytes.size()));
        if (error_.empty()) writeAll(fd_, bytes);
        offset += bytes.size();
      } catch (const std::exception &error) {
        error_ = error.what();
      }
      lock.lock();
    }
    done_ = true;
    written_.notify_all();
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable ready_, written_;
  std::vector<std::string_view> handed_;
  bool finishing_ = false, done_ = false;
  std::string error_;  // set by the writing thread alone while it writes
  std::thread thread_;
};

// Asks for huge pages for the room of a large result, as the filter does for room of its
// own (parallel::readyRoom): the parts' shares of it are each too small to ask on their own.
void adviseHugePages(char *data, std::size_t size) {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1), end = (at + size) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(data + (begin - at), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace

int main(int argc, char **argv) {
  const bool phases = argc == 5 && std::strcmp(argv[1], "--phases") == 0;
  if (argc != 4 && !phases) {
    std::fprintf(stderr, "usage: %s [--phases] FILE WORD OUT\n", argv[0]);
    return 2;
  }
  char **args = argv + (phases ? 2 : 1);
  try {
    Phases spent;
    auto mark = Clock::now();
    const std::string word = codec::utf8ToCp1251(args[1]);
    FileReader reader(args[0]);
    const int out = ::open(args[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("cannot create the output file");
    // As Open does: the whole file read and made CR LF (in pieces at once).
    const LoadedDocument doc = loadDocumentAtOnce(reader, TextEncoding::Windows1251);
    add(spent.read, mark);
    const std::string_view text = doc.bytes.view();
    std::vector<std::size_t> starts{0};
    if (text.size() >= kPartFrom) starts = parallel::lineStarts(text, parallel::evenCuts(text.size(), kParts));
    // The parts' results follow one another in one room that holds every line of the text
    // at most (each line and its CR LF), so that nothing is moved while the writer reads.
    TextBytes result = TextBytes::withRoom(text.size() + 2);
    adviseHugePages(result.data(), result.capacity());
    {
      Writer writer(out);
      for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
        const std::size_t from = result.size();
        // As OK does, into room that the pieces' threads write first.
        appendFilteredLines(text.substr(starts[i], end - starts[i]), word, result);
        writer.hand(result.view().substr(from));
      }
      add(spent.filter, mark);
      writer.finish();
    }
    add(spent.write, mark);
    if (::close(out) != 0) throw std::runtime_error("cannot write the output file");
    if (phases)
      std::fprintf(stderr, "read and line breaks %.1f ms, filter %.1f ms, the rest of the write %.1f ms\n", spent.read,
                   spent.filter, spent.write);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "filter_core: %s\n", error.what());
    return 1;
  } catch (const FileReader::Error &error) {
    std::fprintf(stderr, "filter_core: cannot read the file (%s)\n",
                 error.error ? std::strerror(error.error) : "not a regular file, too large or changed");
    return 1;
  }
  return 0;
}
