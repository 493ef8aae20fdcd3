#include "platform/edit.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <algorithm>
#include <limits>

#include "platform/dialogs.h"

TEdit::TEdit(QWidget *parent) : QLineEdit(parent) { setMaxLength(std::numeric_limits<int>::max()); }

QString TEdit::TooLongNotice() const {
  return QStringLiteral("Текст не вставлен: в поле помещается не больше %1 символов.")
      .arg(QLocale(QLocale::Russian).toString(maxLength()));
}

bool TEdit::fits(const QString &text, qsizetype replaced) {
  if (this->text().size() - replaced + text.size() <= maxLength()) return true;
  ShowMessage(TooLongNotice());
  return false;
}

void TEdit::keyPressEvent(QKeyEvent *event) {
  if (event->matches(QKeySequence::Paste) && !isReadOnly()) {
    // Ctrl+Shift+Insert pastes the selection where the system has one, as the line edit does.
    const bool selection = event->key() == Qt::Key_Insert &&
                           event->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier) &&
                           QGuiApplication::clipboard()->supportsSelection();
    const QString text = QGuiApplication::clipboard()->text(selection ? QClipboard::Selection : QClipboard::Clipboard);
    if (!selectionFits(text)) {
      event->accept();
      return;
    }
  }
  QLineEdit::keyPressEvent(event);
}

void TEdit::contextMenuEvent(QContextMenuEvent *event) {
  QMenu *menu = createStandardContextMenu();
  if (!menu) return;
  // The menu's paste entry is the one connected to the line edit's paste (by name in some
  // versions of Qt, by member in others).
  for (QAction *action : menu->actions()) {
    const bool byName = disconnect(action, SIGNAL(triggered()), this, SLOT(paste()));
    const bool byMember = disconnect(action, &QAction::triggered, this, &QLineEdit::paste);
    if (!byName && !byMember) continue;
    connect(action, &QAction::triggered, this, [this] {
      if (selectionFits(QGuiApplication::clipboard()->text())) QLineEdit::paste();
    });
  }
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}

void TEdit::mouseReleaseEvent(QMouseEvent *event) {
  // The middle button pastes the system's selection in place of none of the text.
  if (event->button() == Qt::MiddleButton && !isReadOnly() && QGuiApplication::clipboard()->supportsSelection() &&
      !fits(QGuiApplication::clipboard()->text(QClipboard::Selection), 0)) {
    event->accept();
    return;
  }
  QLineEdit::mouseReleaseEvent(event);
}

void TEdit::dropEvent(QDropEvent *event) {
  // A drop from elsewhere adds its text; one from this field only moves or copies its own.
  const QString text = event->mimeData() ? event->mimeData()->text() : QString();
  const bool moved = event->source() == this && event->dropAction() == Qt::MoveAction;
  if (!isReadOnly() && !fits(text, moved ? text.size() : 0)) {
    event->ignore();
    return;
  }
  QLineEdit::dropEvent(event);
}

void TEdit::inputMethodEvent(QInputMethodEvent *event) {
  // The commit takes the place of the selection and of the characters it says it replaces.
  const qsizetype replaced = selectedText().size() + std::max(0, event->replacementLength());
  if (!event->commitString().isEmpty() && !isReadOnly() && !fits(event->commitString(), replaced)) {
    event->accept();
    return;
  }
  QLineEdit::inputMethodEvent(event);
}
