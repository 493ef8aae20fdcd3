#include "core/textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/exceptions.h"
#include "core/textwriter.h"

namespace {

QString systemReason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

[[noreturn]] void throwOpenError(const QString &path, const QString &reason) {
  throw EFOpenError(QStringLiteral("Cannot open file \"%1\". %2").arg(fileErrorPath(path), reason));
}

[[noreturn]] void throwCapacityError() { throw EOutOfResources(QStringLiteral("Text exceeds memo capacity")); }

const QString kNotRegular = QStringLiteral("Not a regular file");

// What a file may give beyond its size at open, besides a sixteenth of that size.
constexpr std::int64_t kGrowthMargin = std::int64_t(1) << 20;
constexpr std::int64_t kLimitProbe = 4096;

std::atomic<std::int64_t> readFailureAfter{-1};

}  // namespace

QString fileErrorPath(const QString &path) { return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()); }

void setReadFailureForTesting(std::int64_t bytes) { readFailureAfter = bytes; }

TextFileReader::TextFileReader(const QString &path, std::int64_t capacity)
    : capacity_(capacity), failAfter_(readFailureAfter) {
  // Not a file half put back behind a cancelled save.
  waitForSavesBehind();
  const QByteArray name = QFile::encodeName(path);
  struct stat st {};
  // Look first, so that a FIFO or socket is refused without opening it.
  if (::stat(name.constData(), &st) == 0 && !S_ISREG(st.st_mode)) throwOpenError(path, kNotRegular);
  fd_ = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) throwOpenError(path, systemReason(errno));
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    throwOpenError(path, S_ISREG(st.st_mode) ? systemReason(error) : kNotRegular);
  }
  size_ = st.st_size;
  if (size_ > capacity_) {
    ::close(fd_);
    fd_ = -1;
    throwCapacityError();
  }
  limit_ = std::min(capacity_, size_ + size_ / 16 + kGrowthMargin);
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void TextFileReader::limitTo(std::int64_t capacity) {
  if (size_ > capacity) throwCapacityError();
  capacity_ = std::min(capacity_, capacity);
  limit_ = std::min(limit_, capacity_);
}

TextFileReader::~TextFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t TextFileReader::read(char *buffer, std::size_t max) {
  // A failure set for tests comes where the system's would, from the read itself.
  if (failAfter_ >= 0) max = std::size_t(std::min<std::int64_t>(std::int64_t(max), failAfter_ - consumed_));
  // A page past the limit is asked for at most, to tell a file that ends there from one
  // that goes on (a page, not a byte: some system files take reads of whole records only).
  max = std::size_t(std::min<std::int64_t>(std::int64_t(max), limit_ - consumed_ + kLimitProbe));
  for (;;) {
    const bool failing = failAfter_ >= 0 && consumed_ >= failAfter_;
    const ssize_t n = failing ? -1 : ::read(fd_, buffer, max);
    if (failing) errno = EIO;
    if (n >= 0) {
      consumed_ += n;
      if (consumed_ > limit_) throwCapacityError();
      return std::size_t(n);
    }
    if (errno == EINTR) continue;
    throw EReadError(QStringLiteral("Stream read error"));
  }
}

std::size_t TextFileReader::readAt(std::int64_t offset, char *buffer, std::size_t max) {
  max = std::size_t(std::max<std::int64_t>(0, std::min<std::int64_t>(std::int64_t(max), limit_ - offset)));
  if (failAfter_ >= 0)
    max = std::size_t(std::max<std::int64_t>(0, std::min<std::int64_t>(std::int64_t(max), failAfter_ - offset)));
  for (;;) {
    const bool failing = failAfter_ >= 0 && max == 0 && offset < limit_;
    const ssize_t n = failing ? -1 : max == 0 ? 0 : ::pread(fd_, buffer, max, off_t(offset));
    if (failing) errno = EIO;
    if (n >= 0) return std::size_t(n);
    if (errno == EINTR) continue;
    throw EReadError(QStringLiteral("Stream read error"));
  }
}

std::size_t MemoryByteSource::readAt(std::int64_t offset, char *buffer, std::size_t max) {
  if (offset < 0 || std::uint64_t(offset) >= bytes_.size()) return 0;
  const std::size_t n = std::min(max, bytes_.size() - std::size_t(offset));
  std::memcpy(buffer, bytes_.data() + offset, n);
  return n;
}

std::size_t MemoryByteSource::read(char *buffer, std::size_t max) {
  const std::size_t n = std::min(max, bytes_.size() - pos_);
  std::memcpy(buffer, bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::string readTextFile(const QString &path, std::int64_t capacity) {
  TextFileReader reader(path, capacity);
  std::string bytes;
  bytes.resize(std::size_t(reader.size()));
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(std::max<std::size_t>(bytes.size() * 2, 4096));
    const std::size_t n = reader.read(bytes.data() + filled, bytes.size() - filled);
    if (n == 0) break;
    filled += n;
  }
  bytes.resize(filled);
  return bytes;
}
