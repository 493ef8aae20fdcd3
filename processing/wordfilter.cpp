#include "processing/wordfilter.h"

#include "core/parallel.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// The blocks of the filter read 32 bytes at a time where the processor has AVX2, which is
// asked when the program runs (the build is for every x86-64, sixteen bytes at a time).
#define KVARNEL_WIDE_BLOCKS 1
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

// Whether the n bytes at a and b are the same; a few are compared here, without the call
// that memcmp costs.
inline bool sameBytes(const char *a, const char *b, std::size_t n) {
  if (n > 8) return std::memcmp(a, b, n) == 0;
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Finds a needle in text. Candidates are the places where the needle's first and last
// bytes both stand, sixteen places at a time; each is then compared whole. A needle whose
// candidates keep failing (such as "ab...a" in "aaaa...") would make that quadratic, so
// once the bytes compared in vain outgrow twice the bytes scanned the search goes on with
// glibc's memmem, which is linear in the haystack and the needle.
class Finder {
 public:
  static constexpr std::size_t kShortNeedle = 16;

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
        if (sameBytes(candidate + 1, needle_.data() + 1, m - 2)) return candidate;
        wasted_ += m;
        mask &= mask - 1;
      }
      scanned_ += 16;
      if (wasted_ > 2 * scanned_ + 4 * m) {
        linear_ = true;
        return memmem(p, end);
      }
    }
    // Fewer than sixteen candidates are left. A short needle compares them one at a time,
    // which costs less than setting up memmem for a few bytes (the rest of a line, mostly).
    if (m > kShortNeedle) return memmem(p, end);
    for (; end - p >= std::ptrdiff_t(m); ++p)
      if (p[0] == needle_[0] && p[m - 1] == needle_[m - 1] && sameBytes(p + 1, needle_.data() + 1, m - 2)) return p;
    return nullptr;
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

// How far apart a filter asks its control whether to stop, and tells it what it has done.
constexpr std::size_t kStep = std::size_t(4) << 20;

// The first occurrence in [from, end), searched kStep bytes at a time with a checkpoint of
// control between, so that a stop is noticed in a long stretch without the word.
const char *findPaced(Finder &finder, std::size_t m, const char *from, const char *end, const WorkControl *control) {
  while (std::size_t(end - from) > kStep + m) {
    // The occurrences that start before the window's end.
    if (const char *hit = finder.find(from, from + kStep + m - 1)) return hit;
    from += kStep;
    checkpoint(control);
  }
  return finder.find(from, end);
}

// The first CR or LF in [p, end), or end, likewise.
const char *lineEndPaced(const char *p, const char *end, const WorkControl *control) {
  while (std::size_t(end - p) > kStep) {
    const char *stop = lineEnd(p, p + kStep);
    if (stop != p + kStep) return stop;
    p = stop;
    checkpoint(control);
  }
  return lineEnd(p, end);
}

// Tells control how far a pass over a text has got: the bytes passed since it last told,
// once they are kStep or more, and at the end, with a checkpoint each time.
class Pace {
 public:
  Pace(WorkControl *control, const char *begin) : control_(control), told_(begin) {}
  void at(const char *p) {
    if (control_ && std::size_t(p - told_) >= kStep) {
      control_->advance(p - told_);
      told_ = p;
      control_->checkpoint();
    }
  }
  void finish(const char *end) {
    advance(control_, end - told_);
    told_ = end;
    checkpoint(control_);
  }
  WorkControl *control() const { return control_; }

 private:
  WorkControl *control_;
  const char *told_;
};

// How many failing occurrences of the word in one line are checked one by one before
// the line is searched for "W " and " W" as a whole instead, which bounds the work on lines
// such as "aaaa..." with the word "aa...a".
constexpr int kProbesPerLine = 8;

// The word test, on the line that ends at end and whose first occurrence of the word
// starts at first; no byte before limit is read. A line passes when an occurrence is
// followed by a space (W + " " occurs), an occurrence is preceded by one (" " + W occurs),
// or the line is the word; an occurrence that fails both leaves the line to the next one.
// After kProbesPerLine failing occurrences the two substrings are searched for directly,
// which is linear in the line. The line's start is not needed: a space before an
// occurrence lies in its line, and the line is the word exactly when its first occurrence
// ends at end and starts the line, which is where limit is or, when CR and LF end lines
// (kBreaksEndLines), just after one of them.
template <bool kBreaksEndLines>
bool testLine(const char *limit, const char *end, const char *first, std::string_view word, Finder &finder,
              std::string &scratch, const WorkControl *control = nullptr) {
  const std::size_t m = word.size();
  int probes = 0;
  for (const char *p = first; p != nullptr; p = findPaced(finder, m, p + 1, end, control)) {
    if (p + m < end && p[m] == ' ') return true;
    if (p > limit && p[-1] == ' ') return true;
    if (++probes == kProbesPerLine) {
      scratch.assign(word);
      scratch.push_back(' ');
      Finder before(scratch);
      if (findPaced(before, m + 1, p, end, control)) return true;
      scratch.assign(1, ' ');
      scratch.append(word);
      Finder after(scratch);
      if (findPaced(after, m + 1, p > limit ? p - 1 : p, end, control)) return true;
      break;
    }
  }
  return first + m == end && (first == limit || (kBreaksEndLines && isBreak(first[-1])));
}

}  // namespace

bool passesWordTest(std::string_view line, std::string_view word) {
  if (word.empty()) return false;
  Finder finder(word);
  std::string scratch;
  // A line without the word cannot pass, not even by equality.
  const char *end = line.data() + line.size();
  const char *first = finder.find(line.data(), end);
  return first != nullptr && testLine<false>(line.data(), end, first, word, finder, scratch);
}

