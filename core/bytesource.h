#pragma once
// Sources of a file's bytes, read in pieces in order or at any place, and the largest files
// a pane takes. Plain C++: what reads a file for a pane (core/filereader) and what loads it
// (core/textloader) need nothing of Qt.

#include <cstddef>
#include <cstdint>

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
