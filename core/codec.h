#pragma once
// The two encodings a document's bytes are shown in: Windows-1251, in which every byte
// stands for one character and back, and UTF-8. A pane keeps the document's own bytes in
// either; these are the code page's table and the checks that choose between the two.

#include <cstdint>
#include <string>
#include <string_view>

enum class TextEncoding { Windows1251, Utf8 };

namespace codec {

// The character that Windows-1251 byte b stands for. 0x98, undefined in the code page,
// stands for U+0098, so every byte has a character and the mapping is one to one.
char32_t cp1251ToUnicode(unsigned char b);

// The Windows-1251 byte of character c, or -1 when the code page cannot hold it.
int unicodeToCp1251(char32_t c);

// UTF-8 as Windows-1251; a character the code page cannot hold, or a malformed
// sequence, becomes replacement.
std::string utf8ToCp1251(std::string_view utf8, char replacement = '?');

// The one UTF-8 decoder of the program: the length of the well-formed sequence at p
// (p < end) and its code point in c, or 0 when the byte at p starts none (it is then a
// malformed character of its own). Well-formed: no overlong form, no surrogate, nothing
// past U+10FFFF, and every continuation byte there.
[[gnu::always_inline]] inline int utf8Sequence(const unsigned char *p, const unsigned char *end, char32_t &c) {
  const unsigned b0 = p[0];
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  if (b0 < 0xC2 || b0 > 0xF4) return 0;
  const auto avail = end - p;
  if (b0 < 0xE0) {
    if (avail < 2 || (p[1] & 0xC0) != 0x80) return 0;
    c = ((b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  // The second byte's range rules out the overlong forms, the surrogates and what lies
  // past U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0)
    lo = 0xA0;
  else if (b0 == 0xED)
    hi = 0x9F;
  else if (b0 == 0xF0)
    lo = 0x90;
  else if (b0 == 0xF4)
    hi = 0x8F;
  if (avail < 2 || p[1] < lo || p[1] > hi) return 0;
  if (b0 < 0xF0) {
    if (avail < 3 || (p[2] & 0xC0) != 0x80) return 0;
    c = ((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (avail < 4 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
  c = ((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  return 4;
}

// True when bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// True when some byte is above 127.
bool hasNonAscii(std::string_view bytes);

}  // namespace codec
