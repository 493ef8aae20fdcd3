#include "processing/wordfilter.h"

#include "core/parallel.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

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
template <class Visit>
const char *visitInBlocks(const char *begin, const char *end, std::string_view word, Finder &finder,
                          std::string &scratch, Pace &pace, Visit &visit) {
  const std::size_t m = word.size();
  const WorkControl *control = pace.control();
  const __m128i first = _mm_set1_epi8(word[0]);
  const __m128i last = _mm_set1_epi8(word[m - 1]);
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
    const std::uint64_t breaks = breaksAt(pos);
    std::uint64_t candidates = bytesEqual(pos, first);
    if (m > 1 && candidates) candidates &= bytesEqual(pos + m - 1, last);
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

// Calls visit with each passing line of text. pace hears of the text passed (all of it,
// once the pass is done).
template <class Visit>
void visitPassingLines(std::string_view text, std::string_view word, Pace &pace, Visit &&visit) {
  const char *begin = text.data();
  const char *end = begin + text.size();
  if (!filtersNothing(word)) {
    Finder finder(word);
    std::string scratch;
#if defined(__SSE2__)
    begin = visitInBlocks(begin, end, word, finder, scratch, pace, visit);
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

// Writes the lines of piece that pass at out, each followed by CR LF.
void writePassingLines(std::string_view piece, std::string_view word, char *out, WorkControl *control) {
  Pace pace(control, piece.data());
  visitPassingLines(piece, word, pace, [&](std::string_view line) {
    std::memcpy(out, line.data(), line.size());
    out[line.size()] = '\r';
    out[line.size() + 1] = '\n';
    out += line.size() + 2;
  });
}

// Sets the result's size to n within the room taken: a string sets its new bytes (to zeros)
// first, TextBytes does not.
void setLength(std::string &out, std::size_t n) { out.resize(n); }
void setLength(TextBytes &out, std::size_t n) { out.setSize(n); }

// whole, when given, hears of the bytes at the start of what is appended that are written,
// as appendFilteredLines tells them.
template <class Out>
void appendCut(std::string_view text, std::string_view word, Out &out, const std::vector<std::size_t> &cuts,
               WorkControl *control, const std::function<void(std::size_t)> *whole = nullptr) {
  checkpoint(control);
  if (filtersNothing(word)) return;
  const std::vector<std::size_t> starts = parallel::lineStarts(text, cuts);
  const std::size_t count = starts.size();
  auto piece = [&](std::size_t i) {
    const std::size_t end = i + 1 < count ? starts[i + 1] : text.size();
    return text.substr(starts[i], end - starts[i]);
  };
  // Twice over the pieces: once to learn how much each gives, so that the result is sized
  // exactly and each piece knows where its lines go; then to write them there. The lines
  // are not kept between the two: a list of them would weigh on the memory OK takes.
  addTotal(control, 2 * std::int64_t(text.size()));
  std::vector<std::size_t> sizes(count);
  parallel::forEachPiece(count, [&](std::size_t i) {
    std::size_t size = 0;
    Pace pace(control, piece(i).data());
    visitPassingLines(piece(i), word, pace, [&](std::string_view line) { size += line.size() + 2; });
    sizes[i] = size;
  });
  const std::size_t start = out.size();
  std::size_t at = start;
  std::vector<std::size_t> offsets(count);
  for (std::size_t i = 0; i < count; ++i) {
    offsets[i] = at;
    at += sizes[i];
  }
  if (at > out.capacity()) {
    out.reserve(at);
    parallel::readyRoom(out.data() + start, at - start, control);
  }
  setLength(out, at);
  // Which pieces have written their lines, and how many of the first ones in a row have.
  std::mutex doneMutex;
  std::vector<char> done(whole ? count : 0, 0);
  std::size_t doneInARow = 0;
  try {
    parallel::forEachPiece(count, [&](std::size_t i) {
      writePassingLines(piece(i), word, out.data() + offsets[i], control);
      if (!whole) return;
      const std::lock_guard lock(doneMutex);
      done[i] = 1;
      const std::size_t before = doneInARow;
      while (doneInARow < count && done[doneInARow]) ++doneInARow;
      if (doneInARow != before) (*whole)((doneInARow < count ? offsets[doneInARow] : at) - start);
    });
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

// The lines of a batch of runs that end in it, with the line begun in an earlier batch
// (carry, a copy) before them, appended to out; the line the batch ends in the middle of is
// left in carry.
void appendBatch(const std::vector<std::string_view> &runs, std::string_view word, std::string &carry,
                 std::string &out) {
  std::size_t r = runs.size();
  std::size_t cut = std::string_view::npos;
  while (r-- > 0)
    if ((cut = lastBreak(runs[r])) != std::string_view::npos) break;
  if (cut == std::string_view::npos) {
    for (const std::string_view run : runs) carry.append(run);
    return;
  }
  std::vector<std::string_view> whole;
  whole.reserve(r + 2);
  if (!carry.empty()) whole.emplace_back(carry);
  whole.insert(whole.end(), runs.begin(), runs.begin() + std::ptrdiff_t(r));
  whole.push_back(runs[r].substr(0, cut + 1));
  appendRuns(whole, word, out, nullptr);
  std::string rest(runs[r].substr(cut + 1));
  for (std::size_t i = r + 1; i < runs.size(); ++i) rest.append(runs[i]);
  carry = std::move(rest);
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
        std::string carry;
        walk(first + k, [&](const std::vector<std::string_view> &runs) {
          checkpoint(control);
          std::int64_t bytes = 0;
          for (const std::string_view run : runs) bytes += std::int64_t(run.size());
          appendBatch(runs, word, carry, mine);
          advance(control, bytes);
        });
        // The piece's last line, when the text ends without a break.
        if (!carry.empty() && passesWordTest(carry, word)) {
          mine.append(carry);
          mine += "\r\n";
        }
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