namespace {

bool filtersNothing(std::string_view word) {
  return word.empty() || word.find_first_of("\r\n") != std::string_view::npos;
}

// Calls visit with each passing line of [begin, end), which starts at a line's start or at
// a line break: the word is searched through the text; only a line that holds it is tested,
// from that first occurrence on, and the search goes on after the line.
template <class Visit>
void visitByOccurrence(const char *begin, const char *end, std::string_view word, Finder &finder, std::string &scratch,
                       Pace &pace, Visit &visit) {
  const std::size_t m = word.size();
  const WorkControl *control = pace.control();
  const char *p = begin;
  while ((p = findPaced(finder, m, p, end, control)) != nullptr) {
    // The occurrence holds no line break, so its line ends after it; where the line
    // starts is looked for only when it passes.
    const char *stop = lineEndPaced(p + m, end, control);
    if (testLine<true>(begin, stop, p, word, finder, scratch, control)) {
      const char *start = lineStart(begin, p);
      visit(std::string_view(start, std::size_t(stop - start)));
    }
    p = stop;
    pace.at(p);
  }
}

#if defined(__SSE2__)
// The places in [p, p + 64) where the byte is c, one bit each (bit 0 for p[0]).
inline std::uint64_t bytesEqual(const char *p, __m128i c) {
  std::uint64_t mask = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
    mask |= std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, c)))) << (16 * k);
  }
  return mask;
}

// The places in [p, p + 64) where a CR or an LF stands.
inline std::uint64_t breaksAt(const char *p) {
  std::uint64_t mask = 0;
  for (std::size_t k = 0; k < 4; ++k)
    mask |= std::uint64_t(breakMask(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k)))) << (16 * k);
  return mask;
}

// The masks of a block of 64 bytes that the scan below reads: its line breaks, and the
// places of the word's first and of its last byte; sixteen bytes at a time.
class NarrowBlocks {
 public:
  NarrowBlocks(char first, char last) : first_(_mm_set1_epi8(first)), last_(_mm_set1_epi8(last)) {}
  std::uint64_t breaks(const char *p) const { return breaksAt(p); }
  std::uint64_t firsts(const char *p) const { return bytesEqual(p, first_); }
  std::uint64_t lasts(const char *p) const { return bytesEqual(p, last_); }

 private:
  __m128i first_, last_;
};

#if defined(KVARNEL_WIDE_BLOCKS)
// The same, 32 bytes at a time: used only where the processor has AVX2, from code built
// for it (the scan made for these blocks).
class WideBlocks {
 public:
  __attribute__((target("avx2"))) WideBlocks(char first, char last)
      : first_(_mm256_set1_epi8(first)), last_(_mm256_set1_epi8(last)) {}
  __attribute__((target("avx2"))) std::uint64_t breaks(const char *p) const {
    const __m256i cr = _mm256_set1_epi8('\r'), lf = _mm256_set1_epi8('\n');
    const __m256i a = load(p), b = load(p + 32);
    return mask(_mm256_or_si256(_mm256_cmpeq_epi8(a, cr), _mm256_cmpeq_epi8(a, lf)),
                _mm256_or_si256(_mm256_cmpeq_epi8(b, cr), _mm256_cmpeq_epi8(b, lf)));
  }
  __attribute__((target("avx2"))) std::uint64_t firsts(const char *p) const { return equal(p, first_); }
  __attribute__((target("avx2"))) std::uint64_t lasts(const char *p) const { return equal(p, last_); }

 private:
  __attribute__((target("avx2"))) static __m256i load(const char *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  }
  __attribute__((target("avx2"))) static std::uint64_t mask(__m256i low, __m256i high) {
    return std::uint64_t(unsigned(_mm256_movemask_epi8(low))) | std::uint64_t(unsigned(_mm256_movemask_epi8(high)))
                                                                    << 32;
  }
  __attribute__((target("avx2"))) static std::uint64_t equal(const char *p, __m256i c) {
    return mask(_mm256_cmpeq_epi8(load(p), c), _mm256_cmpeq_epi8(load(p + 32), c));
  }

  __m256i first_, last_;
};

// -1: as the processor allows; 0: sixteen bytes at a time.
std::atomic<int> wideBlocksForTesting{-1};

bool useWideBlocks() {
  static const bool haveAvx2 = __builtin_cpu_supports("avx2");
  const int testing = wideBlocksForTesting.load(std::memory_order_relaxed);
  return haveAvx2 && testing != 0;
}
#endif

