#pragma once
// TextBuffer: the bytes of a text pane, in the document's own encoding, with what a view
// needs to find its way in them quickly.
//
// The bytes sit in blocks of a few KiB (64-bit positions): a block that no edit has
// touched reads the text as it was set (assign takes the string, and its bytes stay where
// they are, read-only: the original), a block an edit touched owns a copy of its bytes.
// So an edit copies a block or two wherever it is, whatever the edit before it did. Each
// block knows its bytes, its line breaks, its UTF-16 units and its width, and prefix sums
// over the blocks (Fenwick trees) find a line's start, the line of a position, a UTF-16
// offset and an x position in O(log n) plus a scan of one or two blocks. There is no array
// per line, so two million short lines cost no more than one long one.
//
// Line breaks are CR LF only: every change keeps it so. Inserted text has every other CR
// and every LF made CR LF; a range that would split a CR LF is widened to take the pair
// whole, and text inserted between a CR and its LF goes before the CR. So a position
// between a CR and its LF never exists for long.
//
// A change that runs out of memory throws std::bad_alloc and leaves the buffer as it was.
//
// Characters: in Windows-1251 each byte is one character (one UTF-16 unit); in UTF-8 a
// well-formed sequence is one character (one or two units) and every byte of malformed
// input is a character of its own, shown as U+FFFD. So any bytes can be held and saved
// unchanged. A CR LF is two characters and one caret stop.

#include <QString>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/codec.h"
#include "core/textbytes.h"
#include "core/textunits.h"

// The advances of one font, in 1/64 pixel, as the view measured them: the one store of
// what the view measured per character, so the view keeps with each advance a tag of its
// own (how the character is drawn). Line-break bytes have no width of their own whatever
// the table says.
//
// Any number of threads may read one table at once while it fills itself: an entry
// measured already is read without a lock (one atomic load), and a character not measured
// yet is measured under the table's lock, so that measure is called one call at a time,
// from whichever thread met the character first, and at most once per code point.
class AdvanceTable {
 public:
  struct Entry {
    std::int32_t advance = 0;
    std::uint32_t tag = 0;  // the view's, unread here
  };
  // measure gives what a character measures: called at most once per code point, never
  // twice at once, from any thread that looks up a character. It may look up other
  // characters of the same table itself (a tab as four spaces).
  // windows1251[b] is the advance of the character byte b stands for.
  AdvanceTable(const std::array<std::int32_t, 256> &windows1251, std::function<Entry(char32_t)> measure,
               std::int32_t invalidByte);
  AdvanceTable(const std::array<std::int32_t, 256> &windows1251, const std::function<std::int32_t(char32_t)> &measure,
               std::int32_t invalidByte);
  ~AdvanceTable();
  AdvanceTable(const AdvanceTable &) = delete;
  AdvanceTable &operator=(const AdvanceTable &) = delete;

  std::int32_t windows1251(unsigned char b) const { return cp1251_[b]; }
  // A character of a UTF-8 text; filled lazily.
  std::int32_t unicode(char32_t c) const { return entry(c).advance; }
  Entry entry(char32_t c) const {
    if (c < kBmp) {
      const std::uint64_t slot = bmp_[c].load(std::memory_order_acquire);
      if (slot) return unpack(slot);
    }
    return measuredEntry(c);
  }
  // A byte of malformed UTF-8 (drawn as U+FFFD).
  std::int32_t invalidByte() const { return invalid_; }

 private:
  using Slot = std::atomic<std::uint64_t>;
  static constexpr char32_t kBmp = 0x10000;
  static constexpr char32_t kUnicodeEnd = 0x110000;
  static constexpr unsigned kPageBits = 8;  // the planes above the basic one, by pages of 256
  static constexpr std::size_t kPages = (kUnicodeEnd - kBmp) >> kPageBits;
  // A slot holds 0 until measured, then the tag in its high half and the advance (never
  // negative) in its low one, bit 31 set.
  static constexpr std::uint64_t kMeasured = std::uint64_t(1) << 31;
  static std::uint64_t pack(Entry e) { return std::uint64_t(e.tag) << 32 | std::uint32_t(e.advance) | kMeasured; }
  static Entry unpack(std::uint64_t slot) { return {std::int32_t(slot & (kMeasured - 1)), std::uint32_t(slot >> 32)}; }
  // The entry of a character not in the basic plane, or not measured yet.
  Entry measuredEntry(char32_t c) const;

