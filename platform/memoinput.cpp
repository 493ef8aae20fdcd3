// The text pane's input: keys, the mouse, the clipboard, drag and drop, the context menu
// and input methods.
#include "platform/memoinput.h"

#include <QApplication>
#include <QClipboard>
#include <QDrag>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QScrollBar>
#include <QStyleHints>
#include <QWheelEvent>

#include "platform/application.h"
#include "platform/longwork.h"
#include "platform/memo.h"

namespace {

// The captions of the progress boxes of long copies and pastes.
const QString kCopying = QStringLiteral("Копирование");
const QString kCutting = QStringLiteral("Вырезание");
const QString kPasting = QStringLiteral("Вставка");

// Runs f, which may run long work; false when the user cancelled that work (which left
// everything as it was).
template <class F>
bool ranToEnd(F &&f) {
  try {
    f();
    return true;
  } catch (const WorkCancelled &) {
    return false;
  }
}

// The keys the pane handles, for the key press and the shortcut override alike.
enum class Command {
  None,
  Copy,
  Cut,
  Paste,
  Undo,
  Redo,
  SelectAll,
  Left,
  Right,
  WordLeft,
  WordRight,
  Up,
  Down,
  ScrollUp,
  ScrollDown,
  LineStart,
  LineEnd,
  TextStart,
  TextEnd,
  PageUp,
  PageDown,
  Backspace,
  WordBackspace,
  Delete,
  WordDelete,
  Enter,
  Text,
};

bool isTextKey(const QKeyEvent *e) {
  const QString t = e->text();
  if (t.isEmpty()) return false;
  // Ctrl or Alt with a letter is a command, not text; AltGr (Ctrl+Alt on some systems)
  // gives text.
  const Qt::KeyboardModifiers m = e->modifiers();
  if (bool(m & Qt::ControlModifier) != bool(m & Qt::AltModifier)) return false;
  for (const QChar c : t)
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return false;
  return true;
}

// Tab is none of them: it moves the focus.
Command commandFor(const QKeyEvent *e) {
  const Qt::KeyboardModifiers m = e->modifiers() & ~(Qt::KeypadModifier | Qt::GroupSwitchModifier);
  const bool ctrl = m & Qt::ControlModifier;
  const bool shift = m & Qt::ShiftModifier;
  const bool alt = m & Qt::AltModifier;
  const int key = e->key();
  // Clipboard and history, by the platform's keys and the classic ones.
  if (e->matches(QKeySequence::Copy) || (ctrl && !shift && key == Qt::Key_Insert)) return Command::Copy;
  if (e->matches(QKeySequence::Cut) || (shift && !ctrl && key == Qt::Key_Delete)) return Command::Cut;
  if (e->matches(QKeySequence::Paste) || (shift && !ctrl && key == Qt::Key_Insert)) return Command::Paste;
  if (e->matches(QKeySequence::Undo) || (ctrl && !shift && key == Qt::Key_Z)) return Command::Undo;
  if (e->matches(QKeySequence::Redo) || (ctrl && key == Qt::Key_Y) || (ctrl && shift && key == Qt::Key_Z))
    return Command::Redo;
  if (e->matches(QKeySequence::SelectAll)) return Command::SelectAll;
  switch (key) {
    case Qt::Key_Left:
      return alt ? Command::None : ctrl ? Command::WordLeft : Command::Left;
    case Qt::Key_Right:
      return alt ? Command::None : ctrl ? Command::WordRight : Command::Right;
    case Qt::Key_Up:
      return alt ? Command::None : ctrl ? Command::ScrollUp : Command::Up;
    case Qt::Key_Down:
      return alt ? Command::None : ctrl ? Command::ScrollDown : Command::Down;
    case Qt::Key_Home:
      return ctrl ? Command::TextStart : Command::LineStart;
    case Qt::Key_End:
      return ctrl ? Command::TextEnd : Command::LineEnd;
    case Qt::Key_PageUp:
      return Command::PageUp;
    case Qt::Key_PageDown:
      return Command::PageDown;
    case Qt::Key_Backspace:
      return ctrl ? Command::WordBackspace : Command::Backspace;
    case Qt::Key_Delete:
      return ctrl ? Command::WordDelete : Command::Delete;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return ctrl || alt ? Command::None : Command::Enter;
    default:
      return isTextKey(e) ? Command::Text : Command::None;
  }
}

}  // namespace

