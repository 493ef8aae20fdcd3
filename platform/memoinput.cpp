// The text pane's input: keys, the mouse, the clipboard, drag and drop, the context menu
// and input methods.
#include <QApplication>
#include <QClipboard>
#include <QDrag>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextBoundaryFinder>
#include <QWheelEvent>

#include "platform/memo.h"
#include "platform/panefont.h"

namespace {

// The pane's own format on the clipboard: the exact bytes and their encoding, so text
// copied within the program keeps every byte (malformed UTF-8, say).
const QString kBytesMime = QStringLiteral("application/x-kvarnel-bytes");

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

// A primary selection that is read only when another program asks for it, so selecting
// a hundred megabytes does not copy them.
class LazySelection : public QMimeData {
 public:
  LazySelection(const TMemo *memo, TextPos from, TextPos to) : memo_(memo), from_(from), to_(to) {}
  QStringList formats() const override { return {QStringLiteral("text/plain")}; }
  bool hasFormat(const QString &mime) const override { return formats().contains(mime); }

 protected:
  QVariant retrieveData(const QString &mime, QMetaType) const override {
    if (!memo_ || mime != QLatin1String("text/plain")) return {};
    return memo_->Buffer().text(from_, std::min<TextPos>(to_, memo_->Buffer().size()));
  }

 private:
  QPointer<const TMemo> memo_;
  TextPos from_;
  TextPos to_;
};

}  // namespace

// --- Keys --------------------------------------------------------------------------------

bool TMemo::event(QEvent *e) {
  if (e->type() == QEvent::ShortcutOverride) {
    // The keys the pane handles itself are not taken as shortcuts elsewhere.
    auto *key = static_cast<QKeyEvent *>(e);
    const Qt::KeyboardModifiers m = key->modifiers() & ~Qt::KeypadModifier;
    const bool ctrl = m & Qt::ControlModifier;
    if (isTextKey(key) || key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Cut) ||
        key->matches(QKeySequence::Paste) || key->matches(QKeySequence::Undo) || key->matches(QKeySequence::Redo) ||
        key->matches(QKeySequence::SelectAll) ||
        (ctrl && (key->key() == Qt::Key_Left || key->key() == Qt::Key_Right || key->key() == Qt::Key_Home ||
                  key->key() == Qt::Key_End || key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Delete ||
                  key->key() == Qt::Key_Insert || key->key() == Qt::Key_Y || key->key() == Qt::Key_Z))) {
      e->accept();
      return true;
    }
  }
  return QAbstractScrollArea::event(e);
}