  std::array<std::int32_t, 256> cp1251_;
  std::function<Entry(char32_t)> measure_;
  std::int32_t invalid_;
  std::unique_ptr<Slot[]> bmp_;                         // kBmp slots
  std::unique_ptr<std::atomic<Slot *>[]> astralPages_;  // kPages, each null until needed
  // Serialises measuring and the filling of what follows.
  mutable std::recursive_mutex measuring_;
  mutable std::unordered_map<char32_t, Entry> beyondUnicode_;  // above U+10FFFF: read under the lock
};

class WorkControl;
class TextOriginal;

// One character as decoded at a position.
struct DecodedChar {
  char32_t code;   // U+FFFD for a byte of malformed UTF-8
  int bytes;       // 1 to 4
  bool malformed;  // a byte of malformed UTF-8
};

class TextBuffer {
 public:
  explicit TextBuffer(TextEncoding encoding = TextEncoding::Windows1251);
  ~TextBuffer();
  TextBuffer(TextBuffer &&) noexcept;
  TextBuffer &operator=(TextBuffer &&) noexcept;

  // --- Content -------------------------------------------------------------------------
  // Replaces the whole text with bytes, whose other line breaks are made CR LF (the
  // loader's have CR LF only). Takes the storage of the string or of the TextBytes, so a
  // loaded file is not copied. A large text is indexed in pieces at once, on the pool's
  // threads. control, when given, learns the bytes to index and those indexed, and may stop
  // the work (WorkCancelled): then, as when memory runs out, the buffer stays as it was.
  void assign(std::string &&bytes, TextEncoding encoding, WorkControl *control = nullptr);
  void assign(TextBytes &&bytes, TextEncoding encoding, WorkControl *control = nullptr);
  void assign(std::string_view bytes, TextEncoding encoding, WorkControl *control = nullptr) {
    assign(std::string(bytes), encoding, control);
  }
  // Replaces the whole text with an original's bytes, which the blocks read where they lie
  // (a file's through the cache of its pages), never copied whole: an original read by
  // ranges must have CR LF breaks only (std::invalid_argument otherwise); one in memory has
  // its other breaks made CR LF in a copy. The same progress, stop and failure as above.
  void assign(std::shared_ptr<const TextOriginal> original, TextEncoding encoding, WorkControl *control = nullptr);

  // --- A text indexed part by part --------------------------------------------------------
  // An original that is still being read (a file whose pages are scanned as it goes) is
  // indexed a part at a time while the text is read and edited: startGrowing makes the text
  // empty, reading original (CR LF breaks only); each part is prepared on the text's thread
  // (prepareGrowth), made on any one thread (Growth::make reads the original, never the
  // text), and appended at the text's end on the text's thread (grow), in time that grows
  // with the number of blocks. Edits meanwhile keep their place: the parts are the
  // original's bytes after those indexed, whatever was done to those.
  class Growth {
   public:
    Growth(Growth &&) noexcept;
    Growth &operator=(Growth &&) noexcept;
    ~Growth();
    // Where the part starts in the original, and where it ends once made.
    std::int64_t from() const;
    std::int64_t end() const;
    // Whether the part made ends the original.
    bool reachesEnd() const;
    // Indexes the part from from() on, of the original's first available bytes: up to the
    // last place a block may end that those bytes decide, or to available itself when last
    // (the original ends there). control learns the bytes indexed (the total is the
    // caller's to give) and may stop the work (WorkCancelled).
    void make(std::int64_t available, bool last, WorkControl *control = nullptr);
    // The part after this one, made (not last), measured as this one: on the thread that
    // makes the parts, so that they follow one another without the text's thread.
    Growth next() const;
    // Takes next (made, the one right after this one) into this part, so that the text
    // appends both in one step.
    void join(Growth &&next);

   private:
    friend class TextBuffer;
    struct Data;
    explicit Growth(std::unique_ptr<Data> d);
    std::unique_ptr<Data> d_;
  };
  // Makes the text empty, in encoding, to grow from original's start.
  void startGrowing(std::shared_ptr<const TextOriginal> original, TextEncoding encoding);
  // Whether parts of the original are still to come, and how far into it the text has grown.
  bool growing() const;
  std::int64_t grownTo() const;
  // The next part (growing() only).
  Growth prepareGrowth() const;
  // Appends a made part; false, the text unchanged, when its encoding or widths changed since
  // the part was prepared (prepare it again). std::logic_error for a part not made, of
  // another original, or not the next one. A part that reaches the end ends the growing.
  bool grow(Growth &&part);
  // The text stays as far as it has grown, and grows no more.
  void stopGrowing();
  // Makes room for the blocks of about bytes more of the original, so that the parts to
  // come are appended without the list of blocks moving as it grows (a hint: nothing when
  // the memory is not there).
  void reserveGrowth(std::int64_t bytes);
  // The same bytes read in encoding, as a buffer of their own (it grows on where this one
  // would): made on any one thread while this text does not change (reading it may go on
  // meanwhile), to be taken in one step on the text's thread. control learns the bytes and
  // may stop the work (WorkCancelled).
  TextBuffer reencoded(TextEncoding encoding, WorkControl *control = nullptr) const;

