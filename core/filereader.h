#pragma once
// FileReader: a regular file opened for reading by its name in the system's bytes, in plain
// C++ (its failures are FileReader::Error, which TextFileReader says as the platform's file
// errors). The checks are TextFileReader's, which reads through it: a file that is not
// regular is refused before it is opened, one larger than capacity before anything is read,
// and one that gives more than it said is read no further than limit().

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/bytesource.h"

// A file's bytes mapped into memory, read-only, as FileReader::map gives them; unmapped
// when it goes.
class FileMapping {
 public:
  FileMapping() = default;
  FileMapping(FileMapping &&other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  FileMapping &operator=(FileMapping &&other) noexcept;
  FileMapping(const FileMapping &) = delete;
  FileMapping &operator=(const FileMapping &) = delete;
  ~FileMapping();

  std::string_view view() const { return {data_, size_}; }

 private:
  friend class FileReader;
  FileMapping(const char *data, std::size_t size) : data_(data), size_(size) {}
  const char *data_ = nullptr;
  std::size_t size_ = 0;
};

class FileReader : public PositionalByteSource {
 public:
  enum class Failure {
    NotRegular,  // a folder, FIFO, device or socket, which could block or never end
    Open,        // the system's reason in error
    TooLarge,    // larger than the capacity, or grown past limit() while read
    Read,        // the system's reason in error
  };
  struct Error {
    Failure failure;
    int error;  // errno, where the system gave one
  };

  explicit FileReader(const char *name, std::int64_t capacity = kPaneCapacity);
  ~FileReader() override;
  FileReader(const FileReader &) = delete;
  FileReader &operator=(const FileReader &) = delete;

  std::int64_t size() const override { return size_; }
  // The most bytes the reader gives: the size at open, and a margin for a file that grows
  // a little meanwhile, within the capacity.
  std::int64_t limit() const { return limit_; }
  // Holds the reader to a lower capacity than it was opened with: fails (TooLarge) when the
  // file is larger, and lowers limit() to it.
  void limitTo(std::int64_t capacity);
  std::size_t read(char *buffer, std::size_t max) override;
  // The same at offset; gives nothing past limit().
  std::size_t readAt(std::int64_t offset, char *buffer, std::size_t max) override;
  // The file's size() bytes mapped into memory, read-only, where they lie in the system's
  // cache of the file, without a copy: for a tool that reads a file once, as grep does.
  // Another program's change to the file shows in the mapping, and a read past the end of
  // a file cut short meanwhile ends the process (SIGBUS), so the window never reads
  // through one. Fails (Read) where the system cannot map the file.
  FileMapping map() const;

 private:
  int fd_ = -1;
  std::int64_t size_ = 0;
  std::int64_t capacity_;
  std::int64_t limit_ = 0;
  std::int64_t consumed_ = 0;
  std::int64_t failAfter_;
};

// For tests of a disk that fails in the middle of a file, which no ordinary file can be
// made to do: every reader opened while this is set fails, as a read that the system ends
// with EIO, once it has given bytes bytes. A negative count (the start) reads normally.
void setReadFailureForTesting(std::int64_t bytes);
