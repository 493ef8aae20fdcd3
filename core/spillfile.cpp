#include "core/spillfile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <QFile>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/filesource.h"
#include "core/textfile.h"

namespace {

// Appends are gathered up to this before they are written.
constexpr std::size_t kBuffer = std::size_t(1) << 20;
// An unfinished file of this many bytes is closed on a thread of its own.
constexpr std::int64_t kCloseBehind = std::int64_t(64) << 20;

std::mutex testingMutex;
QString folderForTesting;
std::atomic<int> writeFailureForTesting{0};

// What /proc/meminfo says the system has available, in bytes, or -1.
std::int64_t memoryAvailable() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("MemAvailable:", 0) == 0) return std::int64_t(std::atoll(line.c_str() + 13)) * 1024;
  return -1;
}

[[noreturn]] void throwSpillError(const QString &folder, int error) {
  throw EFCreateError(QStringLiteral("Cannot create file \"%1\". %2")
                          .arg(fileErrorPath(folder), QString::fromLocal8Bit(std::strerror(error))));
}

// An unnamed file in folder, or a named one removed at once where unnamed ones cannot be
// made; -1 with errno set when neither can be.
int openUnnamed(const QString &folder) {
  const QByteArray path = QFile::encodeName(folder);
  const int fd = ::open(path.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  QByteArray name = path + "/.kvarnel-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.constData());
  return named;
}

bool heldInMemory(const QString &folder) {
  struct statfs fs {};
  return ::statfs(QFile::encodeName(folder).constData(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// The system's temporary folder ($TMPDIR, else /tmp); where that is a file system in memory,
// which would hold the text in memory after all, /var/tmp before it.
std::vector<QString> systemTemporaryFolders() {
  const char *tmp = std::getenv("TMPDIR");
  const QString folder = tmp && *tmp ? QFile::decodeName(tmp) : QStringLiteral("/tmp");
  if (heldInMemory(folder)) return {QStringLiteral("/var/tmp"), folder};
  return {folder};
}

// A text in an unnamed file, mapped read-only; the mapping goes with it, and with the
// mapping the file's last reference.
class SpillOriginal final : public TextOriginal {
 public:
  SpillOriginal(void *map, std::int64_t size) : map_(map), size_(size) {}
  ~SpillOriginal() override {
    if (map_) ::munmap(map_, std::size_t(size_));
  }
  SpillOriginal(const SpillOriginal &) = delete;
  SpillOriginal &operator=(const SpillOriginal &) = delete;
  std::int64_t size() const override { return size_; }
  const char *data() const override { return map_ ? static_cast<const char *>(map_) : ""; }
  bool keptOnDisk() const override { return true; }
  View view(std::int64_t offset, std::size_t) const override { return {data() + offset, nullptr}; }
  void read(std::int64_t offset, std::size_t length, char *out) const override {
    std::memcpy(out, data() + offset, length);
  }

 private:
  void *map_;
  std::int64_t size_;
};

}  // namespace

bool textSpillsToDisk(std::int64_t bytes) { return bytes > 0 && documentStaysOnDisk(bytes, memoryAvailable()); }

SpillFile::SpillFile(const QString &folder) {
  QString testing;
  {
    const std::lock_guard lock(testingMutex);
    testing = folderForTesting;
  }
  int error = 0;
  std::vector<QString> candidates{testing, folder};
  for (const QString &system : systemTemporaryFolders()) candidates.push_back(system);
  for (const QString &candidate : candidates) {
    if (candidate.isEmpty()) continue;
    fd_ = openUnnamed(candidate);
    if (fd_ >= 0) {
      folder_ = candidate;
      break;
    }
    if (!error) {
      error = errno;
      folder_ = candidate;
    }
  }
  if (fd_ < 0) throwSpillError(folder_, error);
}

SpillFile::~SpillFile() {
  if (fd_ < 0) return;
  // A file left unfinished (a stop, an error) may hold gigabytes, which the system frees
  // when it is closed, after its writeback: that goes on a thread of its own, so that a stop
  // is not kept waiting for it.
  const int fd = fd_;
  if (written_ >= kCloseBehind) {
    try {
      std::thread([fd] { ::close(fd); }).detach();
      return;
    } catch (const std::system_error &) {
    }
  }
  ::close(fd);
}

void SpillFile::flush() {
  const char *p = buffer_.data();
  std::size_t left = buffer_.size();
  while (left > 0) {
    const int failure = writeFailureForTesting.load(std::memory_order_relaxed);
    const ssize_t n = failure ? (errno = failure, -1) : ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSpillError(folder_, errno);
    }
    if (n == 0) throwSpillError(folder_, ENOSPC);
    p += n;
    left -= std::size_t(n);
    written_ += n;
  }
  buffer_.clear();
}

void SpillFile::append(std::string_view bytes) {
  if (buffer_.capacity() < kBuffer) buffer_.reserve(kBuffer);
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kBuffer - buffer_.size());
    buffer_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (buffer_.size() == kBuffer) flush();
  }
}

void SpillFile::appendNormalized(std::string_view bytes) {
  // In steps, so that what is made CR LF takes little memory at a time.
  std::string made;
  for (std::size_t at = 0; at < bytes.size(); at += kBuffer) {
    made.clear();
    normalizer_.feed(bytes.substr(at, kBuffer), made);
    append(made);
  }
}

std::int64_t SpillFile::size() const { return written_ + std::int64_t(buffer_.size()); }

std::shared_ptr<const TextOriginal> SpillFile::finish() {
  std::string tail;
  normalizer_.finish(tail);
  append(tail);
  flush();
  void *map = nullptr;
  if (written_ > 0) {
    map = ::mmap(nullptr, std::size_t(written_), PROT_READ, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) throwSpillError(folder_, errno);
  }
  ::close(fd_);
  fd_ = -1;
  return std::make_shared<const SpillOriginal>(map, written_);
}

void setSpillFolderForTesting(const QString &folder) {
  const std::lock_guard lock(testingMutex);
  folderForTesting = folder;
}

void setSpillWriteFailureForTesting(int error) { writeFailureForTesting.store(error, std::memory_order_relaxed); }
