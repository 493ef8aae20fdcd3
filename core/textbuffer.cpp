#include "core/textbuffer.h"

#include <QChar>
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include "core/parallel.h"
#include "core/textformat.h"
#include "core/textoriginal.h"
#include "core/workcontrol.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// How the pieces fit together:
//
// - Every block is one run of bytes, which the queries read in place: either in the
//   original (the text as assign set it, read-only, shared by all the blocks no edit has
//   touched) or in a buffer the block owns, made when an edit first touches it. So an edit
//   anywhere copies a block or two and updates the index, and what it costs does not
//   depend on where the edit before it was. An original in memory is read where it lies; one
//   read by ranges (a file's) gives a block's bytes in a view that is held while they are
//   read (a page of its cache, or a copy of a block that crosses a seam between pages).
// - Blocks start and end on character boundaries and never between CR and LF. In UTF-8
//   whether a position is a character boundary depends only on the three bytes before it
//   and the three after (a lead byte or ASCII always starts a character; a continuation
//   byte does unless a well-formed sequence from a lead at most three bytes back covers
//   it). So a block read on its own is segmented as the whole text is, and after a change
//   only the blocks within three bytes of it need reading again.
// - The vector of blocks keeps room: an empty block (no bytes) after every kSlackEvery
//   blocks and at the end. A change that makes more blocks than it replaces takes the
//   nearest empty ones on either side, moving the blocks between by as many places, so
//   that it need not move every block after it and build the trees again (tens of
//   milliseconds on a document of a million blocks); one that makes fewer leaves empty
//   ones. Typing at one place uses up the room there, so a change looks as far as
//   kSlackReach blocks away, and moves what lies between at a cost of its own, whatever
//   the size of the text. Only when there is no room even there (megabytes typed or
//   pasted at one place) are all the blocks placed again, with room spread anew over the
//   whole list, so that what follows finds room near once more.
// - Blocks are cut at about kTarget bytes (a test may choose another size); a run longer
//   than twice that is cut, one shorter than half of it after a change takes in a neighbour.
// - A change either goes through or, when memory runs out, leaves bytes and index as they
//   were: replace makes everything it needs first (the new blocks with their bytes, room
//   in the index's vectors, the advances of characters it has not measured yet), then puts
//   the new blocks in place of the old ones, which allocates nothing.

