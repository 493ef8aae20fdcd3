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

// Writes the result to the file as the filter tells that its first bytes are written, on a
// thread of its own, so that little of the write is left once the filter is done.
class Writer {
 public:
  Writer(int fd, const char *data) : fd_(fd), data_(data), thread_([this] { run(); }) {}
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

  // The first n bytes at data are written and stay as they are until finish() has returned.
  void tell(std::size_t n) {
    {
      const std::lock_guard lock(mutex_);
      ready_ = std::max(ready_, n);
    }
    moved_.notify_one();
  }
  // Writes what is left of the first n bytes and waits for it; raises what the writes raised.
  void finish(std::size_t n = 0) {
    std::unique_lock lock(mutex_);
    ready_ = std::max(ready_, n);
    finishing_ = true;
    moved_.notify_one();
    written_.wait(lock, [&] { return done_; });
    if (!error_.empty()) {
      const std::string error = std::move(error_);
      error_.clear();
      throw std::runtime_error(error);
    }
  }

 private:
  void run() {
    std::size_t offset = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      moved_.wait(lock, [&] { return offset < ready_ || finishing_; });
      if (offset == ready_) break;
      const std::string_view bytes(data_ + offset, ready_ - offset);
      lock.unlock();
      try {
        // The file's room is taken at once, which spares the file system its work on every
        // block as the bytes come (where the call is known; the write does without it).
        (void)::fallocate(fd_, 0, off_t(offset), off_t(bytes.size()));
        if (error_.empty()) writeAll(fd_, bytes);
      } catch (const std::exception &error) {
        error_ = error.what();
      }
      offset += bytes.size();
      lock.lock();
    }
    done_ = true;
    written_.notify_all();
  }

  int fd_;
  const char *data_;
  std::mutex mutex_;
  std::condition_variable moved_, written_;
  std::size_t ready_ = 0;
  bool finishing_ = false, done_ = false;
  std::string error_;  // set by the writing thread alone while it writes
  std::thread thread_;
};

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
    // As OK does, into room that the pieces' threads write first, and which holds every line
    // the text could give (each line and its CR LF, half as much again where lines of one
    // byte end in a lone CR or LF), so that it is never moved while the writer reads it and
    // each piece's lines go into place as soon as those before it are known.
    TextBytes result = TextBytes::withRoom(text.size() + text.size() / 2 + 2);
    parallel::adviseHugePages(result.data(), result.capacity());
    {
      Writer writer(out, result.data());
      appendFilteredLines(text, word, result, nullptr, [&](std::size_t n) { writer.tell(n); });
      add(spent.filter, mark);
      writer.finish(result.size());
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