  // Whether untouched blocks read an original by ranges (a document kept on disk).
  bool readsByRanges() const;
  // Has every block read same, which holds the buffer's bytes exactly (the file the text was
  // just saved to, say): the edited blocks give their memory back, and the old original goes.
  // std::invalid_argument when the sizes differ; the caller vouches for the bytes.
  void readFrom(std::shared_ptr<const TextOriginal> same);

  TextEncoding encoding() const;
  // Reads the same bytes in another encoding: characters, UTF-16 units and widths change.
  void setEncoding(TextEncoding encoding);

  TextPos size() const;
  bool empty() const { return size() == 0; }
  char byteAt(TextPos pos) const;
  // Bytes [from, to), clamped to the text.
  std::string bytes(TextPos from, TextPos to) const;
  // Calls visit with the bytes [from, to) (clamped to the text) in runs, in order: each run
  // is bytes as they lie in memory, valid until the next change. The blocks that lie one
  // after another in an original in memory make one run, so a text as assign set it from
  // memory is one run. A block of an original read by ranges is a run of its own, valid
  // while visit runs.
  void forEachRun(TextPos from, TextPos to, const std::function<void(std::string_view)> &visit) const;
  // The runs of [from, to) as forEachRun gives them, each valid until the next change for
  // as long as the result lives: a run of an original read by ranges holds its page.
  struct Runs {
    std::vector<std::string_view> runs;
    std::vector<std::shared_ptr<const void>> holds;
  };
  Runs heldRuns(TextPos from, TextPos to) const;
  // The runs of [from, to) as forEachRun gives them, a window at a time, in order: visit is
  // called with each window's runs, which stay valid while it runs and are let go of before
  // the next window is read. A window holds at most windowBytes of the text (a single run
  // longer than that, which only a text in memory has, is a window of its own), so a walk of
  // a document kept on disk holds no more than that of its pages beside the cache's.
  void forEachRunWindow(TextPos from, TextPos to, std::size_t windowBytes,
                        const std::function<void(const std::vector<std::string_view> &)> &visit) const;
  // The start of the line after the one that holds pos, or pos when a line starts there
  // (the text's size past the last line): where a walk of whole lines may be cut.
  TextPos lineStartAtOrAfter(TextPos pos) const;
  bool operator==(std::string_view other) const;

  // --- Lines ---------------------------------------------------------------------------
  // Lines as a view shows them: the number of CR LF plus one (an empty text has one line).
  std::int64_t lineCount() const;
  TextPos lineStart(std::int64_t line) const;
  // The end of the line's text, before its CR LF.
  TextPos lineEnd(std::int64_t line) const;
  // The line that holds pos (a position at a line's end belongs to that line).
  std::int64_t lineOf(TextPos pos) const;

  // --- Characters ----------------------------------------------------------------------
  DecodedChar charAt(TextPos pos) const;
  // The next and previous caret stop: a character, a CR LF as one step; clamped.
  TextPos nextStop(TextPos pos) const;
  TextPos prevStop(TextPos pos) const;
  // The caret stop at or before pos (pos inside a character or between CR and LF).
  TextPos stopAtOrBefore(TextPos pos) const;
  // Word movement as Ctrl+Left and Ctrl+Right make it: to the start of the previous word,
  // to the start of the next word (a line break counts as a word of its own).
  TextPos wordLeft(TextPos pos) const;
  TextPos wordRight(TextPos pos) const;
  // The word (or run of spaces, or run of punctuation) at pos, as a double click picks it.
  std::pair<TextPos, TextPos> wordAt(TextPos pos) const;

  // --- UTF-16 offsets (accessibility, input methods, the clipboard) ---------------------
  // How many UTF-16 units the whole text has.
  std::int64_t utf16Size() const;
  Utf16Offset utf16Offset(TextPos pos) const;
  // The position of a UTF-16 offset, at or before it on a character boundary; clamped.
  TextPos posOfUtf16(Utf16Offset offset) const;
  // The text of [from, to) (byte positions) as UTF-16: malformed bytes become U+FFFD, one
  // each, so the units counted above are the units returned.
  QString utf16Text(TextPos from, TextPos to) const;

