#include "core/filereader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace {

// What a file may give beyond its size at open, besides a sixteenth of that size.
constexpr std::int64_t kGrowthMargin = std::int64_t(1) << 20;
constexpr std::int64_t kLimitProbe = 4096;

std::atomic<std::int64_t> readFailureAfter{-1};

[[noreturn]] void fail(FileReader::Failure failure, int error = 0) { throw FileReader::Error{failure, error}; }

}  // namespace

void setReadFailureForTesting(std::int64_t bytes) { readFailureAfter = bytes; }

FileReader::FileReader(const char *name, std::int64_t capacity) : capacity_(capacity), failAfter_(readFailureAfter) {
  struct stat st {};
  // Look first, so that a FIFO or socket is refused without opening it.
  if (::stat(name, &st) == 0 && !S_ISREG(st.st_mode)) fail(Failure::NotRegular);
  fd_ = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) fail(Failure::Open, errno);
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    if (S_ISREG(st.st_mode)) fail(Failure::Open, error);
    fail(Failure::NotRegular);
  }
  size_ = st.st_size;
  if (size_ > capacity_) {
    ::close(fd_);
    fd_ = -1;
    fail(Failure::TooLarge);
  }
  limit_ = std::min(capacity_, size_ + size_ / 16 + kGrowthMargin);
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void FileReader::limitTo(std::int64_t capacity) {
  if (size_ > capacity) fail(Failure::TooLarge);
  capacity_ = std::min(capacity_, capacity);
  limit_ = std::min(limit_, capacity_);
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FileReader::read(char *buffer, std::size_t max) {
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
      if (consumed_ > limit_) fail(Failure::TooLarge);
      return std::size_t(n);
    }
    if (errno == EINTR) continue;
    fail(Failure::Read, errno);
  }
}

std::size_t FileReader::readAt(std::int64_t offset, char *buffer, std::size_t max) {
  max = std::size_t(std::max<std::int64_t>(0, std::min<std::int64_t>(std::int64_t(max), limit_ - offset)));
  if (failAfter_ >= 0)
    max = std::size_t(std::max<std::int64_t>(0, std::min<std::int64_t>(std::int64_t(max), failAfter_ - offset)));
  for (;;) {
    const bool failing = failAfter_ >= 0 && max == 0 && offset < limit_;
    const ssize_t n = failing ? -1 : max == 0 ? 0 : ::pread(fd_, buffer, max, off_t(offset));
    if (failing) errno = EIO;
    if (n >= 0) return std::size_t(n);
    if (errno == EINTR) continue;
    fail(Failure::Read, errno);
  }
}

FileMapping FileReader::map() const {
  if (size_ == 0) return {};
  // A failure set for tests within the file comes at once: a mapping cannot fail later.
  if (failAfter_ >= 0 && failAfter_ < size_) fail(Failure::Read, EIO);
  void *data = ::mmap(nullptr, std::size_t(size_), PROT_READ, MAP_PRIVATE, fd_, 0);
  if (data == MAP_FAILED) fail(Failure::Read, errno);
  ::madvise(data, std::size_t(size_), MADV_SEQUENTIAL);
  return FileMapping(static_cast<const char *>(data), std::size_t(size_));
}

FileMapping &FileMapping::operator=(FileMapping &&other) noexcept {
  if (this != &other) {
    FileMapping gone(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

FileMapping::~FileMapping() {
  if (data_) ::munmap(const_cast<char *>(data_), size_);
}
