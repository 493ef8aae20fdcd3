// The filter on its own, as a command-line tool like grep: reads a file as Open does (the
// program's reader and loader, line breaks made CR LF), keeps the lines that pass the word
// test with the program's filter, as OK does, and writes them to a file.
//   filter_core [--phases] FILE WORD OUT
// WORD is given in UTF-8 and searched as its Windows-1251 bytes. It holds the whole file, as
// the window does. --phases prints the time spent in each step to stderr. It is plain C++
// (FileReader, which the window's TextFileReader reads through, and nothing of Qt), linked
// statically, so that it starts as a system tool does.
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/codec.h"
#include "core/filereader.h"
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
    // As Open and OK do: the whole file read and made CR LF (in pieces at once), then the
    // filter over it (cut among the processors).
    const LoadedDocument doc = loadDocumentAtOnce(reader, TextEncoding::Windows1251);
    add(spent.read, mark);
    // The result in room not set first: the pieces' threads are the first to write it.
    TextBytes result;
    appendFilteredLines(doc.bytes, word, result);
    add(spent.filter, mark);
    // The file's room is taken at once, which spares the file system its work on every
    // block as the bytes come (where the call is known; the write does without it).
    if (!result.empty()) (void)::fallocate(out, 0, 0, off_t(result.size()));
    writeAll(out, result.view());
    add(spent.write, mark);
    if (::close(out) != 0) throw std::runtime_error("cannot write the output file");
    if (phases)
      std::fprintf(stderr, "read and line breaks %.1f ms, filter %.1f ms, write %.1f ms\n", spent.read, spent.filter,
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
