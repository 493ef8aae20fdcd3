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
  while (p < end) {
    // Copy the run up to the next break that is not a CR LF in one piece.
    const char *q = nextLoneBreak(p, end);
    out.append(p, std::size_t(q - p));
    if (q == end) return;
    if (*q == '\r') {
      if (q + 1 == end) {
        pendingCr_ = true;
        return;
      }
      out += "\r\n";
      p = q + 1;  // a CR followed by LF would have been part of the run
    } else {
      out += "\r\n";
      p = q + 1;
    }
  }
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

bool hasOnlyCrLfBreaks(std::string_view text) {
  return nextLoneBreak(text.data(), text.data() + text.size()) == text.data() + text.size();
}