  // --- Widths --------------------------------------------------------------------------
  // The advances the widths are measured with; recomputes every block's width.
  void setAdvances(std::shared_ptr<const AdvanceTable> advances);
  // x of pos from the start of its line.
  Fixed x(TextPos pos) const;
  // The caret stop of line nearest to x (x past the end gives the line's end).
  TextPos posAtX(std::int64_t line, Fixed x) const;
  // The width of the widest line (0 without advances).
  Fixed maxLineWidth() const;

  // --- Changes -------------------------------------------------------------------------
  // Replaces [from, to) with bytes. from and to are clamped to the text and widened so
  // they split no CR LF (an empty range between CR and LF moves before the CR); bytes
  // have their lone CR and LF made CR LF. Returns the range
  // that was replaced and the size of what now stands there. When memory runs out
  // nothing has changed.
  struct Change {
    TextPos from;
    TextPos removed;   // bytes removed from `from`
    TextPos inserted;  // bytes inserted at `from`
  };
  Change replace(TextPos from, TextPos to, std::string_view bytes);
  // The same with all of text's bytes (CR LF breaks only), which lie in memory or are mapped
  // (text->data(): a long text held in an unnamed temporary file): the new blocks read them
  // where they lie, as the blocks of the text's own original do, and the buffer holds text
  // while a block reads it.
  Change replace(TextPos from, TextPos to, const std::shared_ptr<const TextOriginal> &text);
  // The range that replace(from, to, ...) replaces: [from, to) clamped, in order, and
  // widened so that it splits no CR LF, or moved before the CR when empty.
  std::pair<TextPos, TextPos> replacedRange(TextPos from, TextPos to) const;

  // A replace in two steps, so that the part of it that grows with its bytes runs off the
  // text's thread: prepareReplace (on the text's thread) notes the range; make (on any one
  // thread, while the text does not change; reading it may go on meanwhile) makes the new
  // blocks and everything else the change needs, down to the whole new list of blocks for a
  // change of most of the text; commit (on the text's thread, the text unchanged since
  // prepareReplace) puts them in place of the old ones, in time that grows with the blocks
  // near the change, not with the bytes or the text's size, and gives what replace would.
  // What the commit gives back (the blocks replaced, an original no block reads any more)
  // goes with the prepared change: drop it where that may take long (the memory of a text of
  // gigabytes). A prepared change dropped uncommitted, made or not, changes nothing.
  class PreparedChange {
   public:
    PreparedChange(PreparedChange &&) noexcept;
    PreparedChange &operator=(PreparedChange &&) noexcept;
    ~PreparedChange();
    // The range it replaces, as replacedRange gives it.
    TextPos from() const;
    TextPos to() const;
    // About how many bytes dropping it gives back, once committed: of memory (the bytes of
    // the blocks it replaced, and the lists of blocks it made or replaced, which for a change
    // of most of a long text are the text's whole index), and of the originals that go with
    // it (a file's mapping and cache, an unnamed file).
    std::int64_t releasedBytes() const;
    // Makes the change to bytes (whose other line breaks are made CR LF). control learns the
    // bytes to make and those made, and may stop the work (WorkCancelled).
    void make(std::string_view bytes, WorkControl *control = nullptr);
    // The same with all of text's bytes, read where they lie (as replace with an original).
    void make(const std::shared_ptr<const TextOriginal> &text, WorkControl *control = nullptr);

   private:
    friend class TextBuffer;
    struct Data;
    explicit PreparedChange(std::unique_ptr<Data> d);
    std::unique_ptr<Data> d_;
  };
  PreparedChange prepareReplace(TextPos from, TextPos to) const;
  // Throws std::logic_error for a change not made, or made for another text or before it changed.
  Change commit(PreparedChange &&change);