namespace {

constexpr std::size_t kTarget = 4096;
// A text read by ranges (a file kept on disk) is cut into blocks four times as large: its
// index takes under 1 % of the file, and an edit still copies and measures only a few KiB.
constexpr std::size_t kRangedTarget = 4 * kTarget;
// An empty block after every kSlackEvery blocks; a change looks for them as far as
// kSlackReach blocks away (a move of that many blocks takes well under a millisecond).
constexpr std::size_t kSlackEvery = 64;
constexpr std::size_t kSlackReach = std::size_t(1) << 14;
// A change whose new blocks take more places than this (a long range removed or inserted)
// makes a whole new list, on the thread that makes the change, rather than update the
// places in the list on the text's thread.
constexpr std::size_t kPlacedInPlace = std::size_t(1) << 16;
// A whole text of twice this and more is indexed in pieces, four per processor and none
// smaller than a quarter of this, so that a text of a few MiB (a filter's result) is shared
// among all the threads, and a thread that comes late on a busy machine holds up only a
// small share.
constexpr std::size_t kIndexPiece = std::size_t(1) << 20;
// Measuring sixteen bytes at once sums their advances from a table in 32 bits without a
// test of each: the table holds advances below kPairLimit (far beyond any font's) as they
// are, and kPairUnusable for a character not measured yet, a larger advance, or a pair of
// bytes that starts no character of one or two bytes. Sixteen advances sum to less than
// kPairUnusable, so a sum that reaches it says that one of the sixteen is not in the table.
constexpr std::int32_t kPairLimit = std::int32_t(1) << 22;
constexpr std::int32_t kPairUnusable = std::int32_t(1) << 27;
inline std::int32_t pairEntry(std::int32_t advance) {
  return advance >= 0 && advance < kPairLimit ? advance : kPairUnusable;
}
// Long work reports its progress, and asks whether to stop, after this many bytes.
constexpr std::size_t kCheckpointBytes = std::size_t(2) << 20;

// The UTF-8 decoder the codec uses too, so both agree on every character boundary.
[[gnu::always_inline]] inline int sequenceAt(const unsigned char *p, const unsigned char *end, char32_t &c) {
  return codec::utf8Sequence(p, end, c);
}

inline bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

inline std::uint64_t load8(const unsigned char *p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Two bytes as one 16-bit load reads them (either byte order: the tables indexed by it
// are made with it too).
inline std::uint16_t load2(const unsigned char *p) {
  std::uint16_t w;
  std::memcpy(&w, p, 2);
  return w;
}

constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr std::uint64_t kLfs = 0x0A0A0A0A0A0A0A0AULL;

// The LF bytes of a word: the high bit of each byte that is 0x0A.
inline std::uint64_t lfBits(std::uint64_t w) {
  const std::uint64_t x = w ^ kLfs;
  return ~(((x & kLow7) + kLow7) | x) & kHigh;
}

std::int64_t countLf(const unsigned char *p, std::size_t n) {
  // The LF marks of up to 255 words summed byte by byte, then added up across the bytes.
  std::int64_t count = 0;
  std::size_t i = 0;
  while (n - i >= 8) {
    std::uint64_t sums = 0;
    for (int k = 0; k < 255 && n - i >= 8; ++k, i += 8) sums += lfBits(load8(p + i)) >> 7;
    count += std::int64_t((sums & 0x00FF00FF00FF00FFULL) * 0x0001000100010001ULL >> 48) +
             std::int64_t(((sums >> 8) & 0x00FF00FF00FF00FFULL) * 0x0001000100010001ULL >> 48);
  }
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

// A UTF-8 character boundary at t of [p, p + n), p itself being one.
bool utf8Boundary(const unsigned char *p, std::size_t n, std::size_t t) {
  if (t == 0 || t >= n || !isContinuation(p[t])) return true;
  for (std::size_t k = 1; k <= 3 && k <= t; ++k) {
    if (isContinuation(p[t - k])) continue;
    char32_t c;
    return std::size_t(sequenceAt(p + t - k, p + n, c)) <= k;
  }
  return true;
}

}  // namespace

// --- AdvanceTable ------------------------------------------------------------------------

AdvanceTable::AdvanceTable(const std::array<std::int32_t, 256> &windows1251, std::function<Entry(char32_t)> measure,
                           std::int32_t invalidByte)
    : cp1251_(windows1251),
      measure_(std::move(measure)),
      invalid_(invalidByte),
      bmp_(new Slot[kBmp]()),
      astralPages_(new std::atomic<Slot *>[kPages]()) {}

AdvanceTable::AdvanceTable(const std::array<std::int32_t, 256> &windows1251,
                           const std::function<std::int32_t(char32_t)> &measure, std::int32_t invalidByte)
    : AdvanceTable(
          windows1251,
          [measure](char32_t c) {
            return Entry{measure ? measure(c) : 0, 0};
          },
          invalidByte) {}

AdvanceTable::~AdvanceTable() {
  for (std::size_t i = 0; i < kPages; ++i) delete[] astralPages_[i].load(std::memory_order_relaxed);
}

AdvanceTable::Entry AdvanceTable::measuredEntry(char32_t c) const {
  // The slot of c, where there is one; an astral page is made when first needed.
  Slot *slot = nullptr;
  std::atomic<Slot *> *page = nullptr;
  if (c < kBmp) {
    slot = &bmp_[c];
  } else if (c < kUnicodeEnd) {
    page = &astralPages_[(c - kBmp) >> kPageBits];
    if (Slot *cells = page->load(std::memory_order_acquire)) {
      slot = &cells[(c - kBmp) & ((1u << kPageBits) - 1)];
      if (const std::uint64_t v = slot->load(std::memory_order_acquire)) return unpack(v);
    }
  }
  const std::lock_guard lock(measuring_);
  if (!slot && page) {
    Slot *cells = page->load(std::memory_order_acquire);
    if (!cells) {
      cells = new Slot[std::size_t(1) << kPageBits]();
      page->store(cells, std::memory_order_release);
    }
    slot = &cells[(c - kBmp) & ((1u << kPageBits) - 1)];
  }
  if (slot) {
    // Another thread may have measured it meanwhile.
    if (const std::uint64_t v = slot->load(std::memory_order_acquire)) return unpack(v);
  } else if (const auto found = beyondUnicode_.find(c); found != beyondUnicode_.end()) {
    return found->second;
  }
  // Measuring may look up another character (a tab is four spaces): the slot is set after.
  Entry e = measure_ ? measure_(c) : Entry{};
  e.advance = std::max(0, e.advance);
  if (slot)
    slot->store(pack(e), std::memory_order_release);
  else
    beyondUnicode_.emplace(c, e);
  return e;
}

// --- TextBuffer --------------------------------------------------------------------------

namespace {

// What the index keeps of a block, and of a run of blocks as prefix sums.
struct Sums {
  std::int64_t bytes = 0;
  std::int64_t lfs = 0;
  std::int64_t units = 0;
  Fixed width = 0;

  Sums &operator+=(const Sums &o) {
    bytes += o.bytes;
    lfs += o.lfs;
    units += o.units;
    width += o.width;
    return *this;
  }
  Sums &operator-=(const Sums &o) {
    bytes -= o.bytes;
    lfs -= o.lfs;
    units -= o.units;
    width -= o.width;
    return *this;
  }
  friend Sums operator-(Sums a, const Sums &b) { return a -= b; }
  friend bool operator==(const Sums &, const Sums &) = default;
};

// The widths of the lines a scan goes over. run is the width since the last LF; whole
// says whether that run began at a line's start (a scan that starts inside a line does
// not know the whole width of its first line).
// head gets the run up to the first LF when that run was not whole.
struct LineWidths {
  Fixed run = 0;
  Fixed widest = 0;
  Fixed head = 0;
  bool whole = true;

  void lineBreak() {
    if (whole)
      widest = std::max(widest, run);
    else
      head = run;
    run = 0;
    whole = true;
  }
};

// The widths of the lines in a run of blocks, as a tree over the blocks joins them: the
// width up to the run's first LF (its first line may have begun before the run), after its
// last LF, and the widest line wholly inside. A run without a LF is one piece: head and
// tail are its width and inner is -1.
struct LineSpan {
  Fixed head = 0;
  Fixed tail = 0;
  Fixed inner = -1;

  bool breaks() const { return inner >= 0; }
  // Over the whole text the first and the last line are whole too.
  Fixed widest() const { return std::max({head, tail, inner}); }
  friend LineSpan join(const LineSpan &a, const LineSpan &b) {
    if (!a.breaks() && !b.breaks()) return {a.head + b.head, a.tail + b.tail, -1};
    return {a.breaks() ? a.head : a.head + b.head, b.breaks() ? b.tail : a.tail + b.tail,
            std::max({a.inner, b.inner, a.breaks() && b.breaks() ? a.tail + b.head : Fixed(0)})};
  }
  friend bool operator==(const LineSpan &, const LineSpan &) = default;
};

// A block: its sums, the widths of its lines, and where its bytes lie.
struct Block : Sums {
  LineSpan lines;
  // The block's bytes in memory: its own, or where they lie in an original held in memory;
  // null for a block of an original read by ranges.
  const unsigned char *data = nullptr;
  std::int64_t at = 0;  // where it starts in the original, unless owned
  bool owned = false;   // data is the block's own (new[]), else it lies in the original
  // The original it lies in, unless owned: 0 the text's own, k > 0 the k-th of those that
  // inserts brought with them (Impl::inserts).
  std::uint32_t source = 0;
};

// A block's bytes, and what keeps them where they are while they are read.
struct BlockBytes {
  const unsigned char *p = nullptr;
  std::shared_ptr<const void> hold;
};

}  // namespace

namespace {

enum class CharClass : unsigned char { Word, Space, Punctuation, LineBreak };

CharClass classOf(char32_t c, bool malformed) {
  if (c == '\r' || c == '\n') return CharClass::LineBreak;
  if (c == ' ' || c == '\t') return CharClass::Space;
  if (!malformed && (c == '_' || QChar::isLetterOrNumber(c))) return CharClass::Word;
  return CharClass::Punctuation;
}

// The class of every Windows-1251 byte, and of every ASCII byte of UTF-8 (the same).
const std::array<CharClass, 256> &byteClasses() {
  static const auto classes = [] {
    std::array<CharClass, 256> t{};
    for (int b = 0; b < 256; ++b)
      t[std::size_t(b)] = classOf(codec::cp1251ToUnicode(static_cast<unsigned char>(b)), false);
    return t;
  }();
  return classes;
}

}  // namespace

struct TextBuffer::Impl {
  TextEncoding encoding = TextEncoding::Windows1251;

  // The text as assign set it, which the blocks no edit has touched read in place; null
  // before the first assign.
  std::shared_ptr<const TextOriginal> original;
  // How many blocks read the original; once none does, it goes (select all and delete
  // gives its memory back).
  std::size_t originalBlocks = 0;
  static std::size_t inOriginal(std::vector<Block>::const_iterator from, std::vector<Block>::const_iterator to) {
    return std::size_t(
        std::count_if(from, to, [](const Block &b) { return b.bytes > 0 && !b.owned && b.source == 0; }));
  }
  // The originals that inserts brought (a long paste held in an unnamed temporary file, say),
  // which their blocks read where they lie as the others read the text's own: block source k
  // reads inserts[k - 1]. Each goes once no block reads it; its place is then taken by the
  // next insert's.
  struct Insert {
    std::shared_ptr<const TextOriginal> original;
    std::size_t blocks = 0;
  };
  std::vector<Insert> inserts;
  const TextOriginal &originalOf(std::uint32_t source) const {
    return source ? *inserts[source - 1].original : *original;
  }
  // The place the next insert's original takes.
  std::uint32_t freeInsertPlace() const {
    std::size_t k = 0;
    while (k < inserts.size() && inserts[k].original) ++k;
    return std::uint32_t(k + 1);
  }
  // Counts the blocks of each insert's original again (after the whole index changed).
  void countInsertBlocks() {
    for (Insert &i : inserts) i.blocks = 0;
    for (const Block &b : blocks)
      if (b.bytes > 0 && !b.owned && b.source) ++inserts[b.source - 1].blocks;
  }
  // After a change: an original goes once no block reads it.
  // The originals that go are moved into into when given (room made for them there).
  void dropUnreadOriginal(std::vector<std::shared_ptr<const TextOriginal>> *into = nullptr) {
    const auto drop = [into](std::shared_ptr<const TextOriginal> &o) {
      if (into && o) into->push_back(std::move(o));
      o.reset();
    };
    if (originalBlocks == 0) drop(original);
    for (Insert &i : inserts)
      if (i.blocks == 0) drop(i.original);
    while (!inserts.empty() && !inserts.back().original) inserts.pop_back();
  }

  // The block index. Invariants (checkInvariants tests them all):
  // - the blocks cover the text in order, each of 1 to maxBlock() bytes (or empty: room
  //   for changes, without bytes), each starting on a character boundary and not between
  //   CR and LF;
  // - each block's bytes lie inside the original or in memory of its own;
  // - each block's sums and line widths are those its bytes measure;
  // - tree is the Fenwick tree (1-based) of the sums of the groups of kTreeGroup blocks,
  //   group g from block g * kTreeGroup on (the last may be short), and total the blocks'
  //   sum;
  // - spanTree[i] joins nodes 2i and 2i + 1 (i < spanLeaves); node spanLeaves + g joins
  //   the blocks of group g, kSpanGroup blocks from block g * kSpanGroup on (an empty span
  //   past the last block), spanLeaves the least power of two not below the number of
  //   groups; so node 1 holds the widths of the whole text;
  // - every line break is a CR LF.
  std::vector<Block> blocks;
  std::vector<Sums> tree;
  Sums total;
  std::vector<LineSpan> spanTree;
  std::size_t spanLeaves = 1;
  std::size_t blockTarget = kTarget;
  std::optional<std::size_t> blockTargetForTesting;
  // How many places of the block list the changes so far have written, or gone over to
  // build the trees again (for tests).
  std::uint64_t placesWritten = 0;

  std::shared_ptr<const AdvanceTable> advances;
  std::array<std::int32_t, 256> cp1251Advance{};  // CR and LF 0
  std::array<std::int32_t, 128> asciiAdvance{};   // the same for UTF-8 text
  // What measuring UTF-8 keeps at hand of the advances, filled as characters come. A
  // thread that measures a piece of the text while others measure theirs has a copy of
  // its own, joined into the buffer's afterwards.
  struct AdvanceCache {
    // The code points below U+0800 (one or two bytes of UTF-8), ASCII as above, the rest
    // as measured; -1 for not measured yet.
    std::array<std::int32_t, 0x800> narrow{};
    // By two bytes b0 b1 of UTF-8 (load2): the advance of the character that starts at b0
    // (ASCII, or a two-byte sequence as narrow has it) as pairEntry gives it, 0 when b0 is
    // a continuation byte, kPairUnusable otherwise.
    std::vector<std::int32_t> utf8Pairs;
    void setNarrow(char32_t c, std::int32_t advance) {
      narrow[c] = advance;
      if (c >= 0x80) {
        const unsigned char pair[2] = {static_cast<unsigned char>(0xC0 | c >> 6),
                                       static_cast<unsigned char>(0x80 | (c & 0x3F))};
        utf8Pairs[load2(pair)] = pairEntry(advance);
      }
    }
    // Takes what other measured that this has not.
    void join(const AdvanceCache &other) {
      for (char32_t c = 0x80; c < narrow.size(); ++c)
        if (narrow[c] < 0 && other.narrow[c] >= 0) setNarrow(c, other.narrow[c]);
    }
  };
  mutable AdvanceCache cache;
  std::vector<std::int32_t> cp1251PairAdvance;  // of two bytes
  // Where a test cuts the whole text into pieces, instead of by the processors.
  std::optional<std::vector<std::size_t>> pieceCutsForTesting;
  // The original a growing text grows from (it stays while no block reads it), and how far
  // the text has grown into it.
  std::shared_ptr<const TextOriginal> growing;
  std::int64_t grownTo = 0;

  // Told to every change of the blocks, so that what a reader of the text remembers of
  // them (ReadCache) is not taken for what they hold now.
  std::uint64_t generation = nextGeneration();
  static std::uint64_t nextGeneration() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
  }

  Impl() = default;
  Impl(const Impl &) = delete;
  Impl &operator=(const Impl &) = delete;
  ~Impl() { freeOwned(blocks.begin(), blocks.end()); }
  static void freeOwned(std::vector<Block>::const_iterator from, std::vector<Block>::const_iterator to) {
    for (; from != to; ++from)
      if (from->owned) delete[] from->data;
  }

  TextPos size() const { return total.bytes; }
  bool utf8() const { return encoding == TextEncoding::Utf8; }

  // --- Where the bytes lie ---
  // The original's bytes in memory, or null when it is read by ranges (or there is none).
  const unsigned char *originalData() const {
    return original ? reinterpret_cast<const unsigned char *>(original->data()) : nullptr;
  }
  BlockBytes viewOriginal(std::int64_t at, std::size_t n, std::uint32_t source = 0) const {
    TextOriginal::View v = originalOf(source).view(at, n);
    return {reinterpret_cast<const unsigned char *>(v.data), std::move(v.hold)};
  }
  BlockBytes blockBytes(std::size_t k) const {
    const Block &b = blocks[k];
    if (b.data || b.bytes == 0) return {b.data, nullptr};
    return viewOriginal(b.at, std::size_t(b.bytes), b.source);
  }
  // The block that a reader on this thread found last, so that reading byte by byte (a
  // line painted character by character, a word crossed) finds each byte at once.
  struct ReadCache {
    const Impl *owner = nullptr;
    std::uint64_t generation = 0;
    TextPos start = 0, end = 0;
    const unsigned char *data = nullptr;
    std::shared_ptr<const void> hold;  // of data, for a block of an original read by ranges
  };
  static ReadCache &readCache() {
    thread_local ReadCache cache;
    return cache;
  }
  // The byte at pos, pos in [0, size).
  unsigned char byte(TextPos pos) const {
    ReadCache &c = readCache();
    if (c.owner != this || c.generation != generation || pos < c.start || pos >= c.end) {
      const Loc loc = locate(pos);
      BlockBytes bytes = blockBytes(loc.block);
      c = {this,    generation,           loc.before.bytes, loc.before.bytes + blocks[loc.block].bytes,
           bytes.p, std::move(bytes.hold)};
    }
    return c.data[pos - c.start];
  }
  // Calls visit(k, start) for the blocks k that hold [from, to), from < to, in order,
  // start being where block k starts; stops when visit returns false.
  template <typename Visit>
  void forEachBlock(TextPos from, TextPos to, Visit &&visit) const {
    Loc loc = locate(from);
    for (std::size_t k = loc.block; k < blocks.size() && loc.before.bytes < to; ++k) {
      if (blocks[k].bytes == 0) continue;
      if (!visit(k, loc.before.bytes)) return;
      loc.before.bytes += blocks[k].bytes;
    }
  }

  // A cut lies at most three bytes past where it is looked for (a character has at most
  // four), so no block is longer than this.
  std::size_t maxBlock() const { return std::max(2 * blockTarget, blockTarget + 3); }
  std::size_t minBlock() const { return blockTarget / 2; }

  // --- The trees over the blocks ---
  // Builds both trees again; allocates nothing when tree and spanTree have room.
  void rebuildTrees() { buildTrees(blocks, tree, total, spanTree, spanLeaves); }
  // The same for a list of blocks of its own, into trees of its own (any thread may build
  // them for a list it holds).
  static void buildTrees(const std::vector<Block> &list, std::vector<Sums> &tree, Sums &total,
                         std::vector<LineSpan> &spans, std::size_t &leaves) {
    const std::size_t n = list.size(), groups = treeGroupsFor(n);
    tree.assign(groups + 1, Sums{});
    total = Sums{};
    for (std::size_t k = 0; k < n; ++k) {
      tree[k / kTreeGroup + 1] += list[k];
      total += list[k];
    }
    for (std::size_t i = 1; i <= groups; ++i) {
      const std::size_t j = i + (i & (~i + 1));
      if (j <= groups) tree[j] += tree[i];
    }
    leaves = spanLeavesFor(n);
    spans.assign(leaves, LineSpan{});
    for (std::size_t i = leaves - 1; i >= 1; --i)
      spans[i] = join(spanNodeOf(list, spans, leaves, 2 * i), spanNodeOf(list, spans, leaves, 2 * i + 1));
  }
  // The Fenwick tree's places are groups of blocks, so that it takes a few per cent of the
  // blocks' memory; a search through it ends with a few blocks of a group, one by one.
  // The blocks from lo on replaced (the list may have grown or shrunk there; those before
  // lo are as they were): each tree is made again from lo's group on only, so that a text
  // that grows at its end costs what it grows by, not what it holds. Only when the width
  // tree needs another power of two of leaves is it built again whole (a few times in all
  // as a text grows). The vectors have room when reserved for the new count.
  void rebuildTreesFrom(std::size_t lo, std::size_t oldCount) {
    const std::size_t n = blocks.size(), groups = treeGroupsFor(n);
    const std::size_t firstGroup = std::min(lo / kTreeGroup, groups);
    tree.resize(groups + 1);
    for (std::size_t i = firstGroup + 1; i <= groups; ++i) {
      // Node i sums the groups (i - lowbit(i), i]: its own, and the nodes that cover the
      // ones before it down to there (all below i, made already).
      Sums sum;
      for (std::size_t k = (i - 1) * kTreeGroup; k < std::min(i * kTreeGroup, n); ++k) sum += blocks[k];
      const std::size_t low = i - (i & (~i + 1));
      for (std::size_t j = i - 1; j > low; j -= j & (~j + 1)) sum += tree[j];
      tree[i] = sum;
    }
    total = Sums{};
    for (std::size_t i = groups; i > 0; i -= i & (~i + 1)) total += tree[i];
    placesWritten += n - std::min(lo, n);
    if (spanLeavesFor(n) != spanLeaves) {
      spanLeaves = spanLeavesFor(n);
      spanTree.assign(spanLeaves, LineSpan{});
      for (std::size_t i = spanLeaves - 1; i >= 1; --i) spanTree[i] = join(spanNode(2 * i), spanNode(2 * i + 1));
      placesWritten += n;
      return;
    }
    // The groups that changed: from lo's to the last that held a block before or holds one now.
    const std::size_t last = std::max(std::max(n, oldCount), lo + 1) - 1;
    std::size_t a = (spanLeaves + std::min(lo / kSpanGroup, spanLeaves - 1)) / 2,
                b = (spanLeaves + std::min(last / kSpanGroup, spanLeaves - 1)) / 2;
    for (; a >= 1; a /= 2, b /= 2)
      for (std::size_t i = a; i <= b; ++i) spanTree[i] = join(spanNode(2 * i), spanNode(2 * i + 1));
  }
  static constexpr std::size_t kTreeGroup = 8;
  static std::size_t treeGroupsFor(std::size_t count) { return (count + kTreeGroup - 1) / kTreeGroup; }
  // The width tree's leaves are groups of blocks, so that the tree, whose number of leaves
  // is a power of two, takes a few per cent of the blocks' memory, not a third of it.
  static constexpr std::size_t kSpanGroup = 8;
  static std::size_t spanLeavesFor(std::size_t count) {
    return std::bit_ceil(std::max<std::size_t>((count + kSpanGroup - 1) / kSpanGroup, 1));
  }
  LineSpan spanNode(std::size_t i) const { return spanNodeOf(blocks, spanTree, spanLeaves, i); }
  static LineSpan spanNodeOf(const std::vector<Block> &list, const std::vector<LineSpan> &spans, std::size_t leaves,
                             std::size_t i) {
    if (i < leaves) return spans[i];
    LineSpan group;
    const std::size_t from = (i - leaves) * kSpanGroup;
    for (std::size_t k = from; k < std::min(from + kSpanGroup, list.size()); ++k) group = join(group, list[k].lines);
    return group;
  }
  // The blocks from lo on changed in place to placed (the number of blocks stays): each
  // prefix sum that covers one is told the change of its group once, and each node of the
  // width tree over them is joined again once.
  void updateBlocks(std::size_t lo, const std::vector<Block> &placed) {
    if (placed.empty()) return;
    std::size_t group = lo / kTreeGroup;
    Sums delta;
    const auto tell = [&] {
      if (delta == Sums{}) return;
      for (std::size_t i = group + 1; i < tree.size(); i += i & (~i + 1)) tree[i] += delta;
      total += delta;
      delta = Sums{};
    };
    for (std::size_t j = 0; j < placed.size(); ++j) {
      const std::size_t k = lo + j;
      if (k / kTreeGroup != group) {
        tell();
        group = k / kTreeGroup;
      }
      delta += placed[j] - blocks[k];
      blocks[k] = placed[j];
    }
    tell();
    std::size_t a = (spanLeaves + lo / kSpanGroup) / 2, b = (spanLeaves + (lo + placed.size() - 1) / kSpanGroup) / 2;
    for (; a >= 1; a /= 2, b /= 2)
      for (std::size_t i = a; i <= b; ++i) spanTree[i] = join(spanNode(2 * i), spanNode(2 * i + 1));
  }
  // The number k of the first blocks whose field sums to at most target (the largest such
  // k); before gets the sums of those blocks.
  template <std::int64_t Sums::*Field>
  std::size_t descend(std::int64_t target, Sums &before) const {
    const std::size_t groups = tree.size() - 1;
    std::size_t g = 0;
    before = Sums{};
    for (std::size_t step = groups ? std::bit_floor(groups) : 0; step; step >>= 1) {
      if (g + step <= groups && before.*Field + tree[g + step].*Field <= target) {
        g += step;
        before += tree[g];
      }
    }
    // The first g groups sum to at most target, the next one does not (or there is none).
    std::size_t k = std::min(g * kTreeGroup, blocks.size());
    for (const std::size_t end = std::min(k + kTreeGroup, blocks.size());
         k < end && before.*Field + blocks[k].*Field <= target; ++k)
      before += blocks[k];
    return k;
  }

  struct Loc {
    std::size_t block;
    Sums before;  // of the blocks before it
  };
  // The block that holds pos; the text's end belongs to the last block. The text must not be empty.
  Loc locate(TextPos pos) const {
    Loc loc;
    loc.block = descend<&Sums::bytes>(pos, loc.before);
    if (loc.block == blocks.size()) {
      // The end: the last block with bytes (the empty ones after it add nothing).
      loc.block = blocks.size() - 1;
      while (loc.block > 0 && blocks[loc.block].bytes == 0) --loc.block;
      loc.before -= blocks[loc.block];
    }
    return loc;
  }

  // --- Measuring ---
  // The sums of [p, p + n), which starts and ends on character boundaries. Widths are
  // measured only when lines is given (and there are advances); it gets the line widths.
  // Characters measured on the way go into cache (the buffer's own unless given).
  Sums measure(const unsigned char *p, std::size_t n, LineWidths *lines) const { return measure(p, n, lines, cache); }
  Sums measure(const unsigned char *p, std::size_t n, LineWidths *lines, AdvanceCache &cache) const {
    Sums s;
    s.bytes = std::int64_t(n);
    if (!advances) lines = nullptr;
    const unsigned char *q = p;
    const unsigned char *end = p + n;
    if (!utf8()) {
      s.units = std::int64_t(n);
      if (!lines) {
        s.lfs = countLf(p, n);
        return s;
      }
      // Eight bytes at a time while no LF comes; then byte by byte past the LF.
      const std::int32_t *table = cp1251Advance.data();
      LineWidths lw = *lines;  // in registers: the text's bytes could alias *lines
      Fixed width = 0;
      while (q < end) {
        const std::int32_t *pairs = cp1251PairAdvance.data();
        for (; end - q >= 8; q += 8) {
          const std::uint64_t word = load8(q);
          if (lfBits(word)) break;
          // The two bytes of each pair index the table in the order they lie in memory.
          std::uint16_t half[4];
          std::memcpy(half, &word, 8);
          const Fixed w = Fixed(pairs[half[0]]) + pairs[half[1]] + pairs[half[2]] + pairs[half[3]];
          width += w;
          lw.run += w;
        }
        for (const unsigned char *stop = std::min(end, q + 8); q < stop;) {
          const unsigned char b = *q++;
          width += table[b];
          lw.run += table[b];
          if (b == '\n') {
            ++s.lfs;
            lw.lineBreak();
            break;
          }
        }
      }
      *lines = lw;
      s.width = width;
      return s;
    }
    if (!lines) {
      // Without widths: runs of ASCII and runs of two-byte sequences (Cyrillic, say) in
      // tight loops, so mixed text costs a mispredicted branch per run, not per character.
      std::int64_t units = 0, lfs = 0;
      while (q < end) {
        for (; end - q >= 8; q += 8) {
          const std::uint64_t w = load8(q);
          if (w & kHigh) break;
          lfs += std::int64_t((lfBits(w) >> 7) * 0x0101010101010101ULL >> 56);
          units += 8;
        }
        for (; q < end && *q < 0x80; ++q) {
          ++units;
          lfs += *q == '\n';
        }
        for (; end - q >= 2 && unsigned(q[0] - 0xC2) <= 0xDF - 0xC2 && isContinuation(q[1]); q += 2) ++units;
        if (q < end && *q >= 0x80) {
          char32_t c;
          const int length = sequenceAt(q, end, c);
          units += length == 4 ? 2 : 1;
          q += length ? length : 1;
        }
      }
      s.units = units;
      s.lfs = lfs;
      return s;
    }
    // With widths: one character of one or two bytes per step (ASCII, Cyrillic, most
    // European scripts), without a branch on which of the two it is, its advance from a
    // table of those code points; eight ASCII bytes at once where they hold no LF; the
    // rest, and characters not measured yet, the long way.
    const AdvanceTable *table = advances.get();
    const std::int32_t *narrow = cache.narrow.data();
    [[maybe_unused]] const std::int32_t *pairs = cache.utf8Pairs.data();
    [[maybe_unused]] const unsigned char *retryAt = q;
    LineWidths lw = *lines;  // in registers: the text's bytes could alias *lines
    Fixed width = 0;
    std::int64_t units = 0, lfs = 0;
    while (q < end) {
      for (;;) {
#if defined(__SSE2__)
        // Sixteen bytes at a time while they hold only ASCII and two-byte sequences: the
        // advance of the character that starts at each byte is read by the byte and the
        // next one from one table (0 for a continuation byte), so no step depends on the
        // length of a character. A character whose lead is the sixteenth byte is counted
        // with its block; carry says that the next block starts with its continuation.
        // Only the continuation bytes are looked at here, each of which must follow a byte
        // above them: the table tells everything else, a lead of a longer sequence or one
        // without its continuation having no advance in it (kPairUnusable).
        if (q >= retryAt) {
          unsigned carry = 0;
          while (end - q >= 17) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
            const __m128i isCont = _mm_cmplt_epi8(block, _mm_set1_epi8(-64));
            const unsigned cont = unsigned(_mm_movemask_epi8(isCont));
            const unsigned leads = unsigned(_mm_movemask_epi8(block)) & ~cont;
            if (cont != (((leads << 1) | carry) & 0xFFFF)) break;
            std::uint32_t x[16];
            for (int i = 0; i < 16; ++i) x[i] = std::uint32_t(pairs[load2(q + i)]);
            const __m128i isLf = _mm_cmpeq_epi8(block, _mm_set1_epi8('\n'));
            const unsigned lf = unsigned(_mm_movemask_epi8(isLf));
            std::uint32_t sum;
            if (lf == 0) {
              sum = ((x[0] + x[1]) + (x[2] + x[3])) + ((x[4] + x[5]) + (x[6] + x[7])) +
                    (((x[8] + x[9]) + (x[10] + x[11])) + ((x[12] + x[13]) + (x[14] + x[15])));
              // A character not in the table: the steps below take it the long way.
              if (sum >= std::uint32_t(kPairUnusable)) break;
              lw.run += sum;
            } else {
              // The running sum up to each byte; a LF's own advance is 0, so the line before
              // it ends at its running sum.
              std::uint32_t upTo[16];
              std::uint32_t running = 0;
              for (int i = 0; i < 16; ++i) upTo[i] = running += x[i];
              if (running >= std::uint32_t(kPairUnusable)) break;
              std::uint32_t lineFrom = 0;
              for (unsigned m = lf; m; m &= m - 1) {
                const std::uint32_t at = upTo[std::countr_zero(m)];
                lw.run += at - lineFrom;
                lw.lineBreak();
                lineFrom = at;
              }
              sum = running;
              lw.run += running - lineFrom;
            }
            // The number of starts and of LFs, from one sum of bytes (1 for a start, 16 for
            // a LF; at most 8 of each in a half): no popcount instruction needed.
            const __m128i marks =
                _mm_or_si128(_mm_andnot_si128(isCont, _mm_set1_epi8(1)), _mm_and_si128(isLf, _mm_set1_epi8(16)));
            const __m128i sums = _mm_sad_epu8(marks, _mm_setzero_si128());
            const unsigned low = unsigned(_mm_cvtsi128_si32(sums)), upper = unsigned(_mm_extract_epi16(sums, 4));
            width += sum;
            units += (low & 15) + (upper & 15);
            lfs += (low >> 4) + (upper >> 4);
            carry = leads >> 15;
            q += 16;
          }
          q += carry;                           // the continuation of a character already counted
          if (end - q >= 17) retryAt = q + 16;  // not sixteen of those here: try again further on
        }
#endif
        if (end - q >= 8) {
          const std::uint64_t w = load8(q);
          if (!(w & kHigh) && !lfBits(w)) {
            const Fixed a = narrow[q[0]] + narrow[q[1]] + narrow[q[2]] + narrow[q[3]];
            const Fixed b = narrow[q[4]] + narrow[q[5]] + narrow[q[6]] + narrow[q[7]];
            width += a + b;
            lw.run += a + b;
            units += 8;
            q += 8;
            continue;
          }
        }
        if (end - q < 2) break;
        const unsigned b0 = q[0], b1 = q[1];
        const bool two = b0 - 0xC2 <= 0xDF - 0xC2 && isContinuation(static_cast<unsigned char>(b1));
        if (!two && b0 >= 0x80) break;
        const std::int32_t advance = narrow[two ? ((b0 & 0x1F) << 6 | (b1 & 0x3F)) : b0];
        if (advance < 0) break;
        width += advance;
        lw.run += advance;
        ++units;
        q += 1 + int(two);
        if (b0 == '\n') {
          ++lfs;
          lw.lineBreak();
        }
      }
      if (q == end) break;
      char32_t c;
      const int length = sequenceAt(q, end, c);
      std::int32_t advance;
      if (length == 0) {
        ++units;
        ++q;
        advance = table->invalidByte();
      } else if (c < 0x80) {  // the last byte
        ++units;
        ++q;
        advance = narrow[c];
        if (c == '\n') {
          ++lfs;
          lw.lineBreak();
        }
      } else {
        units += c >= 0x10000 ? 2 : 1;
        q += length;
        advance = table->unicode(c);
        if (c < cache.narrow.size()) cache.setNarrow(c, advance);
      }
      width += advance;
      lw.run += advance;
    }
    *lines = lw;
    s.width = width;
    s.units = units;
    s.lfs = lfs;
    return s;
  }

  // The first position from t on in [p, p + n) where a block may end.
  std::size_t cutFrom(const unsigned char *p, std::size_t n, std::size_t t) const {
    for (; t < n; ++t) {
      if (p[t - 1] == '\r' && p[t] == '\n') continue;
      if (utf8() && !utf8Boundary(p, n, t)) continue;
      return t;
    }
    return n;
  }

  // The most blocks index makes of n bytes: all but the last have blockTarget or more.
  std::size_t blocksFor(std::size_t n) const { return n / blockTarget + 1; }

  // A block of [p, p + n), measured.
  Block measureBlock(const unsigned char *p, std::size_t n) const { return measureBlock(p, n, cache); }
  Block measureBlock(const unsigned char *p, std::size_t n, AdvanceCache &cache) const {
    Block b;
    if (!advances) {
      static_cast<Sums &>(b) = measure(p, n, nullptr, cache);
      b.lines.inner = b.lfs ? 0 : -1;
      return b;
    }
    LineWidths lines;
    lines.whole = false;
    static_cast<Sums &>(b) = measure(p, n, &lines, cache);
    if (b.lfs)
      b.lines = {lines.head, lines.run, lines.widest};
    else
      b.lines = {b.width, b.width, -1};
    return b;
  }

  // --- New blocks ---
  // A piece of the text that new blocks are cut from: bytes lying in the original (at where
  // they start there; p where they lie in memory, null in an original read by ranges) or
  // bytes in memory elsewhere (a block's own, or bytes being inserted).
  struct Span {
    const unsigned char *p;
    std::size_t n;
    bool inOriginal;
    std::int64_t at = 0;
    std::uint32_t source = 0;  // the original it lies in, as Block::source
    // The size its blocks are cut to, where it lies in the original of an insert kept on
    // disk (a long paste held in an unnamed file): 0 for blockTarget.
    std::size_t target = 0;
    // The span of an original a change inserts, in memory or mapped: cut on a grid of its
    // own (cutRegion), in pieces at once where it is long.
    bool grid = false;
  };
  // Blocks of an insert's original kept on disk are cut as a document kept on disk is, four
  // times as large, so that the index of a long paste held in a file stays small beside it.
  std::size_t insertTarget() const { return std::max(blockTarget, blockTargetForTesting.value_or(kTarget) * 4); }
  std::size_t insertTargetOf(std::uint32_t source) const {
    return source && inserts[source - 1].original && inserts[source - 1].original->keptOnDisk() ? insertTarget() : 0;
  }
  static std::size_t maxBlockOf(std::size_t target) { return std::max(2 * target, target + 3); }
  // The span of [at, at + n) of the original.
  Span originalSpan(std::int64_t at, std::size_t n) const {
    const unsigned char *base = originalData();
    return {base ? base + at : nullptr, n, true, at};
  }
  // The span of a block's bytes.
  static Span blockSpan(const Block &b) { return {b.data, std::size_t(b.bytes), !b.owned, b.at, b.source}; }
  // Appends a span, joined to the one before when both lie in the original one after the
  // other (two blocks of the original that no edit has parted).
  static void addSpan(std::vector<Span> &spans, const Span &span) {
    if (span.n == 0) return;
    if (!spans.empty() && span.inOriginal && spans.back().inOriginal && spans.back().source == span.source &&
        spans.back().at + std::int64_t(spans.back().n) == span.at)
      spans.back().n += span.n;
    else
      spans.push_back(span);
  }
  // Blocks made before anything changes; until the index takes them, those with bytes of
  // their own give them back when they go.
  struct FreshBlocks {
    std::vector<Block> list;
    FreshBlocks() = default;
    FreshBlocks(const FreshBlocks &) = delete;
    FreshBlocks &operator=(const FreshBlocks &) = delete;
    ~FreshBlocks() { freeOwned(list.begin(), list.end()); }
  };

  // --- The index of a run of the original ---
  // A run of the original (the whole text after assign) is cut where a block may end first
  // at or after each multiple of blockTarget from the run's start (and nowhere else): where
  // its blocks end depends on the bytes around the multiples alone, so pieces of the run
  // cut at such ends index on their own, at once, into the blocks the run gives in one pass.
  // So does a window of the run read on its own: whether a block may end at t depends on
  // the three bytes before t and the few after it, and a window starts where a block does.
  //
  // The run is [runAt, runAt + n) of the original; offsets below are the run's own.
  // Bytes past t that deciding a cut near t may read (cutFrom steps at most three bytes on,
  // and a sequence there has at most four).
  static constexpr std::size_t kCutLookahead = 8;
  // An original read by ranges is indexed a window of this at a time.
  static constexpr std::size_t kIndexWindow = std::size_t(1) << 20;
  // The first place from t on (< n) where a block of the run may end.
  std::size_t runCutFrom(std::int64_t runAt, std::size_t n, std::size_t t) const {
    const std::size_t a = t >= 3 ? t - 3 : 0, e = std::min(n, t + kCutLookahead);
    const BlockBytes around = viewOriginal(runAt + std::int64_t(a), e - a);
    return a + cutFrom(around.p, e - a, t - a);
  }
  // The first end of a block of the run at or after at (0 and n are ends).
  std::size_t runCutAtOrAfter(std::int64_t runAt, std::size_t n, std::size_t at) const {
    if (at == 0) return 0;
    const std::size_t t = ((at - 1) / blockTarget + 1) * blockTarget;
    return t < n ? runCutFrom(runAt, n, t) : n;
  }
  // The most blocks of the run [from, to) may make, from and to ends of its blocks: each but
  // the last ends past a multiple of blockTarget that the one before it did not reach.
  std::size_t blocksBetween(std::size_t from, std::size_t to) const {
    return to > from ? (to - 1) / blockTarget - from / blockTarget + 1 : 0;
  }
  // The blocks of [from, to) of the run, from and to ends of its blocks, written from out on
  // (room for blocksBetween(from, to)); made gets how many. Each block's bytes are first
  // checked for a lone CR or LF when checkBreaks says so (false at the first one found, the
  // blocks incomplete). told gets the bytes that control was told were done.
  bool indexRun(std::int64_t runAt, std::size_t n, std::size_t from, std::size_t to, bool checkBreaks, Block *out,
                std::size_t &made, AdvanceCache &cache, WorkControl *control, std::size_t &told) const {
    checkpoint(control);
    made = 0;
    // The bytes [windowStart, windowEnd) of the run: an original in memory in one window
    // where it lies, one read by ranges a window at a time.
    const bool inMemory = originalData() != nullptr;
    BlockBytes window;
    std::size_t windowStart = 0, windowEnd = 0;
    std::size_t done = 0;
    for (std::size_t at = from; at < to;) {
      const std::size_t t = (at / blockTarget + 1) * blockTarget;
      if (!window.p || (windowEnd < n && std::min(t, n) + kCutLookahead > windowEnd)) {
        window = {};
        windowStart = at;
        windowEnd =
            inMemory ? n : std::min(n, std::max(at + kIndexWindow, std::min(t, n) + kCutLookahead + maxBlock()));
        window = viewOriginal(runAt + std::int64_t(windowStart), windowEnd - windowStart);
      }
      const unsigned char *w = window.p;
      const std::size_t next =
          std::min(t < n ? windowStart + cutFrom(w, windowEnd - windowStart, t - windowStart) : n, to);
      const unsigned char *p = w + (at - windowStart);
      if (checkBreaks && !hasOnlyCrLfBreaks(std::string_view(reinterpret_cast<const char *>(p), next - at)))
        return false;
      Block &b = out[made++];
      b = measureBlock(p, next - at, cache);
      b.data = inMemory ? p : nullptr;
      b.at = runAt + std::int64_t(at);
      done += next - at;
      at = next;
      if (done >= kCheckpointBytes) {
        advance(control, std::int64_t(done));
        told += done;
        done = 0;
        checkpoint(control);
      }
    }
    advance(control, std::int64_t(done));
    told += done;
    checkpoint(control);
    return true;
  }

  // The starts of the pieces that a run of n bytes is indexed in, the first 0.
  std::vector<std::size_t> pieceStarts(std::int64_t runAt, std::size_t n) const {
    const std::size_t pieces = n < 2 * kIndexPiece ? 1 : parallel::piecesFor(n, kIndexPiece / 4, 64, 4);
    std::vector<std::size_t> cuts = pieceCutsForTesting ? *pieceCutsForTesting : parallel::evenCuts(n, pieces);
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::size_t> starts{0};
    for (const std::size_t cut : cuts) {
      const std::size_t start = runCutAtOrAfter(runAt, n, std::min(cut, n));
      if (start > starts.back() && start < n) starts.push_back(start);
    }
    return starts;
  }

  // Blocks of the run [runAt, runAt + n) of the original, appended to out; a large run is
  // indexed in pieces at once, on the threads of the pool. When control asks to stop, WorkCancelled.
  // With checkBreaks, false when the run has a lone CR or LF (out as it was); told gets the
  // bytes control was told were done all the same.
  bool indexOriginal(std::int64_t runAt, std::size_t n, FreshBlocks &out, WorkControl *control = nullptr,
                     bool checkBreaks = false, std::size_t *told = nullptr) const {
    std::size_t ignored = 0;
    if (!told) told = &ignored;
    const std::vector<std::size_t> starts = pieceStarts(runAt, n);
    const std::size_t count = starts.size();
    const auto end = [&](std::size_t i) { return i + 1 < count ? starts[i + 1] : n; };
    // Each piece writes its blocks into its own slice of out's list, all of it reserved (with
    // the room the index keeps) before any is written; the slices are then closed up in
    // place: the pieces' threads allocate no lists of their own, and no piece's blocks are
    // copied from one.
    const std::size_t base = out.list.size();
    std::vector<std::size_t> slices(count + 1, base);
    for (std::size_t i = 0; i < count; ++i) slices[i + 1] = slices[i] + blocksBetween(starts[i], end(i));
    out.list.reserve(withRoom(slices[count]));
    out.list.resize(slices[count]);
    std::vector<std::size_t> made(count, 0);
    if (count == 1) {
      if (indexRun(runAt, n, 0, n, checkBreaks, out.list.data() + base, made[0], cache, control, *told)) {
        out.list.resize(base + made[0]);
        return true;
      }
      out.list.resize(base);
      return false;
    }
    // Where measuring fills a cache (a quarter of a MiB), a copy of it for each piece that
    // runs at the same time as others: a piece takes one that no other piece holds, and
    // leaves it to the next; the first piece to take one copies it, on its own thread, so
    // that the copies are made at once and not one after another before the pieces start
    // (the cache is only read meanwhile). No more pieces run at once than there are
    // processors; should more ever do, the rest get copies of their own, made then.
    const bool caching = utf8() && advances;
    const std::size_t copies =
        caching ? std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency())) : 0;
    std::vector<AdvanceCache> caches(copies);
    std::vector<std::uint8_t> copied(copies, 0);  // each read and written by the holder of its copy
    const std::unique_ptr<std::atomic<bool>[]> held(new std::atomic<bool>[copies] {});
    std::mutex moreLock;
    std::deque<AdvanceCache> more;
    const auto takeCache = [&]() -> std::pair<AdvanceCache *, std::size_t> {
      for (std::size_t k = 0; k < copies; ++k)
        if (!held[k].exchange(true, std::memory_order_acquire)) {
          if (!copied[k]) {
            caches[k] = cache;
            copied[k] = 1;
          }
          return {&caches[k], k};
        }
      const std::lock_guard lock(moreLock);
      return {&more.emplace_back(cache), copies};
    };
    std::vector<std::size_t> toldOf(count, 0);
    std::atomic<bool> loneBreak{false};
    parallel::forEachPiece(count, [&](std::size_t i) {
      const auto [measuring, k] = caching ? takeCache() : std::pair<AdvanceCache *, std::size_t>{&cache, copies};
      if (!indexRun(runAt, n, starts[i], end(i), checkBreaks, out.list.data() + slices[i], made[i], *measuring, control,
                    toldOf[i]))
        loneBreak = true;
      if (k < copies) held[k].store(false, std::memory_order_release);
    });
    for (const std::size_t bytes : toldOf) *told += bytes;
    if (loneBreak) {
      out.list.resize(base);
      return false;
    }
    for (std::size_t k = 0; k < copies; ++k)
      if (copied[k]) cache.join(caches[k]);
    for (const AdvanceCache &measured : more) cache.join(measured);
    std::size_t at = slices[0] + made[0];
    for (std::size_t i = 1; i < count; ++i) {
      if (at != slices[i])
        std::copy(out.list.begin() + std::ptrdiff_t(slices[i]), out.list.begin() + std::ptrdiff_t(slices[i] + made[i]),
                  out.list.begin() + std::ptrdiff_t(at));
      at += made[i];
    }
    out.list.resize(at);
    return true;
  }

  // Cuts the text that spans make one after another into blocks: each ends at the first
  // place a block may end from blockTarget bytes after its start on, but the last, which
  // may take up to maxBlock(). A block that lies inside a span of the original reads it in
  // place; any other gets bytes of its own.
  void cut(const std::vector<Span> &spans, FreshBlocks &out) const { cut(spans, out, cache, nullptr); }
  // The same, measuring into cache, with control told of the bytes done and asked whether to
  // stop between blocks.
  void cut(const std::vector<Span> &spans, FreshBlocks &out, AdvanceCache &cache, WorkControl *control) const {
    std::vector<std::size_t> starts;
    starts.reserve(spans.size() + 1);
    std::size_t total = 0;
    for (const Span &s : spans) {
      starts.push_back(total);
      total += s.n;
    }
    const auto spanOf = [&](std::size_t pos) {
      return std::size_t(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin()) - 1;
    };
    const auto copy = [&](std::size_t from, std::size_t n, unsigned char *to) {
      for (std::size_t i = spanOf(from); n > 0; ++i) {
        const std::size_t offset = from - starts[i], m = std::min(n, spans[i].n - offset);
        if (spans[i].p)
          std::memcpy(to, spans[i].p + offset, m);
        else
          originalOf(spans[i].source).read(spans[i].at + std::int64_t(offset), m, reinterpret_cast<char *>(to));
        to += m;
        from += m;
        n -= m;
      }
    };
    // Whether a block may end at t, 0 < t < total: the bytes around it decide.
    const auto mayEnd = [&](std::size_t t) {
      unsigned char around[7];
      const std::size_t a = t >= 3 ? t - 3 : 0, b = std::min(total, t + 4);
      copy(a, b - a, around);
      const std::size_t at = t - a;
      if (around[at - 1] == '\r' && around[at] == '\n') return false;
      return !utf8() || utf8Boundary(around, b - a, at);
    };
    out.list.reserve(withRoom(out.list.size() + blocksFor(total)));
    addTotal(control, std::int64_t(total));
    std::size_t told = 0;
    std::size_t gridded = spans.size();  // the span whose region is cut
    for (std::size_t at = 0; at < total;) {
      if (at - told >= kCheckpointBytes) {
        advance(control, std::int64_t(at - told));
        told = at;
        checkpoint(control);
      }
      const std::size_t i = spanOf(at);
      if (spans[i].grid && spans[i].p && i != gridded) {
        gridded = i;
        // From the first block that starts in it on, the span's blocks up to a few before
        // its end are cut on a grid from there, in pieces at once where it is long.
        const std::size_t target = spans[i].target ? spans[i].target : blockTarget;
        const std::size_t offset = at - starts[i];
        const std::size_t region = gridRegion(spans[i].p + offset, spans[i].n - offset, target);
        if (region > 0) {
          advance(control, std::int64_t(at - told));
          cutRegion(spans[i], offset, region, target, out, cache, control);
          at += region;
          told = at;
          continue;
        }
      }
      // A span cut into larger blocks is so up to the last of them that lies within it.
      std::size_t target = blockTarget;
      if (spans[i].target && starts[i] + spans[i].n - at >= maxBlockOf(spans[i].target)) target = spans[i].target;
      std::size_t length = total - at;
      if (length > maxBlockOf(target)) {
        std::size_t t = at + target;
        while (t < total && !mayEnd(t)) ++t;
        length = t - at;
      }
      if (spans[i].inOriginal && at + length <= starts[i] + spans[i].n) {
        const std::int64_t from = spans[i].at + std::int64_t(at - starts[i]);
        const BlockBytes bytes = spans[i].p ? BlockBytes{spans[i].p + (at - starts[i]), nullptr}
                                            : viewOriginal(from, length, spans[i].source);
        Block &b = out.list.emplace_back(measureBlock(bytes.p, length, cache));
        b.data = spans[i].p ? bytes.p : nullptr;
        b.at = from;
        b.source = spans[i].source;
      } else {
        Block &b = out.list.emplace_back();
        unsigned char *own = new unsigned char[length];
        b.data = own;
        b.owned = true;
        copy(at, length, own);
        const Block measured = measureBlock(own, length, cache);
        static_cast<Sums &>(b) = measured;
        b.lines = measured.lines;
      }
      at += length;
    }
    advance(control, std::int64_t(total - told));
  }

  // The region of an inserted original's span that cutRegion cuts, from q, where its first
  // block starts, with n bytes of the span left: up to the first place a block may end at
  // or after the last multiple of target that leaves more than a long block after it (the
  // rest is cut with the bytes that follow the span); 0 when the span is too short for it.
  std::size_t gridRegion(const unsigned char *q, std::size_t n, std::size_t target) const {
    const std::size_t tail = maxBlockOf(target) + kCutLookahead;
    if (n < tail + 2 * target) return 0;
    return cutFrom(q, n, (n - tail) / target * target);
  }

  // The blocks of the region [offset, offset + m) of span (gridRegion's, which starts and
  // ends where a block may end), appended to out: cut where a block may end first at or
  // after each multiple of target from the region's start, as a run of the original is, so
  // that pieces cut at such ends index on their own, at once, into the blocks one pass
  // gives. Each block reads the span's bytes where they lie. control learns the bytes done
  // and may stop the work (WorkCancelled), out then as it was.
  void cutRegion(const Span &span, std::size_t offset, std::size_t m, std::size_t target, FreshBlocks &out,
                 AdvanceCache &measured, WorkControl *control) const {
    const unsigned char *q = span.p + offset;
    const auto endAtOrAfter = [&](std::size_t c) -> std::size_t {
      if (c == 0) return 0;
      const std::size_t t = ((c - 1) / target + 1) * target;
      return t < m ? cutFrom(q, m, t) : m;
    };
    const std::size_t pieces = m < 2 * kIndexPiece ? 1 : parallel::piecesFor(m, kIndexPiece / 4, 64, 4);
    std::vector<std::size_t> cuts = pieceCutsForTesting ? *pieceCutsForTesting : parallel::evenCuts(m, pieces);
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::size_t> starts{0};
    for (const std::size_t cut : cuts) {
      const std::size_t start = endAtOrAfter(std::min(cut, m));
      if (start > starts.back() && start < m) starts.push_back(start);
    }
    const std::size_t count = starts.size();
    const auto end = [&](std::size_t k) { return k + 1 < count ? starts[k + 1] : m; };
    // Each piece writes into a slice of its own of out's list, reserved before any is
    // written; each block but a piece's last ends past a multiple of target that the one
    // before it did not reach.
    const std::size_t base = out.list.size();
    std::vector<std::size_t> slices(count + 1, base);
    for (std::size_t k = 0; k < count; ++k) slices[k + 1] = slices[k] + (end(k) - 1) / target - starts[k] / target + 1;
    out.list.reserve(withRoom(slices[count] + blocksFor(span.n - offset - m) + 2));
    out.list.resize(slices[count]);
    std::vector<std::size_t> made(count, 0);
    const auto piece = [&](std::size_t k, AdvanceCache &cache) {
      Block *blocksOut = out.list.data() + slices[k];
      std::size_t done = 0;
      for (std::size_t at = starts[k], to = end(k); at < to;) {
        const std::size_t t = (at / target + 1) * target;
        const std::size_t next = std::min(t < m ? cutFrom(q, m, t) : m, to);
        Block &b = blocksOut[made[k]++];
        b = measureBlock(q + at, next - at, cache);
        b.data = q + at;
        b.at = span.at + std::int64_t(offset + at);
        b.source = span.source;
        done += next - at;
        at = next;
        if (done >= kCheckpointBytes) {
          advance(control, std::int64_t(done));
          done = 0;
          checkpoint(control);
        }
      }
      advance(control, std::int64_t(done));
    };
    try {
      if (count == 1) {
        checkpoint(control);
        piece(0, measured);
      } else {
        // Where measuring fills a cache, a copy of it for each piece that runs at the same
        // time as others, as the index of the original has.
        const bool caching = utf8() && advances;
        const std::size_t copies =
            caching ? std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency())) : 0;
        std::vector<AdvanceCache> caches(copies, measured);
        const std::unique_ptr<std::atomic<bool>[]> held(new std::atomic<bool>[copies] {});
        std::mutex moreLock;
        std::deque<AdvanceCache> more;
        parallel::forEachPiece(count, [&](std::size_t k) {
          checkpoint(control);
          if (!caching) return piece(k, measured);
          for (std::size_t c = 0; c < copies; ++c)
            if (!held[c].exchange(true, std::memory_order_acquire)) {
              piece(k, caches[c]);
              held[c].store(false, std::memory_order_release);
              return;
            }
          AdvanceCache *own = nullptr;
          {
            const std::lock_guard lock(moreLock);
            own = &more.emplace_back(measured);
          }
          piece(k, *own);
        });
        for (const AdvanceCache &c : caches) measured.join(c);
        for (const AdvanceCache &c : more) measured.join(c);
      }
    } catch (...) {
      out.list.resize(base);
      throw;
    }
    std::size_t at = slices[0] + made[0];
    for (std::size_t k = 1; k < count; ++k) {
      if (at != slices[k])
        std::copy(out.list.begin() + std::ptrdiff_t(slices[k]), out.list.begin() + std::ptrdiff_t(slices[k] + made[k]),
                  out.list.begin() + std::ptrdiff_t(at));
      at += made[k];
    }
    out.list.resize(at);
  }

  // How many places n blocks take with their room.
  static std::size_t withRoom(std::size_t n) { return n + n / kSlackEvery + 1; }
  // list with room: an empty block after every kSlackEvery blocks and at the end; in place,
  // so without a copy of the list when it was reserved withRoom.
  static void addRoom(std::vector<Block> &list) {
    const std::size_t n = list.size();
    if (n == 0) return;
    list.resize(n + (n - 1) / kSlackEvery + 1);
    for (std::size_t i = n; i-- > kSlackEvery;) list[i + i / kSlackEvery] = list[i];
    for (std::size_t g = 1; g * kSlackEvery < n; ++g) list[g * kSlackEvery + g - 1] = Block{};
    list.back() = Block{};
  }

  // Makes fresh the whole index (and original, when given, the original); allocates
  // everything first, so that when memory runs out the index stays as it was.
  void takeAll(FreshBlocks &fresh, std::shared_ptr<const TextOriginal> *newOriginal = nullptr) {
    addRoom(fresh.list);
    std::vector<Sums> freshTree;
    freshTree.reserve(treeGroupsFor(fresh.list.size()) + 1);
    std::vector<LineSpan> freshSpans;
    freshSpans.reserve(spanLeavesFor(fresh.list.size()));
    blocks.swap(fresh.list);
    freeOwned(fresh.list.begin(), fresh.list.end());
    fresh.list.clear();
    if (newOriginal) original.swap(*newOriginal);
    originalBlocks = inOriginal(blocks.begin(), blocks.end());
    countInsertBlocks();
    dropUnreadOriginal();
    tree.swap(freshTree);
    spanTree.swap(freshSpans);
    rebuildTrees();
    generation = nextGeneration();
  }

  // Indexes the whole text again; when memory runs out the index stays as it was.
  void reindex() {
    std::vector<Span> spans;
    for (const Block &b : blocks) {
      Span span = blockSpan(b);
      if (span.inOriginal) span.target = insertTargetOf(b.source);
      addSpan(spans, span);
    }
    FreshBlocks fresh;
    if (spans.size() == 1 && spans[0].inOriginal && spans[0].source == 0)
      indexOriginal(spans[0].at, spans[0].n, fresh);
    else
      cut(spans, fresh);
    takeAll(fresh);
  }

  // Makes sure every character that the index will measure in the text after a change is
  // in the advance table, so that measuring it allocates nothing: the characters of
  // inserted, and those that the change makes at its seams (where the three bytes before
  // from, inserted and the three bytes after to meet).
  void cacheAdvancesFor(TextPos from, TextPos to, std::string_view inserted, WorkControl *control = nullptr) const {
    if (!advances || !utf8()) return;
    const auto cacheAll = [&](const unsigned char *p, std::size_t n, bool everyOffset) {
      for (std::size_t i = 0; i < n;) {
        char32_t c;
        const int length = p[i] < 0x80 ? 1 : sequenceAt(p + i, p + n, c);
        if (length > 1) advances->unicode(c);
        i += everyOffset || length == 0 ? 1 : std::size_t(length);
      }
    };
    // The bytes of the text after the change in [from - 3, from) and (to, to + 3], with
    // piece of inserted between them.
    const auto window = [&](std::string_view piece, bool before, bool after) {
      unsigned char bytes[32];
      std::size_t n = 0;
      if (before)
        for (TextPos p = std::max<TextPos>(from - 3, 0); p < from; ++p) bytes[n++] = byte(p);
      for (const char ch : piece) bytes[n++] = static_cast<unsigned char>(ch);
      if (after)
        for (TextPos p = to; p < std::min(to + 3, size()); ++p) bytes[n++] = byte(p);
      cacheAll(bytes, n, true);
    };
    if (inserted.size() <= 16) {
      window(inserted, true, true);
      return;
    }
    // A long insertion: its characters from its fourth byte on are those it has on its
    // own; the first and last few are looked at with their neighbours.
    const auto *p = reinterpret_cast<const unsigned char *>(inserted.data());
    const std::size_t n = inserted.size();
    // In steps, with a stop between them; a step ends past the character it ends in. On
    // this thread: the table measures a character on the thread that meets it first, with
    // copies of the fonts that a thread of the pool, which never ends, would keep for good.
    for (std::size_t at = 0; at < n;) {
      checkpoint(control);
      std::size_t end = std::min(n, at + kCheckpointBytes);
      for (int k = 0; k < 3 && end < n && isContinuation(p[end]); ++k) ++end;
      cacheAll(p + at, end - at, false);
      at = end;
    }
    window(inserted.substr(0, 6), true, false);
    window(inserted.substr(inserted.size() - 6), false, true);
  }

  // A change as replace makes it, in two steps: plan makes everything the change of
  // [from, to) (a replacedRange) to bytes (CR LF breaks only) needs without changing anything,
  // measuring into measured; it reads the text only, so any one thread may make it while the
  // text does not change. place puts it in, in time that grows with the blocks, not the
  // bytes, and allocates nothing when the room near the change suffices.
  struct Plan;
  // held, when given, is the original bytes are all of (mapped: its data()), which the new
  // blocks read where they lie.
  void plan(TextPos from, TextPos to, std::string_view bytes, Plan &out, AdvanceCache &measured, WorkControl *control,
            const std::shared_ptr<const TextOriginal> &held = nullptr) const;
  // Where a planned change's blocks go, also read-only (so made with the plan): the places
  // near the change when there is room there, else the whole new list with its trees; so
  // that place, for a change of most of the text (select all and delete, or the undo of
  // it), swaps lists instead of going over the blocks.
  void arrange(Plan &plan) const;
  // What a change gives back: the bytes of the blocks it replaced, the list and trees a
  // whole new list took the place of, the originals no block reads any more. A change made
  // elsewhere keeps them until it is dropped, so that a long removal's memory goes back to
  // the system wherever the change is dropped, not on the text's thread.
  struct Released {
    std::vector<Block> blocks;  // those in [first, last) give back their bytes
    std::size_t first = 0, last = 0;
    std::int64_t ownedBytes = 0;  // of those
    std::vector<Sums> tree;
    std::vector<LineSpan> spans;
    std::vector<std::shared_ptr<const TextOriginal>> originals;
    Released() = default;
    Released(const Released &) = delete;
    Released &operator=(const Released &) = delete;
    ~Released() {
      if (last > first) freeOwned(blocks.begin() + std::ptrdiff_t(first), blocks.begin() + std::ptrdiff_t(last));
    }
  };
  void place(Plan &plan, Released &released);

  void setTables() {
    if (!advances) return;
    for (int b = 0; b < 256; ++b) cp1251Advance[std::size_t(b)] = advances->windows1251(static_cast<unsigned char>(b));
    for (int b = 0; b < 128; ++b) asciiAdvance[std::size_t(b)] = advances->unicode(char32_t(b));
    for (auto *table : {cp1251Advance.data(), asciiAdvance.data()})
      table[std::size_t('\r')] = table[std::size_t('\n')] = 0;
    std::fill(cache.narrow.begin(), cache.narrow.end(), -1);
    std::copy(asciiAdvance.begin(), asciiAdvance.end(), cache.narrow.begin());
    cache.utf8Pairs.clear();
    cp1251PairAdvance.clear();
    readyPairs(encoding);
  }
  // Measuring reads the advances two bytes at a time from a table of 256 KiB, one for each
  // encoding. Only the table of the text's encoding is kept: the other is made when the
  // encoding changes (before anything else changes, so that when memory runs out all stays
  // as it was), and let go once the change is done.
  void readyPairs(TextEncoding forEncoding) {
    if (!advances) return;
    std::vector<std::int32_t> &pairs = forEncoding == TextEncoding::Utf8 ? cache.utf8Pairs : cp1251PairAdvance;
    if (!pairs.empty()) return;
    std::vector<std::int32_t> made(0x10000);
    if (forEncoding == TextEncoding::Utf8) {
      for (unsigned x = 0; x < 0x10000; ++x) {
        const unsigned b0 = x & 0xFF, b1 = x >> 8;
        const unsigned char pair[2] = {static_cast<unsigned char>(b0), static_cast<unsigned char>(b1)};
        made[load2(pair)] = b0 < 0x80   ? pairEntry(asciiAdvance[b0])
                            : b0 < 0xC0 ? 0
                            : b0 >= 0xC2 && b0 < 0xE0 && (b1 & 0xC0) == 0x80
                                ? pairEntry(cache.narrow[(b0 & 0x1F) << 6 | (b1 & 0x3F)])
                                : kPairUnusable;
      }
    } else {
      // As a 16-bit load of the two bytes reads them (either byte order).
      for (unsigned a = 0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
          const unsigned char pair[2] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b)};
          std::uint16_t index;
          std::memcpy(&index, pair, 2);
          made[index] = cp1251Advance[a] + cp1251Advance[b];
        }
      }
    }
    pairs.swap(made);
  }
  void dropOtherPairs() { std::vector<std::int32_t>().swap(utf8() ? cp1251PairAdvance : cache.utf8Pairs); }

  // --- Characters ---
  // The well-formed length of the sequence at pos, or 0 (UTF-8), and its code point.
  int sequenceAtPos(TextPos pos, char32_t &c) const {
    unsigned char bytes[4];
    const int n = int(std::min<TextPos>(4, size() - pos));
    for (int i = 0; i < n; ++i) bytes[i] = byte(pos + i);
    return sequenceAt(bytes, bytes + n, c);
  }
  DecodedChar decode(TextPos pos) const {
    if (pos < 0 || pos >= size()) return {0, 0, false};
    const unsigned char b = byte(pos);
    if (!utf8()) return {codec::cp1251ToUnicode(b), 1, false};
    if (b < 0x80) return {b, 1, false};
    char32_t c;
    const int length = sequenceAtPos(pos, c);
    if (length == 0) return {0xFFFD, 1, true};
    return {c, length, false};
  }
  // The start of the character that holds pos (pos itself on a boundary); clamped.
  TextPos charStart(TextPos pos) const {
    const TextPos n = size();
    pos = std::clamp<TextPos>(pos, 0, n);
    if (!utf8() || pos == 0 || pos == n || !isContinuation(byte(pos))) return pos;
    for (TextPos k = 1; k <= 3 && k <= pos; ++k) {
      if (isContinuation(byte(pos - k))) continue;
      char32_t c;
      return sequenceAtPos(pos - k, c) > k ? pos - k : pos;
    }
    return pos;
  }
  bool crLfAt(TextPos pos) const { return pos + 1 < size() && byte(pos) == '\r' && byte(pos + 1) == '\n'; }
  // pos is between a CR and its LF.
  bool insideCrLf(TextPos pos) const { return pos > 0 && pos < size() && byte(pos - 1) == '\r' && byte(pos) == '\n'; }

  // --- Words ---
  // Runs of one class are read byte by byte where a byte is a character, so a long run (a
  // line of one long word) is quick to cross.
  // The class of the character at p (p < size, a character start) and its length.
  CharClass classAt(TextPos p, int &length) const {
    const unsigned char b = byte(p);
    if (!utf8() || b < 0x80) {
      length = 1;
      return byteClasses()[b];
    }
    const DecodedChar c = decode(p);
    length = c.bytes;
    return classOf(c.code, c.malformed);
  }
  CharClass classAt(TextPos p) const {
    int length;
    return classAt(p, length);
  }
  // The class of the character that ends at p (p > 0) and its start.
  CharClass classBefore(TextPos p, TextPos &start) const {
    const unsigned char b = byte(p - 1);
    if (!utf8() || b < 0x80) {
      start = p - 1;
      return byteClasses()[b];
    }
    start = charStart(p - 1);
    return classAt(start);
  }
  TextPos runForward(TextPos p, CharClass kind) const {
    const TextPos n = size();
    int length;
    while (p < n && classAt(p, length) == kind) p += length;
    return p;
  }
  TextPos runBack(TextPos p, CharClass kind) const {
    TextPos start;
    while (p > 0 && classBefore(p, start) == kind) p = start;
    return p;
  }

  // --- Positions through the index ---
  TextPos lineStart(std::int64_t line) const {
    line = std::clamp<std::int64_t>(line, 0, total.lfs);
    if (line == 0) return 0;
    Sums before;
    const std::size_t k = descend<&Sums::lfs>(line - 1, before);
    // Block k holds the LF that ends line - 1.
    const BlockBytes bytes = blockBytes(k);
    const unsigned char *start = bytes.p;
    const unsigned char *p = start;
    const unsigned char *end = p + blocks[k].bytes;
    for (std::int64_t left = line - before.lfs;; ++p) {
      p = static_cast<const unsigned char *>(std::memchr(p, '\n', std::size_t(end - p)));
      if (--left == 0) break;
    }
    return before.bytes + (p - start) + 1;
  }
  std::int64_t lineOf(TextPos pos) const {
    pos = std::clamp<TextPos>(pos, 0, size());
    if (blocks.empty()) return 0;
    const Loc loc = locate(pos);
    return loc.before.lfs + countLf(blockBytes(loc.block).p, std::size_t(pos - loc.before.bytes));
  }
  TextPos lineEnd(std::int64_t line) const {
    if (line >= total.lfs) return size();
    return lineStart(line + 1) - 2;
  }
  // The width of the characters before pos (a character start).
  Fixed widthBefore(TextPos pos) const {
    if (!advances || blocks.empty()) return 0;
    if (pos >= size()) return total.width;
    const Loc loc = locate(pos);
    LineWidths ignored;
    return loc.before.width + measure(blockBytes(loc.block).p, std::size_t(pos - loc.before.bytes), &ignored).width;
  }

  // Calls visit(run, hold) with the bytes [from, to) (clamped) in runs, as forEachRun gives
  // them; hold keeps a run of an original read by ranges where it lies (null for the others).
  template <typename Visit>
  void forEachHeldRun(TextPos from, TextPos to, Visit &&visit) const;
};

