// The document kept on disk: how fast its pages are mapped, from the page cache, and what
// the map costs. Makes (once) a file of ordinary lines, Cyrillic UTF-8 and Latin words with
// LF breaks, in a cache folder, warms it into the page cache and prints the best of a few
// runs of each figure.
//   filesource_bench [GiB (4)] [folder ($XDG_CACHE_HOME or ~/.cache, /kvarnel-bench)]
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/filesource.h"
#include "core/parallel.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string cacheFolder() {
  if (const char *cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) return std::string(cache) + "/kvarnel-bench";
  const char *home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.cache/kvarnel-bench";
}

// 64 MiB of lines of 0 to 14 words, Cyrillic and Latin, LF after each.
std::string lines() {
  static const char *const kWords[] = {"кот",   "скот",  "котёл", "вечер", "окно", "дорога", "берег", "сказал",
                                       "error", "value", "id",    "2026",  "GET",  "/index", "ok",    "user"};
  std::uint64_t state = 1251;
  const auto next = [&] {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  };
  std::string text;
  const std::size_t size = std::size_t(64) << 20;
  text.reserve(size + 256);
  while (text.size() < size) {
    const std::size_t count = next() % 15;
    for (std::size_t w = 0; w < count; ++w) {
      if (w) text += ' ';
      text += kWords[next() % 16];
    }
    text += '\n';
  }
  text.resize(size);
  text.back() = '\n';
  return text;
}

std::int64_t availableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::int64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit)
    if (key == "MemAvailable:") return kib << 10;
  return 0;
}

// Reads the whole file on every core, as the page cache gives it; returns the seconds.
double readAll(const std::string &path, std::int64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  const std::int64_t chunk = std::int64_t(1) << 20;
  std::atomic<std::int64_t> next{0};
  const Clock::time_point start = Clock::now();
  parallel::forEachPiece(threads, [&](std::size_t) {
    const auto buffer = std::make_unique_for_overwrite<char[]>(std::size_t(chunk));
    for (std::int64_t at; (at = next.fetch_add(chunk)) < size;)
      if (::pread(fd, buffer.get(), std::size_t(chunk), at) < 0) return;
  });
  const double seconds = secondsSince(start);
  ::close(fd);
  return seconds;
}

}  // namespace

int main(int argc, char **argv) {
  const double gib = argc > 1 ? std::atof(argv[1]) : 4.0;
  const std::string folder = argc > 2 ? argv[2] : cacheFolder();
  const std::int64_t chunk = std::int64_t(64) << 20;
  const std::int64_t size =
      std::max<std::int64_t>(1, std::int64_t(gib * double(std::int64_t(1) << 30)) / chunk) * chunk;
  QDir().mkpath(QString::fromStdString(folder));
  const std::string path = folder + "/filesource-" + std::to_string(size >> 20) + "MiB.txt";

  if (QFileInfo(QString::fromStdString(path)).size() != size) {
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0 ||
        std::int64_t(fs.f_bavail) * std::int64_t(fs.f_frsize) < size + size / 4) {
      std::fprintf(stderr, "not enough free disk in %s for a file of %lld MiB\n", folder.c_str(),
                   static_cast<long long>(size >> 20));
      return 1;
    }
    std::printf("making %s\n", path.c_str());
    std::fflush(stdout);
    const std::string text = lines();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::int64_t at = 0; at < size && out; at += chunk) out.write(text.data(), std::streamsize(text.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  if (availableMemory() < size + (std::int64_t(1) << 30))
    std::printf("note: %lld MiB of memory free, less than the file and 1 GiB: it is read partly from disk\n",
                static_cast<long long>(availableMemory() >> 20));

  const double gb = double(size) / 1e9;
  double read = 1e30, scan = 1e30, pages = 1e30, first = 1e30;
  std::size_t mapBytes = 0, cacheBound = 0;
  readAll(path, size);  // into the page cache
  for (int run = 0; run < 5; ++run) {
    read = std::min(read, readAll(path, size));
    {
      // The first screen: open, the first MiB mapped, its first page read.
      const Clock::time_point start = Clock::now();
      FileSource source(QString::fromStdString(path));
      source.scanMore(std::int64_t(1) << 20);
      char screen[8192];
      source.read(0, sizeof screen, screen);
      first = std::min(first, secondsSince(start));
    }
    FileSource source(QString::fromStdString(path));
    const Clock::time_point start = Clock::now();
    source.scanAll();
    scan = std::min(scan, secondsSince(start));
    mapBytes = source.mapBytes();
    cacheBound = source.cacheBound();
    // Every page as shown, on every core, as the filter reads: through the cache, which
    // holds a sliver of them.
    const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<std::size_t> next{0};
    std::atomic<std::int64_t> shown{0};
    const Clock::time_point readStart = Clock::now();
    parallel::forEachPiece(threads, [&](std::size_t) {
      std::int64_t mine = 0;
      for (std::size_t i; (i = next.fetch_add(1)) < source.pageCount();)
        mine += std::int64_t(source.shownPage(i)->size());
      shown += mine;
    });
    pages = std::min(pages, secondsSince(readStart));
    if (shown.load() != source.shownSize()) {
      std::fprintf(stderr, "read %lld bytes as shown, the map says %lld\n", static_cast<long long>(shown.load()),
                   static_cast<long long>(source.shownSize()));
      return 1;
    }
  }
  std::printf("file %.2f GB (%s), best of 5 runs from the page cache\n", gb, path.c_str());
  std::printf("  pread of the file on every core  %6.2f GB/s\n", gb / read);
  std::printf("  open to the first screen         %6.2f ms (goal <= 500)\n", first * 1e3);
  std::printf("  page map, whole file             %6.2f GB/s (goal >= 4)\n", gb / scan);
  std::printf("  every page as shown, every core  %6.2f GB/s\n", gb / pages);
  std::printf("  memory of the page map           %6.2f MiB per GB of file (cache of pages %zu MiB)\n",
              double(mapBytes) / double(1 << 20) / gb, cacheBound >> 20);
  return 0;
}