// The first part of a pass: [begin, end) (starting as for visitByOccurrence) is read 64
// bytes at a time, each block's line breaks and the places where the word's first and last
// bytes stand found at once, so that an occurrence's line, its start and its end come from
// the masks instead of from searches of their own. Each candidate is compared whole and
// tested on the spot; a line that passes is visited once a block shows its end, its other
// candidates left. A line whose candidates keep failing (kProbesPerLine of them) is tested
// whole as visitByOccurrence tests it, which bounds the work on lines such as "aaaa..." with
// the word "aa...a", and the scan goes on after it. Returns where the scan stopped, fewer
// than 64 bytes and the word's length before end: a line's start or a line break, every
// line before it done.
// Blocks gives the masks (NarrowBlocks, WideBlocks); made inline into the scan of each
// kind, so that the wide one is built for the processors that have AVX2.
template <class Blocks, class Visit>
__attribute__((always_inline)) inline const char *visitInBlocks(const char *begin, const char *end,
                                                                std::string_view word, Finder &finder,
                                                                std::string &scratch, Pace &pace, Visit &visit) {
  const std::size_t m = word.size();
  const WorkControl *control = pace.control();
  const Blocks blocks(word[0], word[m - 1]);
  // The start of the line that holds pos, once a block has been read past a break; right
  // after a jump to a line break, that break (the block that starts there finds the line's
  // start itself).
  const char *start = begin;
  const char *passed = nullptr;  // the start of a line that passes, whose end is not yet seen
  const char *probed = nullptr;  // the line of the last candidate that failed
  int probes = 0;
  const char *pos = begin;
  // The candidates of a block from its place from on.
  auto from = [](std::uint64_t mask, std::size_t at) { return at < 64 ? mask & (~std::uint64_t(0) << at) : 0; };
  while (std::size_t(end - pos) >= 64 + m - 1) {
    const std::uint64_t breaks = blocks.breaks(pos);
    std::uint64_t candidates = blocks.firsts(pos);
    if (m > 1 && candidates) candidates &= blocks.lasts(pos + m - 1);
    if (passed) {
      if (breaks) {
        const std::size_t stop = std::size_t(__builtin_ctzll(breaks));
        visit(std::string_view(passed, std::size_t(pos + stop - passed)));
        passed = nullptr;
        candidates = from(candidates, stop);
      } else {
        candidates = 0;
      }
    }
    const char *jump = nullptr;  // the line break the scan goes on from, past this block
    while (candidates) {
      const unsigned i = unsigned(__builtin_ctzll(candidates));
      const char *p = pos + i;
      const std::uint64_t before = breaks & ((std::uint64_t(1) << i) - 1);
      const char *lineBegin = before ? pos + 64 - __builtin_clzll(before) : start;
      bool tested = false, passes = false;
      if (m <= 2 || sameBytes(p + 1, word.data() + 1, m - 2)) {
        tested = true;
        passes = (p > lineBegin && p[-1] == ' ') || (p + m < end && p[m] == ' ') ||
                 (p == lineBegin && (p + m == end || isBreak(p[m])));
      }
      if (passes) {
        // The occurrence holds no break: the line ends at the first one after it.
        const std::uint64_t after = from(breaks, i + m);
        if (!after) {
          passed = lineBegin;
          break;
        }
        const std::size_t stop = std::size_t(__builtin_ctzll(after));
        visit(std::string_view(lineBegin, std::size_t(pos + stop - lineBegin)));
        candidates = from(candidates, stop + 1);
        continue;
      }
      if (lineBegin != probed) {
        probed = lineBegin;
        probes = 0;
      }
      if (++probes < kProbesPerLine) {
        candidates &= candidates - 1;
        continue;
      }
      // The rest of the line as visitByOccurrence tests it, from its next occurrence on.
      const std::uint64_t after = from(breaks, i);
      const char *stop = after ? pos + __builtin_ctzll(after) : lineEndPaced(pos + 64, end, control);
      const char *next = tested ? p : findPaced(finder, m, p, stop, control);
      if (next && testLine<true>(lineBegin, stop, next, word, finder, scratch, control))
        visit(std::string_view(lineBegin, std::size_t(stop - lineBegin)));
      probed = nullptr;
      if (stop >= pos + 64) {
        jump = stop;
        break;
      }
      candidates = from(candidates, std::size_t(stop - pos) + 1);
    }
    if (jump) {
      start = jump;
      pos = jump;
    } else {
      if (breaks) start = pos + 64 - __builtin_clzll(breaks);
      pos += 64;
    }
    pace.at(pos);
  }
  if (passed) {
    const char *stop = lineEndPaced(pos, end, control);
    visit(std::string_view(passed, std::size_t(stop - passed)));
    return stop;
  }
  return start;
}
#endif

#if defined(KVARNEL_WIDE_BLOCKS)
template <class Visit>
__attribute__((target("avx2"))) const char *visitInWideBlocks(const char *begin, const char *end, std::string_view word,
                                                              Finder &finder, std::string &scratch, Pace &pace,
                                                              Visit &visit) {
  return visitInBlocks<WideBlocks>(begin, end, word, finder, scratch, pace, visit);
}
#endif

// Calls visit with each passing line of text. pace hears of the text passed (all of it,
// once the pass is done).
template <class Visit>
void visitPassingLines(std::string_view text, std::string_view word, Pace &pace, Visit &&visit) {
  const char *begin = text.data();
  const char *end = begin + text.size();
  if (!filtersNothing(word)) {
    Finder finder(word);
    std::string scratch;
#if defined(KVARNEL_WIDE_BLOCKS)
    if (useWideBlocks())
      begin = visitInWideBlocks(begin, end, word, finder, scratch, pace, visit);
    else
#endif
#if defined(__SSE2__)
      begin = visitInBlocks<NarrowBlocks>(begin, end, word, finder, scratch, pace, visit);
#endif
    visitByOccurrence(begin, end, word, finder, scratch, pace, visit);
  }
  pace.finish(end);
}

}  // namespace

void appendFilteredLinesOnOneThread(std::string_view text, std::string_view word, std::string &out,
                                    WorkControl *control) {
  // The result takes room as it comes: a filter that finds little asks for little, where
  // room for the whole text would need as much free address space again as the document.
  // Room doubles until the part filtered is large enough to judge by; then it is sized
  // from what that part gave, with an eighth to spare, so that a result spread over the
  // text is copied a few times while small and then not again. It never exceeds what
  // every line of the text would take.
  constexpr std::size_t kFirstRoom = std::size_t(64) << 10;
  constexpr std::size_t kSample = std::size_t(1) << 20;
  const std::size_t start = out.size();
  const std::size_t most = start + text.size() + 2;
  addTotal(control, std::int64_t(text.size()));
  checkpoint(control);
  Pace pace(control, text.data());
  try {
    visitPassingLines(text, word, pace, [&](std::string_view line) {
      const std::size_t need = out.size() + line.size() + 2;
      if (need > out.capacity()) {
        std::size_t room = std::max({need, 2 * out.capacity(), start + kFirstRoom});
        const std::size_t done = std::size_t(line.data() + line.size() - text.data());
        if (done >= std::max(kSample, text.size() / 64)) {
          const double share = double(need - start) / double(done);
          room = std::max(room, start + std::size_t(share * 1.125 * double(text.size())) + kFirstRoom);
        }
        out.reserve(std::min(most, room));
      }
      out.append(line);
      out += "\r\n";
    });
  } catch (...) {
    out.resize(start);
    throw;
  }
}

