#pragma once
// TMemo: a multi-line text pane holding 8-bit text.
//
// The pane keeps the document's own bytes, in the document's encoding (Windows-1251, in
// which every byte is a character of its own, or UTF-8), in a TextBuffer, and draws only
// what is visible: of a long line only the visible slice. Nothing is converted on open,
// save or filter. A character typed, pasted or dropped that the encoding cannot hold
// becomes "?" as it enters; line breaks are CR LF on every path in.
//
// OnChange is raised after every change of the text, by the user or by code, except that
// setting the text it already holds raises nothing. Changes made by code are not undoable.
//
// The pane is three parts: the editor (platform/memoeditor.h: the text, the selection, the
// history, and the one notice of each change), the input controller (platform/memoinput.h:
// keys, the mouse, input methods, the clipboard, drag and drop), and this widget, which
// scrolls and paints and listens to the editor's notices.

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QPoint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.h"
#include "core/textbuffer.h"
#include "platform/linelayouts.h"
#include "platform/memoeditor.h"
#include "platform/strings.h"

class GrowingIndex;
class MemoInput;
class PaneFont;
class QProgressBar;
class QMimeData;

class TMemo : public QAbstractScrollArea, private MemoEditor::Listener {
  Q_OBJECT

 public:
  explicit TMemo(QWidget *parent = nullptr);
  ~TMemo() override;

  // The text as bytes in the pane's encoding.
  QByteArray Text() const;
  // Sets the text (line breaks made CR LF); raises OnChange unless it held that text.
  void SetText(const QByteArray &bytes);

  TextEncoding Encoding() const { return editor_.encoding(); }
  // The encoding for text that comes in from now on; the bytes stay as they are.
  void SetEncoding(TextEncoding encoding);

  // The text as bytes in the pane's encoding, in runs one after another (see textRuns):
  // valid until the text changes or the next call (the pane holds the pages of a document
  // kept on disk that the runs lie in until then).
  std::vector<std::string_view> DocumentRuns() const;

  // The selection as byte positions: anchor and caret; equal when nothing is selected.
  TextPos Anchor() const { return editor_.anchor(); }
  TextPos Caret() const { return editor_.caret(); }
  void SetSelection(TextPos anchor, TextPos caret);
  // The standard editing commands, as the keys and the context menu run them.
  void Undo();
  void Redo();
  void Cut();
  void Copy() const;
  void Paste();
  void DeleteSelection();
  void SelectAll();
  bool CanUndo() const { return editor_.canUndo(); }
  bool CanRedo() const { return editor_.canRedo(); }

  // For the accessibility interface and the tests: the model and the pixel geometry.
  const TextBuffer &Buffer() const { return editor_.text(); }
  // The rectangle of the character at pos in viewport coordinates (empty when the
  // position is off the viewport's lines); the caret stop nearest to a viewport point; the
  // character under a viewport point (its start; the line's end right of its text).
  QRect CharacterRect(TextPos pos) const;
  TextPos PositionAt(QPoint viewportPoint) const;
  TextPos CharacterAt(QPoint viewportPoint) const;
  // Replaces [from, to) with text from outside, as the user's edit (undoable).
  void ReplaceAsUser(TextPos from, TextPos to, const QString &text);
  // Scrolls so that [from, to) is in view, its start where not all of it fits; the caret
  // and the selection stay where they are.
  void ScrollToShow(TextPos from, TextPos to);
  // What the pane offers as the primary selection now, or null (also where the platform
  // has none, so that the tests can see it).
  const QMimeData *OfferedPrimarySelection() const;

  // Whether the text is a document kept on disk whose index still grows in the background
  // (the pane shows and edits what is indexed; a small bar named "Индексирование" tells how
  // far it is).
  bool Growing() const { return growingIndex_ != nullptr; }
  // Waits for the rest of the index, behind the progress box captioned caption with
  // "Отмена" (nothing when the text is whole). A cancel throws WorkCancelled: the command
  // that waited goes no further, and the index goes on.
  void WaitForWholeText(const QString &caption);

  TStrings *const Lines;

  QSize sizeHint() const override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

 signals:
  void OnChange(QObject *Sender);

