#include "core/filesource.h"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "core/exceptions.h"
#include "core/parallel.h"
#include "core/textfile.h"
#include "core/textformat.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

[[noreturn]] void throwOpenError(const QString &path, const QString &reason) {
  throw EFOpenError(QStringLiteral("Cannot open file \"%1\". %2").arg(fileErrorPath(path), reason));
}

[[noreturn]] void throwReadError() { throw EReadError(QStringLiteral("Stream read error")); }

QString systemReason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// A page's flags in the map.
constexpr std::uint8_t kAfterCr = 1;      // the byte before the page is a CR
constexpr std::uint8_t kNonAscii = 2;     // FilePage::nonAscii
constexpr std::uint8_t kValidUtf8 = 4;    // FilePage::validUtf8
constexpr std::uint8_t kEndsInBreak = 8;  // its last byte is a CR or an LF
constexpr std::uint8_t kShownAsIs = 16;   // every CR and LF of it is in a CR LF inside it

// The largest page: its bytes as shown, twice as many at most, still fit 32 bits.
constexpr std::size_t kLargestPage = std::size_t(1) << 30;

inline bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The CRs, the LFs and the LFs right after a CR of [p, p + n); p[-1] is the byte before.
struct BreakCounts {
  std::size_t cr = 0, lf = 0, pairs = 0;
};

BreakCounts countBreaks(const char *p, std::size_t n) {
  BreakCounts counts;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i crs = _mm_set1_epi8('\r');
  const __m128i lfs = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (n - i >= 16) {
    // Each byte's counters count to 255 at most before they are summed.
    __m128i cr = zero, lf = zero, pairs = zero;
    const std::size_t rounds = std::min<std::size_t>((n - i) / 16, 255);
    for (std::size_t r = 0; r < rounds; ++r, i += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
      const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i - 1));
      const __m128i isLf = _mm_cmpeq_epi8(block, lfs);
      cr = _mm_sub_epi8(cr, _mm_cmpeq_epi8(block, crs));
      lf = _mm_sub_epi8(lf, isLf);
      pairs = _mm_sub_epi8(pairs, _mm_and_si128(isLf, _mm_cmpeq_epi8(before, crs)));
    }
    const auto sum = [&](__m128i v) {
      const __m128i s = _mm_sad_epu8(v, zero);
      return std::size_t(_mm_cvtsi128_si32(s)) + std::size_t(_mm_cvtsi128_si32(_mm_unpackhi_epi64(s, s)));
    };
    counts.cr += sum(cr);
    counts.lf += sum(lf);
    counts.pairs += sum(pairs);
  }
#endif
  for (; i < n; ++i) {
    counts.cr += p[i] == '\r';
    counts.lf += p[i] == '\n';
    counts.pairs += p[i] == '\n' && p[i - 1] == '\r';
  }
  return counts;
}

// A 64-bit fingerprint of a page's bytes, by which a page read again is known to be the
// page scanned (the rounds of xxHash64, four lanes at once).
constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ULL;

inline std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
inline std::uint64_t round64(std::uint64_t h, std::uint64_t w) { return rotl(h + w * kPrime2, 31) * kPrime1; }
inline std::uint64_t load64(const char *p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

std::uint64_t fingerprint(const char *p, std::size_t n) {
  std::uint64_t h[4] = {kPrime1 + kPrime2, kPrime2, 0, std::uint64_t(0) - kPrime1};
  std::size_t i = 0;
  for (; n - i >= 32; i += 32)
    for (std::size_t lane = 0; lane < 4; ++lane) h[lane] = round64(h[lane], load64(p + i + 8 * lane));
  std::uint64_t x = rotl(h[0], 1) + rotl(h[1], 7) + rotl(h[2], 12) + rotl(h[3], 18) + n;
  for (; n - i >= 8; i += 8) x = rotl(x ^ round64(0, load64(p + i)), 27) * kPrime1 + kPrime3;
  for (; i < n; ++i) x = rotl(x ^ (static_cast<unsigned char>(p[i]) * kPrime3), 11) * kPrime1;
  x ^= x >> 33;
  x *= kPrime2;
  x ^= x >> 29;
  x *= kPrime3;
  return x ^ (x >> 32);
}

// Reads n bytes at offset in full; false when the file ends first.
bool preadFully(int fd, std::int64_t offset, char *out, std::size_t n, std::atomic<std::int64_t> &counted) {
  counted.fetch_add(std::int64_t(n), std::memory_order_relaxed);
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, off_t(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      throwReadError();
    }
    if (got == 0) return false;
    out += got;
    n -= std::size_t(got);
    offset += got;
  }
  return true;
}

// The program's one inotify descriptor, shared by every file source: the close of one
// that has watched a file waits some milliseconds for the system, so it is made once and
// never closed. What happened to each file watched is counted; a source compares the count
// with the one it saw last.
class Watcher {
 public:
  // Null where inotify is not to be had.
  static Watcher *get() {
    static Watcher *const watcher = [] {
      const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      return fd < 0 ? nullptr : new Watcher(fd);
    }();
    return watcher;
  }

  // The count of what happens to the file at name from now on, and its watch in wd; null
  // when it cannot be watched. Two watches of one file share their count.
  std::shared_ptr<std::atomic<std::uint64_t>> watch(const char *name, int &wd) {
    std::lock_guard lock(mutex_);
    wd = ::inotify_add_watch(fd_, name, IN_MODIFY | IN_ATTRIB);
    if (wd < 0) return nullptr;
    Watch &watch = watches_[wd];
    if (!watch.events) watch.events = std::make_shared<std::atomic<std::uint64_t>>(0);
    ++watch.users;
    return watch.events;
  }

  void unwatch(int wd) {
    std::lock_guard lock(mutex_);
    const auto it = watches_.find(wd);
    if (it == watches_.end() || --it->second.users > 0) return;
    ::inotify_rm_watch(fd_, wd);
    watches_.erase(it);
  }

