#pragma once
// A plain reference for the pane's text model: the characters of a text decoded the simple
// way, its UTF-16 form, and a replacement as an edit makes it (its range and its line
// breaks). The model's tests and its fuzz target compare the buffer with what these give;
// the rules are written here once, and independently of the buffer.

#include <QChar>
#include <QString>
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec.h"
#include "core/textbuffer.h"

namespace reference {

struct Char {
  TextPos pos;
  int bytes;
  char32_t code;
  bool malformed;
};

// The characters of text. In Windows-1251 each byte is one. In UTF-8 a lead byte says how
// long the sequence is; it counts when its continuation bytes are there and its value is
// neither overlong, nor a surrogate, nor past U+10FFFF; else its first byte is a malformed
// character (U+FFFD) of its own.
inline std::vector<Char> decodeAll(std::string_view text, TextEncoding encoding) {
  std::vector<Char> out;
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const TextPos n = TextPos(text.size());
  for (TextPos i = 0; i < n;) {
    const unsigned b = p[i];
    if (encoding == TextEncoding::Windows1251) {
      out.push_back({i, 1, codec::cp1251ToUnicode(static_cast<unsigned char>(b)), false});
      ++i;
      continue;
    }
    int length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < length; ++k) {
      if (i + k >= n || (p[i + k] & 0xC0) != 0x80) {
        length = 0;
        break;
      }
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (length > 1 && (c < kLeast[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)) length = 0;
    if (length == 0) {
      out.push_back({i, 1, 0xFFFD, true});
      ++i;
    } else {
      out.push_back({i, length, c, false});
      i += length;
    }
  }
  return out;
}

// The characters as UTF-16.
inline QString utf16(const std::vector<Char> &chars) {
  QString out;
  out.reserve(qsizetype(chars.size()));
  for (const Char &c : chars) {
    if (c.code >= 0x10000) {
      out += QChar(QChar::highSurrogate(c.code));
      out += QChar(QChar::lowSurrogate(c.code));
    } else {
      out += QChar(char16_t(c.code));
    }
  }
  return out;
}

// Line breaks as an edit makes them: CR LF stays, every other CR and LF becomes CR LF.
inline std::string crLf(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') {
      out += "\r\n";
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// replace as the pane's model makes it, on a plain string: [from, to) clamped and put in
// order, widened over a CR LF it would split, or, when empty between CR and LF, moved
// before the CR; bytes with their line breaks made CR LF.
// Returns what was replaced, as TextBuffer::replace does.
inline TextBuffer::Change replace(std::string &text, TextPos from, TextPos to, std::string_view bytes) {
  const TextPos n = TextPos(text.size());
  const auto insideCrLf = [&](TextPos p) {
    return p > 0 && p < n && text[std::size_t(p - 1)] == '\r' && text[std::size_t(p)] == '\n';
  };
  from = std::clamp<TextPos>(from, 0, n);
  to = std::clamp<TextPos>(to, 0, n);
  if (to < from) std::swap(from, to);
  if (from == to) {
    if (insideCrLf(from)) from = to = from - 1;  // inserted before the CR
  } else {
    if (insideCrLf(from)) --from;
    if (insideCrLf(to)) ++to;
  }
  const std::string inserted = crLf(bytes);
  text.replace(std::size_t(from), std::size_t(to - from), inserted);
  return {from, to - from, TextPos(inserted.size())};
}

}  // namespace reference