MemoInput::MemoInput(TMemo *memo, MemoEditor &editor) : memo_(memo), editor_(editor), primary_(editor) {}

void MemoInput::textChanged(const TextChange &change) {
  wantedX_ = -1;
  primary_.textChanged(change);
}

void MemoInput::selectionChanged(TextPos, TextPos) { wantedX_ = -1; }

// --- Caret and selection -------------------------------------------------------------------

void MemoInput::moveCaret(TextPos pos, Move how, bool keepColumn) {
  const Fixed wanted = keepColumn ? (wantedX_ >= 0 ? wantedX_ : memo_->caretX()) : -1;
  pos = std::clamp<TextPos>(pos, 0, editor_.text().size());
  editor_.select(how == Move::Keep ? pos : editor_.anchor(), pos);
  wantedX_ = wanted;
  memo_->ensureCaretVisible();
  if (how == Move::Select && !selectingByMouse_) primary_.offer(editor_.selectionStart(), editor_.selectionEnd());
}

void MemoInput::selectRange(TextPos anchor, TextPos caret) {
  editor_.select(anchor, caret);
  memo_->ensureCaretVisible();
}

TextPos MemoInput::verticalMove(std::int64_t lines) const {
  const TextBuffer &text = editor_.text();
  const std::int64_t line = std::clamp<std::int64_t>(text.lineOf(editor_.caret()) + lines, 0, text.lineCount() - 1);
  return memo_->posAtX(line, wantedX_ >= 0 ? wantedX_ : memo_->caretX());
}

void MemoInput::insert(const QString &text, EditHistory::Kind kind) {
  const std::string bytes = encodeForPane(text, editor_.encoding());
  if (bytes.empty() && !editor_.hasSelection()) return;
  // Over a huge selection the edit runs on a worker, whose error (the disk that cannot keep
  // the removed text) is reported here, not left to unwind through Qt's handling of the key.
  RunHandlerAlways([&] { editor_.replace(editor_.selectionStart(), editor_.selectionEnd(), bytes, kind); });
}

void MemoInput::deleteSelection() {
  if (!editor_.hasSelection()) return;
  editor_.breakMerge();
  RunHandlerAlways(
      [&] { editor_.replace(editor_.selectionStart(), editor_.selectionEnd(), {}, EditHistory::Kind::Other); });
}

void MemoInput::selectAll() {
  // All of a document whose index still grows is there only once the index has ended.
  try {
    memo_->WaitForWholeText(QStringLiteral("Индексирование"));
  } catch (const WorkCancelled &) {
    return;
  }
  editor_.select(0, editor_.text().size());
  primary_.offer(editor_.selectionStart(), editor_.selectionEnd());
}

// --- Keys --------------------------------------------------------------------------------

bool MemoInput::shortcutOverride(QEvent *e) {
  if (e->type() != QEvent::ShortcutOverride || commandFor(static_cast<QKeyEvent *>(e)) == Command::None) return false;
  e->accept();
  return true;
}

