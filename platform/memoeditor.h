#pragma once
// MemoEditor: what a text pane edits, without a widget: the text, the caret and the
// selection, the undo history. Every change of the text goes through one call that
// replaces a range with bytes, and each change is announced once, after it is made, to
// every listener (the view, the accessibility events, the primary selection, OnChange);
// so is each move of the caret or the selection. No caller assembles "after a change" work.

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/textbuffer.h"
#include "core/workcontrol.h"

// One change of the text, as the listeners are told of it.
struct TextChange {
  TextPos from = 0;      // where bytes were replaced
  TextPos removed = 0;   // how many bytes were removed there
  TextPos inserted = 0;  // how many bytes stand there now
  // from and what was removed in UTF-16 units, counted in the text before the change.
  Utf16Offset fromUnit;
  std::int64_t removedUnits = 0;
  // The first bytes removed (all of them, or at least kKeptBytes), in removedEncoding.
  std::string_view removedBytes;
  TextEncoding removedEncoding = TextEncoding::Windows1251;
  enum class Kind {
    Edit,      // a range replaced
    Assign,    // the whole text replaced: the view starts from the top
    Reencode,  // the same bytes read in another encoding: every unit and width may differ
  } kind = Kind::Edit;
  bool byUser = false;        // the user's edit (undoable): the view follows the caret
  bool raisesChange = false;  // the pane raises OnChange for it

  // removedBytes holds at least this many of the removed bytes.
  static constexpr TextPos kKeptBytes = TextPos(4) << 20;
};

// From this many bytes put back, an undo or redo is made on a worker.
inline constexpr std::int64_t kLongEdit = std::int64_t(4) << 20;

