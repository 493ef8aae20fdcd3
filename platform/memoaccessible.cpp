#include "platform/memoaccessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QScrollBar>
#include <algorithm>
#include <climits>

#include "platform/memo.h"

namespace {

// The most UTF-16 units one answer carries: a line of a hundred megabytes is answered in
// part, around the offset asked for, not sent whole over the bus.
constexpr std::int64_t kMostUnits = std::int64_t(1) << 20;

int toInt(std::int64_t v) { return int(std::clamp<std::int64_t>(v, 0, INT_MAX)); }

class MemoAccessible : public QAccessibleWidget,
                       public QAccessibleTextInterface,
                       public QAccessibleEditableTextInterface {
 public:
  explicit MemoAccessible(TMemo *memo) : QAccessibleWidget(memo, QAccessible::EditableText) {}

  void *interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface *>(this);
    if (type == QAccessible::EditableTextInterface) return static_cast<QAccessibleEditableTextInterface *>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.editable = true;
    s.multiLine = true;
    s.selectableText = true;
    return s;
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return text(0, toInt(std::min(buffer().utf16Size(), kMostUnits)));
    return QAccessibleWidget::text(t);
  }

  void setText(QAccessible::Text t, const QString &text) override {
    if (t != QAccessible::Value) return QAccessibleWidget::setText(t, text);
    memo()->ReplaceAsUser(0, buffer().size(), text);
  }

  // --- QAccessibleTextInterface ---
  void selection(int index, int *startOffset, int *endOffset) const override {
    *startOffset = *endOffset = 0;
    if (index != 0 || memo()->Anchor() == memo()->Caret()) return;
    *startOffset = unitOf(std::min(memo()->Anchor(), memo()->Caret()));
    *endOffset = unitOf(std::max(memo()->Anchor(), memo()->Caret()));
  }
  int selectionCount() const override { return memo()->Anchor() != memo()->Caret() ? 1 : 0; }
  void addSelection(int startOffset, int endOffset) override { setSelection(0, startOffset, endOffset); }
  void removeSelection(int index) override {
    if (index == 0) memo()->SetSelection(memo()->Caret(), memo()->Caret());
  }
  void setSelection(int index, int startOffset, int endOffset) override {
    if (index != 0) return;
    memo()->SetSelection(posOf(startOffset), posOf(endOffset));
  }
  int cursorPosition() const override { return unitOf(memo()->Caret()); }
  void setCursorPosition(int position) override {
    const TextPos pos = posOf(position);
    memo()->SetSelection(pos, pos);
  }
  QString text(int startOffset, int endOffset) const override {
    const std::int64_t from = std::max(0, startOffset);
    const std::int64_t to = std::min<std::int64_t>(std::max(startOffset, endOffset), from + kMostUnits);
    return buffer().text(buffer().posOfUtf16(from), buffer().posOfUtf16(to));
  }
  int characterCount() const override { return toInt(buffer().utf16Size()); }
  QRect characterRect(int offset) const override {
    const QRect r = memo()->CharacterRect(posOf(offset));
    if (r.isNull()) return QRect();
    return QRect(memo()->viewport()->mapToGlobal(r.topLeft()), r.size());
  }
  int offsetAtPoint(const QPoint &point) const override {
    const QPoint local = memo()->viewport()->mapFromGlobal(point);
    if (!memo()->viewport()->rect().contains(local)) return -1;
    return unitOf(memo()->PositionAt(local));
  }
  void scrollToSubstring(int startIndex, int endIndex) override {
    memo()->SetSelection(posOf(endIndex), posOf(endIndex));
    memo()->SetSelection(posOf(startIndex), posOf(startIndex));
  }
  QString attributes(int offset, int *startOffset, int *endOffset) const override {
    *startOffset = 0;
    *endOffset = characterCount();
    Q_UNUSED(offset);
    return QString();
  }
  QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int *startOffset,
                       int *endOffset) const override {
    const auto [from, to] = range(offset, boundary);
    *startOffset = unitOf(from);
    *endOffset = unitOf(to);
    return buffer().text(from, to);
  }
  QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int *startOffset,
                           int *endOffset) const override {
    const auto at = range(offset, boundary);
    if (at.first == 0) {
      *startOffset = *endOffset = 0;
      return QString();
    }
    const auto [from, to] = range(unitOf(at.first) - 1, boundary);
    *startOffset = unitOf(from);
    *endOffset = unitOf(to);
    return buffer().text(from, to);
  }
  QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int *startOffset,
                          int *endOffset) const override {
    const auto at = range(offset, boundary);
    if (at.second >= buffer().size()) {
      *startOffset = *endOffset = characterCount();
      return QString();
    }
    const auto [from, to] = range(unitOf(at.second), boundary);
    *startOffset = unitOf(from);
    *endOffset = unitOf(to);
    return buffer().text(from, to);
  }

  // --- QAccessibleEditableTextInterface ---
  void deleteText(int startOffset, int endOffset) override {
    memo()->ReplaceAsUser(posOf(startOffset), posOf(endOffset), QString());
  }
  void insertText(int offset, const QString &text) override {
    const TextPos pos = posOf(offset);
    memo()->ReplaceAsUser(pos, pos, text);
  }
  void replaceText(int startOffset, int endOffset, const QString &text) override {
    memo()->ReplaceAsUser(posOf(startOffset), posOf(endOffset), text);
  }

 private:
  TMemo *memo() const { return static_cast<TMemo *>(object()); }
  const TextBuffer &buffer() const { return memo()->Buffer(); }
  int unitOf(TextPos pos) const { return toInt(buffer().utf16Offset(pos)); }
  TextPos posOf(int offset) const { return buffer().posOfUtf16(std::max(0, offset)); }

  // The piece of text around a UTF-16 offset that a boundary type picks, in bytes.
  std::pair<TextPos, TextPos> range(int offset, QAccessible::TextBoundaryType boundary) const {
    const TextBuffer &b = buffer();
    const TextPos pos = posOf(offset);
    switch (boundary) {
      case QAccessible::CharBoundary: {
        if (pos >= b.size()) return {b.size(), b.size()};
        return {pos, pos + b.charAt(pos).bytes};
      }
      case QAccessible::WordBoundary:
        return b.wordAt(pos);
      case QAccessible::NoBoundary:
        return {0, b.posOfUtf16(kMostUnits)};
      case QAccessible::SentenceBoundary:
      case QAccessible::ParagraphBoundary:
      case QAccessible::LineBoundary:
      default: {
        const std::int64_t line = b.lineOf(pos);
        TextPos from = b.lineStart(line);
        TextPos to = line + 1 < b.lineCount() ? b.lineStart(line + 1) : b.size();
        // A huge line is answered with the part around the offset.
        const std::int64_t unit = b.utf16Offset(pos);
        if (b.utf16Offset(to) - b.utf16Offset(from) > kMostUnits) {
          from = std::max(from, b.posOfUtf16(std::max<std::int64_t>(0, unit - kMostUnits / 2)));
          to = std::min(to, b.posOfUtf16(b.utf16Offset(from) + kMostUnits));
        }
        return {from, to};
      }
    }
  }
};