void TMemo::keyPressEvent(QKeyEvent *e) {
  const Qt::KeyboardModifiers m = e->modifiers() & ~(Qt::KeypadModifier | Qt::GroupSwitchModifier);
  const bool ctrl = m & Qt::ControlModifier;
  const bool shift = m & Qt::ShiftModifier;
  const bool alt = m & Qt::AltModifier;
  const Move how = shift ? Move::Select : Move::Keep;
  const int key = e->key();

  // Clipboard and history, by the platform's keys and the classic ones.
  if (e->matches(QKeySequence::Copy) || (ctrl && !shift && key == Qt::Key_Insert)) return Copy();
  if (e->matches(QKeySequence::Cut) || (shift && !ctrl && key == Qt::Key_Delete)) return Cut();
  if (e->matches(QKeySequence::Paste) || (shift && !ctrl && key == Qt::Key_Insert)) return Paste();
  if (e->matches(QKeySequence::Undo) || (ctrl && !shift && key == Qt::Key_Z)) return Undo();
  if (e->matches(QKeySequence::Redo) || (ctrl && key == Qt::Key_Y) || (ctrl && shift && key == Qt::Key_Z))
    return Redo();
  if (e->matches(QKeySequence::SelectAll)) return SelectAll();

  // A selection collapses to its edge when the caret moves without Shift.
  auto collapseOr = [&](TextPos edge, TextPos moved) { return !shift && hasSelection() ? edge : moved; };
  const std::int64_t line = text_.lineOf(caret_);
  switch (key) {
    case Qt::Key_Left:
      if (alt) break;
      moveCaret(ctrl ? text_.wordLeft(caret_) : collapseOr(selectionStart(), prevStop(caret_)), how);
      return;
    case Qt::Key_Right:
      if (alt) break;
      moveCaret(ctrl ? text_.wordRight(caret_) : collapseOr(selectionEnd(), nextStop(caret_)), how);
      return;
    case Qt::Key_Up:
      if (alt) break;
      if (ctrl) {
        setFirstLine(firstLine_ - 1);
        return;
      }
      moveCaret(verticalMove(-1), how, true);
      return;
    case Qt::Key_Down:
      if (alt) break;
      if (ctrl) {
        setFirstLine(firstLine_ + 1);
        return;
      }
      moveCaret(verticalMove(1), how, true);
      return;
    case Qt::Key_Home:
      moveCaret(ctrl ? 0 : text_.lineStart(line), how);
      return;
    case Qt::Key_End:
      moveCaret(ctrl ? text_.size() : text_.lineEnd(line), how);
      return;
    case Qt::Key_PageUp:
    case Qt::Key_PageDown: {
      const std::int64_t page = std::max<std::int64_t>(1, visibleLines() - 1) * (key == Qt::Key_PageUp ? -1 : 1);
      const std::int64_t target = verticalMove(page);
      setFirstLine(firstLine_ + page);
      moveCaret(target, how, true);
      return;
    }
    case Qt::Key_Backspace:
      if (hasSelection()) return DeleteSelection();
      if (caret_ == 0) return;
      userEdit(ctrl ? text_.wordLeft(caret_) : text_.prevStop(caret_), caret_, {}, EditHistory::Kind::Deleting);
      return;
    case Qt::Key_Delete:
      if (hasSelection()) return DeleteSelection();
      if (caret_ == text_.size()) return;
      userEdit(caret_, ctrl ? text_.wordRight(caret_) : text_.nextStop(caret_), {}, EditHistory::Kind::Deleting);
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (ctrl || alt) break;
      insertAsUser(QStringLiteral("\r\n"));
      return;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      e->ignore();  // Tab moves the focus; it is never typed
      return;
    default:
      break;
  }
  if (isTextKey(e)) {
    insertAsUser(e->text());
    return;
  }
  e->ignore();
}

// --- Input methods ---------------------------------------------------------------------

void TMemo::inputMethodEvent(QInputMethodEvent *e) {
  const bool hadPreedit = !preedit_.isEmpty();
  preedit_ = e->preeditString();
  if (!e->commitString().isEmpty() || e->replacementLength() > 0) {
    TextPos from = selectionStart();
    TextPos to = selectionEnd();
    if (e->replacementStart() != 0 || e->replacementLength() != 0) {
      const std::int64_t caretUnit = text_.utf16Offset(caret_);
      from = text_.posOfUtf16(caretUnit + e->replacementStart());
      to = text_.posOfUtf16(caretUnit + e->replacementStart() + e->replacementLength());
    }
    userEdit(from, to, encodeForPane(e->commitString(), Encoding()), EditHistory::Kind::Typing);
  }
  if (hadPreedit || !preedit_.isEmpty()) {
    viewport()->update();
    updateMicroFocus();
  }
  e->accept();
}

QVariant TMemo::inputMethodQuery(Qt::InputMethodQuery query) const {
  // The text around the caret is its line, cut to a window around the caret on a long one.
  const std::int64_t line = text_.lineOf(caret_);
  constexpr TextPos kWindow = 4096;
  const TextPos from = std::max(text_.lineStart(line), text_.stopAtOrBefore(caret_ - kWindow));
  const TextPos to = std::min(text_.lineEnd(line), text_.stopAtOrBefore(caret_ + kWindow));
  const std::int64_t base = text_.utf16Offset(from);
  switch (query) {
    case Qt::ImEnabled:
      return isEnabled();
    case Qt::ImCursorRectangle:
    case Qt::ImAnchorRectangle: {
      QRect r = CharacterRect(query == Qt::ImCursorRectangle ? caret_ : anchor_);
      r.setWidth(1);
      return QRect(viewport()->mapTo(this, r.topLeft()), r.size());
    }
    case Qt::ImFont:
      return font();
    case Qt::ImCursorPosition:
      return int(text_.utf16Offset(std::clamp(caret_, from, to)) - base);
    case Qt::ImAnchorPosition:
      return int(text_.utf16Offset(std::clamp(anchor_, from, to)) - base);
    case Qt::ImSurroundingText:
      return text_.text(from, to);
    case Qt::ImCurrentSelection:
      return selectedText().left(kWindow);
    case Qt::ImMaximumTextLength:
      return QVariant();
    case Qt::ImHints:
      return int(Qt::ImhMultiLine);
    case Qt::ImReadOnly:
      return false;
    default:
      return QAbstractScrollArea::inputMethodQuery(query);
  }
}