void MemoInput::keyPress(QKeyEvent *e) {
  const bool shift = e->modifiers() & Qt::ShiftModifier;
  const Move how = shift ? Move::Select : Move::Keep;
  const TextBuffer &text = editor_.text();
  const TextPos caret = editor_.caret();
  const std::int64_t line = text.lineOf(caret);
  // A selection collapses to its edge when the caret moves without Shift.
  auto collapseOr = [&](TextPos edge, TextPos moved) { return !shift && editor_.hasSelection() ? edge : moved; };
  auto page = [&](std::int64_t direction) {
    const std::int64_t lines = std::max<std::int64_t>(1, memo_->visibleLines() - 1) * direction;
    const TextPos target = verticalMove(lines);
    memo_->setFirstLine(memo_->firstLine() + lines);
    moveCaret(target, how, true);
  };
  const Command command = commandFor(e);
  // A move to or past the end of what is indexed of a document whose index still grows
  // waits for the rest first; a cancel there drops the key.
  if (memo_->Growing()) {
    const std::int64_t lastLine = text.lineCount() - 1;
    const std::int64_t page = std::max<std::int64_t>(1, memo_->visibleLines());
    const bool atEnd = caret == text.size();
    const bool pastIndexed =
        command == Command::TextEnd ||
        (command == Command::PageDown && (line + page >= lastLine || memo_->firstLine() + 2 * page > lastLine)) ||
        ((command == Command::Down || command == Command::ScrollDown) && line + 1 >= lastLine) ||
        ((command == Command::Right || command == Command::WordRight) && atEnd);
    if (pastIndexed) {
      try {
        memo_->WaitForWholeText(QStringLiteral("Индексирование"));
      } catch (const WorkCancelled &) {
        return;
      }
    }
  }
  switch (command) {
    case Command::Copy:
      return copy();
    case Command::Cut:
      return cut();
    case Command::Paste:
      return paste();
    case Command::Undo:
      return editor_.undo();
    case Command::Redo:
      return editor_.redo();
    case Command::SelectAll:
      return selectAll();
    case Command::Left:
      return moveCaret(collapseOr(editor_.selectionStart(), memo_->prevStop(caret)), how);
    case Command::Right:
      return moveCaret(collapseOr(editor_.selectionEnd(), memo_->nextStop(caret)), how);
    case Command::WordLeft:
      return moveCaret(text.wordLeft(caret), how);
    case Command::WordRight:
      return moveCaret(text.wordRight(caret), how);
    case Command::Up:
      return moveCaret(verticalMove(-1), how, true);
    case Command::Down:
      return moveCaret(verticalMove(1), how, true);
    case Command::ScrollUp:
      return memo_->setFirstLine(memo_->firstLine() - 1);
    case Command::ScrollDown:
      return memo_->setFirstLine(memo_->firstLine() + 1);
    case Command::LineStart:
      return moveCaret(text.lineStart(line), how);
    case Command::LineEnd:
      return moveCaret(text.lineEnd(line), how);
    case Command::TextStart:
      return moveCaret(0, how);
    case Command::TextEnd:
      return moveCaret(text.size(), how);
    case Command::PageUp:
      return page(-1);
    case Command::PageDown:
      return page(1);
    case Command::Backspace:
    case Command::WordBackspace:
      if (editor_.hasSelection()) return deleteSelection();
      if (caret == 0) return;
      return editor_.replace(commandFor(e) == Command::WordBackspace ? text.wordLeft(caret) : text.prevStop(caret),
                             caret, {}, EditHistory::Kind::Deleting);
    case Command::Delete:
    case Command::WordDelete:
      if (editor_.hasSelection()) return deleteSelection();
      if (caret == text.size()) return;
      return editor_.replace(caret, commandFor(e) == Command::WordDelete ? text.wordRight(caret) : text.nextStop(caret),
                             {}, EditHistory::Kind::Deleting);
    case Command::Enter:
      return insert(QStringLiteral("\r\n"));
    case Command::Text:
      return insert(e->text());
    case Command::None:
      e->ignore();  // Tab among them: it moves the focus and is never typed
      return;
  }
}

// --- Input methods ---------------------------------------------------------------------

void MemoInput::inputMethod(QInputMethodEvent *e) {
  const TextBuffer &text = editor_.text();
  if (!e->commitString().isEmpty() || e->replacementLength() > 0) {
    TextPos from = editor_.selectionStart();
    TextPos to = editor_.selectionEnd();
    if (e->replacementStart() != 0 || e->replacementLength() != 0) {
      const Utf16Offset caretUnit = text.utf16Offset(editor_.caret());
      from = text.posOfUtf16(caretUnit + e->replacementStart());
      to = text.posOfUtf16(caretUnit + e->replacementStart() + e->replacementLength());
    }
    RunHandlerAlways([&] {
      editor_.replace(from, to, encodeForPane(e->commitString(), editor_.encoding()), EditHistory::Kind::Typing);
    });
  }
  memo_->setPreedit(e->preeditString());
  e->accept();
}