QAccessibleInterface *memoFactory(const QString &className, QObject *object) {
  if (className == QLatin1String("TMemo") && object && object->isWidgetType())
    return new MemoAccessible(static_cast<TMemo *>(object));
  return nullptr;
}

QString capped(const TextBuffer &b, TextPos from, TextPos to) {
  const std::int64_t start = b.utf16Offset(from);
  return b.text(from, std::min(to, b.posOfUtf16(start + kMostUnits)));
}

}  // namespace

void installMemoAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(memoFactory);
    return true;
  }();
  Q_UNUSED(installed);
}

AccessibleChange accessibleChangeBegin(const TMemo *memo, TextPos from, TextPos to) {
  if (!QAccessible::isActive()) return {};
  const TextBuffer &b = memo->Buffer();
  return {true, b.utf16Offset(from), capped(b, from, to)};
}

void accessibleChangeEnd(TMemo *memo, const AccessibleChange &change, TextPos from, TextPos to) {
  if (!change.active || !QAccessible::isActive()) return;
  const QString inserted = capped(memo->Buffer(), from, to);
  const int position = toInt(change.unit);
  if (!change.removed.isEmpty() && !inserted.isEmpty()) {
    QAccessibleTextUpdateEvent event(memo, position, change.removed, inserted);
    QAccessible::updateAccessibility(&event);
  } else if (!change.removed.isEmpty()) {
    QAccessibleTextRemoveEvent event(memo, position, change.removed);
    QAccessible::updateAccessibility(&event);
  } else if (!inserted.isEmpty()) {
    QAccessibleTextInsertEvent event(memo, position, inserted);
    QAccessible::updateAccessibility(&event);
  }
}

void notifyAccessibleCaret(TMemo *memo) {
  if (!QAccessible::isActive()) return;
  QAccessibleTextCursorEvent event(memo, toInt(memo->Buffer().utf16Offset(memo->Caret())));
  QAccessible::updateAccessibility(&event);
}

void notifyAccessibleSelection(TMemo *memo) {
  if (!QAccessible::isActive()) return;
  const TextBuffer &b = memo->Buffer();
  const TextPos from = std::min(memo->Anchor(), memo->Caret());
  const TextPos to = std::max(memo->Anchor(), memo->Caret());
  QAccessibleTextSelectionEvent event(memo, toInt(b.utf16Offset(from)), toInt(b.utf16Offset(to)));
  event.setCursorPosition(toInt(b.utf16Offset(memo->Caret())));
  QAccessible::updateAccessibility(&event);
}