// --- Clipboard -----------------------------------------------------------------------------

QMimeData *TMemo::mimeFor(TextPos from, TextPos to) const {
  auto *mime = new QMimeData;
  mime->setText(text_.text(from, to));
  QByteArray exact(1, Encoding() == TextEncoding::Utf8 ? 'u' : 'w');
  const std::string bytes = text_.bytes(from, to);
  exact.append(bytes.data(), qsizetype(bytes.size()));
  mime->setData(kBytesMime, exact);
  return mime;
}

void TMemo::Copy() const {
  if (!hasSelection()) return;
  QApplication::clipboard()->setMimeData(mimeFor(selectionStart(), selectionEnd()));
}

void TMemo::Cut() {
  if (!hasSelection()) return;
  Copy();
  DeleteSelection();
}

void TMemo::Paste() {
  const QMimeData *mime = QApplication::clipboard()->mimeData();
  if (!mime) return;
  history_.breakMerge();
  // Bytes copied from a pane of the same encoding come back exactly.
  const QByteArray exact = mime->data(kBytesMime);
  if (!exact.isEmpty() && exact.at(0) == (Encoding() == TextEncoding::Utf8 ? 'u' : 'w')) {
    userEdit(selectionStart(), selectionEnd(), std::string_view(exact.constData() + 1, std::size_t(exact.size() - 1)),
             EditHistory::Kind::Other);
  } else if (mime->hasText()) {
    insertAsUser(mime->text(), EditHistory::Kind::Other);
  }
  history_.breakMerge();
}

void TMemo::setPrimarySelection() {
  QClipboard *clipboard = QApplication::clipboard();
  if (!clipboard->supportsSelection() || !hasSelection()) return;
  clipboard->setMimeData(new LazySelection(this, selectionStart(), selectionEnd()), QClipboard::Selection);
}

void TMemo::pasteFromPrimary(TextPos at) {
  QClipboard *clipboard = QApplication::clipboard();
  if (!clipboard->supportsSelection()) return;
  const QString text = clipboard->text(QClipboard::Selection);
  if (text.isEmpty()) return;
  anchor_ = caret_ = at;
  history_.breakMerge();
  insertAsUser(text, EditHistory::Kind::Other);
  history_.breakMerge();
}

// --- The mouse -----------------------------------------------------------------------------

void TMemo::mousePressEvent(QMouseEvent *e) {
  const QPoint point = e->position().toPoint();
  const TextPos pos = PositionAt(point);
  mousePos_ = point;
  if (e->button() == Qt::MiddleButton) {
    pasteFromPrimary(pos);
    return;
  }
  if (e->button() != Qt::LeftButton) {
    if (e->button() == Qt::RightButton && !(pos >= selectionStart() && pos < selectionEnd()))
      moveCaret(pos, Move::Keep);
    return;
  }
  // A third click soon after a double click picks the line.
  if (tripleClick_.isActive() &&
      (point - lastPress_).manhattanLength() < QApplication::styleHints()->startDragDistance()) {
    tripleClick_.stop();
    const std::int64_t line = text_.lineOf(pos);
    const TextPos end = line + 1 < text_.lineCount() ? text_.lineStart(line + 1) : text_.size();
    clickRange_ = {text_.lineStart(line), end};
    selectBy_ = SelectBy::Line;
    anchor_ = clickRange_.first;
    moveCaret(clickRange_.second, Move::Select);
    anchor_ = clickRange_.first;
    selectingByMouse_ = true;
    return;
  }
  lastPress_ = point;
  if (hasSelection() && pos >= selectionStart() && pos < selectionEnd() && !(e->modifiers() & Qt::ShiftModifier)) {
    mayStartDrag_ = true;  // a press on the selection may start dragging it
    return;
  }
  selectBy_ = SelectBy::Char;
  selectingByMouse_ = true;
  moveCaret(pos, (e->modifiers() & Qt::ShiftModifier) ? Move::Select : Move::Keep);
}

void TMemo::mouseDoubleClickEvent(QMouseEvent *e) {
  if (e->button() != Qt::LeftButton) return;
  const QPoint point = e->position().toPoint();
  lastPress_ = point;
  tripleClick_.start(QApplication::doubleClickInterval(), this);
  clickRange_ = text_.wordAt(PositionAt(point));
  selectBy_ = SelectBy::Word;
  mayStartDrag_ = false;
  anchor_ = clickRange_.first;
  moveCaret(clickRange_.second, Move::Select);
  anchor_ = clickRange_.first;
  selectingByMouse_ = true;
}

