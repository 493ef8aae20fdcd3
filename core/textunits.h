#pragma once
// The units a pane's text is measured in. A UTF-16 offset is a type of its own (as klogg's
// linetypes.h gives its file offsets and line numbers theirs), so that it cannot be passed
// where a byte position is meant, nor a byte position where it is: the two differ on every
// text with a character above U+007F in UTF-8, and mixing them picks the wrong character.

#include <cstdint>

using TextPos = std::int64_t;  // a byte position in the text
using Fixed = std::int64_t;    // a length in 1/64 pixel

// An offset in UTF-16 units from the text's start, as assistive technologies, input
// methods and Qt's text classes count.
class Utf16Offset {
 public:
  constexpr Utf16Offset() = default;
  constexpr explicit Utf16Offset(std::int64_t units) : units_(units) {}
  constexpr std::int64_t units() const { return units_; }

  // The offset a number of units on or back, and the number of units between two offsets.
  friend constexpr Utf16Offset operator+(Utf16Offset o, std::int64_t n) { return Utf16Offset(o.units_ + n); }
  friend constexpr Utf16Offset operator-(Utf16Offset o, std::int64_t n) { return Utf16Offset(o.units_ - n); }
  friend constexpr std::int64_t operator-(Utf16Offset a, Utf16Offset b) { return a.units_ - b.units_; }
  friend constexpr bool operator==(Utf16Offset a, Utf16Offset b) { return a.units_ == b.units_; }
  friend constexpr bool operator<(Utf16Offset a, Utf16Offset b) { return a.units_ < b.units_; }
  friend constexpr bool operator<=(Utf16Offset a, Utf16Offset b) { return a.units_ <= b.units_; }
  friend constexpr bool operator>(Utf16Offset a, Utf16Offset b) { return a.units_ > b.units_; }
  friend constexpr bool operator>=(Utf16Offset a, Utf16Offset b) { return a.units_ >= b.units_; }

 private:
  std::int64_t units_ = 0;
};
