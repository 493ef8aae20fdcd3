#pragma once
// TextOriginal: the bytes a pane's text was set to as a whole (a loaded file, say), which
// the blocks of TextBuffer that no edit has touched read where they lie. An original is
// never written to: an edit copies the few KiB of a block it touches into memory of the
// block's own, so the text in memory is the original once plus what was edited.
//
// The buffer reaches the original only through this interface, so that another kind (the
// bytes of a file read through a cache) can stand in for the string held in memory.

#include <cstddef>
#include <string>
#include <utility>

class TextOriginal {
 public:
  virtual ~TextOriginal() = default;
  virtual std::size_t size() const = 0;
  // All of the bytes in one piece of memory, where they stay, unchanged, while this lives.
  virtual const char *data() const = 0;
};

// An original held in memory: a string taken over without a copy.
class StringOriginal final : public TextOriginal {
 public:
  explicit StringOriginal(std::string &&bytes) : bytes_(std::move(bytes)) {}
  std::size_t size() const override { return bytes_.size(); }
  const char *data() const override { return bytes_.data(); }

 private:
  std::string bytes_;
};