TextBuffer::TextBuffer(TextEncoding encoding) : d_(std::make_unique<Impl>()) {
  d_->encoding = encoding;
  d_->rebuildTrees();
}
TextBuffer::~TextBuffer() = default;
TextBuffer::TextBuffer(TextBuffer &&) noexcept = default;
TextBuffer &TextBuffer::operator=(TextBuffer &&) noexcept = default;

void TextBuffer::assign(std::string &&bytes, TextEncoding encoding, WorkControl *control) {
  assign(std::make_shared<StringOriginal>(std::move(bytes)), encoding, control);
}

void TextBuffer::assign(TextBytes &&bytes, TextEncoding encoding, WorkControl *control) {
  assign(std::make_shared<StringOriginal>(std::move(bytes)), encoding, control);
}

namespace {

// Lets go of an original a text no longer reads: when this was the last hold on a large one
// whose bytes lie in memory or are mapped (a document of gigabytes that New or Open sets
// aside), its memory goes back to the system on a thread of its own, or here when no thread
// can be had. One read by ranges holds no more than its file, and goes here.
void letGoAside(std::shared_ptr<const TextOriginal> &&original) noexcept {
  constexpr std::int64_t kAsideFrom = std::int64_t(64) << 20;
  std::shared_ptr<const TextOriginal> gone = std::move(original);
  if (!gone || gone.use_count() > 1 || !gone->data() || gone->size() < kAsideFrom) return;
  try {
    std::thread([doomed = std::move(gone)]() mutable { doomed.reset(); }).detach();
  } catch (...) {
  }
}

}  // namespace

