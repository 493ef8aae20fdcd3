// The filter on its own, as a command-line tool like grep: reads a file with the program's
// reader, makes its line breaks CR LF as opening it would, keeps the lines that pass the
// word test with the program's filter (which cuts each piece among the processors) and
// writes them to a file.
//   filter_core [--phases] FILE WORD OUT
// WORD is given in UTF-8 and searched as its Windows-1251 bytes. Like grep, it reads and
// writes in pieces of whole lines, so it holds one piece at a time. --phases prints the
// time spent in each step to stderr.
#include <fcntl.h>
#include <unistd.h>
#include <QString>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/codec.h"
#include "core/textfile.h"
#include "core/textformat.h"
#include "processing/wordfilter.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Phases {
  double read = 0, breaks = 0, filter = 0, write = 0;
};

void add(double &phase, Clock::time_point &mark) {
  const auto now = Clock::now();
  phase += std::chrono::duration<double, std::milli>(now - mark).count();
  mark = now;
}

void writeAll(int fd, const std::string &bytes) {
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
    TextFileReader reader(QString::fromLocal8Bit(args[0]));
    const int out = ::open(args[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("cannot create the output file");
    // Pieces large enough for the filter to cut each among the processors.
    constexpr std::size_t kPiece = std::size_t(16) << 20;
    std::string buffer(kPiece, '\0');
    std::string normalized;
    std::string result;
    std::size_t held = 0;  // bytes of an unfinished last line kept from the previous piece
    for (bool more = true; more;) {
      if (buffer.size() - held < kPiece / 2) buffer.resize(buffer.size() * 2);  // a very long line
      const std::size_t n = reader.read(buffer.data() + held, buffer.size() - held);
      add(spent.read, mark);
      more = n != 0;
      const std::size_t have = held + n;
      // Whole lines only, except at the end: up to the last LF.
      std::size_t cut = have;
      if (more) {
        const void *lf = ::memrchr(buffer.data(), '\n', have);
        cut = lf ? std::size_t(static_cast<const char *>(lf) - buffer.data()) + 1 : 0;
      }
      std::string_view piece(buffer.data(), cut);
      if (!hasOnlyCrLfBreaks(piece)) {
        normalized = normalizeLineBreaks(piece);
        piece = normalized;
      }
      add(spent.breaks, mark);
      result.clear();
      appendFilteredLines(piece, word, result);
      add(spent.filter, mark);
      writeAll(out, result);
      add(spent.write, mark);
      held = have - cut;
      std::memmove(buffer.data(), buffer.data() + cut, held);
    }
    if (::close(out) != 0) throw std::runtime_error("cannot write the output file");
    if (phases)
      std::fprintf(stderr, "read %.1f ms, line breaks %.1f ms, filter %.1f ms, write %.1f ms\n", spent.read,
                   spent.breaks, spent.filter, spent.write);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "filter_core: %s\n", error.what());
    return 1;
  }
  return 0;
}