std::optional<QVariant> MemoInput::inputMethodQuery(Qt::InputMethodQuery query) const {
  const TextBuffer &text = editor_.text();
  const TextPos caret = editor_.caret();
  const TextPos anchor = editor_.anchor();
  // The text around the caret is its line, cut to a window around the caret on a long one.
  const std::int64_t line = text.lineOf(caret);
  constexpr TextPos kWindow = 4096;
  const TextPos from = std::max(text.lineStart(line), text.stopAtOrBefore(caret - kWindow));
  const TextPos to = std::min(text.lineEnd(line), text.stopAtOrBefore(caret + kWindow));
  const Utf16Offset base = text.utf16Offset(from);
  switch (query) {
    case Qt::ImEnabled:
      return memo_->isEnabled();
    case Qt::ImCursorRectangle:
    case Qt::ImAnchorRectangle: {
      QRect r = memo_->CharacterRect(query == Qt::ImCursorRectangle ? caret : anchor);
      r.setWidth(1);
      return QRect(memo_->viewport()->mapTo(memo_, r.topLeft()), r.size());
    }
    case Qt::ImFont:
      return memo_->font();
    case Qt::ImCursorPosition:
      return int(text.utf16Offset(std::clamp(caret, from, to)) - base);
    case Qt::ImAnchorPosition:
      return int(text.utf16Offset(std::clamp(anchor, from, to)) - base);
    case Qt::ImSurroundingText:
      return text.utf16Text(from, to);
    case Qt::ImCurrentSelection:
      // The part of the selection within the window above, so that it is the piece of the
      // surrounding text between the anchor and the caret.
      return text.utf16Text(std::clamp(editor_.selectionStart(), from, to),
                            std::clamp(editor_.selectionEnd(), from, to));
    case Qt::ImMaximumTextLength:
      return QVariant();
    case Qt::ImHints:
      return int(Qt::ImhMultiLine);
    case Qt::ImReadOnly:
      return false;
    default:
      return std::nullopt;
  }
}

// --- Clipboard -----------------------------------------------------------------------------

QMimeData *MemoInput::selectionMimeData(const QString &caption) const {
  const TextPos from = editor_.selectionStart();
  const TextPos to = editor_.selectionEnd();
  if (to - from < kLongTransfer) return paneMimeData(editor_.text(), from, to);
  // The worker reads the bytes where they lie (the pages of a document kept on disk a window
  // at a time): nothing edits the pane while the box stands.
  const TextBuffer &text = editor_.text();
  return mimeDataOf(RunLongWork(caption, [&text, from, to](WorkControl &control) {
    control.checkpoint();
    return paneClip(text, from, to, &control);
  }));
}

bool MemoInput::copyAs(const QString &caption) const {
  if (!editor_.hasSelection()) return false;
  return ranToEnd([&] { QApplication::clipboard()->setMimeData(selectionMimeData(caption)); });
}

void MemoInput::copy() const { copyAs(kCopying); }

void MemoInput::cut() {
  if (!editor_.hasSelection()) return;
  const TextPos from = editor_.selectionStart();
  const TextPos to = editor_.selectionEnd();
  if (to - from < kLongTransfer) {
    if (copyAs(kCutting)) deleteSelection();
    return;
  }
  // One worker reads the selection and makes the clipboard's data and the removal, which the
  // window takes in at once.
  const TextBuffer &text = editor_.text();
  MemoEditor::PreparedEdit edit = editor_.prepareEdit(from, to);
  std::optional<PaneClip> clip;
  if (!ranToEnd([&] {
        RunLongWork(kCutting, [&](WorkControl &control) {
          control.checkpoint();
          clip = paneClip(text, from, to, &control);
          edit.make(std::string_view(), &control);
        });
      }))
    return;
  QApplication::clipboard()->setMimeData(mimeDataOf(std::move(*clip)));
  editor_.breakMerge();
  editor_.commitEdit(std::move(edit), EditHistory::Kind::Other, kCutting);
}

