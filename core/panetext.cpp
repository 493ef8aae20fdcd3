#include "core/panetext.h"

#include <algorithm>
#include <vector>

#include "core/parallel.h"

namespace {

// A piece runs this many units of input between two looks at the control; a text is cut
// into pieces of at least as many (a thread is worth a MiB of this work).
constexpr std::size_t kStep = std::size_t(1) << 20;

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Runs convert(from, to) over [0, size) in steps of kStep, looking at the control between
// them; convert returns where it stopped (at to, or up to a character past it).
template <class Convert>
void inSteps(std::size_t from, std::size_t to, WorkControl *control, Convert &&convert) {
  while (from < to) {
    checkpoint(control);
    const std::size_t stop = convert(from, std::min(to, from + kStep));
    advance(control, std::int64_t(stop - from));
    from = stop;
  }
}

// The pieces of size units, their starts moved on by seam(cut) to where a piece may begin;
// the last start is size.
template <class Seam>
std::vector<std::size_t> pieceStarts(std::size_t size, Seam &&seam) {
  std::vector<std::size_t> starts{0};
  for (std::size_t cut : parallel::evenCuts(size, parallel::piecesFor(size, kStep))) {
    cut = seam(std::max(cut, starts.back()));
    if (cut > starts.back() && cut < size) starts.push_back(cut);
  }
  starts.push_back(size);
  return starts;
}

// Counts (out null) or writes what [from, to) of a pane's bytes give, from the whole
// text's view; returns where it stopped and adds the units to length.
template <bool kUtf8>
std::size_t decode(const unsigned char *text, std::size_t size, std::size_t from, std::size_t to, char16_t *out,
                   std::size_t &length) {
  const unsigned char *p = text + from;
  const unsigned char *const stop = text + to;
  const unsigned char *const end = text + size;
  std::size_t n = 0;
  while (p < stop) {
    const unsigned char b = *p;
    if (b < 0x80 || !kUtf8) {
      ++p;
      if (b == '\r' && p < end && *p == '\n') continue;  // the LF stands for the pair
      if (out) out[n] = kUtf8 ? char16_t(b) : char16_t(codec::cp1251ToUnicode(b));
      ++n;
      continue;
    }
    char32_t c;
    const int bytes = codec::utf8Sequence(p, end, c);
    if (bytes == 0) {
      c = 0xFFFD;
      ++p;
    } else {
      p += bytes;
    }
    if (c >= 0x10000) {
      if (out) {
        out[n] = char16_t(0xD800 + ((c - 0x10000) >> 10));
        out[n + 1] = char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
      }
      n += 2;
    } else {
      if (out) out[n] = char16_t(c);
      ++n;
    }
  }
  length += n;
  return std::size_t(p - text);
}

// Counts (out null) or writes the pane's bytes of [from, to) of text, from the whole
// text's view; returns where it stopped and adds the bytes to length.
template <bool kUtf8>
std::size_t encode(const char16_t *text, std::size_t size, std::size_t from, std::size_t to, char *out,
                   std::size_t &length) {
  const char16_t *p = text + from;
  const char16_t *const stop = text + to;
  const char16_t *const end = text + size;
  std::size_t n = 0;
  auto put = [&](unsigned c) {
    if (out) out[n] = char(c);
    ++n;
  };
  while (p < stop) {
    const char16_t c = *p++;
    if (c < 0x80) {
      if (c == '\r' || c == '\n') {
        if (c == '\r' && p < end && *p == '\n') ++p;
        put('\r');
        put('\n');
      } else {
        put(c);
      }
    } else if (c == 0x2028 || c == 0x2029) {
      put('\r');
      put('\n');
    } else if (QChar::isHighSurrogate(c) && p < end && QChar::isLowSurrogate(*p)) {
      const char32_t u = QChar::surrogateToUcs4(c, *p++);
      if (!kUtf8) {
        put('?');
      } else {
        put(0xF0 | (u >> 18));
        put(0x80 | ((u >> 12) & 0x3F));
        put(0x80 | ((u >> 6) & 0x3F));
        put(0x80 | (u & 0x3F));
      }
    } else if (QChar::isSurrogate(c)) {
      put('?');
    } else if (!kUtf8) {
      const int b = codec::unicodeToCp1251(c);
      put(b < 0 ? '?' : unsigned(b));
    } else if (c < 0x800) {
      put(0xC0 | (c >> 6));
      put(0x80 | (c & 0x3F));
    } else {
      put(0xE0 | (c >> 12));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    }
  }
  length += n;
  return std::size_t(p - text);
}

// Converts size units of input in pieces: count(piece, from, to, length) and
// write(piece, from, to, at) with at the piece's place in the output, which resize makes
// as long as all pieces give.
template <class Count, class Write, class Resize>
void convertInPieces(const std::vector<std::size_t> &starts, WorkControl *control, Count &&count, Write &&write,
                     Resize &&resize) {
  const std::size_t pieces = starts.size() - 1;
  addTotal(control, std::int64_t(2 * starts.back()));
  std::vector<std::size_t> lengths(pieces, 0);
  parallel::forEachPiece(pieces, [&](std::size_t i) {
    inSteps(starts[i], starts[i + 1], control,
            [&](std::size_t from, std::size_t to) { return count(from, to, lengths[i]); });
  });
  std::vector<std::size_t> at(pieces + 1, 0);
  for (std::size_t i = 0; i < pieces; ++i) at[i + 1] = at[i] + lengths[i];
  checkpoint(control);
  resize(at.back());
  parallel::forEachPiece(pieces, [&](std::size_t i) {
    std::size_t written = 0;
    inSteps(starts[i], starts[i + 1], control,
            [&](std::size_t from, std::size_t to) { return write(from, to, at[i] + written, written); });
  });
}

}  // namespace