void TMemo::mouseMoveEvent(QMouseEvent *e) {
  mousePos_ = e->position().toPoint();
  if (mayStartDrag_ && (e->buttons() & Qt::LeftButton)) {
    if ((mousePos_ - lastPress_).manhattanLength() >= QApplication::startDragDistance()) {
      mayStartDrag_ = false;
      startDrag();
    }
    return;
  }
  if (!selectingByMouse_ || !(e->buttons() & Qt::LeftButton)) return;
  const QRect area = viewport()->rect();
  if (!area.contains(mousePos_)) {
    if (!autoScroll_.isActive()) autoScroll_.start(50, this);
  } else {
    autoScroll_.stop();
  }
  autoScroll();
}

void TMemo::autoScroll() {
  const QRect area = viewport()->rect();
  if (mousePos_.y() < area.top()) setFirstLine(firstLine_ - 1 - (area.top() - mousePos_.y()) / lineHeight());
  if (mousePos_.y() > area.bottom()) setFirstLine(firstLine_ + 1 + (mousePos_.y() - area.bottom()) / lineHeight());
  if (mousePos_.x() < area.left()) setXOffset(xOffset_ - 4 - (area.left() - mousePos_.x()));
  if (mousePos_.x() > area.right()) setXOffset(xOffset_ + 4 + (mousePos_.x() - area.right()));
  TextPos pos = PositionAt(mousePos_);
  if (selectBy_ == SelectBy::Word || selectBy_ == SelectBy::Line) {
    std::pair<TextPos, TextPos> range;
    if (selectBy_ == SelectBy::Word) {
      range = text_.wordAt(pos);
    } else {
      const std::int64_t line = text_.lineOf(pos);
      range = {text_.lineStart(line), line + 1 < text_.lineCount() ? text_.lineStart(line + 1) : text_.size()};
    }
    if (pos < clickRange_.first) {
      anchor_ = clickRange_.second;
      pos = range.first;
    } else {
      anchor_ = clickRange_.first;
      pos = std::max(range.second, clickRange_.second);
    }
  }
  if (pos != caret_) moveCaret(pos, Move::Select);
}

void TMemo::mouseReleaseEvent(QMouseEvent *e) {
  autoScroll_.stop();
  if (e->button() == Qt::LeftButton) {
    if (mayStartDrag_) {
      // A click on the selection without a drag puts the caret there.
      mayStartDrag_ = false;
      moveCaret(PositionAt(e->position().toPoint()), Move::Keep);
    }
    if (selectingByMouse_) setPrimarySelection();
    selectingByMouse_ = false;
  }
}

void TMemo::wheelEvent(QWheelEvent *e) {
  QPoint delta = e->angleDelta();
  if (e->modifiers() & Qt::ShiftModifier) delta = QPoint(delta.y(), delta.x());
  const int lines = QApplication::wheelScrollLines();
  if (delta.y() != 0) setFirstLine(firstLine_ - std::int64_t(delta.y()) * lines / 120);
  if (delta.x() != 0) setXOffset(xOffset_ - std::int64_t(delta.x()) * lines * lineHeight() / 120);
  e->accept();
}

// --- The context menu ------------------------------------------------------------------------

QMenu *TMemo::createContextMenu() {
  auto *menu = new QMenu(this);
  const bool sel = hasSelection();
  const QMimeData *clip = QApplication::clipboard()->mimeData();
  const bool canPaste = clip && (clip->hasText() || clip->hasFormat(kBytesMime));
  auto add = [&](const QString &text, QKeySequence::StandardKey key, bool enabled, auto slot) {
    QAction *a = menu->addAction(text, this, slot);
    a->setShortcut(QKeySequence(key));
    a->setShortcutVisibleInContextMenu(true);
    a->setEnabled(enabled);
    return a;
  };
  add(QStringLiteral("&Undo"), QKeySequence::Undo, CanUndo(), [this] { Undo(); });
  add(QStringLiteral("&Redo"), QKeySequence::Redo, CanRedo(), [this] { Redo(); });
  menu->addSeparator();
  add(QStringLiteral("Cu&t"), QKeySequence::Cut, sel, [this] { Cut(); });
  add(QStringLiteral("&Copy"), QKeySequence::Copy, sel, [this] { Copy(); });
  add(QStringLiteral("&Paste"), QKeySequence::Paste, canPaste, [this] { Paste(); });
  add(QStringLiteral("Delete"), QKeySequence::Delete, sel, [this] { DeleteSelection(); });
  menu->addSeparator();
  add(QStringLiteral("Select All"), QKeySequence::SelectAll, !text_.empty(), [this] { SelectAll(); });
  return menu;
}