bool MemoInput::putIn(PaneSource &&source, TextPos from, TextPos to, bool caretFirst) {
  const TextEncoding encoding = editor_.encoding();
  if (source.size() < kLongTransfer && to - from < kLongTransfer) {
    const PaneBytes pasted = paneBytesOf(std::move(source), encoding);
    if (caretFirst) editor_.select(from, from);
    if (!pasted.bytes().empty() || from != to) editor_.replace(from, to, pasted.bytes(), EditHistory::Kind::Other);
    return true;
  }
  // The source is this call's own, and nothing edits the pane while the box stands.
  MemoEditor::PreparedEdit edit = editor_.prepareEdit(from, to);
  if (!ranToEnd([&] {
        RunLongWork(kPasting, [&](WorkControl &control) {
          const PaneBytes pasted = paneBytesOf(std::move(source), encoding, &control);
          edit.make(pasted.bytes(), &control);
        });
      }))
    return false;
  if (caretFirst) editor_.select(from, from);
  editor_.commitEdit(std::move(edit), EditHistory::Kind::Other, kPasting);
  return true;
}

void MemoInput::paste() {
  std::optional<PaneSource> source = paneSourceOf(QApplication::clipboard()->mimeData(), editor_.encoding());
  if (!source) return;
  editor_.breakMerge();
  // An error (a long text the disk cannot take) is reported here, not left to unwind
  // through Qt's handling of the key or the menu.
  RunHandlerAlways([&] {
    if (putIn(std::move(*source), editor_.selectionStart(), editor_.selectionEnd())) editor_.breakMerge();
  });
}

void MemoInput::pasteFromPrimary(TextPos at) {
  QClipboard *clipboard = QApplication::clipboard();
  if (!clipboard->supportsSelection()) return;
  std::optional<PaneSource> source = paneSourceOf(clipboard->mimeData(QClipboard::Selection), editor_.encoding());
  if (!source || source->size() == 0) return;
  RunHandlerAlways([&] {
    if (putIn(std::move(*source), at, at, true)) editor_.breakMerge();
  });
}

// --- The mouse -----------------------------------------------------------------------------

std::pair<TextPos, TextPos> MemoInput::lineRange(TextPos pos) const {
  const TextBuffer &text = editor_.text();
  const std::int64_t line = text.lineOf(pos);
  return {text.lineStart(line), line + 1 < text.lineCount() ? text.lineStart(line + 1) : text.size()};
}

void MemoInput::mousePress(QMouseEvent *e) {
  const QPoint point = e->position().toPoint();
  const TextPos pos = memo_->PositionAt(point);
  mousePos_ = point;
  if (e->button() == Qt::MiddleButton) {
    pasteFromPrimary(pos);
    return;
  }
  const bool onSelection = pos >= editor_.selectionStart() && pos < editor_.selectionEnd();
  if (e->button() != Qt::LeftButton) {
    if (e->button() == Qt::RightButton && !onSelection) moveCaret(pos, Move::Keep);
    return;
  }
  // A third click soon after a double click picks the line.
  if (tripleClick_.isActive() &&
      (point - lastPress_).manhattanLength() < QApplication::styleHints()->startDragDistance()) {
    tripleClick_.stop();
    clickRange_ = lineRange(memo_->CharacterAt(point));
    selectBy_ = SelectBy::Line;
    selectRange(clickRange_.first, clickRange_.second);
    selectingByMouse_ = true;
    return;
  }
  lastPress_ = point;
  if (editor_.hasSelection() && onSelection && !(e->modifiers() & Qt::ShiftModifier)) {
    mayStartDrag_ = true;  // a press on the selection may start dragging it
    return;
  }
  selectBy_ = SelectBy::Char;
  selectingByMouse_ = true;
  moveCaret(pos, (e->modifiers() & Qt::ShiftModifier) ? Move::Select : Move::Keep);
}

void MemoInput::mouseDoubleClick(QMouseEvent *e) {
  if (e->button() != Qt::LeftButton) return;
  const QPoint point = e->position().toPoint();
  lastPress_ = point;
  tripleClick_.start(QApplication::doubleClickInterval(), this);
  // The word under the pointer, not the one at the nearest caret stop.
  clickRange_ = editor_.text().wordAt(memo_->CharacterAt(point));
  selectBy_ = SelectBy::Word;
  mayStartDrag_ = false;
  selectRange(clickRange_.first, clickRange_.second);
  selectingByMouse_ = true;
}