namespace {

// The passing lines of one piece of a text, kept as stretches of the text to copy: a run of
// passing lines that each end in CR LF is one stretch, copied as it lies with its breaks; a
// line that ends otherwise (a lone CR or LF, or the text's end) ends its stretch without its
// break, and CR LF is written after it. Each stretch is two numbers of seven bits a byte
// (the bytes skipped before it, and its size with whether CR LF follows), a few bytes where
// a copy of its lines would take as many as they hold: the filter reads its text once,
// sizes the result exactly from the stretches, and copies them into place after. The codes
// go into room given (see CodeRoom), and on into a string of their own once it is full.
class Stretches {
 public:
  Stretches() = default;
  Stretches(const char *begin, unsigned char *room, std::size_t roomSize)
      : begin_(begin), written_(begin), end_(begin), open_(begin), room_(room), roomEnd_(room), roomLimit_(room) {
    // Room enough for a whole code at every write.
    if (room && roomSize > kLongestCode) roomLimit_ = room + roomSize - kLongestCode;
  }

  // The line [line, line + size) passes; its break, if any, follows it before textEnd.
  void addLine(const char *line, std::size_t size, const char *textEnd) {
    const char *stop = line + size;
    const bool crLf = textEnd - stop >= 2 && stop[0] == '\r' && stop[1] == '\n';
    if (line != end_ || openBreak_) {
      close();
      open_ = line;
    }
    end_ = crLf ? stop + 2 : stop;
    openBreak_ = !crLf;
    bytes_ += std::size_t(end_ - line) + (crLf ? 0 : 2);
  }
  // Called once the piece's lines are all added.
  void finish() { close(); }

  // The bytes the stretches make.
  std::size_t bytes() const { return bytes_; }

  // Writes the bytes [from, to) of what the stretches make at out.
  void copy(std::size_t from, std::size_t to, char *out) const {
    const char *p = begin_;
    std::size_t at = 0;  // where in what the stretches make p's stretch goes
    using Codes = std::pair<const unsigned char *, const unsigned char *>;
    const auto *more = reinterpret_cast<const unsigned char *>(more_.data());
    for (const auto &[codes, codesEnd] : {Codes(room_, roomEnd_), Codes(more, more + more_.size())}) {
      for (const unsigned char *code = codes; code != codesEnd && at < to;) {
        p += number(code);
        const std::size_t sized = number(code);
        const std::size_t n = sized >> 1;
        const char *bytes = p;
        p += n;
        const std::size_t made = n + (sized & 1 ? 2 : 0);
        if (at + made > from) {
          // The part of [at, at + made) within [from, to).
          const std::size_t a = std::max(at, from), b = std::min(at + made, to);
          const std::size_t fromText = std::min(b, at + n);
          if (fromText > a) {
            std::memcpy(out, bytes + (a - at), fromText - a);
            out += fromText - a;
          }
          for (std::size_t k = std::max(a, at + n); k < b; ++k) *out++ = k == at + n ? '\r' : '\n';
        }
        at += made;
      }
    }
  }

 private:
  // The longest code of a stretch: two numbers of 64 bits.
  static constexpr std::size_t kLongestCode = std::size_t(2) * ((64 + 6) / 7);

  static unsigned char *put(unsigned char *code, std::size_t n) {
    for (; n >= 0x80; n >>= 7) *code++ = static_cast<unsigned char>(0x80 | (n & 0x7F));
    *code++ = static_cast<unsigned char>(n);
    return code;
  }
  static std::size_t number(const unsigned char *&code) {
    std::size_t n = 0;
    for (int shift = 0;; shift += 7) {
      const unsigned char c = *code++;
      n |= std::size_t(c & 0x7F) << shift;
      if (c < 0x80) return n;
    }
  }

  // Writes the open stretch, [open_, end_), down.
  void close() {
    if (end_ == open_) return;
    const std::size_t gap = std::size_t(open_ - written_);
    const std::size_t sized = std::size_t(end_ - open_) << 1 | (openBreak_ ? 1 : 0);
    if (roomEnd_ < roomLimit_) {
      roomEnd_ = put(put(roomEnd_, gap), sized);
    } else {
      unsigned char code[kLongestCode];
      const unsigned char *codeEnd = put(put(code, gap), sized);
      more_.append(reinterpret_cast<const char *>(code), std::size_t(codeEnd - code));
      roomLimit_ = roomEnd_;  // the room is done with: the codes go on in more_
    }
    written_ = end_;
    open_ = end_;
  }