  // Counts the events that have come. A thread that finds another counting leaves it to
  // that one.
  void drain() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    alignas(struct inotify_event) char events[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, events, sizeof events);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        struct inotify_event event;
        std::memcpy(&event, events + at, sizeof event);
        at += ssize_t(sizeof event + event.len);
        if (event.mask & IN_Q_OVERFLOW) {
          // Events were lost: every file may have changed.
          for (auto &[wd, watch] : watches_) watch.events->fetch_add(1, std::memory_order_release);
          continue;
        }
        const auto it = watches_.find(event.wd);
        if (it != watches_.end()) it->second.events->fetch_add(1, std::memory_order_release);
      }
    }
  }

 private:
  explicit Watcher(int fd) : fd_(fd) {}
  struct Watch {
    std::shared_ptr<std::atomic<std::uint64_t>> events;
    int users = 0;
  };
  const int fd_;
  std::mutex mutex_;
  std::unordered_map<int, Watch> watches_;
};

// The bytes of pages and copies alive, and the most alive at once since the last reset.
std::atomic<std::size_t> heldBytes{0};
std::atomic<std::size_t> peakHeldBytes{0};

// A string of size bytes (to be filled) that counts in heldBytes while it lives.
std::shared_ptr<std::string> countedString(std::size_t size) {
  const std::size_t now = heldBytes.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = peakHeldBytes.load(std::memory_order_relaxed);
  while (now > peak && !peakHeldBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  try {
    return std::shared_ptr<std::string>(new std::string(size, '\0'), [size](const std::string *bytes) {
      heldBytes.fetch_sub(size, std::memory_order_relaxed);
      delete bytes;
    });
  } catch (...) {
    heldBytes.fetch_sub(size, std::memory_order_relaxed);
    throw;
  }
}

// Gives the memory that the allocator holds free in all its arenas back to the system.
void giveBackFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// The sources alive, which a save in place onto their file moves to the copy of its old text.
std::mutex sourcesMutex;
std::vector<FileSource *> sources;

}  // namespace

std::size_t FileSource::heldBytesForTesting() { return heldBytes.load(); }
std::size_t FileSource::peakHeldBytesForTesting() { return peakHeldBytes.load(); }
void FileSource::resetPeakHeldBytesForTesting() { peakHeldBytes.store(heldBytes.load()); }

namespace {
std::atomic<std::size_t> cacheBytesForTesting{0};
}

void FileSource::setCacheBytesForTesting(std::size_t bytes) { cacheBytesForTesting.store(bytes); }

FileSource::FileSource(const QString &path)
    : FileSource(path, [] {
        Options options;
        if (const std::size_t bytes = cacheBytesForTesting.load()) options.cacheBytes = bytes;
        return options;
      }()) {}

FileSource::FileSource(const QString &path, Options options)
    : path_(path),
      pageSize_(std::clamp<std::size_t>(options.pageSize, 1, kLargestPage)),
      cacheBytes_(options.cacheBytes),
      batchBytes_(std::max<std::int64_t>(1, options.batchBytes)),
      chunkBytes_(std::max<std::size_t>(1, options.chunkBytes)),
      spare_(std::make_shared<Spare>()) {
  const QByteArray name = QFile::encodeName(path);
  const QString notRegular = QStringLiteral("Not a regular file");
  struct stat st {};
  // Look first, so that a FIFO or socket is refused without opening it.
  if (::stat(name.constData(), &st) == 0 && !S_ISREG(st.st_mode)) throwOpenError(path, notRegular);
  fd_ = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) throwOpenError(path, systemReason(errno));
  try {
    if (::fstat(fd_, &st) != 0) throwOpenError(path, systemReason(errno));
    if (!S_ISREG(st.st_mode)) throwOpenError(path, notRegular);
    fileSize_ = st.st_size;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    mtimeSec_ = st.st_mtim.tv_sec;
    mtimeNsec_ = st.st_mtim.tv_nsec;
    seenSec_ = mtimeSec_;
    seenNsec_ = mtimeNsec_;
    pageCount_ = std::size_t((std::uint64_t(fileSize_) + pageSize_ - 1) / pageSize_);
    entries_.resize(pageCount_);
  } catch (...) {
    ::close(fd_);
    throw;
  }
  // inotify tells cheaply whether anything at all happened to the file, so that a read
  // looks at the file's size and time only then. It watches the name; where that is no
  // longer the file opened, or inotify is not to be had, every read looks.
  Watcher *const watcher = options.watchFile ? Watcher::get() : nullptr;
  if (watcher) {
    events_ = watcher->watch(name.constData(), watched_);
    struct stat named {};
    if (events_ && (::stat(name.constData(), &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev)) {
      watcher->unwatch(watched_);
      events_.reset();
    }
    if (events_) seenEvents_ = events_->load(std::memory_order_acquire);
  }
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::lock_guard lock(sourcesMutex);
  sources.push_back(this);
}

bool FileSource::readFully(std::int64_t offset, char *out, std::size_t n) {
  return preadFully(fd_, offset, out, n, bytesRead_);
}

FileSource::~FileSource() {
  {
    std::lock_guard lock(sourcesMutex);
    sources.erase(std::find(sources.begin(), sources.end(), this));
  }
  if (events_) Watcher::get()->unwatch(watched_);
  ::close(fd_);
}

void FileSource::readersOfFileMoveTo(int file, int copy) {
  struct stat st {};
  if (::fstat(file, &st) != 0) return;
  std::lock_guard lock(sourcesMutex);
  for (FileSource *source : sources)
    if (source->device_ == st.st_dev && source->inode_ == st.st_ino) source->readCopy(copy);
}

void FileSource::readCopy(int copy) {
  struct stat st {};
  // A copy without all of the document's bytes is no stand-in (nor ever one of this program).
  if (::fstat(copy, &st) != 0 || st.st_size < fileSize_) return;
  std::lock_guard lock(checkMutex_);
  // The same descriptor number reads the copy from here on, so that reads going on at once,
  // on the file or on the copy, read the same bytes; the pages read are checked as ever.
  if (::dup3(copy, fd_, O_CLOEXEC) < 0) return;
  mtimeSec_ = seenSec_ = st.st_mtim.tv_sec;
  mtimeNsec_ = seenNsec_ = st.st_mtim.tv_nsec;
}

