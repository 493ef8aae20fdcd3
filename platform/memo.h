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

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QPoint>
#include <QPointer>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.h"
#include "core/textbuffer.h"
#include "platform/linelayouts.h"
#include "platform/strings.h"

class PaneFont;
class QMenu;
class QMimeData;

class TMemo : public QAbstractScrollArea {
  Q_OBJECT

 public:
  explicit TMemo(QWidget *parent = nullptr);
  ~TMemo() override;

  // The text as bytes in the pane's encoding.
  QByteArray Text() const;
  // Sets the text (line breaks made CR LF); raises OnChange unless it held that text.
  void SetText(const QByteArray &bytes);

  TextEncoding Encoding() const { return text_.encoding(); }
  // The encoding for text that comes in from now on; the bytes stay as they are.
  void SetEncoding(TextEncoding encoding);

  // The text as bytes in the pane's encoding, in one piece: valid until the text changes.
  std::string_view DocumentBytes() const;

  // The selection as byte positions: anchor and caret; equal when nothing is selected.
  TextPos Anchor() const { return anchor_; }
  TextPos Caret() const { return caret_; }
  void SetSelection(TextPos anchor, TextPos caret);
  // The standard editing commands, as the keys and the context menu run them.
  void Undo();
  void Redo();
  void Cut();
  void Copy() const;
  void Paste();
  void DeleteSelection();
  void SelectAll();
  bool CanUndo() const { return history_.canUndo(); }
  bool CanRedo() const { return history_.canRedo(); }

  // For the accessibility interface and the tests: the model and the pixel geometry.
  const TextBuffer &Buffer() const { return text_; }
  // The rectangle of the character at pos in viewport coordinates (empty when the
  // position is off the viewport's lines); the position nearest to a viewport point.
  QRect CharacterRect(TextPos pos) const;
  TextPos PositionAt(QPoint viewportPoint) const;
  // The character under a viewport point (past the end of a line's text, the line's end).
  TextPos CharacterAt(QPoint viewportPoint) const;
  // Replaces [from, to) with text from outside, as the user's edit (undoable).
  void ReplaceAsUser(TextPos from, TextPos to, const QString &text);
  // Scrolls so that [from, to) is in view, its start where not all of it fits; the caret
  // and the selection stay where they are.
  void ScrollToShow(TextPos from, TextPos to);

  TStrings *const Lines;

  QSize sizeHint() const override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

 signals:
  void OnChange(QObject *Sender);

 protected:
  bool event(QEvent *event) override;
  bool focusNextPrevChild(bool next) override;
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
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

  // --- Changes ---
  // A change made by code: the history is cleared, the caret goes to the start.
  void replaceAllByCode(std::string &&bytes, TextEncoding encoding);
  void codeEdit(TextPos from, TextPos to, std::string_view bytes);
  // The user's edit: recorded for undo, the caret placed after it, the view updated.
  void userEdit(TextPos from, TextPos to, std::string_view bytes, EditHistory::Kind kind);
  void insertAsUser(const QString &text, EditHistory::Kind kind = EditHistory::Kind::Typing);
  void afterChange(bool raise);

  // --- Caret and selection ---
  enum class Move { Keep, Select };
  void moveCaret(TextPos pos, Move how, bool keepColumn = false);
  bool hasSelection() const { return anchor_ != caret_; }
  TextPos selectionStart() const { return std::min(anchor_, caret_); }
  TextPos selectionEnd() const { return std::max(anchor_, caret_); }
  QString selectedText() const;
  void selectionChanged();
  void ensureCaretVisible();
  void ensureVisible(TextPos pos);
  // Repaints the viewport's rows of lines from to to.
  void updateLines(std::int64_t from, std::int64_t to);
  void restartBlink();
  std::int64_t visibleLines() const;
  Fixed caretX() const { return xOf(caret_); }
  // x of a position from its line's start, and the caret stop of a line nearest to x: from
  // Qt's layout of the line where it has one, else from the buffer's widths.
  Fixed xOf(TextPos pos) const;
  TextPos posAtX(std::int64_t line, Fixed x) const;
  const QTextLayout *layoutOf(std::int64_t line) const;
  // The next and previous caret stop, by the line's layout where it has one (so a letter
  // with its combining marks is one step).
  TextPos nextStop(TextPos pos) const;
  TextPos prevStop(TextPos pos) const;
  // The position of the same x one or more lines up or down.
  TextPos verticalMove(std::int64_t lines) const;

  // --- Geometry ---
  void fontChanged();
  void updateScrollBars();
  std::int64_t firstLine() const;
  std::int64_t xOffset() const;  // in pixels
  void setFirstLine(std::int64_t line);
  void setXOffset(std::int64_t px);
  int lineHeight() const;
  // The line under a viewport y, and the caret stop nearest to a viewport point.
  std::int64_t lineAtY(int y) const;
  void paintLine(QPainter &p, std::int64_t line, int y, const QRect &clip);
  void paintLaidOutLine(QPainter &p, const QTextLayout &layout, std::int64_t line, int y);

  // --- Clipboard, menus, drag ---
  QMimeData *mimeFor(TextPos from, TextPos to) const;
  void setPrimarySelection();
  void pasteFromPrimary(TextPos at);
  QMenu *createContextMenu();
  void startDrag();
  void autoScroll();

  std::unique_ptr<PaneFont> font_;  // before the text, whose widths it measures
  TextBuffer text_;
  EditHistory history_;
  TStrings lines_;
  mutable LineLayouts layouts_;
  TextPos anchor_ = 0;
  TextPos caret_ = 0;
  Fixed wantedX_ = -1;  // the x vertical moves keep, or -1
  std::int64_t firstLine_ = 0;
  std::int64_t xOffset_ = 0;
  int vScale_ = 1;  // scroll bar units per line or pixel, when the range is too big for int
  int hScale_ = 1;
  bool caretShown_ = true;
  bool adjustingBars_ = false;
  QBasicTimer blink_;
  QBasicTimer autoScroll_;
  QBasicTimer tripleClick_;
  QPoint lastPress_;
  QPoint mousePos_;
  bool selectingByMouse_ = false;
  bool mayStartDrag_ = false;
  enum class SelectBy { Char, Word, Line } selectBy_ = SelectBy::Char;
  std::pair<TextPos, TextPos> clickRange_{0, 0};  // the word or line a double or triple click picked
  TextPos dropCaret_ = -1;
  QString preedit_;
};

// The encoding a new or emptied document takes: UTF-8 when the locale's character set
// is UTF-8, Windows-1251 otherwise.
TextEncoding systemTextEncoding();