 protected:
  bool event(QEvent *event) override;
  bool viewportEvent(QEvent *event) override;
  bool focusNextPrevChild(bool next) override;
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void scrollContentsBy(int dx, int dy) override;
  void keyPressEvent(QKeyEvent *event) override;
  void inputMethodEvent(QInputMethodEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mouseDoubleClickEvent(QMouseEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  void contextMenuEvent(QContextMenuEvent *event) override;
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dragMoveEvent(QDragMoveEvent *event) override;
  void dragLeaveEvent(QDragLeaveEvent *event) override;
  void dropEvent(QDropEvent *event) override;
  void focusInEvent(QFocusEvent *event) override;
  void focusOutEvent(QFocusEvent *event) override;
  void changeEvent(QEvent *event) override;
  void timerEvent(QTimerEvent *event) override;

 private:
  friend class TStrings;
  friend class MemoInput;

  // --- What the editor announces ---
  void textChanged(const TextChange &change) override;
  void selectionChanged(TextPos anchorBefore, TextPos caretBefore) override;

  // --- Positions on screen ---
  void ensureCaretVisible();
  void ensureVisible(TextPos pos);
  // Repaints the viewport's rows of lines from to to.
  void updateLines(std::int64_t from, std::int64_t to);
  void restartBlink();
  std::int64_t visibleLines() const;
  // The width the horizontal bar scrolls over: the widest line and the margins, in pixels.
  std::int64_t barWidth() const;
  Fixed caretX() const { return xOf(Caret()); }
  // x of a position from its line's start, and the caret stop of a line nearest to x: from
  // the places of a plain line's glyphs, or Qt's layout of the line, where it has either,
  // else from the buffer's widths.
  Fixed xOf(TextPos pos) const;
  TextPos posAtX(std::int64_t line, Fixed x) const;
  LineLayouts::Look lookOf(std::int64_t line) const;
  // The index in a plain line of the character at pos, and the position of the index.
  int indexInLine(std::int64_t line, TextPos pos) const;
  TextPos posOfIndex(std::int64_t line, int index) const;
  // The next and previous caret stop, by the line's layout where it has one (so a letter
  // with its combining marks is one step).
  TextPos nextStop(TextPos pos) const;
  TextPos prevStop(TextPos pos) const;
  // The text x (1/64 px from the line's start) of a viewport x.
  Fixed textX(int viewportX) const;

  // --- Geometry ---
  void fontChanged();
  void updateScrollBars();
  std::int64_t firstLine() const { return firstLine_; }
  std::int64_t xOffset() const { return xOffset_; }  // in pixels
  void setFirstLine(std::int64_t line);
  void setXOffset(std::int64_t px);
  int lineHeight() const;
  // The line under a viewport y.
  std::int64_t lineAtY(int y) const;

  // --- The index growing in the background ---
  // The rest of the text's index comes from index, which makes its parts on a thread of its
  // own; the pane appends them in steps on its own thread. asciiEncoding: what a text of
  // ASCII alone is read in.
  void startGrowing(std::unique_ptr<GrowingIndex> index, TextEncoding asciiEncoding);
  // How often the pane looks for parts made, and the most it spends on them at a time.
  static constexpr int kGrowEveryMs = 15;
  static constexpr int kGrowStepMs = 20;
  // Appends the parts made, for no longer than about budgetMs (all of them when negative),
  // unless long work runs or a modal box stands; reads the text anew when the scan has
  // changed the encoding's verdict.
  void growStep(int budgetMs);
  // Goes on from where the text has grown to, with a new thread (after the text refused a
  // part, its encoding or widths changed).
  void restartGrowing();
  void stopGrowing();
  void placeIndexBar();

  // --- What the input controller shows ---
  void setPreedit(const QString &text);
  void setDropCaret(TextPos pos);

  // --- Drawing ---
  struct LinePaint;
  // start and end: the line's (lineStart, lineEnd).
  void paintLine(QPainter &p, std::int64_t line, TextPos start, TextPos end, int y, const QRect &clip);
  void paintGlyphLine(QPainter &p, const LinePaint &l, const QRect &clip);
  void paintLaidOutLine(QPainter &p, const LinePaint &l, const QTextLayout &layout);
  void paintPlainLine(QPainter &p, const LinePaint &l, const PlainLine &plain);
  // What every kind of line ends with: the selected line break as a space's width after
  // the text (at x), the text being composed, the caret and the drop point.
  void paintSelectedBreak(QPainter &p, const LinePaint &l, qreal x);
  void paintCaret(QPainter &p, const LinePaint &l);

  std::unique_ptr<PaneFont> font_;  // before the text, whose widths it measures
  MemoEditor editor_;
  TStrings lines_;
  mutable LineLayouts layouts_;
  // Whether the paint has reported that the text can no longer be read from its file.
  bool unreadableReported_ = false;
  // What keeps the runs DocumentRuns gave last where they lie.
  mutable std::vector<std::shared_ptr<const void>> runHolds_;
  std::int64_t firstLine_ = 0;
  std::int64_t xOffset_ = 0;
  int vScale_ = 1;  // scroll bar units per line or pixel, when the range is too big for int
  int hScale_ = 1;
  bool caretShown_ = true;
  bool adjustingBars_ = false;
  // The caret was to be brought into view while the pane was hidden, where the viewport has
  // not yet the size it is shown with: it is brought into view again once shown.
  bool caretOnShow_ = false;
  QBasicTimer blink_;
  TextPos dropCaret_ = -1;
  QString preedit_;
  // Listeners of the editor's notices besides the view, in the order they are told.
  std::unique_ptr<MemoEditor::Listener> accessibleNotices_;
  std::unique_ptr<MemoInput> input_;  // no child of the pane: the pane owns it, and sees no event of its going
  std::unique_ptr<MemoEditor::Listener> changeEvent_;
  std::unique_ptr<GrowingIndex> growingIndex_;
  std::deque<TextBuffer::Growth> pendingParts_;
  TextEncoding growingAscii_ = TextEncoding::Utf8;
  QBasicTimer growTimer_;
  QProgressBar *indexBar_ = nullptr;
  // Whether a command waits, behind its box, for the index to end (growStep appends then too).
  bool waitingForWholeText_ = false;
  // What the index failed with: the text is not the whole document.
  std::exception_ptr growthError_;
};

// The encoding a new or emptied document takes: UTF-8 when the locale's character set
// is UTF-8, Windows-1251 otherwise.
TextEncoding systemTextEncoding();

// The bytes of text in runs one after another (see TextBuffer::heldRuns; a text as it was
// set from memory is one run), valid until the text changes while the result lives (it holds
// the pages of a document kept on disk that they lie in). Taking them visits every block of
// the index, so long work takes them on its worker, which any thread may do while nothing
// changes the text.
TextBuffer::Runs textRuns(const TextBuffer &text);