void MemoInput::mouseMove(QMouseEvent *e) {
  mousePos_ = e->position().toPoint();
  if (mayStartDrag_ && (e->buttons() & Qt::LeftButton)) {
    if ((mousePos_ - lastPress_).manhattanLength() >= QApplication::startDragDistance()) {
      mayStartDrag_ = false;
      startDrag();
    }
    return;
  }
  if (!selectingByMouse_ || !(e->buttons() & Qt::LeftButton)) return;
  if (!memo_->viewport()->rect().contains(mousePos_)) {
    if (!autoScroll_.isActive()) autoScroll_.start(50, this);
  } else {
    autoScroll_.stop();
  }
  autoScroll();
}

void MemoInput::autoScroll() {
  const QRect area = memo_->viewport()->rect();
  const int height = memo_->lineHeight();
  if (mousePos_.y() < area.top()) memo_->setFirstLine(memo_->firstLine() - 1 - (area.top() - mousePos_.y()) / height);
  if (mousePos_.y() > area.bottom())
    memo_->setFirstLine(memo_->firstLine() + 1 + (mousePos_.y() - area.bottom()) / height);
  if (mousePos_.x() < area.left()) memo_->setXOffset(memo_->xOffset() - 4 - (area.left() - mousePos_.x()));
  if (mousePos_.x() > area.right()) memo_->setXOffset(memo_->xOffset() + 4 + (mousePos_.x() - area.right()));
  if (selectBy_ == SelectBy::Char) {
    const TextPos pos = memo_->PositionAt(mousePos_);
    if (pos != editor_.caret()) moveCaret(pos, Move::Select);
    return;
  }
  // By words or lines: the ones under the pointer join the one first picked.
  const TextPos under = memo_->CharacterAt(mousePos_);
  const std::pair<TextPos, TextPos> range =
      selectBy_ == SelectBy::Word ? editor_.text().wordAt(under) : lineRange(under);
  if (range.first < clickRange_.first)
    selectRange(clickRange_.second, range.first);
  else
    selectRange(clickRange_.first, std::max(range.second, clickRange_.second));
}

void MemoInput::mouseRelease(QMouseEvent *e) {
  autoScroll_.stop();
  if (e->button() != Qt::LeftButton) return;
  if (mayStartDrag_) {
    // A click on the selection without a drag puts the caret there.
    mayStartDrag_ = false;
    moveCaret(memo_->PositionAt(e->position().toPoint()), Move::Keep);
  }
  if (selectingByMouse_) primary_.offer(editor_.selectionStart(), editor_.selectionEnd());
  selectingByMouse_ = false;
}

void MemoInput::wheel(QWheelEvent *e) {
  QPoint delta = e->angleDelta();
  if (e->modifiers() & Qt::ShiftModifier) delta = QPoint(delta.y(), delta.x());
  const int lines = QApplication::wheelScrollLines();
  if (delta.y() != 0) memo_->setFirstLine(memo_->firstLine() - std::int64_t(delta.y()) * lines / 120);
  if (delta.x() != 0) memo_->setXOffset(memo_->xOffset() - std::int64_t(delta.x()) * lines * memo_->lineHeight() / 120);
  e->accept();
}

void MemoInput::timerEvent(QTimerEvent *event) {
  if (event->timerId() == autoScroll_.timerId())
    autoScroll();
  else if (event->timerId() == tripleClick_.timerId())
    tripleClick_.stop();
  else
    QObject::timerEvent(event);
}

// --- The context menu ------------------------------------------------------------------------

QMenu *MemoInput::createContextMenu() {
  auto *menu = new QMenu(memo_);
  const bool sel = editor_.hasSelection();
  const bool canPaste = hasPaneText(QApplication::clipboard()->mimeData());
  auto add = [&](const QString &text, QKeySequence::StandardKey key, bool enabled, auto slot) {
    QAction *a = menu->addAction(text, memo_, slot);
    a->setShortcut(QKeySequence(key));
    a->setShortcutVisibleInContextMenu(true);
    a->setEnabled(enabled);
    return a;
  };
  add(QStringLiteral("&Undo"), QKeySequence::Undo, editor_.canUndo(), [this] { editor_.undo(); });
  add(QStringLiteral("&Redo"), QKeySequence::Redo, editor_.canRedo(), [this] { editor_.redo(); });
  menu->addSeparator();
  add(QStringLiteral("Cu&t"), QKeySequence::Cut, sel, [this] { cut(); });
  add(QStringLiteral("&Copy"), QKeySequence::Copy, sel, [this] { copy(); });
  add(QStringLiteral("&Paste"), QKeySequence::Paste, canPaste, [this] { paste(); });
  add(QStringLiteral("Delete"), QKeySequence::Delete, sel, [this] { deleteSelection(); });
  menu->addSeparator();
  add(QStringLiteral("Select All"), QKeySequence::SelectAll, !editor_.text().empty(), [this] { selectAll(); });
  return menu;
}