  const char *begin_ = nullptr;
  const char *written_ = nullptr;  // the end of the last stretch written down
  const char *end_ = nullptr;      // the end of the open stretch's bytes in the text
  const char *open_ = nullptr;     // where the open stretch starts
  bool openBreak_ = false;         // CR LF follows the open stretch, which takes no more lines
  std::size_t bytes_ = 0;
  // The codes in the room given, [room_, roomEnd_), and those that came after it was full.
  unsigned char *room_ = nullptr, *roomEnd_ = nullptr, *roomLimit_ = nullptr;
  std::string more_;
};

// Room for the stretches of all the pieces of a text, taken from the system in one mapping
// whose pages come as they are written, and given back whole once the result is copied:
// the heap, into which many small strings would go back, keeps their pages, which would stay
// in the memory OK takes. Each piece has a share of it in proportion to its bytes, which
// holds the stretches of most texts many times over; a piece that fills its share, or finds
// none where the system gave no room, keeps the rest of its stretches in a string.
class CodeRoom {
 public:
  // Shares for the pieces of the given sizes.
  explicit CodeRoom(const std::vector<std::size_t> &sizes) {
    offsets_.reserve(sizes.size() + 1);
    offsets_.push_back(0);
    for (const std::size_t size : sizes) offsets_.push_back(offsets_.back() + size / kShare + kLeast);
    void *room =
        ::mmap(nullptr, offsets_.back(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room != MAP_FAILED) data_ = static_cast<unsigned char *>(room);
  }
  ~CodeRoom() {
    if (data_) ::munmap(data_, offsets_.back());
  }
  CodeRoom(const CodeRoom &) = delete;
  CodeRoom &operator=(const CodeRoom &) = delete;

  // The stretches of piece i, which starts at begin.
  Stretches stretchesOf(std::size_t i, const char *begin) {
    if (!data_) return Stretches(begin, nullptr, 0);
    return Stretches(begin, data_ + offsets_[i], offsets_[i + 1] - offsets_[i]);
  }

 private:
  static constexpr std::size_t kShare = 4, kLeast = 4096;
  std::vector<std::size_t> offsets_;
  unsigned char *data_ = nullptr;
};

// Sets the result's size to n within the room taken: a string sets its new bytes (to zeros)
// first, TextBytes does not.
void setLength(std::string &out, std::size_t n) { out.resize(n); }
void setLength(TextBytes &out, std::size_t n) { out.setSize(n); }

// Room for the result that the pieces write, each its own part: a string's is set first (its
// resize, on one thread), so its pages are taken first in pieces at once, as readyRoom takes
// them, not one page fault at a time by the resize; TextBytes' is not set, and a large one is
// asked to come in huge pages, so that its page faults are few and each piece's thread takes
// its own as it copies.
void takeRoom(std::string &out, std::size_t n) {
  const std::size_t start = out.size();
  if (n > out.capacity()) {
    out.reserve(n);
    parallel::readyRoom(out.data() + start, n - start);
  }
  out.resize(n);
}
void takeRoom(TextBytes &out, std::size_t n) {
  const std::size_t start = out.size();
  if (n > out.capacity()) {
    out.reserve(n);
    parallel::adviseHugePages(out.data() + start, n - start);
  }
  out.setSize(n);
}

// The cuts of the result's room [data, data + size) into parts that pieces of work fill
// each on a thread of its own: on whole huge pages where the room is large (two threads that
// fault on one huge page would each set it to zeros), a few parts per processor, of 64 KiB
// at least. A first part of about 64 KiB is written before the others are handed out, so
// that the result's first bytes are ready soon whichever thread comes late.
std::vector<std::size_t> roomParts(const char *data, std::size_t size) {
  constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20, kPage = 4096, kLeast = std::uintptr_t(64) << 10;
  const std::uintptr_t align = size >= 4 * kHuge ? kHuge : kPage;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  // The place in the room of the boundary at or before cut.
  auto aligned = [&](std::size_t cut, std::uintptr_t to) { return std::size_t(((at + cut) & ~(to - 1)) - at); };
  std::vector<std::size_t> cuts{0};
  if (kLeast < size && aligned(kLeast, kPage) > 0) cuts.push_back(aligned(kLeast, kPage));
  for (const std::size_t cut : parallel::evenCuts(size, parallel::piecesFor(size, std::max(align, kLeast), 64, 4))) {
    const std::size_t part = aligned(cut, align);
    if (part > cuts.back() && part < size) cuts.push_back(part);
  }
  cuts.push_back(size);
  return cuts;
}

// The most bytes the lines of a text of size bytes make: each passing line and CR LF, where a
// line of one byte and a lone break makes three.
std::size_t mostMade(std::size_t size) { return size + size / 2 + 2; }

// whole, when given, hears of the bytes at the start of what is appended that are written,
// as appendFilteredLines tells them.
template <class Out>
void appendCut(std::string_view text, std::string_view word, Out &out, const std::vector<std::size_t> &cuts,
               WorkControl *control, const std::function<void(std::size_t)> *whole = nullptr) {
  checkpoint(control);
  if (filtersNothing(word)) return;
  const std::size_t start = out.size();
  // Where room for every line the text could give is there already, each piece's lines are
  // copied into place as soon as the pieces before it are read, by the thread that finds
  // them ready, so that there is no second round for the copy and the first lines are told
  // while the rest is read. A small first piece is read and placed before the others are
  // handed out, so that the first lines are told soon whichever thread comes late.
  bool inPlace = false;
  if constexpr (std::is_same_v<Out, TextBytes>) inPlace = out.capacity() - start >= mostMade(text.size());
  std::vector<std::size_t> cutsHere;
  cutsHere.reserve(cuts.size() + 1);
  if (inPlace && !cuts.empty()) cutsHere.push_back(std::min(std::size_t(64) << 10, cuts.front() / 2));
  for (const std::size_t cut : cuts) cutsHere.push_back(cut);
  const std::vector<std::size_t> starts = parallel::lineStarts(text, cutsHere);
  const std::size_t count = starts.size();
  auto piece = [&](std::size_t i) {
    const std::size_t end = i + 1 < count ? starts[i + 1] : text.size();
    return text.substr(starts[i], end - starts[i]);
  };
  // The text is read once: each piece keeps its passing lines as stretches of the text, so
  // that the result is sized exactly and each piece knows where its lines go; then the
  // stretches are copied into place, which reads only what passed.
  addTotal(control, std::int64_t(text.size()));
  std::vector<std::size_t> sizes(count);
  for (std::size_t i = 0; i < count; ++i) sizes[i] = piece(i).size();
  CodeRoom codeRoom(sizes);
  std::vector<Stretches> stretches(count);
  // offsets[i]: where piece i's lines go in what is appended; the last, the size of it all.
  std::vector<std::size_t> offsets(count + 1, 0);
  // In place: which pieces are read, how many of the first are (their offsets known), how
  // many of those a thread has taken to copy, and how many are copied in a row.
  char *const placed = inPlace ? out.data() + start : nullptr;
  std::mutex placing;
  std::vector<char> read(inPlace ? count : 0, 0), copied(inPlace ? count : 0, 0);
  std::size_t known = 0, taken = 0, copiedInARow = 0;
  auto place = [&](std::size_t i) {
    std::size_t from = 0, to = 0;
    {
      const std::lock_guard lock(placing);
      read[i] = 1;
      for (; known < count && read[known]; ++known) offsets[known + 1] = offsets[known] + stretches[known].bytes();
      from = taken;
      to = taken = known;
    }
    for (std::size_t j = from; j < to; ++j) stretches[j].copy(0, stretches[j].bytes(), placed + offsets[j]);
    if (from == to) return;
    const std::lock_guard lock(placing);
    for (std::size_t j = from; j < to; ++j) copied[j] = 1;
    const std::size_t before = copiedInARow;
    while (copiedInARow < count && copied[copiedInARow]) ++copiedInARow;
    if (whole && copiedInARow != before) (*whole)(offsets[copiedInARow]);
  };
  auto readPiece = [&](std::size_t i) {
    // Kept apart from the others' while it grows, which would share its cache lines.
    const std::string_view mine = piece(i);
    const char *end = mine.data() + mine.size();
    Stretches kept = codeRoom.stretchesOf(i, mine.data());
    Pace pace(control, mine.data());
    visitPassingLines(mine, word, pace, [&](std::string_view line) { kept.addLine(line.data(), line.size(), end); });
    kept.finish();
    stretches[i] = std::move(kept);
    if (inPlace) place(i);
  };
  if (inPlace) {
    readPiece(0);
    parallel::forEachPiece(count - 1, [&](std::size_t i) { readPiece(i + 1); });
  } else {
    parallel::forEachPiece(count, readPiece);
  }
  if (inPlace) {
    setLength(out, start + offsets[count]);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) offsets[i + 1] = offsets[i] + stretches[i].bytes();
  const std::size_t size = offsets[count];
  if (size == 0) return;
  addTotal(control, std::int64_t(size));
  takeRoom(out, start + size);
  char *room = out.data() + start;
  // The copy goes by parts of the room, each written by one thread, whatever pieces its bytes
  // come from. Which parts are written, and how many of the first ones in a row are.
  const std::vector<std::size_t> parts = roomParts(room, size);
  const std::size_t partCount = parts.size() - 1;
  std::mutex doneMutex;
  std::vector<char> done(whole ? partCount : 0, 0);
  std::size_t doneInARow = 0;
  auto copyPart = [&](std::size_t k) {
    checkpoint(control);
    const std::size_t from = parts[k], to = parts[k + 1];
    // The first piece whose lines reach past from, and those after it up to to.
    std::size_t i = std::size_t(std::upper_bound(offsets.begin(), offsets.end(), from) - offsets.begin()) - 1;
    for (; i < count && offsets[i] < to; ++i) {
      const std::size_t a = std::max(from, offsets[i]), b = std::min(to, offsets[i + 1]);
      if (b > a) stretches[i].copy(a - offsets[i], b - offsets[i], room + a);
    }
    advance(control, std::int64_t(to - from));
    if (!whole) return;
    const std::lock_guard lock(doneMutex);
    done[k] = 1;
    const std::size_t before = doneInARow;
    while (doneInARow < partCount && done[doneInARow]) ++doneInARow;
    if (doneInARow != before) (*whole)(parts[doneInARow]);
  };
  try {
    copyPart(0);
    parallel::forEachPiece(partCount - 1, [&](std::size_t k) { copyPart(k + 1); });
  } catch (...) {
    setLength(out, start);
    throw;
  }
}

// How many pieces a text is filtered in: a text of 2 MiB and more in four per processor, so
// that a thread that comes late or runs slow on a busy machine holds up no more than a small
// share; none under 256 KiB, a few hundred microseconds of one thread's work. One is the
// caller's thread alone.
std::size_t filterPieces(std::size_t size) {
  if (size < (std::size_t(2) << 20)) return 1;
  return parallel::piecesFor(size, std::size_t(256) << 10, 64, 4);
}

}  // namespace

void appendFilteredLinesCutAt(std::string_view text, std::string_view word, std::string &out,
                              const std::vector<std::size_t> &cuts, WorkControl *control) {
  appendCut(text, word, out, cuts, control);
}

void appendFilteredLines(std::string_view text, std::string_view word, std::string &out, WorkControl *control) {
  const std::size_t pieces = filterPieces(text.size());
  if (pieces < 2) {
    appendFilteredLinesOnOneThread(text, word, out, control);
    return;
  }
  appendCut(text, word, out, parallel::evenCuts(text.size(), pieces), control);
}

void appendFilteredLines(std::string_view text, std::string_view word, TextBytes &out, WorkControl *control) {
  appendFilteredLines(text, word, out, control, nullptr);
}

void appendFilteredLines(std::string_view text, std::string_view word, TextBytes &out, WorkControl *control,
                         const std::function<void(std::size_t)> &whole) {
  const std::function<void(std::size_t)> *told = whole ? &whole : nullptr;
  const std::size_t pieces = filterPieces(text.size());
  if (pieces < 2) {
    // A small result, made as it comes and then copied.
    std::string lines;
    appendFilteredLinesOnOneThread(text, word, lines, control);
    out.append(lines);
    if (told && !lines.empty()) whole(lines.size());
    return;
  }
  appendCut(text, word, out, parallel::evenCuts(text.size(), pieces), control, told);
}

void setWideBlocksForTesting(int wide) {
#if defined(KVARNEL_WIDE_BLOCKS)
  wideBlocksForTesting.store(wide, std::memory_order_relaxed);
#else
  (void)wide;
#endif
}

std::string filterLines(std::string_view text, std::string_view word) {
  std::string out;
  appendFilteredLines(text, word, out);
  return out;
}

namespace {

// Where the first and the last line break of text lie (CR or LF), or npos; each found with
// memchr and memrchr, which go many bytes at a time, the other break looked for only on
// the near side of the one found.
std::size_t firstBreak(std::string_view text) {
  const void *lf = std::memchr(text.data(), '\n', text.size());
  const std::size_t within = lf ? std::size_t(static_cast<const char *>(lf) - text.data()) : text.size();
  const void *cr = std::memchr(text.data(), '\r', within);
  if (cr) return std::size_t(static_cast<const char *>(cr) - text.data());
  return lf ? within : std::string_view::npos;
}

std::size_t lastBreak(std::string_view text) {
  const void *lf = memrchr(text.data(), '\n', text.size());
  const std::size_t after = lf ? std::size_t(static_cast<const char *>(lf) - text.data()) + 1 : 0;
  const void *cr = memrchr(text.data() + after, '\r', text.size() - after);
  if (cr) return std::size_t(static_cast<const char *>(cr) - text.data());
  return lf ? after - 1 : std::string_view::npos;
}

// Whether "word " or " word" occurs in text (not text equal to word).
bool holdsWordAtASpace(std::string_view text, std::string_view word) {
  return text != word && passesWordTest(text, word);
}

// The word test of a line given in pieces (without its line break), read where the pieces
// lie: an occurrence of "word " or " word" lies inside a piece or across a seam, within the
// word's length on either side of it.
bool piecesPassWordTest(const std::vector<std::string_view> &pieces, std::string_view word) {
  std::size_t length = 0;
  for (const std::string_view piece : pieces) {
    length += piece.size();
    if (holdsWordAtASpace(piece, word)) return true;
  }
  if (length == word.size()) {
    std::string line;
    for (const std::string_view piece : pieces) line.append(piece);
    return line == word;
  }
  std::string around;
  for (std::size_t seam = 1; seam < pieces.size(); ++seam) {
    around.clear();
    for (std::size_t i = seam; i-- > 0 && around.size() < word.size();) {
      const std::string_view piece = pieces[i];
      const std::size_t take = std::min(piece.size(), word.size() - around.size());
      around.insert(0, piece.substr(piece.size() - take));
    }
    const std::size_t before = around.size();
    for (std::size_t i = seam; i < pieces.size() && around.size() - before < word.size(); ++i)
      around.append(pieces[i].substr(0, word.size() - (around.size() - before)));
    if (holdsWordAtASpace(around, word)) return true;
  }
  return false;
}

template <class Out>
void appendRuns(const std::vector<std::string_view> &runs, std::string_view word, Out &out, WorkControl *control) {
  if (word.empty() || word.find_first_of("\r\n") != std::string_view::npos) return;
  // The lines that lie inside a run are filtered where they lie (the last run's last line
  // too); a line that lies across runs is tested in its pieces where they lie, and copied
  // whole when it passes. A CR at a run's end and its LF at the next one's start make an
  // empty line between them, which no word passes.
  std::vector<std::string_view> line;  // the pieces of a line begun in an earlier run
  // A long run's own lines tell control how far they have got; a short run counts as done
  // once it is reached, so that many short runs (an edited text) move the share too.
  constexpr std::size_t kLong = std::size_t(4) << 20;
  std::int64_t shortBytes = 0;
  for (const std::string_view run : runs)
    if (run.size() < kLong) shortBytes += std::int64_t(run.size());
  addTotal(control, shortBytes);
  const auto endLine = [&] {
    if (piecesPassWordTest(line, word)) {
      for (const std::string_view piece : line) out.append(piece);
      out.append("\r\n");
    }
    line.clear();
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::string_view run = runs[i];
    checkpoint(control);
    const bool isLong = run.size() >= kLong;
    if (!isLong) advance(control, std::int64_t(run.size()));
    std::size_t start = 0;
    if (!line.empty()) {
      const std::size_t first = firstBreak(run);
      if (first == std::string_view::npos) {
        line.push_back(run);
        continue;
      }
      line.push_back(run.substr(0, first));
      endLine();
      start = first + 1;
      if (run[first] == '\r' && start < run.size() && run[start] == '\n') ++start;
    }
    std::size_t end = run.size();
    if (i + 1 < runs.size()) {
      const std::size_t last = lastBreak(run);
      end = last == std::string_view::npos ? start : std::max(start, last + 1);
    }
    if (end > start) appendFilteredLines(run.substr(start, end - start), word, out, isLong ? control : nullptr);
    if (end < run.size()) line.push_back(run.substr(end));
  }
  if (!line.empty()) endLine();
}

template <class Out>
void appendFilteredRunsTo(const std::vector<std::string_view> &runs, std::string_view word, Out &out,
                          WorkControl *control) {
  const std::size_t held = out.size();
  try {
    appendRuns(runs, word, out, control);
  } catch (...) {  // a stop, or memory run out: out as it was
    setLength(out, held);
    throw;
  }
}

}  // namespace

void appendFilteredRuns(const std::vector<std::string_view> &runs, std::string_view word, std::string &out,
                        WorkControl *control) {
  appendFilteredRunsTo(runs, word, out, control);
}

void appendFilteredRuns(const std::vector<std::string_view> &runs, std::string_view word, TextBytes &out,
                        WorkControl *control) {
  appendFilteredRunsTo(runs, word, out, control);
}

namespace {

// The line a piece's batches are in the middle of: copied while it is no longer than the
// batch it goes on in; past that, only what the word test needs of it is kept (whether it
// has passed so far, and its last bytes, for an occurrence across the next seam), so that a
// line of gigabytes is never held whole, and a line that passes is read again where it lies
// once the piece has been read.
struct OpenLine {
  std::string carry;  // the line so far; once long, its last bytes (as many as the word has)
  bool isLong = false;
  bool passes = false;
  std::size_t start = 0, length = 0;  // where it starts in the piece, and its bytes so far
};

// A long line that passes: the piece's [from, to), whose bytes and CR LF go at offset at of
// the piece's lines.
struct LongLine {
  std::size_t at, from, to;
};

// Goes on with a long line by part, a stretch of it without a break.
void continueLongLine(OpenLine &line, std::string_view part, std::string_view word) {
  if (part.empty()) return;
  if (!line.passes) {
    std::string around = line.carry;
    around.append(part.substr(0, word.size()));
    line.passes = holdsWordAtASpace(around, word) || holdsWordAtASpace(part, word);
  }
  line.carry.append(part.substr(part.size() - std::min(part.size(), word.size())));
  line.carry.erase(0, line.carry.size() - std::min(line.carry.size(), word.size()));
  line.length += part.size();
}

// Ends a long line at the piece's offset end: noted in longLines when it passes (a line that
// is the word alone, too).
void endLongLine(OpenLine &line, std::size_t end, std::string_view word, std::size_t at,
                 std::vector<LongLine> &longLines) {
  if (line.passes || (line.length == word.size() && line.carry == word)) longLines.push_back({at, line.start, end});
  line = OpenLine();
}

// The lines of a batch of runs that end in it, with the line begun in an earlier batch
// before them, appended to out; the line the batch ends in the middle of is left open.
// offset is where the batch starts in its piece.
void appendBatch(const std::vector<std::string_view> &runs, std::string_view word, OpenLine &open, std::string &out,
                 std::vector<LongLine> &longLines, std::size_t offset) {
  std::size_t first = 0;    // the runs from here on are still to do
  std::size_t skipped = 0;  // bytes of runs[first] that a long line took
  if (open.isLong) {
    for (; first < runs.size(); ++first, offset += runs[first - 1].size()) {
      const std::size_t end = firstBreak(runs[first]);
      if (end == std::string_view::npos) {
        continueLongLine(open, runs[first], word);
        continue;
      }
      continueLongLine(open, runs[first].substr(0, end), word);
      endLongLine(open, offset + end, word, out.size(), longLines);
      skipped = end;
      break;
    }
  }
  if (first == runs.size()) return;
  std::vector<std::string_view> rest(runs.begin() + std::ptrdiff_t(first), runs.end());
  rest.front().remove_prefix(skipped);
  offset += skipped;
  std::size_t r = rest.size(), before = 0, batch = 0;
  for (const std::string_view run : rest) batch += run.size();
  std::size_t cut = std::string_view::npos;
  while (r-- > 0)
    if ((cut = lastBreak(rest[r])) != std::string_view::npos) break;
  if (cut == std::string_view::npos) {
    for (const std::string_view run : rest) open.carry.append(run);
    // Longer than the batch it went on in: from here on as a long line.
    if (open.carry.size() > batch) {
      open.isLong = true;
      open.length = open.carry.size();
      open.passes = holdsWordAtASpace(open.carry, word);
      open.carry.erase(0, open.carry.size() - std::min(open.carry.size(), word.size()));
    }
    return;
  }
  for (std::size_t i = 0; i < r; ++i) before += rest[i].size();
  std::vector<std::string_view> whole;
  whole.reserve(r + 2);
  if (!open.carry.empty()) whole.emplace_back(open.carry);
  whole.insert(whole.end(), rest.begin(), rest.begin() + std::ptrdiff_t(r));
  whole.push_back(rest[r].substr(0, cut + 1));
  appendRuns(whole, word, out, nullptr);
  std::string carry(rest[r].substr(cut + 1));
  for (std::size_t i = r + 1; i < rest.size(); ++i) carry.append(rest[i]);
  open = OpenLine();
  open.carry = std::move(carry);
  open.start = offset + before + cut + 1;
}

// Puts the long lines that passed into the piece's lines, read again from the piece where
// they lie.
void spliceLongLines(std::size_t piece, const PieceWalk &walk, const std::vector<LongLine> &longLines,
                     std::string &lines, WorkControl *control) {
  std::size_t bytes = lines.size();
  for (const LongLine &line : longLines) bytes += line.to - line.from + 2;
  std::string spliced;
  spliced.reserve(bytes);
  std::size_t taken = 0, next = 0, offset = 0;
  walk(piece, [&](const std::vector<std::string_view> &runs) {
    checkpoint(control);
    for (const std::string_view run : runs) {
      const std::size_t end = offset + run.size();
      while (next < longLines.size() && longLines[next].from < end) {
        const LongLine &line = longLines[next];
        if (offset <= line.from) {
          spliced.append(lines, taken, line.at - taken);
          taken = line.at;
        }
        const std::size_t a = std::max(offset, line.from), e = std::min(end, line.to);
        spliced.append(run.substr(a - offset, e - a));
        if (line.to > end) break;
        spliced.append("\r\n");
        ++next;
      }
      offset = end;
    }
  });
  spliced.append(lines, taken, std::string::npos);
  lines = std::move(spliced);
}

template <class Out>
void appendFilteredPiecesTo(std::size_t count, std::int64_t size, const PieceWalk &walk, std::string_view word,
                            Out &out, WorkControl *control) {
  const std::size_t held = out.size();
  try {
    addTotal(control, size);
    checkpoint(control);
    if (filtersNothing(word)) return;
    // Rounds of a few pieces per processor, whose lines join the result in order once the
    // round is over, so that no more than a round's lines wait beside it.
    const std::size_t round = parallel::piecesFor(~std::size_t(0) >> 1, 1, 256, 4);
    std::vector<std::string> lines(std::min(round, count));
    for (std::size_t first = 0; first < count; first += round) {
      const std::size_t n = std::min(round, count - first);
      parallel::forEachPiece(n, [&](std::size_t k) {
        std::string &mine = lines[k];
        mine.clear();
        OpenLine open;
        std::vector<LongLine> longLines;
        std::size_t offset = 0;
        walk(first + k, [&](const std::vector<std::string_view> &runs) {
          checkpoint(control);
          std::size_t bytes = 0;
          for (const std::string_view run : runs) bytes += run.size();
          appendBatch(runs, word, open, mine, longLines, offset);
          offset += bytes;
          advance(control, std::int64_t(bytes));
        });
        // The piece's last line, when the text ends without a break.
        if (open.isLong) {
          endLongLine(open, offset, word, mine.size(), longLines);
        } else if (!open.carry.empty() && passesWordTest(open.carry, word)) {
          mine.append(open.carry);
          mine += "\r\n";
        }
        if (!longLines.empty()) spliceLongLines(first + k, walk, longLines, mine, control);
      });
      for (std::size_t k = 0; k < n; ++k) {
        out.append(lines[k]);
        lines[k] = std::string();
      }
    }
  } catch (...) {  // a stop, or memory run out: out as it was
    setLength(out, held);
    throw;
  }
}

}  // namespace

void appendFilteredPieces(std::size_t count, std::int64_t size, const PieceWalk &walk, std::string_view word,
                          std::string &out, WorkControl *control) {
  appendFilteredPiecesTo(count, size, walk, word, out, control);
}

void appendFilteredPieces(std::size_t count, std::int64_t size, const PieceWalk &walk, std::string_view word,
                          TextBytes &out, WorkControl *control) {
  appendFilteredPiecesTo(count, size, walk, word, out, control);
}
