#include "core/textformat.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The first CR or LF in [p, end) that is not part of a CR LF, or end. A CR at end - 1 counts.
const char *nextLoneBreak(const char *p, const char *end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: every LF must follow a CR and every CR precede an LF, that
  // is the LF positions must be the CR positions moved on by one.
  const __m128i crs = _mm_set1_epi8('\r');
  const __m128i lfs = _mm_set1_epi8('\n');
  unsigned carry = 0;  // 1 when the byte before p is a CR of this scan
  for (; end - p >= 16; p += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const unsigned cr = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, crs)));
    const unsigned lf = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lfs)));
    const unsigned wrong = (((cr << 1) | carry) ^ lf) & 0xFFFF;
    if (wrong) {
      const int i = __builtin_ctz(wrong);
      return (lf >> i) & 1 ? p + i : p + i - 1;  // an LF without its CR, or a CR without its LF
    }
    carry = cr >> 15;
  }
  if (carry) {
    if (p == end || *p != '\n') return p - 1;
    ++p;
  }
#endif
  for (; p < end; ++p) {
    if (*p == '\n') return p;
    if (*p == '\r') {
      if (p + 1 == end || p[1] != '\n') return p;
      ++p;
    }
  }
  return end;
}

// Text with many breaks that are not CR LF (a file of line breaks, or of LF lines) is made
// CR LF by this rule, applied byte by byte: every CR becomes CR LF, and so does every LF
// except one that follows a CR, whose CR LF that CR already gave. The state is one bit,
// whether the byte before was a CR.

// The output of one byte at o, with two bytes of room; returns where the next byte's goes.
inline char *expandByte(char c, bool &afterCr, char *o) {
  const bool cr = c == '\r';
  const bool lf = c == '\n';
  o[0] = cr || lf ? '\r' : c;
  o[1] = '\n';
  char *next = o + (cr || (lf && !afterCr) ? 2 : lf ? 0 : 1);
  afterCr = cr;
  return next;
}

#if defined(__SSE2__)
// The number of bits set in a 16-bit mask, without the library call that __builtin_popcount
// becomes where the processor's own instruction may not be assumed.
inline unsigned bits16(unsigned x) {
  x = x - ((x >> 1) & 0x5555);
  x = (x & 0x3333) + ((x >> 2) & 0x3333);
  x = (x + (x >> 4)) & 0x0F0F;
  return (x + (x >> 8)) & 0x1F;
}

struct BreakMasks {
  unsigned cr, lf;
};

inline BreakMasks breakMasks(const char *p) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  return {unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('\r')))),
          unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('\n'))))};
}
#endif

// How many bytes the rule gives for [p, end) after a CR when afterCr.
std::size_t expandedSize(const char *p, const char *end, bool afterCr) {
  std::size_t size = std::size_t(end - p);
#if defined(__SSE2__)
  unsigned carry = afterCr ? 1 : 0;
  for (; end - p >= 16; p += 16) {
    const auto [cr, lf] = breakMasks(p);
    if (lf == (((cr << 1) | carry) & 0xFFFF)) {
      // Every LF follows a CR and every CR but one at the end precedes an LF, as in most
      // blocks of text (those without breaks too): only a CR at the end adds its LF, and an
      // LF at the start takes away the one the CR before the block added.
      size = size + (cr >> 15) - carry;
    } else {
      // A CR adds its LF; an LF adds its CR, or takes itself away after a CR.
      // (An LF after the CR that ended the block before takes away one of that block's.)
      size = size + bits16(cr) + bits16(lf) - 2 * std::size_t(bits16(lf & ((cr << 1) | carry)));
    }
    carry = cr >> 15;
  }
  afterCr = carry != 0;
#endif
  for (; p < end; ++p) {
    const bool cr = *p == '\r';
    const bool lf = *p == '\n';
    size += cr ? 1 : 0;
    if (lf) size = afterCr ? size - 1 : size + 1;
    afterCr = cr;
  }
  return size;
}