  // --- For tests -----------------------------------------------------------------------
  // Empty when the bytes and the index agree in every respect, else what is wrong.
  std::string checkInvariants() const;
  // Blocks of about target bytes instead of a few KiB (four times as many for a text read by
  // ranges), so that edits on a small text cross the seams between blocks.
  void setBlockSizeForTesting(std::size_t target);
  // The text as assign set it (by assign, and by setEncoding and setAdvances until an edit)
  // indexed in pieces cut at the first block ends at or after cuts (none: in one piece),
  // each on a thread of its own, instead of by the processors; nullopt: by the processors.
  void setIndexPiecesForTesting(std::optional<std::vector<std::size_t>> cuts);
  // The sizes of the blocks, in order.
  std::vector<std::int64_t> blockSizesForTesting() const;
  // How many places of the list of blocks the changes since the buffer was made have
  // written, or gone over to build the trees again: the work of placing their blocks,
  // which a change should do in proportion to what it changes, not to the size of the text.
  std::uint64_t placesWrittenForTesting() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

// Bytes an undo step keeps (CR LF breaks only): in memory, or, for a text too long for
// memory, all of an original's (held in an unnamed temporary file), which the text's blocks
// read where they lie as well: the step holds it, no copy.
struct StepBytes {
  std::string bytes;
  std::shared_ptr<const TextOriginal> held;  // when set, its bytes are the step's, and bytes is empty

  StepBytes() = default;
  StepBytes(std::string b) : bytes(std::move(b)) {}  // NOLINT(google-explicit-constructor)
  StepBytes(const char *b) : bytes(b) {}             // NOLINT(google-explicit-constructor)
  explicit StepBytes(std::shared_ptr<const TextOriginal> original) : held(std::move(original)) {}
  TextPos size() const;
  bool empty() const { return size() == 0; }
  // All of the bytes, where they lie (held: its mapping).
  std::string_view view() const;
};

// Undo and redo of the user's edits. A step holds what one edit removed and inserted and
// the selection before and after it. Typing merges into one step while it goes on at the
// caret; so does a run of Backspace or Delete.
class EditHistory {
 public:
  enum class Kind { Typing, Deleting, Other };
  struct Selection {
    TextPos anchor = 0;
    TextPos caret = 0;
  };
  struct Step {
    TextPos pos = 0;
    StepBytes removed;
    StepBytes inserted;
    Selection before;
    Selection after;
    Kind kind = Kind::Other;
  };

  // Replaces [from, to) of text with bytes (as TextBuffer::replace does) and records it;
  // the selection after it is the caret at the end of what was inserted. When memory runs
  // out neither the text nor the history has changed.
  TextBuffer::Change edit(TextBuffer &text, Kind kind, TextPos from, TextPos to, std::string_view bytes,
                          Selection before);
  // The same for a change prepared elsewhere (TextBuffer::prepareReplace, made), with the
  // bytes it removes and those it inserts (CR LF breaks), made there too: the step takes
  // them without a copy (a held original as it is: the step and the blocks share it).
  TextBuffer::Change commit(TextBuffer &text, Kind kind, TextBuffer::PreparedChange &&change, StepBytes &&removed,
                            StepBytes &&inserted, Selection before);
  // Records an edit already made: at pos, removed replaced by inserted.
  void record(Kind kind, TextPos pos, StepBytes removed, StepBytes inserted, Selection before, Selection after);
  // The next edit starts a step of its own (the caret moved, say).
  void breakMerge() { mergeable_ = false; }
  void clear();

  bool canUndo() const { return !undo_.empty(); }
  bool canRedo() const { return !redo_.empty(); }
  // The steps undo and redo would take next, or null.
  const Step *nextUndo() const { return undo_.empty() ? nullptr : &undo_.back(); }
  const Step *nextRedo() const { return redo_.empty() ? nullptr : &redo_.back(); }
  // Undoes the last step on text; returns the selection to restore. A step moves to the
  // other list only once its change went through: when memory runs out, text and history
  // stay as they were.
  Selection undo(TextBuffer &text);
  Selection redo(TextBuffer &text);
  // The same with the change made elsewhere: change is text.prepareReplace of the range the
  // step's undo (redo) replaces, made with the bytes it puts there.
  Selection undo(TextBuffer &text, TextBuffer::PreparedChange &&change);
  Selection redo(TextBuffer &text, TextBuffer::PreparedChange &&change);

 private:
  // Adds step to the undo list, or merges it into the last step there; allocates first,
  // then commits, so a failed allocation leaves the list as it was. commit runs between
  // the two (the edit on the text), and nothing changes when it throws.
  template <typename Commit>
  void add(Step step, Commit &&commit);

  std::vector<Step> undo_;
  std::vector<Step> redo_;
  bool mergeable_ = false;
};

// Text from outside (typed, pasted, dropped, set by an assistive technology) as bytes of
// encoding: characters the encoding cannot hold become "?", and line breaks CR LF.
std::string encodeForPane(const QString &text, TextEncoding encoding);
