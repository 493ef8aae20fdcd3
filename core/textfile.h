#pragma once
// Reading the program's text files: bytes as they are, no byte-order mark added or
// removed. Errors are raised as the platform's file errors. Writing is core/textwriter.h.

#include <QString>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The largest file, in bytes, that a text pane takes into memory (4 GiB), where memory allows.
inline constexpr std::int64_t kPaneCapacity = std::int64_t(4) * 1024 * 1024 * 1024;
// The largest file, in bytes, that a document kept on disk reads (16 TiB, as large as a file
// on ext4 can be), where memory allows its index. Within it every sum the text keeps stays far
// inside 64 bits: positions as shown (each lone CR or LF as CR LF, twice the file's bytes at
// most), UTF-16 units, and the width of a line in 1/64 pixel at any advance below 4096 pixels.
inline constexpr std::int64_t kDiskCapacity = std::int64_t(1) << 44;

// A source of a file's bytes, read in pieces.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to max bytes into buffer; returns 0 at the end.
  virtual std::size_t read(char *buffer, std::size_t max) = 0;
};

// A source whose bytes can also be read at any place, from several threads at once.
class PositionalByteSource : public ByteSource {
 public:
  // The bytes the source holds (a file's size at open).
  virtual std::int64_t size() const = 0;
  // Reads up to max bytes from offset into buffer, without moving where read() goes on;
  // returns 0 at the end. Safe to call from several threads at once.
  virtual std::size_t readAt(std::int64_t offset, char *buffer, std::size_t max) = 0;
};

// A regular file opened for reading. The constructor raises EFOpenError for a file that
// cannot be opened or is not a regular file (a folder, FIFO, device or socket, which could
// block or never end), and EOutOfResources ("Text exceeds memo capacity") for a file larger
// than capacity, before reading anything. The size the file has at open is what every
// check of room is made on, so a file that gives more than it said (one that a program
// keeps appending to, or a system file whose size says nothing, such as
// /proc/self/pagemap) is read only up to limit() and refused, with the same error, at the
// first byte past it.
class TextFileReader : public PositionalByteSource {
 public:
  explicit TextFileReader(const QString &path, std::int64_t capacity = kPaneCapacity);
  ~TextFileReader() override;
  TextFileReader(const TextFileReader &) = delete;
  TextFileReader &operator=(const TextFileReader &) = delete;

  std::int64_t size() const override { return size_; }
  // The most bytes the reader gives: the size at open, and a margin for a file that grows
  // a little meanwhile, within the capacity.
  std::int64_t limit() const { return limit_; }
  // Holds the reader to a lower capacity than it was opened with (a file that stays on disk
  // is opened with that path's; one read into memory is held to the pane's): raises
  // EOutOfResources when the file is larger, and lowers limit() to it.
  void limitTo(std::int64_t capacity);
  // Raises EReadError when the system reports a read error.
  std::size_t read(char *buffer, std::size_t max) override;
  // The same at offset; gives nothing past limit().
  std::size_t readAt(std::int64_t offset, char *buffer, std::size_t max) override;

 private:
  int fd_ = -1;
  std::int64_t size_ = 0;
  std::int64_t capacity_;
  std::int64_t limit_ = 0;
  std::int64_t consumed_ = 0;
  std::int64_t failAfter_;
};

// For tests of a disk that fails in the middle of a file, which no ordinary file can be
// made to do: every TextFileReader opened while this is set fails, as a read that the
// system ends with EIO, once it has given bytes bytes. A negative count (the start) reads
// normally.
void setReadFailureForTesting(std::int64_t bytes);

// A ByteSource over bytes in memory.
class MemoryByteSource : public PositionalByteSource {
 public:
  explicit MemoryByteSource(std::string_view bytes) : bytes_(bytes) {}
  std::size_t read(char *buffer, std::size_t max) override;
  std::int64_t size() const override { return std::int64_t(bytes_.size()); }
  std::size_t readAt(std::int64_t offset, char *buffer, std::size_t max) override;

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Every byte of the file at path.
std::string readTextFile(const QString &path, std::int64_t capacity = kPaneCapacity);

// The path as the file error messages name it: absolute, with native separators.
QString fileErrorPath(const QString &path);