// Writes what the rule gives for [p, end) after a CR when afterCr to o, which ends at oend
// and holds exactly that; returns afterCr at end. Sixteen bytes whose CR LF pairs all lie
// inside them are copied as they are, sixteen LF become sixteen CR LF, and in any other
// sixteen the bytes between breaks are copied sixteen at a time after each break.
bool expand(const char *p, const char *end, bool afterCr, char *o, char *oend) {
#if defined(__SSE2__)
  const __m128i crlfs = _mm_set1_epi16(0x0A0D);  // "\r\n" in memory order
  for (; end - p >= 16; p += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const auto [cr, lf] = breakMasks(p);
    if (!afterCr && (cr & 0x8000) == 0 && ((cr << 1) ^ lf) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o), block);
      o += 16;
      continue;
    }
    if (!afterCr && lf == 0xFFFF) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o), crlfs);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 16), crlfs);
      o += 32;
      continue;
    }
    // The stores after a break read up to sixteen bytes past the block and write up to
    // sixteen past its output; near either end they go through a buffer instead.
    char staged[64];
    const bool direct = oend - o >= 64;
    char *const base = direct ? o : staged;
    char *w = base;
    if (end - p >= 32) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(w), block);
      int next = 0;  // the first byte of the block not yet placed
      for (unsigned m = cr | lf; m != 0; m &= m - 1) {
        const int i = __builtin_ctz(m);
        w += i - next;
        const bool before = i == 0 ? afterCr : ((cr >> (i - 1)) & 1) != 0;
        if (((cr >> i) & 1) || !before) {
          w[0] = '\r';
          w[1] = '\n';
          w += 2;
        }
        next = i + 1;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(w), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + next)));
      }
      w += 16 - next;
      afterCr = (cr >> 15) != 0;
    } else {
      for (int i = 0; i < 16; ++i) w = expandByte(p[i], afterCr, w);
    }
    const std::size_t n = std::size_t(w - base);
    if (!direct) std::memcpy(o, staged, n);
    o += n;
  }
#endif
  (void)oend;
  char staged[2];
  for (; p < end; ++p) {
    const std::size_t n = std::size_t(expandByte(*p, afterCr, staged) - staged);
    std::memcpy(o, staged, n);
    o += n;
  }
  return afterCr;
}

// Appends the rule's output for [p, end) to out, in chunks that stay in the processor's
// cache between the count and the write, so that out grows by exactly what each gives.
void appendExpanded(const char *p, const char *end, std::string &out) {
  constexpr std::size_t kChunk = std::size_t(64) << 10;
  bool afterCr = false;
  while (p < end) {
    const char *stop = end - p > std::ptrdiff_t(kChunk) ? p + kChunk : end;
    const std::size_t at = out.size();
    out.resize(at + expandedSize(p, stop, afterCr));
    afterCr = expand(p, stop, afterCr, out.data() + at, out.data() + out.size());
    p = stop;
  }
}

}  // namespace

void LineBreakNormalizer::feed(std::string_view in, std::string &out) {
  const char *p = in.data();
  const char *end = p + in.size();
  if (p == end) return;
  if (pendingCr_) {
    out += "\r\n";
    if (*p == '\n') ++p;
    pendingCr_ = false;
  }
  // A CR at the end may be the first half of a CR LF that the next piece completes.
  if (p < end && end[-1] == '\r') {
    pendingCr_ = true;
    --end;
  }
  // The run up to the first break that is not a CR LF goes in one piece; it ends on no
  // CR, since a CR in it is followed by its LF.
  const char *q = nextLoneBreak(p, end);
  out.append(p, std::size_t(q - p));
  appendExpanded(q, end, out);
}

void LineBreakNormalizer::finish(std::string &out) {
  if (pendingCr_) out += "\r\n";
  pendingCr_ = false;
}

std::string normalizeLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  LineBreakNormalizer n;
  n.feed(text, out);
  n.finish(out);
  return out;
}

std::size_t crLfRuleSize(std::string_view text, bool afterCr) {
  return expandedSize(text.data(), text.data() + text.size(), afterCr);
}

void writeCrLfRule(std::string_view text, bool afterCr, char *out, std::size_t outSize) {
  expand(text.data(), text.data() + text.size(), afterCr, out, out + outSize);
}

bool hasOnlyCrLfBreaks(std::string_view text) {
  return nextLoneBreak(text.data(), text.data() + text.size()) == text.data() + text.size();
}