void MemoInput::contextMenu(QContextMenuEvent *e) {
  QMenu *menu = createContextMenu();
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // Asked for from the keyboard, the menu opens at the caret.
  QPoint at = e->globalPos();
  if (e->reason() == QContextMenuEvent::Keyboard) {
    const QRect caret = memo_->CharacterRect(editor_.caret());
    if (!caret.isNull() && memo_->viewport()->rect().contains(caret.bottomLeft()))
      at = memo_->viewport()->mapToGlobal(caret.bottomLeft());
  }
  menu->popup(at);
}

// --- Drag and drop ---------------------------------------------------------------------------

void MemoInput::startDrag() {
  const TextPos from = editor_.selectionStart();
  const TextPos to = editor_.selectionEnd();
  QMimeData *mime = nullptr;
  if (!ranToEnd([&] { mime = selectionMimeData(kCopying); })) return;
  auto *drag = new QDrag(memo_);
  drag->setMimeData(mime);
  const Qt::DropAction action = drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
  // A move to another widget removes the text here; a move within the pane was done by the drop.
  if (action == Qt::MoveAction && drag->target() != memo_->viewport() && drag->target() != memo_) {
    if (editor_.selectionStart() == from && editor_.selectionEnd() == to) deleteSelection();
  }
  memo_->setDropCaret(-1);
}

void MemoInput::dragEnter(QDragEnterEvent *e) {
  if (hasPaneText(e->mimeData()))
    e->acceptProposedAction();
  else
    e->ignore();
}

void MemoInput::dragMove(QDragMoveEvent *e) {
  if (!hasPaneText(e->mimeData())) return e->ignore();
  mousePos_ = e->position().toPoint();
  const TextPos at = memo_->PositionAt(mousePos_);
  memo_->setDropCaret(at);
  // Inside the dragged selection there is nowhere to drop.
  if (e->source() == memo_ && at > editor_.selectionStart() && at < editor_.selectionEnd())
    e->ignore();
  else
    e->acceptProposedAction();
}

void MemoInput::dragLeave() { memo_->setDropCaret(-1); }

void MemoInput::drop(QDropEvent *e) {
  const TextPos at = memo_->PositionAt(e->position().toPoint());
  memo_->setDropCaret(-1);
  const bool move = e->source() == memo_ && e->dropAction() == Qt::MoveAction;
  if (!move) {
    // Text put in at the drop point, as a paste puts it.
    std::optional<PaneSource> source = paneSourceOf(e->mimeData(), editor_.encoding());
    editor_.breakMerge();
    // An error is reported here, as a paste's is.
    bool putInto = !source;
    if (source) RunHandlerAlways([&] { putInto = putIn(std::move(*source), at, at, true); });
    if (!source) {
      editor_.select(at, at);
    } else if (!putInto) {
      e->ignore();
      return;
    }
    editor_.select(at, editor_.caret());
    e->acceptProposedAction();
    editor_.breakMerge();
    memo_->setFocus(Qt::MouseFocusReason);
    return;
  }
  // A move inside the pane: the selection taken out and put in at the drop point, one edit
  // (a long one made on a worker, as a paste is).
  editor_.breakMerge();
  bool moved = false;
  if (!ranToEnd([&] { moved = editor_.moveText(editor_.selectionStart(), editor_.selectionEnd(), at, kPasting); }) ||
      !moved) {
    e->ignore();
    return;
  }
  e->setDropAction(Qt::MoveAction);
  editor_.breakMerge();
  memo_->setFocus(Qt::MouseFocusReason);
}
