#pragma once
// MemoInput: the text pane's input controller. Keys, the mouse, input methods, the
// clipboard and the primary selection, drag and drop and the context menu become edits
// and moves of the pane's editor; the widget only hands the events over.

#include <QBasicTimer>
#include <QObject>
#include <QPoint>
#include <QVariant>
#include <optional>

#include "platform/memoclipboard.h"
#include "platform/memoeditor.h"

class QContextMenuEvent;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QEvent;
class QInputMethodEvent;
class QKeyEvent;
class QMimeData;
class QMenu;
class QMouseEvent;
class QWheelEvent;
class TMemo;

class MemoInput : public QObject, public MemoEditor::Listener {
 public:
  MemoInput(TMemo *memo, MemoEditor &editor);

  // The standard editing commands.
  void copy() const;
  void cut();
  void paste();
  void deleteSelection();
  void selectAll();

  // The widget's events. shortcutOverride takes the keys the pane handles itself, so no
  // shortcut elsewhere gets them; inputMethodQuery answers what it knows.
  bool shortcutOverride(QEvent *event);
  void keyPress(QKeyEvent *event);
  void inputMethod(QInputMethodEvent *event);
  std::optional<QVariant> inputMethodQuery(Qt::InputMethodQuery query) const;
  void mousePress(QMouseEvent *event);
  void mouseMove(QMouseEvent *event);
  void mouseRelease(QMouseEvent *event);
  void mouseDoubleClick(QMouseEvent *event);
  void wheel(QWheelEvent *event);
  void contextMenu(QContextMenuEvent *event);
  void dragEnter(QDragEnterEvent *event);
  void dragMove(QDragMoveEvent *event);
  void dragLeave();
  void drop(QDropEvent *event);

  // For the tests: what the pane offers as the primary selection, or null.
  const QMimeData *primarySelection() const { return primary_.offered(); }

  void textChanged(const TextChange &change) override;
  void selectionChanged(TextPos anchorBefore, TextPos caretBefore) override;

 protected:
  void timerEvent(QTimerEvent *event) override;

 private:
  enum class Move { Keep, Select };
  void moveCaret(TextPos pos, Move how, bool keepColumn = false);
  // Selects [anchor, caret) as a double or triple click does.
  void selectRange(TextPos anchor, TextPos caret);
  void insert(const QString &text, EditHistory::Kind kind = EditHistory::Kind::Typing);
  // The position of the same x one or more lines up or down.
  TextPos verticalMove(std::int64_t lines) const;
  void pasteFromPrimary(TextPos at);
  // The user's edit of [from, to) to what source holds (the caret moved to from first when
  // caretFirst says so, so that an undo puts it back there): one of many bytes or over a
  // long range is made on a worker behind a progress box ("Вставка") and taken in at once;
  // false when the user cancelled it, with nothing changed.
  bool putIn(PaneSource &&source, TextPos from, TextPos to, bool caretFirst = false);
  // The selection in both formats; a long one is made on a worker behind a progress box
  // titled caption (WorkCancelled when the user cancelled it).
  QMimeData *selectionMimeData(const QString &caption) const;
  // Puts the selection on the clipboard; false when there is none or the user cancelled.
  bool copyAs(const QString &caption) const;
  QMenu *createContextMenu();
  void startDrag();
  void autoScroll();
  // The word or line a double or triple click picks at pos.
  std::pair<TextPos, TextPos> lineRange(TextPos pos) const;

  TMemo *const memo_;
  MemoEditor &editor_;
  PrimarySelection primary_;
  Fixed wantedX_ = -1;  // the x vertical moves keep, or -1
  QBasicTimer autoScroll_;
  QBasicTimer tripleClick_;
  QPoint lastPress_;
  QPoint mousePos_;
  bool selectingByMouse_ = false;
  bool mayStartDrag_ = false;
  enum class SelectBy { Char, Word, Line } selectBy_ = SelectBy::Char;
  std::pair<TextPos, TextPos> clickRange_{0, 0};  // the word or line a double or triple click picked
};