void TMemo::contextMenuEvent(QContextMenuEvent *e) {
  QMenu *menu = createContextMenu();
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // Asked for from the keyboard, the menu opens at the caret.
  QPoint at = e->globalPos();
  if (e->reason() == QContextMenuEvent::Keyboard) {
    const QRect caret = CharacterRect(caret_);
    if (!caret.isNull() && viewport()->rect().contains(caret.bottomLeft()))
      at = viewport()->mapToGlobal(caret.bottomLeft());
  }
  menu->popup(at);
}

// --- Drag and drop ---------------------------------------------------------------------------

void TMemo::startDrag() {
  const TextPos from = selectionStart();
  const TextPos to = selectionEnd();
  auto *drag = new QDrag(this);
  drag->setMimeData(mimeFor(from, to));
  const Qt::DropAction action = drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
  // A move to another widget removes the text here; a move within the pane was done by the drop.
  if (action == Qt::MoveAction && drag->target() != viewport() && drag->target() != this) {
    if (selectionStart() == from && selectionEnd() == to) DeleteSelection();
  }
  dropCaret_ = -1;
  viewport()->update();
}

void TMemo::dragEnterEvent(QDragEnterEvent *e) {
  if (e->mimeData()->hasText() || e->mimeData()->hasFormat(kBytesMime))
    e->acceptProposedAction();
  else
    e->ignore();
}

void TMemo::dragMoveEvent(QDragMoveEvent *e) {
  if (!(e->mimeData()->hasText() || e->mimeData()->hasFormat(kBytesMime))) return e->ignore();
  mousePos_ = e->position().toPoint();
  dropCaret_ = PositionAt(mousePos_);
  // Inside the dragged selection there is nowhere to drop.
  if (e->source() == this && dropCaret_ > selectionStart() && dropCaret_ < selectionEnd()) {
    e->ignore();
  } else {
    e->acceptProposedAction();
  }
  viewport()->update();
}

void TMemo::dragLeaveEvent(QDragLeaveEvent *) {
  dropCaret_ = -1;
  viewport()->update();
}

void TMemo::dropEvent(QDropEvent *e) {
  const TextPos at = PositionAt(e->position().toPoint());
  dropCaret_ = -1;
  const QMimeData *mime = e->mimeData();
  const QByteArray exact = mime->data(kBytesMime);
  std::string bytes;
  if (!exact.isEmpty() && exact.at(0) == (Encoding() == TextEncoding::Utf8 ? 'u' : 'w'))
    bytes.assign(exact.constData() + 1, std::size_t(exact.size() - 1));
  else
    bytes = encodeForPane(mime->text(), Encoding());
  history_.breakMerge();
  const bool within = e->source() == this;
  if (within && e->dropAction() == Qt::MoveAction) {
    // A move inside the pane: take the text out, then put it in at the drop point.
    const TextPos from = selectionStart();
    const TextPos to = selectionEnd();
    if (at >= from && at <= to) {
      e->ignore();
      viewport()->update();
      return;
    }
    // One edit, so one undo takes the move back: the stretch between the old and the new
    // place is rewritten with the moved text on its other side.
    const std::string between = at > to ? text_.bytes(to, at) : text_.bytes(at, from);
    const TextPos target = at > to ? at - (to - from) : at;
    if (at > to) {
      anchor_ = caret_ = from;
      userEdit(from, at, between + bytes, EditHistory::Kind::Other);
    } else {
      anchor_ = caret_ = at;
      userEdit(at, to, bytes + between, EditHistory::Kind::Other);
    }
    anchor_ = target;
    caret_ = target + TextPos(bytes.size());
    viewport()->update();
    selectionChanged();
    e->setDropAction(Qt::MoveAction);
  } else {
    anchor_ = caret_ = at;
    userEdit(at, at, bytes, EditHistory::Kind::Other);
    anchor_ = at;
    selectionChanged();
    e->acceptProposedAction();
  }
  history_.breakMerge();
  setFocus(Qt::MouseFocusReason);
  viewport()->update();
}
