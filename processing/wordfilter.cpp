#include "processing/wordfilter.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

inline bool isBreak(char c) { return c == '\r' || c == '\n'; }

#if defined(__SSE2__)
inline unsigned breakMask(__m128i block) {
  const __m128i cr = _mm_cmpeq_epi8(block, _mm_set1_epi8('\r'));
  const __m128i lf = _mm_cmpeq_epi8(block, _mm_set1_epi8('\n'));
  return unsigned(_mm_movemask_epi8(_mm_or_si128(cr, lf)));
}
#endif

// The first CR or LF in [p, end), or end.
inline const char *lineEnd(const char *p, const char *end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const unsigned mask = breakMask(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    if (mask) return p + __builtin_ctz(mask);
  }
#endif
  while (p < end && !isBreak(*p)) ++p;
  return p;
}

// Just after the last CR or LF in [begin, p), or begin.
inline const char *lineStart(const char *begin, const char *p) {
#if defined(__SSE2__)
  for (; p - begin >= 16; p -= 16) {
    const unsigned mask = breakMask(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p - 16)));
    if (mask) return p - 16 + (31 - __builtin_clz(mask)) + 1;
  }
#endif
  while (p > begin && !isBreak(p[-1])) --p;
  return p;
}

// Finds a needle in text. Candidates are the places where the needle's first and last
// bytes both stand, sixteen places at a time; each is then compared whole. A needle whose
// candidates keep failing (such as "ab...a" in "aaaa...") would make that quadratic, so
// once the bytes compared in vain outgrow twice the bytes scanned the search goes on with
// glibc's memmem, which is linear in the haystack and the needle.
class Finder {
 public:
  explicit Finder(std::string_view needle) : needle_(needle) {}

  // The first occurrence in [from, end), or nullptr.
  const char *find(const char *from, const char *end) {
    const std::size_t m = needle_.size();
    if (std::size_t(end - from) < m) return nullptr;
    if (m == 1) return static_cast<const char *>(std::memchr(from, needle_[0], std::size_t(end - from)));
    if (linear_) return memmem(from, end);
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(needle_[0]);
    const __m128i last = _mm_set1_epi8(needle_[m - 1]);
    const char *p = from;
    // Candidate starts p .. p+15 need bytes up to p + 15 + m - 1 < end.
    for (; end - p >= std::ptrdiff_t(m + 15); p += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + m - 1));
      unsigned mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
      while (mask) {
        const char *candidate = p + __builtin_ctz(mask);
        if (m == 2 || std::memcmp(candidate + 1, needle_.data() + 1, m - 2) == 0) return candidate;
        wasted_ += m;
        mask &= mask - 1;
      }
      scanned_ += 16;
      if (wasted_ > 2 * scanned_ + 4 * m) {
        linear_ = true;
        return memmem(p, end);
      }
    }
    return memmem(p, end);
#else
    return memmem(from, end);
#endif
  }

 private:
  const char *memmem(const char *from, const char *end) const {
    if (std::size_t(end - from) < needle_.size()) return nullptr;
    return static_cast<const char *>(::memmem(from, std::size_t(end - from), needle_.data(), needle_.size()));
  }

  std::string_view needle_;
  std::uint64_t scanned_ = 0;
  std::uint64_t wasted_ = 0;
  bool linear_ = false;
};

// How many failing occurrences of the word in one line are checked one by one before
// the line is tested as a whole instead, which bounds the work on lines such as "aaaa..."
// with the word "aa...a".
constexpr int kProbesPerLine = 8;

}  // namespace

bool passesWordTest(std::string_view line, std::string_view word) {
  if (word.empty()) return false;
  const char *begin = line.data();
  const char *end = begin + line.size();
  Finder finder(word);
  for (const char *p = finder.find(begin, end); p != nullptr; p = finder.find(p + 1, end)) {
    if (p + word.size() < end && p[word.size()] == ' ') return true;
    if (p > begin && p[-1] == ' ') return true;
  }
  return line == word;
}

namespace {

// The same test, linear in the line's length: searches "W " and " W" once each.
bool passesWordTestLinear(std::string_view line, std::string_view word, std::string &scratch) {
  const char *begin = line.data();
  const char *end = begin + line.size();
  scratch.assign(word);
  scratch.push_back(' ');
  if (Finder(scratch).find(begin, end)) return true;
  scratch.assign(1, ' ');
  scratch.append(word);
  if (Finder(scratch).find(begin, end)) return true;
  return line == word;
}

}  // namespace

namespace {

template <class Visit>
void visitPassingLines(std::string_view text, std::string_view word, Visit &&visit) {
  if (word.empty() || word.find_first_of("\r\n") != std::string_view::npos) return;
  const char *begin = text.data();
  const char *end = begin + text.size();
  const std::size_t m = word.size();
  Finder finder(word);
  std::string scratch;
  const char *p = begin;
  // The end of the line that holds the last failing occurrence, and how many failed there.
  const char *probedLineEnd = begin;
  int probes = 0;
  while ((p = finder.find(p, end)) != nullptr) {
    const char *after = p + m;
    const bool atStart = p == begin || isBreak(p[-1]);
    const bool passes =
        (after < end && *after == ' ') || (!atStart && p[-1] == ' ') || (atStart && (after == end || isBreak(*after)));
    // The occurrence holds no break, so it lies in the probed line exactly when it starts before its end.
    const bool inProbedLine = p < probedLineEnd;
    if (!passes) {
      if (!inProbedLine) {
        probedLineEnd = lineEnd(after, end);
        probes = 0;
      }
      if (++probes < kProbesPerLine) {
        ++p;
        continue;
      }
    }
    const char *start = lineStart(begin, p);
    const char *stop = inProbedLine || !passes ? probedLineEnd : lineEnd(after, end);
    if (passes || passesWordTestLinear(std::string_view(start, std::size_t(stop - start)), word, scratch))
      visit(std::string_view(start, std::size_t(stop - start)));
    p = stop;
  }
}

}  // namespace

void appendFilteredLines(std::string_view text, std::string_view word, std::string &out) {
  // Room for every line of a text with CR LF breaks at once, so the result is not copied
  // as it grows; pages never written cost nothing.
  const std::size_t most = text.size() + 2;
  if (out.capacity() - out.size() < most) out.reserve(out.size() + most);
  visitPassingLines(text, word, [&](std::string_view line) {
    out.append(line);
    out += "\r\n";
  });
}

void forEachPassingLine(std::string_view text, std::string_view word,
                        const std::function<void(std::string_view line)> &visit) {
  visitPassingLines(text, word, visit);
}

std::string filterLines(std::string_view text, std::string_view word) {
  std::string out;
  appendFilteredLines(text, word, out);
  return out;
}