QString textWithLfBreaks(std::string_view bytes, TextEncoding encoding, WorkControl *control) {
  const auto *text = reinterpret_cast<const unsigned char *>(bytes.data());
  const std::size_t size = bytes.size();
  const bool utf8 = encoding == TextEncoding::Utf8;
  // A piece never starts inside a UTF-8 sequence: past at most three continuation bytes,
  // no sequence that began before them reaches on.
  const std::vector<std::size_t> starts = pieceStarts(size, [&](std::size_t cut) {
    for (int i = 0; utf8 && i < 3 && cut < size && isContinuation(text[cut]); ++i) ++cut;
    return cut;
  });
  auto run = [&](std::size_t from, std::size_t to, char16_t *out, std::size_t &length) {
    return utf8 ? decode<true>(text, size, from, to, out, length) : decode<false>(text, size, from, to, out, length);
  };
  QString out;
  convertInPieces(
      starts, control,
      [&](std::size_t from, std::size_t to, std::size_t &length) { return run(from, to, nullptr, length); },
      [&](std::size_t from, std::size_t to, std::size_t at, std::size_t &length) {
        return run(from, to, reinterpret_cast<char16_t *>(out.data()) + at, length);
      },
      [&](std::size_t length) { out.resize(qsizetype(length)); });
  return out;
}

std::string encodeForPane(QStringView text, TextEncoding encoding, WorkControl *control) {
  const char16_t *units = text.utf16();
  const std::size_t size = std::size_t(text.size());
  const bool utf8 = encoding == TextEncoding::Utf8;
  // A piece never starts between a CR and its LF, nor inside a surrogate pair.
  const std::vector<std::size_t> starts = pieceStarts(size, [&](std::size_t cut) {
    if (cut > 0 && cut < size &&
        ((units[cut - 1] == '\r' && units[cut] == '\n') ||
         (QChar::isHighSurrogate(units[cut - 1]) && QChar::isLowSurrogate(units[cut]))))
      ++cut;
    return cut;
  });
  auto run = [&](std::size_t from, std::size_t to, char *out, std::size_t &length) {
    return utf8 ? encode<true>(units, size, from, to, out, length) : encode<false>(units, size, from, to, out, length);
  };
  std::string out;
  convertInPieces(
      starts, control,
      [&](std::size_t from, std::size_t to, std::size_t &length) { return run(from, to, nullptr, length); },
      [&](std::size_t from, std::size_t to, std::size_t at, std::size_t &length) {
        return run(from, to, out.data() + at, length);
      },
      [&](std::size_t length) { out.resize(length); });
  return out;
}
