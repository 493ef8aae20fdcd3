#pragma once
// TextOriginal: the bytes a pane's text was set to as a whole (a loaded file, say), which
// the blocks of TextBuffer that no edit has touched read where they lie. An original is
// never written to: an edit copies the few KiB of a block it touches into memory of the
// block's own, so the text in memory is the original once plus what was edited.
//
// The buffer reaches the original only through this interface, by ranges with 64-bit
// offsets, so that another kind (the bytes of a file read through a cache of its pages) can
// stand in for the string held in memory. An original held in memory gives its bytes where
// they lie, without a copy.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/textbytes.h"

class TextOriginal {
 public:
  // Bytes of the original in one piece of memory, which stay there, unchanged, while hold
  // lives (an original in memory needs no hold: its bytes stay while it lives).
  struct View {
    const char *data = nullptr;
    std::shared_ptr<const void> hold;
  };

  virtual ~TextOriginal() = default;
  virtual std::int64_t size() const = 0;
  // All of the bytes in one piece of memory, where they stay, unchanged, while this lives;
  // null for an original that is read by ranges only.
  virtual const char *data() const { return nullptr; }
  // Whether the bytes lie in a file rather than in the program's memory (even where data()
  // maps them): a text of such an original is cut into larger blocks, so that its index
  // stays small beside it.
  virtual bool keptOnDisk() const { return data() == nullptr; }
  // The bytes [offset, offset + length), which lie inside the original: where they lie, or
  // in a page of a cache or a copy of their own. Safe from several threads at once.
  virtual View view(std::int64_t offset, std::size_t length) const = 0;
  // Copies the bytes [offset, offset + length), which lie inside the original, to out.
  virtual void read(std::int64_t offset, std::size_t length, char *out) const = 0;
};

// An original held in memory: a string, or bytes read into room of their own, taken over
// without a copy.
class StringOriginal final : public TextOriginal {
 public:
  explicit StringOriginal(std::string &&bytes) : bytes_(std::move(bytes)) {}
  explicit StringOriginal(TextBytes &&bytes) : bytes_(std::move(bytes)) {}
  std::int64_t size() const override { return std::int64_t(bytes_.size()); }
  const char *data() const override { return bytes_.data(); }
  View view(std::int64_t offset, std::size_t) const override { return {bytes_.data() + offset, nullptr}; }
  void read(std::int64_t offset, std::size_t length, char *out) const override {
    std::memcpy(out, bytes_.data() + offset, length);
  }

 private:
  TextBytes bytes_;
};
