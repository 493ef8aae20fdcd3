#pragma once
// Reading the program's text files: bytes as they are, no byte-order mark added or
// removed. Errors are raised as the platform's file errors. Writing is core/textwriter.h.

#include <QString>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytesource.h"
#include "core/filereader.h"

// A regular file opened for reading. The constructor raises EFOpenError for a file that
// cannot be opened or is not a regular file (a folder, FIFO, device or socket, which could
// block or never end), and EOutOfResources ("Text exceeds memo capacity") for a file larger
// than capacity, before reading anything. The size the file has at open is what every
// check of room is made on, so a file that gives more than it said (one that a program
// keeps appending to, or a system file whose size says nothing, such as
// /proc/self/pagemap) is read only up to limit() and refused, with the same error, at the
// first byte past it. It reads through FileReader, whose failures it raises as these.
class TextFileReader : public PositionalByteSource {
 public:
  explicit TextFileReader(const QString &path, std::int64_t capacity = kPaneCapacity);
  ~TextFileReader() override;
  TextFileReader(const TextFileReader &) = delete;
  TextFileReader &operator=(const TextFileReader &) = delete;

  std::int64_t size() const override { return reader_->size(); }
  // The most bytes the reader gives: the size at open, and a margin for a file that grows
  // a little meanwhile, within the capacity.
  std::int64_t limit() const { return reader_->limit(); }
  // Holds the reader to a lower capacity than it was opened with (a file that stays on disk
  // is opened with that path's; one read into memory is held to the pane's): raises
  // EOutOfResources when the file is larger, and lowers limit() to it.
  void limitTo(std::int64_t capacity);
  // Raises EReadError when the system reports a read error.
  std::size_t read(char *buffer, std::size_t max) override;
  // The same at offset; gives nothing past limit().
  std::size_t readAt(std::int64_t offset, char *buffer, std::size_t max) override;

 private:
  std::optional<FileReader> reader_;
};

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