class MemoEditor {
 public:
  // Told of every change after it is made; the editor is consistent by then.
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void textChanged(const TextChange &change) = 0;
    // The anchor or the caret moved (the text may have changed just before).
    virtual void selectionChanged(TextPos anchorBefore, TextPos caretBefore) = 0;
  };

  explicit MemoEditor(TextEncoding encoding) : text_(encoding) {}
  // Listeners are told in the order they were added; each must outlive the editor's use.
  void addListener(Listener *listener) { listeners_.push_back(listener); }

  const TextBuffer &text() const { return text_; }
  // The buffer for what changes no content: its widths' table, its gap.
  TextBuffer &buffer() { return text_; }
  TextEncoding encoding() const { return text_.encoding(); }

  // The selection as byte positions; anchor == caret when nothing is selected.
  TextPos anchor() const { return anchor_; }
  TextPos caret() const { return caret_; }
  bool hasSelection() const { return anchor_ != caret_; }
  TextPos selectionStart() const { return std::min(anchor_, caret_); }
  TextPos selectionEnd() const { return std::max(anchor_, caret_); }
  // Sets the selection (clamped to the text, on caret stops); tells the listeners when it moved.
  void select(TextPos anchor, TextPos caret);

  // The user's edit of [from, to): recorded for undo, the caret after it. An edit that
  // removes or inserts many bytes (kLongEdit: a huge selection deleted or typed over) is
  // made as prepareEdit, make and commitEdit make it, on a worker behind a box titled
  // "Удаление"; when the user cancels it, nothing changes. What the worker raises (a full
  // disk for a removed text kept in an unnamed file, EFCreateError) is raised here, nothing
  // changed.
  void replace(TextPos from, TextPos to, std::string_view bytes, EditHistory::Kind kind);
  // The user's edit of [from, to) as replace makes it, for one of many bytes in three steps
  // (as TextBuffer::PreparedChange): prepareEdit on the window's thread; make on a worker,
  // while nothing changes the text (painting may read it), which makes the new blocks and
  // what the history keeps of the edit; commitEdit on the window's thread, which takes them
  // in time that does not grow with the bytes, and gives back the memory of what the edit
  // removed on a worker (behind a box titled caption, should that take long). An edit
  // dropped uncommitted changes nothing.
  // What the edit removes and inserts, when either is more than memory should hold
  // (textSpillsToDisk), is written into an unnamed temporary file (in the system's
  // temporary folder) on the worker, which the history keeps and the new blocks read;
  // a file that cannot take it (a full disk) raises EFCreateError from make, nothing changed.
  class PreparedEdit {
   public:
    void make(std::string_view bytes, WorkControl *control);
    // The same with bytes of its own, which it keeps when they need no change.
    void make(std::string &&bytes, WorkControl *control);

   private:
    friend class MemoEditor;
    // What both makes do, insert putting the bytes into inserted_.
    // A stop or an error on the way leaves nothing gathered behind it (what was gathered goes
    // on a thread of its own).
    template <typename Insert>
    void makeWith(std::size_t inserting, WorkControl *control, Insert &&insert);
    template <typename Insert>
    void makeParts(std::size_t inserting, WorkControl *control, Insert &&insert);
    PreparedEdit(const TextBuffer &text, TextBuffer::PreparedChange &&change)
        : text_(&text), change_(std::move(change)) {}
    const TextBuffer *text_;
    TextBuffer::PreparedChange change_;
    StepBytes removed_, inserted_;
    std::string kept_;
  };
  PreparedEdit prepareEdit(TextPos from, TextPos to) const;
  void commitEdit(PreparedEdit &&edit, EditHistory::Kind kind, const QString &caption);
  // Moves [from, to) to at, outside it, as the user's edit that one undo takes back: the
  // stretch between the old place and the new is rewritten with the moved text on its other
  // side; the moved text is selected then. When that stretch and the text are long
  // (kLongEdit), they are gathered and the edit made on a worker behind a box titled
  // caption; WorkCancelled when the user cancelled it, and nothing has changed. False, and
  // nothing done, when at lies within the range or the range is empty.
  bool moveText(TextPos from, TextPos to, TextPos at, const QString &caption);
  // An edit by code: not undoable (the history is cleared); the caret keeps its place.
  void replaceByCode(TextPos from, TextPos to, std::string_view bytes, bool raisesChange);
  // The whole text replaced by code (line breaks already CR LF); the caret to the start.
  void assign(std::string &&bytes, TextEncoding encoding, bool raisesChange);
  // The same with a buffer made and indexed elsewhere (on a worker), taken in one step;
  // returns the buffer it replaced, for the caller to free where it suits.
  TextBuffer assign(TextBuffer &&text, bool raisesChange);
  // The same bytes read in another encoding.
  void setEncoding(TextEncoding encoding);
  // The same with the text read anew elsewhere (TextBuffer::reencoded of this text, made
  // while it did not change), taken in one step; the history and the selection stay.
  void takeReencoded(TextBuffer &&text);
  // Appends the next part of a growing text (TextBuffer::grow): not the user's edit, neither
  // recorded nor raising OnChange; false, nothing changed, for a part the text refuses.
  bool grow(TextBuffer::Growth &&part);

  bool canUndo() const { return history_.canUndo(); }
  bool canRedo() const { return history_.canRedo(); }
  // An undo or redo that puts many bytes back (kLongEdit) is made on a worker behind a
  // progress box ("Отмена изменения", "Повтор изменения"); when the user cancels it, nothing
  // changes.
  void undo();
  void redo();
  // The next edit starts an undo step of its own.
  void breakMerge() { history_.breakMerge(); }

 private:
  // Puts a whole new text in by swapIn (which throws before it changes anything, or not
  // at all), clears the history, moves the caret to the start and tells the listeners.
  template <typename SwapIn>
  void replaceWhole(bool raisesChange, SwapIn &&swapIn);
  void setSelection(TextPos anchor, TextPos caret);
  // Undo or redo of the step at pos whose bytes goes are replaced by comes (apply does it,
  // through the history, and gives the selection after it); tells the listeners.
  template <class Apply>
  void replay(TextPos pos, const StepBytes &goes, const StepBytes &comes, Apply &&apply);
  // The change that replaces goes at pos with comes, made on a worker behind a box titled
  // caption when comes is long; none when it is short. WorkCancelled when the user cancelled.
  std::optional<TextBuffer::PreparedChange> prepareReplay(TextPos pos, const StepBytes &goes, const StepBytes &comes,
                                                          const QString &caption) const;
  // Tells the listeners of a change, then of the selection's move if it moved.
  void announce(const TextChange &change, TextPos anchorBefore, TextPos caretBefore);
  // What the listeners are told of removing [from, to) from the text as it stands.
  TextChange changeOf(TextPos from, TextPos to) const;

  TextBuffer text_;
  EditHistory history_;
  TextPos anchor_ = 0;
  TextPos caret_ = 0;
  std::vector<Listener *> listeners_;
};