std::uint32_t FileSource::pageLength(std::size_t index) const {
  const std::int64_t offset = std::int64_t(index) * std::int64_t(pageSize_);
  return std::uint32_t(std::min<std::int64_t>(std::int64_t(pageSize_), fileSize_ - offset));
}

void FileSource::fail() {
  changed_.store(true, std::memory_order_release);
  throw EFileChanged(QStringLiteral("Файл \"%1\" изменён другой программой: документ больше нельзя читать из него. "
                                    "Откройте файл снова")
                         .arg(fileErrorPath(path_)));
}

namespace {
// The LookOnce of this thread (0: none), each one numbered anew.
std::atomic<std::uint64_t> lookOnceCount{0};
thread_local std::uint64_t lookOnceNow = 0;
// Whether the pages this thread reads pass the cache by (PassCacheBy), and the last page it
// read so (the blocks of a page, read one after another, each ask for it).
thread_local bool passCacheBy = false;
struct PassedPage {
  const FileSource *source = nullptr;
  std::size_t index = 0;
  std::shared_ptr<const std::string> bytes;
};
thread_local PassedPage passedPage;

// The last copy of a view across a seam that this thread made inside its LookOnce, of
// FileOriginal original.
struct SeamCopy {
  std::uint64_t scope = 0;
  std::uint64_t original = 0;
  std::int64_t offset = 0;
  std::size_t length = 0;
  std::shared_ptr<const std::string> bytes;
};
thread_local SeamCopy seamCopy;

std::atomic<bool> clockFrozenForTesting{false};
std::atomic<std::int64_t> frozenNsForTesting{0};

std::int64_t steadyNs() {
  if (clockFrozenForTesting.load(std::memory_order_relaxed)) return frozenNsForTesting.load(std::memory_order_relaxed);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

FileSource::PassCacheBy::PassCacheBy() : outer_(passCacheBy) { passCacheBy = true; }
FileSource::PassCacheBy::~PassCacheBy() {
  passCacheBy = outer_;
  passedPage = {};
}

void FileSource::freezeClockForTesting(bool frozen) {
  clockFrozenForTesting.store(false, std::memory_order_relaxed);
  frozenNsForTesting.store(steadyNs(), std::memory_order_relaxed);
  clockFrozenForTesting.store(frozen, std::memory_order_relaxed);
}

void FileSource::advanceClockForTesting(int ms) {
  frozenNsForTesting.fetch_add(std::int64_t(ms) * 1000000, std::memory_order_relaxed);
}

FileSource::LookOnce::LookOnce() : outer_(lookOnceNow) {
  lookOnceNow = lookOnceCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

FileSource::LookOnce::~LookOnce() {
  if (seamCopy.scope == lookOnceNow) seamCopy = {};
  lookOnceNow = outer_;
}

void FileSource::checkUnchanged(std::size_t knownPages) {
  if (changed_.load(std::memory_order_acquire)) fail();
  const std::uint64_t scope = lookOnceNow;
  if (scope != 0 && lookedIn_.load(std::memory_order_relaxed) == scope &&
      steadyNs() - lookedAtNs_.load(std::memory_order_relaxed) < std::int64_t(kLookAgainMs) * 1000000)
    return;
  lookAtFile(knownPages);
  if (scope != 0) {
    lookedAtNs_.store(steadyNs(), std::memory_order_relaxed);
    lookedIn_.store(scope, std::memory_order_relaxed);
  }
}

void FileSource::lookAtFile(std::size_t knownPages) {
  if (events_) {
    Watcher::get()->drain();
    const std::uint64_t now = events_->load(std::memory_order_acquire);
    if (now == seenEvents_.load(std::memory_order_relaxed)) return;  // nothing happened
    // Events that come while the file is looked at below are looked at again next time.
    seenEvents_.store(now, std::memory_order_relaxed);
  }
  std::lock_guard lock(checkMutex_);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throwReadError();
  // What is appended is not the document's; a file that is shorter, or as long with a new
  // time, was cut or written over.
  const bool sameTime = st.st_mtim.tv_sec == mtimeSec_ && st.st_mtim.tv_nsec == mtimeNsec_;
  if (st.st_size < fileSize_ || (st.st_size == fileSize_ && !sameTime)) fail();
  // A longer file with a new time was appended to, or written over from its start with
  // more than it held: the first page tells, once for each new time.
  if (!sameTime && (st.st_mtim.tv_sec != seenSec_ || st.st_mtim.tv_nsec != seenNsec_) && knownPages > 0) {
    loadPage(0);
    seenSec_ = st.st_mtim.tv_sec;
    seenNsec_ = st.st_mtim.tv_nsec;
  }
}

FileSource::Entry FileSource::describePage(const char *p, std::size_t length, std::int64_t at, std::size_t available) {
  Entry entry{};
  const BreakCounts counts = countBreaks(p, length);
  entry.shownLength = std::uint32_t(length + counts.cr + counts.lf - 2 * counts.pairs);
  entry.breaks = std::uint32_t(counts.cr + counts.lf - counts.pairs);
  entry.fingerprint = fingerprint(p, length);
  std::uint8_t flags = 0;
  if (at > 0 && p[-1] == '\r') flags |= kAfterCr;
  const std::size_t inside = counts.pairs - ((flags & kAfterCr) && p[0] == '\n' ? 1 : 0);
  if (counts.cr == inside && counts.lf == inside) flags |= kShownAsIs;
  if (p[length - 1] == '\r' || p[length - 1] == '\n') flags |= kEndsInBreak;
  // Whole UTF-8 sequences: one cut by a seam is the page's it starts in.
  std::size_t u = 0, v = length;
  for (int k = 0; k < 3 && at > 0 && u < available && isContinuation(p[u]); ++k) ++u;
  for (int k = 0; k < 3 && v < available && isContinuation(p[v]); ++k) ++v;
  bool valid = true;
  if (u < v) {
    const std::string_view whole(p + u, v - u);
    if (codec::hasNonAscii(whole)) {
      flags |= kNonAscii;
      valid = codec::isValidUtf8(whole);
    }
  }
  if (valid) flags |= kValidUtf8;
  entry.flags = flags;
  return entry;
}

void FileSource::scanPage(std::size_t i, const char *p, std::size_t available) {
  entries_[i] = describePage(p, pageLength(i), std::int64_t(i) * std::int64_t(pageSize_), available);
}

void FileSource::scanRange(std::size_t first, std::size_t last, WorkControl *control, char *raw) {
  const std::size_t chunkPages = std::max<std::size_t>(1, chunkBytes_ / pageSize_);
  const std::size_t chunks = (last - first + chunkPages - 1) / chunkPages;
  const std::int64_t bytes = std::int64_t(last - first) * std::int64_t(pageSize_);
  const std::size_t threads = std::min(parallel::piecesFor(std::size_t(bytes), chunkBytes_, 64), chunks);
  const std::int64_t rangeBegin = std::int64_t(first) * std::int64_t(pageSize_);
  const std::int64_t rangeEnd = std::min(fileSize_, std::int64_t(last) * std::int64_t(pageSize_));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> shortRead{false};
  if (raw) {
    // Into the batch's memory, each chunk where it lies: the byte before the range and the
    // three after it are there already. The pages of a chunk that need bytes another chunk
    // reads (its first, whose byte before decides a pair, and those whose last sequence may
    // run on into the next chunk) are mapped once every chunk is read; the rest at once,
    // while their bytes are in the processor's cache.
    const std::int64_t readable = std::min(fileSize_, rangeEnd + 3);
    std::vector<std::uint8_t> waiting(last - first, 0);
    parallel::forEachPieceReading(threads, [&](std::size_t) {
      for (std::size_t chunk; (chunk = next.fetch_add(1)) < chunks && !shortRead.load(std::memory_order_relaxed);) {
        checkpoint(control);
        const std::size_t a = first + chunk * chunkPages, b = std::min(last, a + chunkPages);
        const std::int64_t begin = std::int64_t(a) * std::int64_t(pageSize_);
        const std::int64_t end = std::min(fileSize_, std::int64_t(b) * std::int64_t(pageSize_));
        if (!readFully(begin, raw + (begin - rangeBegin), std::size_t(end - begin))) {
          shortRead.store(true);
          return;
        }
        for (std::size_t i = a; i < b; ++i) {
          const std::int64_t at = std::int64_t(i) * std::int64_t(pageSize_);
          if ((i == a && a != first) || (b != last && at + std::int64_t(pageLength(i)) + 3 > end)) {
            waiting[i - first] = 1;
            continue;
          }
          scanPage(i, raw + (at - rangeBegin), std::size_t(readable - at));
        }
        advance(control, end - begin);
      }
    });
    if (shortRead.load()) fail();
    std::vector<std::size_t> left;
    for (std::size_t i = first; i < last; ++i)
      if (waiting[i - first]) left.push_back(i);
    if (const std::size_t pieces = std::min<std::size_t>(left.size(), 16); pieces > 0)
      parallel::forEachPieceReading(pieces, [&](std::size_t piece) {
        for (std::size_t k = piece; k < left.size(); k += pieces) {
          const std::int64_t at = std::int64_t(left[k]) * std::int64_t(pageSize_);
          scanPage(left[k], raw + (at - rangeBegin), std::size_t(readable - at));
        }
      });
    return;
  }
  parallel::forEachPieceReading(threads, [&](std::size_t) {
    // One byte before a chunk (the CR a pair may start with) and three after it (the rest
    // of a UTF-8 sequence its last page starts).
    const auto buffer = std::make_unique_for_overwrite<char[]>(chunkPages * pageSize_ + 4);
    for (std::size_t chunk; (chunk = next.fetch_add(1)) < chunks && !shortRead.load(std::memory_order_relaxed);) {
      checkpoint(control);
      const std::size_t a = first + chunk * chunkPages, b = std::min(last, a + chunkPages);
      const std::int64_t begin = std::int64_t(a) * std::int64_t(pageSize_);
      const std::int64_t end = std::min(fileSize_, std::int64_t(b) * std::int64_t(pageSize_));
      const std::int64_t from = std::max<std::int64_t>(0, begin - 1);
      const std::int64_t to = std::min(fileSize_, end + 3);
      char *const data = buffer.get() + 1;  // the byte at begin
      buffer[0] = 0;
      if (!readFully(from, data - (begin - from), std::size_t(to - from))) {
        shortRead.store(true);
        return;
      }
      for (std::size_t i = a; i < b; ++i) {
        const std::int64_t at = std::int64_t(i) * std::int64_t(pageSize_);
        scanPage(i, data + (at - begin), std::size_t(to - at));
      }
      advance(control, end - begin);
    }
  });
  if (shortRead.load()) fail();
}

namespace {
std::size_t pagesOf(std::int64_t fileBytes, std::size_t pageSize, std::size_t all) {
  if (fileBytes < 0) return all;
  return std::size_t(std::max<std::int64_t>(1, (fileBytes + std::int64_t(pageSize) - 1) / std::int64_t(pageSize)));
}
}  // namespace

struct FileSource::Spare {
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::unique_ptr<char[]>>> rooms;  // capacity, bytes
  bool keep = true;
  // Keeps what comes back again (a scan goes on).
  void keepAgain() {
    std::lock_guard lock(mutex);
    keep = true;
  }
  // Lets go of the memory kept, and of what comes back from now on.
  void drop() {
    std::vector<std::pair<std::size_t, std::unique_ptr<char[]>>> gone;
    std::lock_guard lock(mutex);
    keep = false;
    gone.swap(rooms);
  }
};

FileSource::Room::Room(std::shared_ptr<Spare> spare, std::size_t size) : spare_(std::move(spare)) {
  {
    std::lock_guard lock(spare_->mutex);
    for (auto it = spare_->rooms.begin(); it != spare_->rooms.end(); ++it) {
      if (it->first < size) continue;
      capacity_ = it->first;
      bytes_ = std::move(it->second);
      spare_->rooms.erase(it);
      return;
    }
  }
  // Rounded up, with a little more, so that the batches after this one fit it too.
  constexpr std::size_t kStep = std::size_t(1) << 20;
  capacity_ = (size + size / 16 + kStep - 1) / kStep * kStep;
  bytes_ = std::make_unique_for_overwrite<char[]>(capacity_);
}

FileSource::Room &FileSource::Room::operator=(Room &&other) noexcept {
  Room gone(std::move(*this));
  spare_ = std::move(other.spare_);
  bytes_ = std::move(other.bytes_);
  capacity_ = other.capacity_;
  return *this;
}

FileSource::Room::~Room() {
  if (!bytes_ || !spare_) return;
  std::lock_guard lock(spare_->mutex);
  if (!spare_->keep || spare_->rooms.size() >= 4) return;
  spare_->rooms.emplace_back(capacity_, std::move(bytes_));
}

bool FileSource::scanMore(std::int64_t fileBytes, WorkControl *control) {
  return scanPages(pagesOf(fileBytes, pageSize_, pageCount_), control, true);
}

bool FileSource::scanMoreInHand(std::int64_t fileBytes, WorkControl *control) {
  std::shared_ptr<const Batch> batch = scanBatch(fileBytes, control);
  // The batch before goes once this one holds its last page (in front of its own).
  std::lock_guard lock(cacheMutex_);
  hand_.swap(batch);
  return hand_->last;
}

void FileSource::releaseHand() {
  std::shared_ptr<const Batch> released;
  {
    std::lock_guard lock(cacheMutex_);
    released.swap(hand_);
  }
  spare_->drop();
  released.reset();
  // The scan's pages and buffers were taken on every core, each thread's from an arena of
  // its own, which keeps what is freed for the next: once the whole file is scanned, nothing
  // takes them again, so the free room goes back to the system (some tens of MiB that an
  // opened document would otherwise keep).
  if (complete()) giveBackFreeMemory();
}

std::shared_ptr<const FileSource::Batch> FileSource::scanBatch(std::int64_t fileBytes, WorkControl *control) {
  std::shared_ptr<const Batch> batch;
  scanPages(pagesOf(fileBytes, pageSize_, pageCount_), control, false, &batch);
  return batch;
}

void FileSource::scanAll(WorkControl *control, const std::function<void()> &batchDone) {
  addTotal(control, fileSize_ - std::min(fileSize_, std::int64_t(scannedPages()) * std::int64_t(pageSize_)));
  const std::size_t batch = std::max<std::size_t>(1, std::size_t(batchBytes_) / pageSize_);
  while (!scanPages(batch, control, false))
    if (batchDone) batchDone();
  if (batchDone) batchDone();
}

bool FileSource::fromHand(std::int64_t shownOffset, std::size_t length, const char *&at,
                          std::shared_ptr<const Batch> &holder) const {
  std::lock_guard lock(cacheMutex_);
  for (const std::weak_ptr<const Batch> &held : batches_) {
    std::shared_ptr<const Batch> batch = held.lock();
    if (batch && shownOffset >= batch->shownFrom && shownOffset + std::int64_t(length) <= batch->shownEnd) {
      at = batch->data + (shownOffset - batch->shownFrom);
      holder = std::move(batch);
      return true;
    }
  }
  return false;
}

void FileSource::adviseAhead(std::int64_t start, std::int64_t stop) {
  // The system reads from the disk what this scan and the next few will read, while this
  // batch is scanned and the one before is indexed, so that the disk reads all along. For
  // one request it reads no more than its read-ahead window (a few MiB), so the range is
  // asked for a piece at a time.
  constexpr std::int64_t kAdvicePiece = std::int64_t(2) << 20;
  const std::int64_t to = std::min(fileSize_, stop + kBatchesAhead * (stop - start));
  for (std::int64_t at = std::max(advisedTo_, start); at < to; at += kAdvicePiece)
    ::posix_fadvise(fd_, off_t(at), off_t(std::min(kAdvicePiece, to - at)), POSIX_FADV_WILLNEED);
  advisedTo_ = std::max(advisedTo_, to);
}

bool FileSource::scanPages(std::size_t pages, WorkControl *control, bool addToTotal,
                           std::shared_ptr<const Batch> *batchOut) {
  std::lock_guard lock(scanMutex_);
  checkUnchanged(scanned_.load(std::memory_order_relaxed));
  const std::size_t first = scanned_.load(std::memory_order_relaxed);
  if (first == pageCount_) {
    if (batchOut) {
      auto none = std::make_shared<Batch>();
      none->shownFrom = none->shownEnd = shownSize();
      none->last = true;
      *batchOut = std::move(none);
    }
    return true;
  }
  const std::size_t last = first + std::min(pages, pageCount_ - first);
  const std::int64_t start = std::int64_t(first) * std::int64_t(pageSize_);
  const std::int64_t stop = std::min(fileSize_, std::int64_t(last) * std::int64_t(pageSize_));
  if (addToTotal) addTotal(control, stop - start);
  adviseAhead(start, stop);
  // The pages past those published are no reader's, so they are written where they lie;
  // nothing reads them before the store below.
  std::shared_ptr<Batch> batch;
  char *raw = nullptr;
  // A batch holds the bytes as shown of the page before it in front of its own: [prefix,
  // the byte before the range, the range, the three bytes after it].
  std::uint32_t prefix = 0;
  if (batchOut) {
    if (last < pageCount_) spare_->keepAgain();
    batch = std::make_shared<Batch>();
    if (first > 0) prefix = entries_[first - 1].shownLength;
    const std::int64_t from = std::max<std::int64_t>(0, start - 1), to = std::min(fileSize_, stop + 3);
    batch->storage = Room(spare_, prefix + 1 + std::size_t(to - start));
    raw = batch->storage.get() + prefix + 1;
    raw[-1] = 0;
    if (!readFully(from, raw - (start - from), std::size_t(start - from)) ||
        !readFully(stop, raw + (stop - start), std::size_t(to - stop)))
      fail();
  }
  scanRange(first, last, control, raw);
  checkUnchanged(last);
  std::int64_t shown = 0, breaks = 0;
  if (first > 0) {
    const Entry &before = entries_[first - 1];
    shown = before.shownOffset + before.shownLength;
    breaks = before.breaksBefore + before.breaks;
  }
  const std::int64_t batchShown = shown;
  const RunFacts facts = placeEntries(entries_.data() + first, entries_.data() + last, shown, breaks);
  const bool nonAscii = facts.nonAscii, valid = facts.validUtf8, asIs = facts.shownAsIs;
  if (batch) {
    // The bytes as shown, in one piece after the page before: where they were read when
    // every page shows its bytes as they are, else made by the line-break rule, chunk by
    // chunk at once, into memory of their own (and the bytes read go).
    char *shownAt = nullptr;
    if (asIs) {
      // Right before the range's bytes: the room of the prefix, which takes the place of
      // the byte before the range (read by the scan, needed no more).
      shownAt = batch->storage.get() + 1;
    } else {
      Room made(spare_, prefix + std::size_t(shown - batchShown));
      const std::size_t chunkPages = std::max<std::size_t>(1, chunkBytes_ / pageSize_);
      const std::size_t chunks = (last - first + chunkPages - 1) / chunkPages;
      const std::size_t pieces = std::min(parallel::piecesFor(std::size_t(stop - start), chunkBytes_, 64), chunks);
      char *const out = made.get() + prefix;
      parallel::forEachPieceReading(pieces, [&](std::size_t piece) {
        for (std::size_t chunk = piece; chunk < chunks; chunk += pieces) {
          const std::size_t a = first + chunk * chunkPages, b = std::min(last, a + chunkPages);
          for (std::size_t i = a; i < b; ++i) {
            const Entry &entry = entries_[i];
            const char *p = raw + (std::int64_t(i) * std::int64_t(pageSize_) - start);
            char *to = out + (entry.shownOffset - batchShown);
            if (entry.flags & kShownAsIs)
              std::memcpy(to, p, pageLength(i));
            else
              writeCrLfRule(std::string_view(p, pageLength(i)), (entry.flags & kAfterCr) != 0, to, entry.shownLength);
          }
        }
      });
      batch->storage = std::move(made);
      shownAt = batch->storage.get();
    }
    if (prefix > 0) {
      const std::int64_t prefixAt = entries_[first - 1].shownOffset;
      const char *held = nullptr;
      std::shared_ptr<const Batch> holder;
      if (fromHand(prefixAt, prefix, held, holder)) {
        std::memcpy(shownAt, held, prefix);
      } else {
        const std::shared_ptr<const std::string> page = shownPage(first - 1);
        std::memcpy(shownAt, page->data(), prefix);
      }
    }
    batch->data = shownAt;
    batch->shownFrom = batchShown - prefix;
    batch->shownEnd = shown;
    batch->last = last == pageCount_;
    // No batch comes after the last: what comes back goes.
    if (batch->last) spare_->drop();
  }
  if (nonAscii) nonAscii_.store(true, std::memory_order_release);
  if (!valid) validUtf8_.store(false, std::memory_order_release);
  scanned_.store(last, std::memory_order_release);
  if (batch) {
    std::lock_guard handLock(cacheMutex_);
    std::erase_if(batches_, [](const std::weak_ptr<const Batch> &held) { return held.expired(); });
    batches_.push_back(batch);
    *batchOut = std::move(batch);
  }
  return last == pageCount_;
}

FilePage FileSource::page(std::size_t index) const {
  const Entry &entry = entries_[index];
  return {std::int64_t(index) * std::int64_t(pageSize_),
          pageLength(index),
          entry.shownOffset,
          entry.shownLength,
          entry.breaksBefore,
          entry.breaks,
          (entry.flags & kNonAscii) != 0,
          (entry.flags & kValidUtf8) != 0};
}

std::int64_t FileSource::shownSize() const {
  const std::size_t n = scannedPages();
  return n == 0 ? 0 : entries_[n - 1].shownOffset + entries_[n - 1].shownLength;
}

std::int64_t FileSource::breakCount() const {
  const std::size_t n = scannedPages();
  return n == 0 ? 0 : entries_[n - 1].breaksBefore + entries_[n - 1].breaks;
}

std::int64_t FileSource::lineCount() const {
  const std::size_t n = scannedPages();
  if (n == 0) return 0;
  return breakCount() + ((entries_[n - 1].flags & kEndsInBreak) ? 0 : 1);
}

TextEncoding FileSource::encoding(TextEncoding asciiEncoding) const {
  if (!validUtf8()) return TextEncoding::Windows1251;
  return nonAscii() ? TextEncoding::Utf8 : asciiEncoding;
}

std::size_t FileSource::pageAtShown(std::int64_t shownOffset) const {
  const std::size_t n = scannedPages();
  // The last page that starts at or before the offset: a page that shows nothing (an LF
  // whose CR ended the page before) starts where the next one does.
  const auto it = std::upper_bound(entries_.begin(), entries_.begin() + std::ptrdiff_t(n), shownOffset,
                                   [](std::int64_t offset, const Entry &entry) { return offset < entry.shownOffset; });
  return it == entries_.begin() ? 0 : std::size_t(it - entries_.begin()) - 1;
}

std::shared_ptr<const std::string> FileSource::pageFromHand(std::size_t index) const {
  const Entry &entry = entries_[index];
  const char *held = nullptr;
  std::shared_ptr<const Batch> holder;
  if (!fromHand(entry.shownOffset, entry.shownLength, held, holder)) return nullptr;
  std::shared_ptr<std::string> shown = countedString(entry.shownLength);
  std::memcpy(shown->data(), held, entry.shownLength);
  return shown;
}

std::shared_ptr<const std::string> FileSource::loadPage(std::size_t index) {
  const Entry &entry = entries_[index];
  const std::size_t length = pageLength(index);
  const std::int64_t offset = std::int64_t(index) * std::int64_t(pageSize_);
  const bool asIs = (entry.flags & kShownAsIs) != 0;
  const std::shared_ptr<std::string> shown = countedString(asIs ? length : entry.shownLength);
  // A page to be made CR LF is read into a buffer that each thread keeps for the next.
  thread_local std::unique_ptr<char[]> buffer;
  thread_local std::size_t bufferSize = 0;
  if (!asIs && bufferSize < length) {
    buffer = std::make_unique_for_overwrite<char[]>(length);
    bufferSize = length;
  }
  char *const raw = asIs ? shown->data() : buffer.get();
  if (!readFully(offset, raw, length) || fingerprint(raw, length) != entry.fingerprint) fail();
  if (!asIs) {
    writeCrLfRule(std::string_view(raw, length), (entry.flags & kAfterCr) != 0, shown->data(), shown->size());
  }
  return shown;
}

std::shared_ptr<const std::string> FileSource::shownPage(std::size_t index) {
  checkUnchanged(scannedPages());
  {
    std::lock_guard lock(cacheMutex_);
    const auto it = cached_.find(index);
    if (it != cached_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second;
    }
  }
  // Read outside the lock, so that threads read different pages at once; one that read
  // the same page meanwhile gives the copy already kept.
  // A page a batch alive holds is copied from there, not read again, and not cached: the
  // batch holds it while it lives (it is the scan's, not the cache's).
  if (std::shared_ptr<const std::string> held = pageFromHand(index)) return held;
  if (passCacheBy && passedPage.source == this && passedPage.index == index) return passedPage.bytes;
  std::shared_ptr<const std::string> bytes = loadPage(index);
  if (passCacheBy) {
    passedPage = {this, index, bytes};
    return bytes;
  }
  std::unique_lock lock(cacheMutex_);
  const auto it = cached_.find(index);
  if (it != cached_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  if (bytes->size() > cacheBytes_) return bytes;
  lru_.emplace_front(index, bytes);
  cached_.emplace(index, lru_.begin());
  cachedBytes_ += bytes->size();
  // The pages let go of are freed once the lock is given up.
  decltype(lru_) evicted;
  while (cachedBytes_ > cacheBytes_) {
    cachedBytes_ -= lru_.back().second->size();
    cached_.erase(lru_.back().first);
    evicted.splice(evicted.end(), lru_, std::prev(lru_.end()));
  }
  lock.unlock();
  return bytes;
}

std::size_t FileSource::read(std::int64_t shownOffset, std::size_t length, char *out) {
  const std::int64_t size = shownSize();
  if (shownOffset < 0 || shownOffset >= size || length == 0) {
    checkUnchanged(scannedPages());
    return 0;
  }
  length = std::size_t(std::min<std::int64_t>(std::int64_t(length), size - shownOffset));
  const char *held = nullptr;
  std::shared_ptr<const Batch> holder;
  if (fromHand(shownOffset, length, held, holder)) {
    checkUnchanged(scannedPages());
    std::copy_n(held, length, out);
    return length;
  }
  std::size_t done = 0;
  for (std::size_t index = pageAtShown(shownOffset); done < length; ++index) {
    if (entries_[index].shownLength == 0) continue;
    const std::shared_ptr<const std::string> bytes = shownPage(index);
    const std::int64_t start = entries_[index].shownOffset;
    const std::size_t from = std::size_t(shownOffset + std::int64_t(done) - start);
    const std::size_t n = std::min(length - done, bytes->size() - from);
    std::copy_n(bytes->data() + from, n, out + done);
    done += n;
  }
  return done;
}

std::size_t FileSource::cachedBytes() const {
  std::lock_guard lock(cacheMutex_);
  return cachedBytes_;
}

// --- PageFingerprints ---------------------------------------------------------------------

PageFingerprints::PageFingerprints(std::int64_t at, char before, std::size_t pageSize)
    : pageSize_(pageSize), start_(at), staged_(1, before) {
  if (at < 0 || at % std::int64_t(pageSize) != 0) throw std::invalid_argument("a stretch starts on a page's seam");
}

void PageFingerprints::clear() {
  start_ = 0;
  bytes_ = 0;
  closed_ = false;
  pages_.clear();
  staged_.assign(1, '\0');
}

void PageFingerprints::close(std::string_view after) {
  const std::size_t own = staged_.size() - 1;
  staged_.append(after.substr(0, 3));
  for (std::size_t from = 1; from < 1 + own;) {
    const std::size_t length = std::min(pageSize_, 1 + own - from);
    const std::int64_t at = start_ + std::int64_t(pages_.size()) * std::int64_t(pageSize_);
    pages_.push_back(FileSource::describePage(staged_.data() + from, length, at, staged_.size() - from));
    from += length;
  }
  staged_.erase(0, own);
  staged_.resize(1);
  closed_ = true;
}

void PageFingerprints::append(const PageFingerprints &part) {
  if (!part.closed_ || part.pageSize_ != pageSize_ || staged_.size() != 1 ||
      (start_ + bytes_) % std::int64_t(pageSize_) != 0 || part.start_ != start_ + bytes_)
    throw std::invalid_argument("a stretch follows the bytes before it from a page's seam");
  pages_.insert(pages_.end(), part.pages_.begin(), part.pages_.end());
  bytes_ += part.bytes_;
  staged_ = part.staged_;
  // Bytes that end inside a page are the last.
  closed_ = (start_ + bytes_) % std::int64_t(pageSize_) != 0;
}

void PageFingerprints::add(std::string_view bytes) {
  if (closed_ && !bytes.empty()) throw std::invalid_argument("no bytes follow a stretch closed");
  bytes_ += std::int64_t(bytes.size());
  while (!bytes.empty()) {
    // The byte before the page, the page and the three after it.
    const std::size_t whole = 1 + pageSize_ + 3;
    const std::size_t n = std::min(bytes.size(), whole - staged_.size());
    staged_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (staged_.size() < whole) continue;
    const std::int64_t at = start_ + std::int64_t(pages_.size()) * std::int64_t(pageSize_);
    pages_.push_back(FileSource::describePage(staged_.data() + 1, pageSize_, at, pageSize_ + 3));
    staged_.erase(0, pageSize_);
  }
}

std::vector<FileSource::Entry> PageFingerprints::pages() const {
  std::vector<FileSource::Entry> all = pages_;
  // The staged bytes after the byte before: at most a whole page and two bytes, or the last
  // page's.
  for (std::size_t from = 1; from < staged_.size();) {
    const std::size_t length = std::min(pageSize_, staged_.size() - from);
    const std::int64_t at = start_ + std::int64_t(all.size()) * std::int64_t(pageSize_);
    all.push_back(FileSource::describePage(staged_.data() + from, length, at, staged_.size() - from));
    from += length;
  }
  return all;
}

bool PageFingerprints::match(const FileSource &source) const {
  const std::vector<FileSource::Entry> all = pages();
  if (source.pageSize() != pageSize_ || !source.complete() || source.fileSize() != bytes_ ||
      source.pageCount() != all.size())
    return false;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (source.pageFingerprint(i) != all[i].fingerprint) return false;
  return true;
}

FileSource::RunFacts FileSource::placeEntries(Entry *begin, Entry *end, std::int64_t &shown, std::int64_t &breaks) {
  RunFacts facts;
  for (Entry *entry = begin; entry != end; ++entry) {
    entry->shownOffset = shown;
    entry->breaksBefore = breaks;
    shown += entry->shownLength;
    breaks += entry->breaks;
    facts.nonAscii |= (entry->flags & kNonAscii) != 0;
    facts.validUtf8 &= (entry->flags & kValidUtf8) != 0;
    facts.shownAsIs &= (entry->flags & kShownAsIs) != 0;
  }
  return facts;
}

bool FileSource::adopt(const PageFingerprints &pages) {
  std::vector<Entry> map = pages.pages();
  std::lock_guard lock(scanMutex_);
  if (pages.pageSize_ != pageSize_ || pages.bytes_ != fileSize_ || map.size() != pageCount_ ||
      scanned_.load(std::memory_order_relaxed) != 0)
    return false;
  std::int64_t shown = 0, breaks = 0;
  const RunFacts facts = placeEntries(map.data(), map.data() + map.size(), shown, breaks);
  entries_ = std::move(map);
  if (facts.nonAscii) nonAscii_.store(true, std::memory_order_release);
  if (!facts.validUtf8) validUtf8_.store(false, std::memory_order_release);
  scanned_.store(pageCount_, std::memory_order_release);
  return true;
}

// --- FileOriginal ------------------------------------------------------------------------

namespace {
std::atomic<std::uint64_t> originalCount{0};
}  // namespace

FileOriginal::FileOriginal(std::shared_ptr<FileSource> source)
    : source_(std::move(source)), id_(originalCount.fetch_add(1, std::memory_order_relaxed) + 1) {}

TextOriginal::View FileOriginal::view(std::int64_t offset, std::size_t length) const {
  if (length > 0) {
    // Bytes a scan has in hand are read where they lie: the index's windows, and the few
    // bytes around a place a block may end. A view of a block takes its page (from the
    // batch, not the file), so that what keeps a block's bytes at hand keeps no more.
    const char *held = nullptr;
    std::shared_ptr<const FileSource::Batch> holder;
    if ((length > source_->pageSize() || length <= 64) && source_->fromHand(offset, length, held, holder)) {
      source_->checkUnchanged(source_->scannedPages());
      return {held, std::move(holder)};
    }
    const std::size_t index = source_->pageAtShown(offset);
    const FilePage page = source_->page(index);
    if (offset >= page.shownOffset && offset + std::int64_t(length) <= page.shownOffset + page.shownLength) {
      std::shared_ptr<const std::string> bytes = source_->shownPage(index);
      const char *at = bytes->data() + (offset - page.shownOffset);
      return {at, std::move(bytes)};
    }
  }
  // A block across a seam is a copy of its own. The reads of one event ask for the same
  // block again and again (each line of a screen looks up its start and its end in it), so
  // inside a LookOnce the thread keeps its last copy until the LookOnce ends.
  SeamCopy &kept = seamCopy;
  if (kept.scope != 0 && kept.scope == lookOnceNow && kept.original == id_ && kept.offset == offset &&
      kept.length == length) {
    // The file is looked at as any read of it inside the LookOnce would.
    source_->read(offset, 0, nullptr);
    return {kept.bytes->data(), kept.bytes};
  }
  std::shared_ptr<std::string> copy = countedString(length);
  read(offset, length, copy->data());
  if (lookOnceNow != 0) kept = {lookOnceNow, id_, offset, length, copy};
  const char *at = copy->data();
  return {at, std::move(copy)};
}

void FileOriginal::read(std::int64_t offset, std::size_t length, char *out) const {
  if (length == 0) return;
  if (offset < 0 || offset + std::int64_t(length) > size() || source_->read(offset, length, out) != length)
    throwReadError();
}

namespace {
std::atomic<std::int64_t> diskThresholdForTesting{-1};
}

bool documentStaysOnDisk(std::int64_t fileSize, std::int64_t memoryFree) {
  const std::int64_t forTesting = diskThresholdForTesting.load(std::memory_order_relaxed);
  if (forTesting >= 0) return fileSize > forTesting;
  if (fileSize > kPaneCapacity) return true;
  return memoryFree >= 0 && fileSize > memoryFree / 4;
}

void setDiskThresholdForTesting(std::int64_t bytes) { diskThresholdForTesting.store(bytes, std::memory_order_relaxed); }
