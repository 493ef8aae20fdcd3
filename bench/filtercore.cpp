// The filter on its own, as a command-line tool like grep: reads a file through the
// program's reader, keeps the lines that pass the word test with the program's filter, as
// OK does, and writes them to a file.
//   filter_core [--phases] FILE WORD OUT
// WORD is given in UTF-8 and searched as its Windows-1251 bytes. The whole file is read at
// once, as the window holds it. --phases prints the time spent in each step to stderr. It is
// plain C++ (FileReader, which the window's TextFileReader reads through, and nothing of Qt),
// linked statically, so that it starts as a system tool does.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

// Writes the result to the file on a thread of its own, part after part, each the lines of
// one part of the text in a buffer, as the filter tells that their first bytes are written,
// so that little of the write is left once the filter is done.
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

  // The first n bytes of part (0, 1, ... in turn) are written at data, and stay as they are
  // until written(part) has returned; whole: they are all of it.
  void tell(std::size_t part, const char *data, std::size_t n, bool whole = false) {
    {
      const std::lock_guard lock(mutex_);
      if (parts_.size() <= part) parts_.resize(part + 1);
      Part &told = parts_[part];
      told.data = data;
      told.ready = std::max(told.ready, n);
      told.whole = told.whole || whole;
    }
    moved_.notify_one();
  }
  // Waits until part is in the file (or the writes have failed), so that its buffer may be
  // filled again.
  void written(std::size_t part) {
    std::unique_lock lock(mutex_);
    written_.wait(lock, [&] { return writtenParts_ > part || stopped_; });
  }
  // Waits until every part told whole is in the file; raises what the writes raised.
  void finish() {
    std::unique_lock lock(mutex_);
    finishing_ = true;
    moved_.notify_one();
    written_.wait(lock, [&] { return stopped_; });
    if (!error_.empty()) {
      const std::string error = std::move(error_);
      error_.clear();
      throw std::runtime_error(error);
    }
  }

 private:
  struct Part {
    const char *data = nullptr;
    std::size_t ready = 0;
    bool whole = false;
  };

  void run() {
    std::size_t offset = 0;   // in the part being written
    std::int64_t inFile = 0;  // the bytes in the file
    std::unique_lock lock(mutex_);
    for (;;) {
      auto next = [&] {
        const std::size_t p = writtenParts_;
        return p < parts_.size() && (offset < parts_[p].ready || parts_[p].whole);
      };
      moved_.wait(lock, [&] { return next() || finishing_; });
      if (!next() || !error_.empty()) break;
      const Part part = parts_[writtenParts_];
      if (offset == part.ready) {
        ++writtenParts_;
        offset = 0;
        written_.notify_all();
        continue;
      }
      lock.unlock();
      const std::string_view bytes(part.data + offset, part.ready - offset);
      try {
        // The file's room is taken at once, which spares the file system its work on every
        // block as the bytes come (where the call is known; the write does without it).
        (void)::fallocate(fd_, 0, off_t(inFile), off_t(bytes.size()));
        writeAll(fd_, bytes);
      } catch (const std::exception &error) {
        lock.lock();
        error_ = error.what();
        break;
      }
      offset += bytes.size();
      inFile += std::int64_t(bytes.size());
      lock.lock();
    }
    stopped_ = true;
    written_.notify_all();
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable moved_, written_;
  std::vector<Part> parts_;
  std::size_t writtenParts_ = 0;
  bool finishing_ = false, stopped_ = false;
  std::string error_;
  std::thread thread_;
};

// The parts of the text filtered one after another: a small first one, so that the writer
// starts soon, then larger ones, each cut among the processors. Their lines go into a few
// buffers in turn, each filled again once the writer is done with it, so that the system
// sets few pages of the result to zeros, a few parts' worth.
constexpr std::size_t kFirstPart = std::size_t(4) << 20, kPart = std::size_t(8) << 20;
constexpr std::size_t kBuffers = 3;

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
    // The file is read where it lies in the system's cache, as grep reads it. Open would make
    // its line breaks CR LF first; the filter gives for a line ended by a lone CR or LF what
    // it gives for one ended by CR LF, so the lines written are the same.
    const FileMapping file = reader.map();
    const std::string_view text = file.view();
    add(spent.read, mark);
    std::vector<std::size_t> cuts;
    for (std::size_t at = kFirstPart; at < text.size(); at += kPart) cuts.push_back(at);
    const std::vector<std::size_t> starts = parallel::lineStarts(text, cuts);
    std::vector<TextBytes> buffers(std::min(kBuffers, starts.size()));
    {
      Writer writer(out);
      for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::string_view part =
            text.substr(starts[i], (i + 1 < starts.size() ? starts[i + 1] : text.size()) - starts[i]);
        // As OK does, into room that the pieces' threads write first, and which holds every
        // line of the part at most (each line and its CR LF).
        TextBytes &lines = buffers[i % buffers.size()];
        if (i >= buffers.size()) writer.written(i - buffers.size());
        if (lines.capacity() < part.size() + 2) lines = TextBytes::withRoom(std::max(kPart, part.size()) + 2);
        lines.setSize(0);
        appendFilteredLines(part, word, lines, nullptr, [&](std::size_t n) { writer.tell(i, lines.data(), n); });
        writer.tell(i, lines.data(), lines.size(), true);
      }
      add(spent.filter, mark);
      writer.finish();
    }
    add(spent.write, mark);
    if (::close(out) != 0) throw std::runtime_error("cannot write the output file");
    if (phases)
      std::fprintf(stderr, "map %.1f ms, filter %.1f ms, the rest of the write %.1f ms\n", spent.read, spent.filter,
                   spent.write);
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
