#pragma once
// TextBytes: a text's bytes in one piece of memory, whose room is taken without being set.
// A large text read or filtered in pieces at once is written by the pieces' threads, each
// into its own place; a std::string would first set every byte of its room on one thread
// (its resize), which for a document of 64 MB costs what the copy into it does. The bytes
// may also be a std::string's, taken over as they are.

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

class TextBytes {
 public:
  TextBytes() = default;
  // Takes over the string's bytes without a copy.
  explicit TextBytes(std::string &&bytes) noexcept : string_(std::move(bytes)) {}
  TextBytes(TextBytes &&other) noexcept
      : string_(std::move(other.string_)),
        room_(std::move(other.room_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  TextBytes &operator=(TextBytes &&other) noexcept {
    string_ = std::move(other.string_);
    room_ = std::move(other.room_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }
  TextBytes(const TextBytes &) = delete;
  TextBytes &operator=(const TextBytes &) = delete;

  // Room for capacity bytes, none of them set, and the size 0; std::bad_alloc where there
  // is none. Nothing of it is touched here, so its pages come when they are first written.
  static TextBytes withRoom(std::size_t capacity) {
    TextBytes bytes;
    if (capacity == 0) return bytes;
    bytes.room_ = std::make_unique_for_overwrite<char[]>(capacity);
    bytes.capacity_ = capacity;
    return bytes;
  }

  char *data() { return room_ ? room_.get() : string_.data(); }
  const char *data() const { return room_ ? room_.get() : string_.data(); }
  std::size_t size() const { return room_ ? size_ : string_.size(); }
  std::size_t capacity() const { return room_ ? capacity_ : string_.capacity(); }
  bool empty() const { return size() == 0; }

  // Makes the size n: bytes that were written up to it stay as they are, and on room that
  // withRoom took the others are not set (n is at most the capacity there).
  void setSize(std::size_t n) {
    if (!room_) {
      string_.resize(n);
      return;
    }
    assert(n <= capacity_);
    size_ = n;
  }

  // Room for capacity bytes at least: the bytes of the size are kept (copied into new room
  // where there was too little), the rest is not set. As a string's, room grows to twice
  // what it was at least, so that many appends copy the bytes a few times only.
  void reserve(std::size_t capacity) {
    if (capacity <= this->capacity()) return;
    TextBytes more = withRoom(std::max(capacity, 2 * this->capacity()));
    if (!empty()) std::memcpy(more.data(), data(), size());
    more.size_ = size();
    *this = std::move(more);
  }
  // Adds bytes at the end, with room for them taken as reserve takes it.
  void append(std::string_view bytes) {
    if (bytes.empty()) return;
    const std::size_t at = size(), need = at + bytes.size();
    if (need > capacity()) reserve(need);
    if (!room_) {
      string_.append(bytes);
      return;
    }
    std::memcpy(room_.get() + at, bytes.data(), bytes.size());
    size_ = at + bytes.size();
  }

  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }
  const char *begin() const { return data(); }
  const char *end() const { return data() + size(); }
  std::string_view substr(std::size_t at, std::size_t n = std::string_view::npos) const { return view().substr(at, n); }

  friend bool operator==(const TextBytes &a, std::string_view b) { return a.view() == b; }

 private:
  std::string string_;            // the bytes, unless room_ holds them
  std::unique_ptr<char[]> room_;  // room taken by withRoom: size_ bytes of it set, of capacity_
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};