void TextBuffer::assign(std::shared_ptr<const TextOriginal> original, TextEncoding encoding, WorkControl *control) {
  Impl &d = *d_;
  const std::int64_t size = original->size();
  if (std::uint64_t(size) > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
  d.readyPairs(encoding);
  addTotal(control, size);
  const TextEncoding oldEncoding = d.encoding;
  const std::size_t oldTarget = d.blockTarget;
  // The index reads the new original while the old one stays the buffer's until the end.
  std::shared_ptr<const TextOriginal> oldOriginal = d.original;
  d.encoding = encoding;
  d.original = original;
  d.blockTarget = d.blockTargetForTesting.value_or(original->keptOnDisk() ? kRangedTarget : kTarget);
  try {
    Impl::FreshBlocks fresh;
    // Text with other breaks than CR LF is found while it is indexed, made CR LF and
    // indexed again; the second pass takes the first one's place, progress and all.
    std::size_t told = 0;
    if (!d.indexOriginal(0, std::size_t(size), fresh, control, true, &told)) {
      if (!original->data())
        throw std::invalid_argument("TextBuffer::assign: an original read by ranges has CR LF breaks only");
      std::string normalized = normalizeLineBreaks(std::string_view(original->data(), std::size_t(size)));
      advance(control, -std::int64_t(told));
      addTotal(control, std::int64_t(normalized.size()) - size);
      original = std::make_shared<StringOriginal>(std::move(normalized));
      d.original = original;
      d.indexOriginal(0, std::size_t(original->size()), fresh, control);
    }
    d.original = oldOriginal;
    d.takeAll(fresh, &original);
    d.growing.reset();
    d.grownTo = 0;
  } catch (...) {
    d.encoding = oldEncoding;
    d.blockTarget = oldTarget;
    d.original = std::move(oldOriginal);
    throw;
  }
  d.dropOtherPairs();
  // original holds the old one now.
  oldOriginal.reset();
  letGoAside(std::move(original));
}

bool TextBuffer::readsByRanges() const { return d_->original && !d_->original->data(); }

void TextBuffer::readFrom(std::shared_ptr<const TextOriginal> same) {
  Impl &d = *d_;
  if (same->size() != d.size()) throw std::invalid_argument("TextBuffer::readFrom: an original of another size");
  const unsigned char *base = reinterpret_cast<const unsigned char *>(same->data());
  // The same bytes cut in the same places: only where each block's bytes lie changes.
  TextPos pos = 0;
  for (Block &b : d.blocks) {
    if (b.bytes == 0) continue;
    if (b.owned) delete[] b.data;
    b.owned = false;
    b.source = 0;
    b.at = pos;
    b.data = base ? base + pos : nullptr;
    pos += b.bytes;
  }
  d.original = std::move(same);
  d.growing.reset();
  d.grownTo = 0;
  d.originalBlocks = Impl::inOriginal(d.blocks.begin(), d.blocks.end());
  d.inserts.clear();
  d.dropUnreadOriginal();
  d.generation = Impl::nextGeneration();
}

struct TextBuffer::Growth::Data {
  // What measuring needs of the text, copied when the part was prepared: the part is made
  // with it alone.
  std::unique_ptr<Impl> shadow = std::make_unique<Impl>();
  Impl::FreshBlocks fresh;
  std::int64_t from = 0, end = 0;
  bool made = false, last = false;
};

TextBuffer::Growth::Growth(std::unique_ptr<Data> d) : d_(std::move(d)) {}
TextBuffer::Growth::Growth(Growth &&) noexcept = default;
TextBuffer::Growth &TextBuffer::Growth::operator=(Growth &&) noexcept = default;
TextBuffer::Growth::~Growth() = default;
std::int64_t TextBuffer::Growth::from() const { return d_->from; }
std::int64_t TextBuffer::Growth::end() const { return d_->end; }
bool TextBuffer::Growth::reachesEnd() const { return d_->made && d_->last; }

void TextBuffer::Growth::make(std::int64_t available, bool last, WorkControl *control) {
  Data &g = *d_;
  const Impl &s = *g.shadow;
  if (g.made) throw std::logic_error("TextBuffer::Growth::make: the part is made already");
  const std::int64_t n = available - g.from;
  if (n < 0) throw std::invalid_argument("TextBuffer::Growth::make: fewer bytes than the text has grown to");
  if (std::uint64_t(n) > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
  // Where a block may end is decided by the bytes up to kCutLookahead past it; the last
  // part ends with the original.
  std::size_t length = std::size_t(n);
  if (!last) {
    length = 0;
    if (std::size_t(n) > 2 * Impl::kCutLookahead) {
      const std::size_t cut = s.runCutFrom(g.from, std::size_t(n), std::size_t(n) - Impl::kCutLookahead);
      if (cut < std::size_t(n)) length = cut;
    }
  }
  if (length > 0) s.indexOriginal(g.from, length, g.fresh, control);
  g.end = g.from + std::int64_t(length);
  g.last = last;
  g.made = true;
}

void TextBuffer::startGrowing(std::shared_ptr<const TextOriginal> original, TextEncoding encoding) {
  Impl &d = *d_;
  d.readyPairs(encoding);
  Impl::FreshBlocks none;
  d.takeAll(none);
  d.original.reset();
  d.originalBlocks = 0;
  d.encoding = encoding;
  d.blockTarget = d.blockTargetForTesting.value_or(original->data() ? kTarget : kRangedTarget);
  d.growing = std::move(original);
  d.grownTo = 0;
  d.dropOtherPairs();
}

bool TextBuffer::growing() const { return d_->growing != nullptr; }
std::int64_t TextBuffer::grownTo() const { return d_->grownTo; }
void TextBuffer::stopGrowing() {
  d_->growing.reset();
  d_->dropUnreadOriginal();
}

namespace {
// What measuring needs of a text, copied into a part's own.
template <typename Impl>
void copyMeasuring(const Impl &from, Impl &to, const std::shared_ptr<const TextOriginal> &original) {
  to.encoding = from.encoding;
  to.original = original;
  to.blockTarget = from.blockTarget;
  to.advances = from.advances;
  to.cp1251Advance = from.cp1251Advance;
  to.asciiAdvance = from.asciiAdvance;
  to.cache = from.cache;
  to.cp1251PairAdvance = from.cp1251PairAdvance;
}
}  // namespace

TextBuffer::Growth TextBuffer::prepareGrowth() const {
  const Impl &d = *d_;
  if (!d.growing) throw std::logic_error("TextBuffer::prepareGrowth: the text is not growing");
  auto g = std::make_unique<Growth::Data>();
  copyMeasuring(d, *g->shadow, d.growing);
  g->from = d.grownTo;
  return Growth(std::move(g));
}

TextBuffer::Growth TextBuffer::Growth::next() const {
  const Data &d = *d_;
  if (!d.made || d.last) throw std::logic_error("TextBuffer::Growth::next: no part after this one");
  auto g = std::make_unique<Data>();
  copyMeasuring(*d.shadow, *g->shadow, d.shadow->original);
  g->from = d.end;
  return Growth(std::move(g));
}

void TextBuffer::Growth::join(Growth &&next) {
  Data &g = *d_, &n = *next.d_;
  if (!g.made || !n.made || g.last || n.from != g.end || n.shadow->original != g.shadow->original)
    throw std::logic_error("TextBuffer::Growth::join: not the part right after this one");
  std::vector<Block> &list = g.fresh.list;
  list.insert(list.end(), n.fresh.list.begin(), n.fresh.list.end());
  n.fresh.list.clear();  // the blocks are this part's now
  g.shadow->cache.join(n.shadow->cache);
  g.end = n.end;
  g.last = n.last;
}

void TextBuffer::reserveGrowth(std::int64_t bytes) {
  Impl &d = *d_;
  if (bytes <= 0) return;
  const std::size_t more = Impl::withRoom(std::size_t(std::uint64_t(bytes) / d.blockTarget + 1));
  try {
    d.blocks.reserve(d.blocks.size() + more);
  } catch (const std::bad_alloc &) {
  }
}

TextBuffer TextBuffer::reencoded(TextEncoding encoding, WorkControl *control) const {
  const Impl &d = *d_;
  TextBuffer out(encoding);
  Impl &o = *out.d_;
  o.advances = d.advances;
  o.setTables();
  o.blockTarget = d.blockTarget;
  o.blockTargetForTesting = d.blockTargetForTesting;
  o.original = d.original;
  o.inserts = d.inserts;
  o.growing = d.growing;
  o.grownTo = d.grownTo;
  std::vector<Impl::Span> spans;
  for (const Block &b : d.blocks) Impl::addSpan(spans, Impl::blockSpan(b));
  addTotal(control, d.size());
  Impl::FreshBlocks fresh;
  if (encoding == TextEncoding::Utf8) {
    // A UTF-8 sequence may run across the seam of an edit: the text is cut as one.
    o.cut(spans, fresh, o.cache, control);
  } else {
    // Every byte is a character of its own: each stretch of the original is indexed on its
    // own, in pieces at once, and the edited bytes between are cut.
    for (const Impl::Span &span : spans) {
      if (span.inOriginal && span.source == 0) {
        o.indexOriginal(span.at, span.n, fresh, control);
      } else {
        o.cut({span}, fresh, o.cache, control);
      }
    }
  }
  o.takeAll(fresh);
  return out;
}

bool TextBuffer::grow(Growth &&part) {
  Impl &d = *d_;
  Growth::Data &g = *part.d_;
  if (!g.made || !d.growing || g.shadow->original != d.growing || g.from != d.grownTo)
    throw std::logic_error("TextBuffer::grow: a part not made, or not the text's next one");
  const Impl &s = *g.shadow;
  if (s.encoding != d.encoding || s.advances != d.advances || s.blockTarget != d.blockTarget) return false;
  std::vector<Block> &added = g.fresh.list;
  // The last block with bytes, after which the part goes.
  std::size_t last = d.blocks.size();
  while (last > 0 && d.blocks[last - 1].bytes == 0) --last;
  // Where edits have left other bytes before the part than the original's, a UTF-8
  // sequence may now run across the seam: the last block and the part's first are cut
  // and measured again together.
  Impl::FreshBlocks seam;
  std::size_t replaced = 0;
  if (!added.empty() && last > 0 && d.utf8()) {
    const Block &before = d.blocks[last - 1];
    if (before.owned || before.source != 0 || before.at + before.bytes != g.from) {
      std::vector<Impl::Span> spans;
      Impl::addSpan(spans, Impl::blockSpan(before));
      Impl::addSpan(spans, Impl::Span{nullptr, std::size_t(added.front().bytes), true, added.front().at});
      const std::shared_ptr<const TextOriginal> reading = d.original;
      d.original = d.growing;
      try {
        d.cut(spans, seam);
      } catch (...) {
        d.original = reading;
        throw;
      }
      d.original = reading;
      replaced = 1;
    }
  }
  // Everything is allocated before anything changes.
  std::vector<Block> list;
  list.reserve(Impl::withRoom(seam.list.size() + added.size()));
  list.insert(list.end(), seam.list.begin(), seam.list.end());
  list.insert(list.end(), added.begin() + std::ptrdiff_t(replaced), added.end());
  Impl::addRoom(list);
  const std::size_t kept = last - replaced;
  const std::size_t count = kept + list.size();
  if (d.blocks.capacity() < count) d.blocks.reserve(std::max(count, d.blocks.capacity() + d.blocks.capacity() / 2));
  // The trees grow as the list does, by half again, so that appending does not copy them each time.
  if (const std::size_t groups = Impl::treeGroupsFor(count) + 1; d.tree.capacity() < groups)
    d.tree.reserve(std::max(groups, d.tree.capacity() + d.tree.capacity() / 2));
  d.spanTree.reserve(Impl::spanLeavesFor(count));
  // The part's blocks are the text's now: neither list gives back their bytes.
  seam.list.clear();
  const std::size_t oldCount = d.blocks.size();
  // The blocks that go (the one cut again with the part, and the room after it) leave the
  // counts, the part's blocks join them: only what changes is gone over.
  const auto goneFrom = d.blocks.begin() + std::ptrdiff_t(kept);
  d.originalBlocks =
      d.originalBlocks - Impl::inOriginal(goneFrom, d.blocks.end()) + Impl::inOriginal(list.begin(), list.end());
  for (auto it = goneFrom; it != d.blocks.end(); ++it)
    if (it->bytes > 0 && !it->owned && it->source) --d.inserts[it->source - 1].blocks;
  for (const Block &b : list)
    if (b.bytes > 0 && !b.owned && b.source) ++d.inserts[b.source - 1].blocks;
  if (replaced) {
    const Block &gone = d.blocks[last - 1];
    if (gone.owned) delete[] gone.data;
  }
  d.blocks.resize(kept);
  d.blocks.insert(d.blocks.end(), list.begin(), list.end());
  if (replaced) added.front() = Block{};  // its bytes lie in the original; nothing to free
  added.clear();
  if (!d.original && !list.empty()) d.original = d.growing;
  d.cache.join(s.cache);
  d.grownTo = g.end;
  if (g.last) d.growing.reset();
  d.rebuildTreesFrom(kept, oldCount);
  d.generation = Impl::nextGeneration();
  d.dropUnreadOriginal();
  return true;
}

TextEncoding TextBuffer::encoding() const { return d_->encoding; }

void TextBuffer::setEncoding(TextEncoding encoding) {
  const TextEncoding old = d_->encoding;
  d_->readyPairs(encoding);
  d_->encoding = encoding;
  try {
    d_->reindex();
  } catch (...) {
    d_->encoding = old;
    throw;
  }
  d_->dropOtherPairs();
}

TextPos TextBuffer::size() const { return d_->size(); }

char TextBuffer::byteAt(TextPos pos) const {
  if (pos < 0 || pos >= size()) return '\0';
  return char(d_->byte(pos));
}

std::string TextBuffer::bytes(TextPos from, TextPos to) const {
  const TextPos n = size();
  from = std::clamp<TextPos>(from, 0, n);
  to = std::clamp<TextPos>(to, from, n);
  std::string out;
  out.reserve(std::size_t(to - from));
  forEachRun(from, to, [&](std::string_view run) { out.append(run); });
  return out;
}

void TextBuffer::forEachRun(TextPos from, TextPos to, const std::function<void(std::string_view)> &visit) const {
  d_->forEachHeldRun(from, to, [&](std::string_view run, const std::shared_ptr<const void> &) { visit(run); });
}

TextBuffer::Runs TextBuffer::heldRuns(TextPos from, TextPos to) const {
  Runs out;
  d_->forEachHeldRun(from, to, [&](std::string_view run, const std::shared_ptr<const void> &hold) {
    out.runs.push_back(run);
    if (hold) out.holds.push_back(hold);
  });
  return out;
}

void TextBuffer::forEachRunWindow(TextPos from, TextPos to, std::size_t windowBytes,
                                  const std::function<void(const std::vector<std::string_view> &)> &visit) const {
  std::vector<std::string_view> runs;
  std::vector<std::shared_ptr<const void>> holds;
  std::size_t held = 0;
  const auto flush = [&] {
    if (runs.empty()) return;
    visit(runs);
    runs.clear();
    holds.clear();
    held = 0;
  };
  d_->forEachHeldRun(from, to, [&](std::string_view run, const std::shared_ptr<const void> &hold) {
    if (held > 0 && held + run.size() > windowBytes) flush();
    runs.push_back(run);
    // Runs of one page share its hold: it is kept once.
    if (hold && (holds.empty() || holds.back() != hold)) holds.push_back(hold);
    held += run.size();
  });
  flush();
}

TextPos TextBuffer::lineStartAtOrAfter(TextPos pos) const {
  const TextPos n = size();
  if (pos <= 0) return 0;
  if (pos >= n) return n;
  const std::int64_t line = lineOf(pos);
  const TextPos start = lineStart(line);
  if (start == pos) return pos;
  return line + 1 < lineCount() ? lineStart(line + 1) : n;
}

template <typename Visit>
void TextBuffer::Impl::forEachHeldRun(TextPos from, TextPos to, Visit &&visit) const {
  const Impl &d = *this;
  static const std::shared_ptr<const void> none;
  from = std::clamp<TextPos>(from, 0, d.size());
  to = std::clamp<TextPos>(to, from, d.size());
  if (from == to) return;
  // Blocks that lie one after another in the original are one run.
  const char *run = nullptr;
  std::size_t length = 0;
  bool inOriginal = false;
  d.forEachBlock(from, to, [&](std::size_t k, TextPos start) {
    const Block &b = d.blocks[k];
    const TextPos a = std::max(from, start), e = std::min(to, start + b.bytes);
    if (!b.data) {
      // A block of an original read by ranges: a run of its own, held while it is visited.
      if (run) visit(std::string_view(run, length), none);
      run = nullptr;
      const BlockBytes bytes = d.viewOriginal(b.at + (a - start), std::size_t(e - a), b.source);
      visit(std::string_view(reinterpret_cast<const char *>(bytes.p), std::size_t(e - a)), bytes.hold);
      return true;
    }
    const char *p = reinterpret_cast<const char *>(b.data) + (a - start);
    if (run && inOriginal && !b.owned && run + length == p) {
      length += std::size_t(e - a);
    } else {
      if (run) visit(std::string_view(run, length), none);
      run = p;
      length = std::size_t(e - a);
      inOriginal = !b.owned;
    }
    return true;
  });
  if (run) visit(std::string_view(run, length), none);
}

bool TextBuffer::operator==(std::string_view other) const {
  const Impl &d = *d_;
  if (TextPos(other.size()) != size()) return false;
  if (other.empty()) return true;
  bool same = true;
  std::size_t at = 0;
  d.forEachBlock(0, size(), [&](std::size_t k, TextPos) {
    const std::size_t n = std::size_t(d.blocks[k].bytes);
    same = std::memcmp(d.blockBytes(k).p, other.data() + at, n) == 0;
    at += n;
    return same;
  });
  return same;
}

std::int64_t TextBuffer::lineCount() const { return d_->total.lfs + 1; }
TextPos TextBuffer::lineStart(std::int64_t line) const { return d_->lineStart(line); }
TextPos TextBuffer::lineEnd(std::int64_t line) const { return d_->lineEnd(std::max<std::int64_t>(line, 0)); }
std::int64_t TextBuffer::lineOf(TextPos pos) const { return d_->lineOf(pos); }

DecodedChar TextBuffer::charAt(TextPos pos) const { return d_->decode(pos); }

TextPos TextBuffer::nextStop(TextPos pos) const {
  const Impl &d = *d_;
  const TextPos c = d.charStart(pos);
  if (c >= d.size()) return d.size();
  if (d.crLfAt(c)) return c + 2;
  return c + d.decode(c).bytes;
}

TextPos TextBuffer::prevStop(TextPos pos) const {
  const Impl &d = *d_;
  pos = std::clamp<TextPos>(pos, 0, d.size());
  if (pos == 0) return 0;
  const TextPos c = d.charStart(pos - 1);
  return d.insideCrLf(c) ? c - 1 : c;
}

TextPos TextBuffer::stopAtOrBefore(TextPos pos) const {
  const TextPos c = d_->charStart(pos);
  return d_->insideCrLf(c) ? c - 1 : c;
}

TextPos TextBuffer::wordRight(TextPos pos) const {
  const Impl &runs = *d_;
  const TextPos n = size();
  TextPos p = stopAtOrBefore(pos);
  if (p >= n) return n;
  const CharClass kind = runs.classAt(p);
  p = kind == CharClass::LineBreak ? nextStop(p) : runs.runForward(p, kind);
  return runs.runForward(p, CharClass::Space);
}

TextPos TextBuffer::wordLeft(TextPos pos) const {
  const Impl &runs = *d_;
  TextPos p = runs.runBack(stopAtOrBefore(pos), CharClass::Space);
  if (p == 0) return 0;
  TextPos start;
  const CharClass kind = runs.classBefore(p, start);
  if (kind == CharClass::LineBreak) return prevStop(p);
  return runs.runBack(p, kind);
}

std::pair<TextPos, TextPos> TextBuffer::wordAt(TextPos pos) const {
  const Impl &runs = *d_;
  const TextPos n = size();
  TextPos p = stopAtOrBefore(pos);
  // At a line's end the word before it is meant; an empty line has none.
  if (p >= n || runs.classAt(p) == CharClass::LineBreak) {
    TextPos start;
    if (p == 0 || runs.classBefore(p, start) == CharClass::LineBreak) return {p, p};
    p = start;
  }
  const CharClass kind = runs.classAt(p);
  return {runs.runBack(p, kind), runs.runForward(p, kind)};
}

std::int64_t TextBuffer::utf16Size() const { return d_->total.units; }

Utf16Offset TextBuffer::utf16Offset(TextPos pos) const {
  const Impl &d = *d_;
  pos = d.charStart(pos);
  if (!d.utf8() || pos == 0) return Utf16Offset(pos);
  if (pos >= d.size()) return Utf16Offset(d.total.units);
  const Impl::Loc loc = d.locate(pos);
  return Utf16Offset(loc.before.units +
                     d.measure(d.blockBytes(loc.block).p, std::size_t(pos - loc.before.bytes), nullptr).units);
}

TextPos TextBuffer::posOfUtf16(Utf16Offset unit) const {
  const Impl &d = *d_;
  const std::int64_t offset = std::clamp<std::int64_t>(unit.units(), 0, d.total.units);
  if (!d.utf8()) return offset;
  Sums before;
  const std::size_t k = d.descend<&Sums::units>(offset, before);
  if (k == d.blocks.size()) return d.size();
  const BlockBytes bytes = d.blockBytes(k);
  const unsigned char *p = bytes.p;
  const unsigned char *end = p + d.blocks[k].bytes;
  std::int64_t units = before.units;
  for (const unsigned char *q = p; q < end;) {
    char32_t c;
    int length = sequenceAt(q, end, c);
    const int u = length == 4 ? 2 : 1;
    if (units + u > offset) return before.bytes + (q - p);
    units += u;
    q += length ? length : 1;
  }
  return before.bytes + (end - p);
}

QString TextBuffer::utf16Text(TextPos from, TextPos to) const {
  const Impl &d = *d_;
  from = d.charStart(from);
  to = d.charStart(to);
  if (to <= from) return {};
  QString out;
  out.resize(qsizetype(to - from));  // never fewer bytes than units
  char16_t *o = reinterpret_cast<char16_t *>(out.data());
  const char16_t *start = o;
  // Run by run; no character lies across two blocks.
  forEachRun(from, to, [&](std::string_view run) {
    const unsigned char *q = reinterpret_cast<const unsigned char *>(run.data());
    const unsigned char *end = q + run.size();
    if (!d.utf8()) {
      for (; q < end; ++q) *o++ = char16_t(codec::cp1251ToUnicode(*q));
      return;
    }
    while (q < end) {
      if (*q < 0x80) {
        *o++ = *q++;
        continue;
      }
      char32_t c;
      const int length = sequenceAt(q, end, c);
      if (length == 0) {
        *o++ = 0xFFFD;
        ++q;
      } else if (c >= 0x10000) {
        *o++ = char16_t(0xD800 + ((c - 0x10000) >> 10));
        *o++ = char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        q += length;
      } else {
        *o++ = char16_t(c);
        q += length;
      }
    }
  });
  out.resize(qsizetype(o - start));
  return out;
}

void TextBuffer::setAdvances(std::shared_ptr<const AdvanceTable> advances) {
  Impl &d = *d_;
  std::shared_ptr<const AdvanceTable> oldAdvances = d.advances;
  const auto oldCp1251 = d.cp1251Advance;
  const auto oldAscii = d.asciiAdvance;
  const auto oldNarrow = d.cache.narrow;
  std::vector<std::int32_t> oldPairs = std::move(d.cp1251PairAdvance), oldUtf8Pairs = std::move(d.cache.utf8Pairs);
  try {
    d.advances = std::move(advances);
    d.setTables();
    d.reindex();
  } catch (...) {
    d.advances = std::move(oldAdvances);
    d.cp1251Advance = oldCp1251;
    d.asciiAdvance = oldAscii;
    d.cache.narrow = oldNarrow;
    d.cp1251PairAdvance = std::move(oldPairs);
    d.cache.utf8Pairs = std::move(oldUtf8Pairs);
    throw;
  }
}

Fixed TextBuffer::x(TextPos pos) const {
  const Impl &d = *d_;
  if (!d.advances) return 0;
  pos = d.charStart(pos);
  return d.widthBefore(pos) - d.widthBefore(d.lineStart(d.lineOf(pos)));
}

TextPos TextBuffer::posAtX(std::int64_t line, Fixed x) const {
  const Impl &d = *d_;
  line = std::clamp<std::int64_t>(line, 0, d.total.lfs);
  const TextPos start = d.lineStart(line);
  if (x <= 0) return start;
  const TextPos end = d.lineEnd(line);
  const Fixed target = d.widthBefore(start) + x;
  if (target >= d.widthBefore(end)) return end;
  // The character whose advance holds target lies in the block where the widths pass it.
  Sums before;
  const std::size_t k = d.descend<&Sums::width>(target, before);
  const BlockBytes bytes = d.blockBytes(k);
  const unsigned char *p = bytes.p;
  const unsigned char *blockEnd = p + d.blocks[k].bytes;
  Fixed at = before.width;
  for (const unsigned char *q = p; q < blockEnd;) {
    int length = 1;
    std::int32_t advance;
    if (!d.utf8()) {
      advance = d.cp1251Advance[*q];
    } else if (*q < 0x80) {
      advance = d.asciiAdvance[*q];
    } else {
      char32_t c;
      length = sequenceAt(q, blockEnd, c);
      advance = length ? d.advances->unicode(c) : d.advances->invalidByte();
      length = std::max(length, 1);
    }
    if (at + advance > target) return before.bytes + (q - p) + (2 * (target - at) < advance ? 0 : length);
    at += advance;
    q += length;
  }
  return end;  // not reached: the widths pass target within the block
}

Fixed TextBuffer::maxLineWidth() const { return d_->advances ? d_->spanNode(1).widest() : 0; }

std::pair<TextPos, TextPos> TextBuffer::replacedRange(TextPos from, TextPos to) const {
  from = std::clamp<TextPos>(from, 0, size());
  to = std::clamp<TextPos>(to, 0, size());
  if (to < from) std::swap(from, to);
  // Text put between a CR and its LF goes before the CR, and the pair stays whole; a
  // range that takes one of the two takes both.
  if (from == to) {
    if (d_->insideCrLf(from)) from = to = from - 1;
    return {from, to};
  }
  if (d_->insideCrLf(from)) --from;
  if (d_->insideCrLf(to)) ++to;
  return {from, to};
}

// A change made ready: the blocks [first, last) it makes again and the fresh blocks that
// take their place.
struct TextBuffer::Impl::Plan {
  std::size_t first = 0, last = 0;
  FreshBlocks fresh;
  Change change{0, 0, 0};
  // The original that the inserted bytes lie in, when they are all of one, and its place
  // among the inserts' (Block::source).
  std::shared_ptr<const TextOriginal> insert;
  std::uint32_t insertSource = 0;
  // Where the fresh blocks go (arrange): the places [lo, hi) become placed; or, whole,
  // placed is the whole new list, with its trees and the blocks that read each original.
  bool arranged = false;
  bool whole = false;
  std::size_t lo = 0, hi = 0;
  std::vector<Block> placed;
  std::vector<Sums> tree;
  Sums total;
  std::vector<LineSpan> spanTree;
  std::size_t spanLeaves = 1;
  std::size_t originalBlocks = 0;
  std::vector<std::size_t> insertBlocks;
  std::int64_t ownedBytes = 0;  // of the blocks [first, last), whole
};

void TextBuffer::Impl::plan(TextPos from, TextPos to, std::string_view bytes, Plan &out, AdvanceCache &measured,
                            WorkControl *control, const std::shared_ptr<const TextOriginal> &held) const {
  out.insert = held;
  out.insertSource = held ? freeInsertPlace() : 0;
  out.arranged = false;
  const TextPos oldSize = size();
  const TextPos inserted = TextPos(bytes.size());
  out.change = Change{from, to - from, inserted};
  if (out.change.removed == 0 && inserted == 0) return;

  // The blocks to make again: those within three bytes of the change, and a neighbour
  // when they come out small.
  std::size_t first = 0, last = 0;  // [first, last)
  TextPos rangeStart = 0, rangeEnd = 0;
  if (!blocks.empty()) {
    const Loc a = locate(std::max<TextPos>(from - 3, 0));
    const Loc b = locate(std::min<TextPos>(to + 3, oldSize - 1));
    first = a.block;
    last = b.block + 1;
    rangeStart = a.before.bytes;
    rangeEnd = b.before.bytes + blocks[b.block].bytes;
    if (std::size_t(rangeEnd - rangeStart - out.change.removed + inserted) < minBlock()) {
      // The next block with bytes, or else the one before.
      std::size_t next = last;
      while (next < blocks.size() && blocks[next].bytes == 0) ++next;
      if (next < blocks.size()) {
        rangeEnd += blocks[next].bytes;
        last = next + 1;
      } else {
        std::size_t before = first;
        while (before > 0 && blocks[before - 1].bytes == 0) --before;
        if (before > 0) {
          first = before - 1;
          rangeStart -= blocks[first].bytes;
        }
      }
    }
  }
  out.first = first;
  out.last = last;

  // Everything that needs memory, while nothing has changed yet: the new blocks, cut from
  // what stays of the old ones and the bytes inserted between.
  cacheAdvancesFor(from, to, bytes, control);
  std::vector<Span> spans;
  spans.reserve(2 * (last - first) + 1);
  const auto keep = [&](TextPos a, TextPos e) {
    TextPos start = rangeStart;
    for (std::size_t k = first; k < last; ++k) {
      const Block &b = blocks[k];
      const TextPos s = std::max(a, start), t = std::min(e, start + b.bytes);
      if (s < t)
        addSpan(spans, {b.data ? b.data + (s - start) : nullptr, std::size_t(t - s), !b.owned, b.at + (s - start),
                        b.source, b.owned ? 0 : insertTargetOf(b.source)});
      start += b.bytes;
    }
  };
  keep(rangeStart, from);
  const std::size_t spansBefore = spans.size();
  addSpan(spans, {reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), held != nullptr, 0,
                  out.insertSource, held && held->keptOnDisk() ? insertTarget() : 0});
  if (held && spans.size() > spansBefore) spans.back().grid = true;
  keep(to, rangeEnd);
  cut(spans, out.fresh, measured, control);
}

void TextBuffer::Impl::arrange(Plan &plan) const {
  plan.arranged = true;
  if (plan.change.removed == 0 && plan.change.inserted == 0) return;
  const std::size_t first = plan.first, last = plan.last;
  const FreshBlocks &fresh = plan.fresh;
  // In the places of the old blocks, and of the nearest empty blocks on either side when
  // the new ones are more (the blocks between move by as many places); the places left over
  // become empty. A whole new list, with room spread anew, when there are not enough empty
  // blocks within kSlackReach, or when the places that change are many (a long range removed
  // or inserted), whose trees are then quicker built anew than updated.
  const std::size_t replaced = last - first;
  std::size_t lo = first, hi = last;  // the places that change
  bool inPlace = fresh.list.size() <= replaced;
  if (!inPlace) {
    const std::size_t need = fresh.list.size() - replaced;
    std::size_t right = 0, left = 0, end = last, start = first;
    while (right < need && left < need) {
      const bool toRight = end < blocks.size() && end - last < kSlackReach;
      const bool toLeft = start > 0 && first - start < kSlackReach;
      if (!toRight && !toLeft) break;
      if (toRight) right += blocks[end++].bytes == 0;
      if (toLeft && right < need) left += blocks[--start].bytes == 0;
    }
    if (right == need) {
      hi = end;
      inPlace = true;
    } else if (left == need) {
      lo = start;
      inPlace = true;
    }
  }
  plan.whole = !inPlace || 2 * (hi - lo) > blocks.size() || hi - lo > kPlacedInPlace;
  plan.lo = lo;
  plan.hi = hi;
  std::vector<Block> &placed = plan.placed;
  placed.clear();
  if (!plan.whole) {
    placed.reserve(hi - lo);
    for (std::size_t k = lo; k < first; ++k)
      if (blocks[k].bytes) placed.push_back(blocks[k]);
    placed.insert(placed.end(), fresh.list.begin(), fresh.list.end());
    for (std::size_t k = last; k < hi; ++k)
      if (blocks[k].bytes) placed.push_back(blocks[k]);
    placed.resize(hi - lo);
    return;
  }
  const auto withBytes = [&](std::size_t from, std::size_t to) {
    return std::size_t(std::count_if(blocks.begin() + std::ptrdiff_t(from), blocks.begin() + std::ptrdiff_t(to),
                                     [](const Block &b) { return b.bytes > 0; }));
  };
  placed.reserve(withRoom(withBytes(0, first) + fresh.list.size() + withBytes(last, blocks.size())));
  for (std::size_t k = 0; k < first; ++k)
    if (blocks[k].bytes) placed.push_back(blocks[k]);
  placed.insert(placed.end(), fresh.list.begin(), fresh.list.end());
  for (std::size_t k = last; k < blocks.size(); ++k)
    if (blocks[k].bytes) placed.push_back(blocks[k]);
  addRoom(placed);
  buildTrees(placed, plan.tree, plan.total, plan.spanTree, plan.spanLeaves);
  plan.originalBlocks = inOriginal(placed.begin(), placed.end());
  plan.ownedBytes = 0;
  for (std::size_t k = first; k < last; ++k)
    if (blocks[k].owned) plan.ownedBytes += blocks[k].bytes;
  plan.insertBlocks.assign(std::max<std::size_t>(inserts.size(), plan.insertSource), 0);
  for (const Block &b : placed)
    if (b.bytes > 0 && !b.owned && b.source) ++plan.insertBlocks[b.source - 1];
}

void TextBuffer::Impl::place(Plan &plan, Released &released) {
  if (plan.change.removed == 0 && plan.change.inserted == 0) return;
  if (!plan.arranged) arrange(plan);
  const std::size_t first = plan.first, last = plan.last;
  // Everything is allocated before anything changes.
  if (plan.insert && plan.insertSource > inserts.size()) inserts.resize(plan.insertSource);
  released.originals.reserve(inserts.size() + 1);
  if (plan.insert) inserts[plan.insertSource - 1].original = std::move(plan.insert);
  if (plan.whole) {
    originalBlocks = plan.originalBlocks;
    for (std::size_t i = 0; i < inserts.size(); ++i)
      inserts[i].blocks = i < plan.insertBlocks.size() ? plan.insertBlocks[i] : 0;
    released.blocks.swap(blocks);
    released.first = first;
    released.last = last;
    released.ownedBytes = plan.ownedBytes;
    blocks.swap(plan.placed);
    released.tree.swap(tree);
    tree.swap(plan.tree);
    released.spans.swap(spanTree);
    spanTree.swap(plan.spanTree);
    total = plan.total;
    spanLeaves = plan.spanLeaves;
    placesWritten += blocks.size();
  } else {
    const FreshBlocks &fresh = plan.fresh;
    const auto begin = blocks.begin();
    originalBlocks = originalBlocks - inOriginal(begin + std::ptrdiff_t(first), begin + std::ptrdiff_t(last)) +
                     inOriginal(fresh.list.begin(), fresh.list.end());
    for (std::size_t k = first; k < last; ++k)
      if (blocks[k].bytes > 0 && !blocks[k].owned && blocks[k].source) --inserts[blocks[k].source - 1].blocks;
    for (const Block &b : fresh.list)
      if (!b.owned && b.source) ++inserts[b.source - 1].blocks;
    // Few blocks (kPlacedInPlace at most): their bytes go at once.
    freeOwned(begin + std::ptrdiff_t(first), begin + std::ptrdiff_t(last));
    // Through the trees, group by group.
    placesWritten += plan.placed.size();
    updateBlocks(plan.lo, plan.placed);
  }
  plan.fresh.list.clear();
  dropUnreadOriginal(&released.originals);
  generation = nextGeneration();
}

TextBuffer::Change TextBuffer::replace(TextPos from, TextPos to, std::string_view bytes) {
  Impl &d = *d_;
  std::tie(from, to) = replacedRange(from, to);
  std::string normalized;
  if (!hasOnlyCrLfBreaks(bytes)) {
    normalized = normalizeLineBreaks(bytes);
    bytes = normalized;
  }
  Impl::Plan plan;
  d.plan(from, to, bytes, plan, d.cache, nullptr);
  Impl::Released released;
  d.place(plan, released);
  return plan.change;
}

namespace {

// The bytes of an original that an insert reads where they lie.
std::string_view heldBytes(const std::shared_ptr<const TextOriginal> &text) {
  if (!text->data()) throw std::invalid_argument("TextBuffer: an inserted original must lie in memory or be mapped");
  return {text->data(), std::size_t(text->size())};
}

}  // namespace

TextBuffer::Change TextBuffer::replace(TextPos from, TextPos to, const std::shared_ptr<const TextOriginal> &text) {
  Impl &d = *d_;
  std::tie(from, to) = replacedRange(from, to);
  Impl::Plan plan;
  d.plan(from, to, heldBytes(text), plan, d.cache, nullptr, text);
  Impl::Released released;
  d.place(plan, released);
  return plan.change;
}

// --- Changes made ready elsewhere --------------------------------------------------------

struct TextBuffer::PreparedChange::Data {
  const Impl *impl = nullptr;
  std::uint64_t generation = 0;
  TextPos from = 0, to = 0;
  bool made = false;
  // What measuring the new blocks fills, apart from the text's own (which its thread may
  // fill meanwhile), joined into it on commit.
  Impl::AdvanceCache cache;
  Impl::Plan plan;
  // What the commit gave back, which goes with the change.
  Impl::Released released;
};

TextBuffer::PreparedChange::PreparedChange(std::unique_ptr<Data> d) : d_(std::move(d)) {}
TextBuffer::PreparedChange::PreparedChange(PreparedChange &&) noexcept = default;
TextBuffer::PreparedChange &TextBuffer::PreparedChange::operator=(PreparedChange &&) noexcept = default;
TextBuffer::PreparedChange::~PreparedChange() = default;
TextPos TextBuffer::PreparedChange::from() const { return d_->from; }

std::int64_t TextBuffer::PreparedChange::releasedBytes() const {
  const Impl::Released &r = d_->released;
  const Impl::Plan &plan = d_->plan;
  std::int64_t bytes = r.ownedBytes;
  bytes += std::int64_t(sizeof(Block) * (r.blocks.capacity() + plan.fresh.list.capacity() + plan.placed.capacity()) +
                        sizeof(Sums) * (r.tree.capacity() + plan.tree.capacity()) +
                        sizeof(LineSpan) * (r.spans.capacity() + plan.spanTree.capacity()));
  // An original kept on disk counts as well: its mapping, and the unnamed file the system
  // frees with it, take as long to go.
  for (const std::shared_ptr<const TextOriginal> &o : r.originals)
    if (o.use_count() == 1) bytes += o->size();
  return bytes;
}
TextPos TextBuffer::PreparedChange::to() const { return d_->to; }

void TextBuffer::PreparedChange::make(const std::shared_ptr<const TextOriginal> &text, WorkControl *control) {
  Data &p = *d_;
  const std::string_view bytes = heldBytes(text);
  p.made = false;
  Impl::freeOwned(p.plan.fresh.list.begin(), p.plan.fresh.list.end());
  p.plan.fresh.list.clear();
  p.impl->plan(p.from, p.to, bytes, p.plan, p.cache, control, text);
  p.impl->arrange(p.plan);
  p.made = true;
}

void TextBuffer::PreparedChange::make(std::string_view bytes, WorkControl *control) {
  Data &p = *d_;
  std::string normalized;
  if (!hasOnlyCrLfBreaks(bytes)) {
    normalized = normalizeLineBreaks(bytes);
    bytes = normalized;
  }
  // Again from nothing, should it be made twice.
  p.made = false;
  Impl::freeOwned(p.plan.fresh.list.begin(), p.plan.fresh.list.end());
  p.plan.fresh.list.clear();
  p.impl->plan(p.from, p.to, bytes, p.plan, p.cache, control);
  p.impl->arrange(p.plan);
  p.made = true;
}

TextBuffer::PreparedChange TextBuffer::prepareReplace(TextPos from, TextPos to) const {
  auto p = std::make_unique<PreparedChange::Data>();
  p->impl = d_.get();
  p->generation = d_->generation;
  std::tie(p->from, p->to) = replacedRange(from, to);
  p->cache = d_->cache;
  return PreparedChange(std::move(p));
}

TextBuffer::Change TextBuffer::commit(PreparedChange &&change) {
  Impl &d = *d_;
  PreparedChange::Data &p = *change.d_;
  if (p.impl != &d || p.generation != d.generation || !p.made)
    throw std::logic_error("a prepared change put into a text other than it was made for");
  d.cache.join(p.cache);
  d.place(p.plan, p.released);
  p.made = false;
  return p.plan.change;
}

void TextBuffer::setBlockSizeForTesting(std::size_t target) {
  d_->blockTargetForTesting = std::max<std::size_t>(target, 1);
  d_->blockTarget = *d_->blockTargetForTesting;
  d_->reindex();
}

void TextBuffer::setIndexPiecesForTesting(std::optional<std::vector<std::size_t>> cuts) {
  d_->pieceCutsForTesting = std::move(cuts);
}

std::uint64_t TextBuffer::placesWrittenForTesting() const { return d_->placesWritten; }

std::vector<std::int64_t> TextBuffer::blockSizesForTesting() const {
  std::vector<std::int64_t> sizes;
  for (const Block &b : d_->blocks)
    if (b.bytes > 0) sizes.push_back(b.bytes);
  return sizes;
}

std::string TextBuffer::checkInvariants() const {
  const Impl &d = *d_;
  const auto at = [](const char *what, auto where) { return std::string(what) + " " + std::to_string(where); };
  const TextPos n = d.size();
  std::vector<std::size_t> insertBlocks(d.inserts.size(), 0);
  TextPos pos = 0;
  unsigned char before = 0;
  for (std::size_t k = 0; k < d.blocks.size(); ++k) {
    const Block &b = d.blocks[k];
    if (b.bytes == 0) {
      if (b.data || b.owned || b.source || !(b.lines == LineSpan{})) return at("bytes or widths in the empty block", k);
      continue;
    }
    if (!b.owned && b.source > d.inserts.size()) return at("an original that is none for block", k);
    const TextOriginal *original = b.source ? d.inserts[b.source - 1].original.get() : d.original.get();
    const auto *base = original ? reinterpret_cast<const unsigned char *>(original->data()) : nullptr;
    if (b.owned ? !b.data || b.source : !original || b.data != (base ? base + b.at : nullptr))
      return at("no bytes or wrong ones for block", k);
    if (!b.owned && (b.at < 0 || b.at + b.bytes > original->size())) return at("outside the original lies block", k);
    if (!b.owned && b.source) ++insertBlocks[b.source - 1];
    const BlockBytes bytes = d.blockBytes(k);
    for (TextPos i = 0; i < b.bytes; ++i, ++pos) {
      const unsigned char c = bytes.p[i];
      if (before == '\r' && c != '\n') return at("a CR without its LF at", pos - 1);
      if (c == '\n' && before != '\r') return at("a LF without its CR at", pos);
      before = c;
    }
  }
  if (before == '\r') return at("a CR without its LF at", pos - 1);
  Sums sum;
  std::vector<Sums> prefix = {Sums{}};
  for (std::size_t k = 0; k < d.blocks.size(); ++k) {
    const Block &b = d.blocks[k];
    const TextPos start = sum.bytes;
    if (b.bytes == 0) {
      if (!(static_cast<const Sums &>(b) == Sums{})) return at("sums in the empty block", k);
      prefix.push_back(sum);
      continue;
    }
    const std::size_t most = !b.owned && b.source <= d.inserts.size() && d.insertTargetOf(b.source)
                                 ? Impl::maxBlockOf(d.insertTarget())
                                 : d.maxBlock();
    if (b.bytes < 0 || std::size_t(b.bytes) > most) return at("a block of a wrong size:", k);
    if (d.insideCrLf(start)) return at("between CR and LF starts block", k);
    if (d.charStart(start) != start) return at("inside a character starts block", k);
    const Block measured = d.measureBlock(d.blockBytes(k).p, std::size_t(b.bytes));
    if (!(static_cast<const Sums &>(measured) == b)) return at("sums that its bytes do not give in block", k);
    if (!(measured.lines == b.lines)) return at("line widths that its bytes do not give in block", k);
    sum += b;
    prefix.push_back(sum);
  }
  if (sum.bytes != n) return at("blocks that cover bytes:", sum.bytes);
  const std::size_t reading = Impl::inOriginal(d.blocks.begin(), d.blocks.end());
  if (reading != d.originalBlocks) return at("a wrong count of the blocks in the original:", d.originalBlocks);
  if (reading == 0 && d.original) return "an original that no block reads";
  for (std::size_t i = 0; i < d.inserts.size(); ++i) {
    if (insertBlocks[i] != d.inserts[i].blocks) return at("a wrong count of the blocks of insert", i);
    if (insertBlocks[i] == 0 && d.inserts[i].original) return at("an insert's original that no block reads:", i);
  }
  if (!(d.total == sum)) return "a total that is not the blocks' sum";
  if (d.tree.size() != Impl::treeGroupsFor(d.blocks.size()) + 1) return "a Fenwick tree of a wrong size";
  // The sum of the first g groups.
  const auto groups = [&](std::size_t g) { return prefix[std::min(g * Impl::kTreeGroup, d.blocks.size())]; };
  for (std::size_t i = 1; i < d.tree.size(); ++i)
    if (!(d.tree[i] == groups(i) - groups(i - (i & (~i + 1))))) return at("a Fenwick tree wrong at", i);
  if (d.spanLeaves != Impl::spanLeavesFor(d.blocks.size()) || d.spanTree.size() != d.spanLeaves)
    return "a width tree of a wrong size";
  for (std::size_t i = 1; i < d.spanLeaves; ++i)
    if (!(d.spanTree[i] == join(d.spanNode(2 * i), d.spanNode(2 * i + 1)))) return at("a width tree wrong at", i);
  return {};
}
