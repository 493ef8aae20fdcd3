// The text pane: its text, the changes made to it, the caret and the drawing.
#include "platform/memo.h"

#include <langinfo.h>
#include <QAccessible>
#include <QApplication>
#include <QGlyphRun>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleHints>
#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "core/textformat.h"
#include "platform/memoaccessible.h"
#include "platform/panefont.h"

namespace {

// The space left of the text, in pixels.
constexpr int kMargin = 2;
// Scroll bar values stay well inside int.
constexpr std::int64_t kBarLimit = std::int64_t(1) << 30;

// A line slice is drawn up to this many characters, so that a line of zero-width
// characters cannot stall a paint.
constexpr int kMostCharsPerLine = 20000;

}  // namespace

TextEncoding systemTextEncoding() {
  const char *codeset = ::nl_langinfo(CODESET);
  const QByteArray name = QByteArray(codeset ? codeset : "").toUpper().replace("-", "");
  return name == "UTF8" ? TextEncoding::Utf8 : TextEncoding::Windows1251;
}

TMemo::TMemo(QWidget *parent)
    : QAbstractScrollArea(parent), Lines(&lines_), text_(TextEncoding::Windows1251), lines_(*this) {
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled);
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  viewport()->setCursor(Qt::IBeamCursor);
  viewport()->setAutoFillBackground(false);
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setFrameShape(QFrame::StyledPanel);
  fontChanged();
  installMemoAccessibility();
}

TMemo::~TMemo() = default;

QSize TMemo::sizeHint() const { return QSize(256, 192); }

// --- The text ----------------------------------------------------------------------------

QByteArray TMemo::Text() const {
  const std::string_view bytes = DocumentBytes();
  return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

std::string_view TMemo::DocumentBytes() const { return const_cast<TextBuffer &>(text_).contiguous(); }

void TMemo::SetText(const QByteArray &bytes) {
  std::string normalized = normalizeLineBreaks(std::string_view(bytes.constData(), std::size_t(bytes.size())));
  if (text_ == normalized) return;
  replaceAllByCode(std::move(normalized), Encoding());
  emit OnChange(this);
}

void TMemo::SetEncoding(TextEncoding encoding) {
  if (encoding == Encoding()) return;
  text_.setEncoding(encoding);
  afterChange(false);
}

void TMemo::replaceAllByCode(std::string &&bytes, TextEncoding encoding) {
  const AccessibleChange accessible = accessibleChangeBegin(this, 0, text_.size());
  text_.assign(std::move(bytes), encoding);
  history_.clear();
  anchor_ = caret_ = 0;
  preedit_.clear();
  firstLine_ = 0;
  xOffset_ = 0;
  accessibleChangeEnd(this, accessible, 0, text_.size());
  afterChange(false);
}

void TMemo::codeEdit(TextPos from, TextPos to, std::string_view bytes) {
  const AccessibleChange accessible = accessibleChangeBegin(this, from, to);
  const TextBuffer::Change change = text_.replace(from, to, bytes);
  history_.clear();
  auto shift = [&](TextPos p) {
    if (p <= change.from) return p;
    if (p < change.from + change.removed) return change.from;
    return p - change.removed + change.inserted;
  };
  anchor_ = shift(anchor_);
  caret_ = shift(caret_);
  accessibleChangeEnd(this, accessible, change.from, change.from + change.inserted);
  updateScrollBars();
  viewport()->update();
  updateMicroFocus();
}

void TMemo::userEdit(TextPos from, TextPos to, std::string_view bytes, EditHistory::Kind kind) {
  from = std::clamp<TextPos>(from, 0, text_.size());
  // What the buffer will replace, so the screen reader hears of what really changes.
  std::tie(from, to) = text_.replacedRange(from, std::max(to, from));
  if (from == to && bytes.empty()) return;
  const AccessibleChange accessible = accessibleChangeBegin(this, from, to);
  // Made and recorded at once: when memory runs out, neither has happened.
  const TextBuffer::Change change = history_.edit(text_, kind, from, to, bytes, {anchor_, caret_});
  anchor_ = caret_ = change.from + change.inserted;
  accessibleChangeEnd(this, accessible, change.from, caret_);
  afterChange(true);
}

void TMemo::insertAsUser(const QString &text, EditHistory::Kind kind) {
  const std::string bytes = encodeForPane(text, Encoding());
  if (bytes.empty() && !hasSelection()) return;
  userEdit(selectionStart(), selectionEnd(), bytes, kind);
}

void TMemo::ReplaceAsUser(TextPos from, TextPos to, const QString &text) {
  history_.breakMerge();
  userEdit(from, to, encodeForPane(text, Encoding()), EditHistory::Kind::Other);
  history_.breakMerge();
}

void TMemo::afterChange(bool raise) {
  wantedX_ = -1;
  updateScrollBars();
  ensureCaretVisible();
  viewport()->update();
  restartBlink();
  updateMicroFocus();
  notifyAccessibleCaret(this);
  if (raise) emit OnChange(this);
}

void TMemo::Undo() {
  const EditHistory::Step *step = history_.nextUndo();
  if (!step) return;
  const TextPos pos = step->pos;
  const TextPos restored = TextPos(step->removed.size());
  const AccessibleChange accessible = accessibleChangeBegin(this, pos, pos + TextPos(step->inserted.size()));
  const EditHistory::Selection s = history_.undo(text_);
  anchor_ = s.anchor;
  caret_ = s.caret;
  accessibleChangeEnd(this, accessible, pos, pos + restored);
  afterChange(true);
}

void TMemo::Redo() {
  const EditHistory::Step *step = history_.nextRedo();
  if (!step) return;
  const TextPos pos = step->pos;
  const TextPos redone = TextPos(step->inserted.size());
  const AccessibleChange accessible = accessibleChangeBegin(this, pos, pos + TextPos(step->removed.size()));
  const EditHistory::Selection s = history_.redo(text_);
  anchor_ = s.anchor;
  caret_ = s.caret;
  accessibleChangeEnd(this, accessible, pos, pos + redone);
  afterChange(true);
}

void TMemo::DeleteSelection() {
  if (!hasSelection()) return;
  history_.breakMerge();
  userEdit(selectionStart(), selectionEnd(), {}, EditHistory::Kind::Other);
}

// --- Caret and selection -----------------------------------------------------------------

void TMemo::SetSelection(TextPos anchor, TextPos caret) {
  anchor_ = text_.stopAtOrBefore(std::clamp<TextPos>(anchor, 0, text_.size()));
  caret_ = text_.stopAtOrBefore(std::clamp<TextPos>(caret, 0, text_.size()));
  history_.breakMerge();
  wantedX_ = -1;
  ensureCaretVisible();
  viewport()->update();
  restartBlink();
  updateMicroFocus();
  selectionChanged();
}

void TMemo::SelectAll() {
  anchor_ = 0;
  caret_ = text_.size();
  history_.breakMerge();
  viewport()->update();
  updateMicroFocus();
  selectionChanged();
  setPrimarySelection();
}

void TMemo::moveCaret(TextPos pos, Move how, bool keepColumn) {
  const Fixed wanted = keepColumn ? (wantedX_ >= 0 ? wantedX_ : caretX()) : -1;
  pos = std::clamp<TextPos>(pos, 0, text_.size());
  const bool selectionBefore = hasSelection();
  const TextPos changedFrom = std::min({caret_, anchor_, pos});
  const TextPos changedTo = std::max({caret_, anchor_, pos});
  const std::int64_t first = firstLine_;
  const std::int64_t x = xOffset_;
  caret_ = pos;
  if (how == Move::Keep) anchor_ = pos;
  wantedX_ = wanted;
  history_.breakMerge();
  ensureCaretVisible();
  // Without scrolling only the lines between the old and the new caret and selection change.
  if (firstLine_ == first && xOffset_ == x)
    updateLines(text_.lineOf(changedFrom), text_.lineOf(changedTo));
  else
    viewport()->update();
  restartBlink();
  updateMicroFocus();
  if (selectionBefore || hasSelection()) {
    selectionChanged();
    if (how == Move::Select && !selectingByMouse_) setPrimarySelection();
  }
  notifyAccessibleCaret(this);
}

void TMemo::updateLines(std::int64_t from, std::int64_t to) {
  const std::int64_t top = std::max<std::int64_t>(from - firstLine_, 0);
  const std::int64_t bottom = std::min<std::int64_t>(to - firstLine_, visibleLines() + 1);
  if (bottom < top) return;
  viewport()->update(QRect(0, int(top) * lineHeight(), viewport()->width(), int(bottom - top + 1) * lineHeight()));
}

const QTextLayout *TMemo::layoutOf(std::int64_t line) const { return layouts_.layout(text_, line, *font_); }

Fixed TMemo::xOf(TextPos pos) const {
  const std::int64_t line = text_.lineOf(pos);
  if (const QTextLayout *layout = layoutOf(line)) {
    const int unit = int(text_.utf16Offset(pos) - text_.utf16Offset(text_.lineStart(line)));
    return Fixed(std::llround(layout->lineAt(0).cursorToX(unit) * 64));
  }
  return text_.x(pos);
}

TextPos TMemo::posAtX(std::int64_t line, Fixed x) const {
  if (const QTextLayout *layout = layoutOf(line)) {
    const int unit = layout->lineAt(0).xToCursor(qreal(x) / 64, QTextLine::CursorBetweenCharacters);
    const TextPos pos = text_.posOfUtf16(text_.utf16Offset(text_.lineStart(line)) + unit);
    return std::min(pos, text_.lineEnd(line));
  }
  return text_.posAtX(line, x);
}

TextPos TMemo::nextStop(TextPos pos) const {
  const std::int64_t line = text_.lineOf(pos);
  if (pos < text_.lineEnd(line)) {
    if (const QTextLayout *layout = layoutOf(line)) {
      const std::int64_t base = text_.utf16Offset(text_.lineStart(line));
      const int next = layout->nextCursorPosition(int(text_.utf16Offset(pos) - base));
      return std::min(text_.posOfUtf16(base + next), text_.lineEnd(line));
    }
  }
  return text_.nextStop(pos);
}

TextPos TMemo::prevStop(TextPos pos) const {
  const std::int64_t line = text_.lineOf(pos);
  if (pos > text_.lineStart(line)) {
    if (const QTextLayout *layout = layoutOf(line)) {
      const std::int64_t base = text_.utf16Offset(text_.lineStart(line));
      const int prev = layout->previousCursorPosition(int(text_.utf16Offset(pos) - base));
      return text_.posOfUtf16(base + prev);
    }
  }
  return text_.prevStop(pos);
}

TextPos TMemo::verticalMove(std::int64_t lines) const {
  const std::int64_t line = std::clamp<std::int64_t>(text_.lineOf(caret_) + lines, 0, text_.lineCount() - 1);
  return posAtX(line, wantedX_ >= 0 ? wantedX_ : caretX());
}

QString TMemo::selectedText() const { return text_.text(selectionStart(), selectionEnd()); }

void TMemo::selectionChanged() { notifyAccessibleSelection(this); }

void TMemo::restartBlink() {
  caretShown_ = true;
  const int period = QApplication::cursorFlashTime();
  if (hasFocus() && period > 0)
    blink_.start(period / 2, this);
  else
    blink_.stop();
}

void TMemo::timerEvent(QTimerEvent *event) {
  if (event->timerId() == blink_.timerId()) {
    caretShown_ = !caretShown_;
    const std::int64_t row = text_.lineOf(caret_) - firstLine_;
    if (row >= 0 && row <= visibleLines()) {
      const std::int64_t x = xOf(caret_) / 64 - xOffset_ + kMargin;
      const int left = int(std::clamp<std::int64_t>(x - 2, -8, viewport()->width()));
      viewport()->update(
          QRect(left, int(row) * lineHeight(), preedit_.isEmpty() ? 5 : viewport()->width(), lineHeight()));
    }
  } else if (event->timerId() == autoScroll_.timerId()) {
    autoScroll();
  } else if (event->timerId() == tripleClick_.timerId()) {
    tripleClick_.stop();
  } else {
    QAbstractScrollArea::timerEvent(event);
  }
}

void TMemo::focusInEvent(QFocusEvent *event) {
  restartBlink();
  viewport()->update();
  QAbstractScrollArea::focusInEvent(event);
}

void TMemo::focusOutEvent(QFocusEvent *event) {
  blink_.stop();
  viewport()->update();
  QAbstractScrollArea::focusOutEvent(event);
}

bool TMemo::focusNextPrevChild(bool next) {
  // Tab moves the focus on, as in the other controls, instead of typing a tab.
  return QWidget::focusNextPrevChild(next);
}

// --- Geometry and scrolling --------------------------------------------------------------

void TMemo::changeEvent(QEvent *event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange) fontChanged();
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange) viewport()->update();
}

void TMemo::fontChanged() {
  auto font = std::make_unique<PaneFont>(this->font());
  layouts_.clear();
  text_.setAdvances(font->advances());
  font_ = std::move(font);
  updateScrollBars();
  viewport()->update();
  updateMicroFocus();
}

int TMemo::lineHeight() const { return font_->lineHeight(); }

std::int64_t TMemo::visibleLines() const { return std::max(1, viewport()->height() / lineHeight()); }

std::int64_t TMemo::firstLine() const { return firstLine_; }
std::int64_t TMemo::xOffset() const { return xOffset_; }

void TMemo::updateScrollBars() {
  adjustingBars_ = true;
  const std::int64_t lines = text_.lineCount();
  const std::int64_t vMax = std::max<std::int64_t>(0, lines - visibleLines());
  vScale_ = int(std::max<std::int64_t>(1, (vMax + kBarLimit - 1) / kBarLimit));
  QScrollBar *v = verticalScrollBar();
  v->setRange(0, int(vMax / vScale_));
  v->setPageStep(int(std::max<std::int64_t>(1, visibleLines() / vScale_)));
  v->setSingleStep(1);
  v->setEnabled(vMax > 0);
  firstLine_ = std::clamp<std::int64_t>(firstLine_, 0, vMax);
  v->setValue(int(firstLine_ / vScale_));

  const std::int64_t width = text_.maxLineWidth() / 64 + 2 * std::int64_t(kMargin) + 2;
  const std::int64_t hMax = std::max<std::int64_t>(0, width - viewport()->width());
  hScale_ = int(std::max<std::int64_t>(1, (hMax + kBarLimit - 1) / kBarLimit));
  QScrollBar *h = horizontalScrollBar();
  h->setRange(0, int(hMax / hScale_));
  h->setPageStep(std::max(1, viewport()->width() / hScale_));
  h->setSingleStep(std::max(1, font_->lineHeight() / hScale_));
  h->setEnabled(hMax > 0);
  xOffset_ = std::clamp<std::int64_t>(xOffset_, 0, std::max(hMax, xOffset_));
  h->setValue(int(xOffset_ / hScale_));
  adjustingBars_ = false;
}

void TMemo::scrollContentsBy(int, int) {
  if (adjustingBars_) return;
  const std::int64_t v = std::int64_t(verticalScrollBar()->value()) * vScale_;
  const std::int64_t h = std::int64_t(horizontalScrollBar()->value()) * hScale_;
  // Keep the exact offset while the bar's coarse value still stands for it.
  if (v / vScale_ != firstLine_ / vScale_) firstLine_ = v;
  if (h / hScale_ != xOffset_ / hScale_) xOffset_ = h;
  viewport()->update();
  updateMicroFocus();
}

void TMemo::setFirstLine(std::int64_t line) {
  const std::int64_t vMax = std::max<std::int64_t>(0, text_.lineCount() - visibleLines());
  line = std::clamp<std::int64_t>(line, 0, vMax);
  if (line == firstLine_) return;
  firstLine_ = line;
  adjustingBars_ = true;
  verticalScrollBar()->setValue(int(line / vScale_));
  adjustingBars_ = false;
  viewport()->update();
}

void TMemo::setXOffset(std::int64_t px) {
  px = std::max<std::int64_t>(0, px);
  if (px == xOffset_) return;
  xOffset_ = px;
  adjustingBars_ = true;
  if (horizontalScrollBar()->maximum() < int(px / hScale_)) updateScrollBars();
  horizontalScrollBar()->setValue(int(px / hScale_));
  adjustingBars_ = false;
  viewport()->update();
}

void TMemo::ensureCaretVisible() { ensureVisible(caret_); }

void TMemo::ensureVisible(TextPos pos) {
  const std::int64_t line = text_.lineOf(pos);
  const std::int64_t shown = visibleLines();
  if (line < firstLine_)
    setFirstLine(line);
  else if (line >= firstLine_ + shown)
    setFirstLine(line - shown + 1);

  const std::int64_t x = xOf(pos) / 64 + kMargin;
  const std::int64_t width = viewport()->width();
  if (x < xOffset_ + kMargin) {
    setXOffset(x - kMargin - width / 4);
  } else if (x + 2 > xOffset_ + width) {
    setXOffset(x + 2 - width + width / 4);
  }
}

void TMemo::ScrollToShow(TextPos from, TextPos to) {
  from = std::clamp<TextPos>(from, 0, text_.size());
  to = std::clamp<TextPos>(to, from, text_.size());
  // The end first, then the start: where both do not fit, the start is shown.
  ensureVisible(to);
  ensureVisible(from);
  updateMicroFocus();
}

void TMemo::resizeEvent(QResizeEvent *event) {
  QAbstractScrollArea::resizeEvent(event);
  updateScrollBars();
}

std::int64_t TMemo::lineAtY(int y) const {
  const std::int64_t line = firstLine_ + (y < 0 ? (y - lineHeight() + 1) / lineHeight() : y / lineHeight());
  return std::clamp<std::int64_t>(line, 0, text_.lineCount() - 1);
}

TextPos TMemo::PositionAt(QPoint point) const {
  const std::int64_t line = lineAtY(point.y());
  const Fixed x = (Fixed(point.x()) + xOffset_ - kMargin) * 64;
  return posAtX(line, std::max<Fixed>(0, x));
}

TextPos TMemo::CharacterAt(QPoint point) const {
  const std::int64_t line = lineAtY(point.y());
  const Fixed x = (Fixed(point.x()) + xOffset_ - kMargin) * 64;
  // The nearest caret stop: the character under the point starts there or at the stop
  // before it (in right-to-left text the character's box runs leftwards from its start).
  const TextPos start = text_.lineStart(line);
  const TextPos end = text_.lineEnd(line);
  const auto holds = [&](TextPos p) {
    const Fixed a = xOf(p);
    const Fixed b = xOf(nextStop(p));
    return std::min(a, b) <= x && x < std::max(a, b);
  };
  const TextPos pos = posAtX(line, std::max<Fixed>(0, x));
  if (pos < end && holds(pos)) return pos;
  const TextPos before = pos > start ? prevStop(pos) : pos;
  return before < pos && holds(before) ? before : pos;
}

QRect TMemo::CharacterRect(TextPos pos) const {
  pos = std::clamp<TextPos>(pos, 0, text_.size());
  const std::int64_t line = text_.lineOf(pos);
  const std::int64_t row = line - firstLine_;
  if (row < 0 || row > visibleLines() + 1) return QRect();
  const Fixed at = xOf(pos);
  const Fixed after = pos < text_.lineEnd(line) ? xOf(nextStop(pos)) : at;
  // In right-to-left text the next stop lies to the left.
  const Fixed x = std::min(at, after);
  const Fixed next = std::max(at, after);
  const std::int64_t left = x / 64 - xOffset_ + kMargin;
  const std::int64_t right = std::max<std::int64_t>(left + 1, (next + 63) / 64 - xOffset_ + kMargin);
  const auto clampInt = [](std::int64_t v) { return int(std::clamp<std::int64_t>(v, -kBarLimit, kBarLimit)); };
  return QRect(QPoint(clampInt(left), int(row) * lineHeight()),
               QPoint(clampInt(right) - 1, int(row + 1) * lineHeight() - 1));
}

// --- Drawing -----------------------------------------------------------------------------

void TMemo::paintEvent(QPaintEvent *event) {
  QPainter p(viewport());
  const QRect clip = event->rect();
  p.fillRect(clip, palette().brush(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Base));
  const int height = lineHeight();
  const std::int64_t lines = text_.lineCount();
  std::int64_t line = firstLine_ + clip.top() / height;
  for (int y = int(line - firstLine_) * height; y <= clip.bottom() && line < lines; y += height, ++line)
    paintLine(p, line, y, clip);
}

void TMemo::paintLine(QPainter &p, std::int64_t line, int y, const QRect &clip) {
  const PaneFont &font = *font_;
  if (const QTextLayout *layout = layoutOf(line)) return paintLaidOutLine(p, *layout, line, y);
  const TextPos start = text_.lineStart(line);
  const TextPos end = text_.lineEnd(line);
  const Fixed left = (Fixed(clip.left()) + xOffset_ - kMargin) * 64;
  const Fixed right = (Fixed(clip.right() + 1) + xOffset_ - kMargin) * 64;

  // Of a long line only the slice in view: from the character at the clip's left edge.
  TextPos pos = start;
  Fixed x = 0;
  if (left > 0 && end - start > 64) {
    pos = text_.posAtX(line, left);
    if (pos > start) pos = text_.prevStop(pos);
    x = text_.x(pos);
  }

  const QPalette &pal = palette();
  const QPalette::ColorGroup group = !isEnabled() ? QPalette::Disabled
                                     : hasFocus() ? QPalette::Active
                                                  : QPalette::Inactive;
  const QColor textColor = pal.color(group, QPalette::Text);
  const QColor selectedColor = pal.color(group, QPalette::HighlightedText);
  const TextPos selFrom = selectionStart();
  const TextPos selTo = selectionEnd();
  const qreal baseline = y + font.ascent();
  auto viewX = [&](Fixed fx) { return qreal(fx) / 64.0 - qreal(xOffset_) + kMargin; };

  struct Item {
    Fixed x;
    PaneFont::Look look;
    char32_t code;
    bool selected;
  };
  std::vector<Item> items;
  items.reserve(256);
  while (pos < end && x < right && int(items.size()) < kMostCharsPerLine) {
    const DecodedChar c = text_.charAt(pos);
    const PaneFont::Look look = font.look(c.code, c.malformed);
    items.push_back({x, look, c.malformed ? char32_t(0xFFFD) : c.code, pos >= selFrom && pos < selTo});
    x += look.advance;
    pos += c.bytes;
  }

  // Selection first, then the text over it.
  const QBrush highlight = pal.brush(group, QPalette::Highlight);
  for (std::size_t i = 0; i < items.size();) {
    if (!items[i].selected) {
      ++i;
      continue;
    }
    std::size_t j = i;
    Fixed to = items[i].x;
    while (j < items.size() && items[j].selected) to = items[j].x + items[j].look.advance, ++j;
    p.fillRect(QRectF(QPointF(viewX(items[i].x), y), QPointF(viewX(to), y + lineHeight())), highlight);
    i = j;
  }
  // The line break, when selected, as a space's width after the text.
  if (pos >= end && end < text_.size() && selFrom <= end && selTo > end) {
    const qreal bx = viewX(x);
    p.fillRect(QRectF(bx, y, std::max<qreal>(4, font.look(U' ', false).advance / 64.0), lineHeight()), highlight);
  }

  QVector<quint32> glyphs[2];
  QVector<QPointF> positions[2];
  for (const Item &item : items) {
    const qreal vx = viewX(item.x);
    const int sel = item.selected ? 1 : 0;
    switch (item.look.kind) {
      case PaneFont::Kind::Glyph:
        glyphs[sel].push_back(item.look.glyph);
        positions[sel].push_back(QPointF(vx, baseline));
        break;
      case PaneFont::Kind::Fallback:
        p.setPen(item.selected ? selectedColor : textColor);
        p.setFont(font.font());
        p.drawText(QPointF(vx, baseline), QString::fromUcs4(&item.code, 1));
        break;
      case PaneFont::Kind::HexBox: {
        const QRectF box(vx + 1.5, y + 2.5, item.look.advance / 64.0 - 3, lineHeight() - 5);
        QColor c = item.selected ? selectedColor : textColor;
        p.setPen(c);
        p.setFont(font.hexFont());
        p.drawText(box, Qt::AlignCenter, PaneFont::hexCode(item.code));
        c.setAlphaF(0.5f);
        p.setPen(c);
        p.drawRect(box);
        break;
      }
      case PaneFont::Kind::Blank:
        break;
    }
  }
  for (int sel = 0; sel < 2; ++sel) {
    if (glyphs[sel].isEmpty()) continue;
    QGlyphRun run;
    run.setRawFont(font.raw());
    run.setGlyphIndexes(glyphs[sel]);
    run.setPositions(positions[sel]);
    p.setPen(sel ? selectedColor : textColor);
    p.drawGlyphRun(QPointF(0, 0), run);
  }

  // The caret, and text an input method is composing.
  if (text_.lineOf(caret_) == line && (start <= caret_ && caret_ <= end)) {
    qreal cx = viewX(xOf(caret_));
    if (!preedit_.isEmpty()) {
      p.setFont(font.font());
      const qreal w = QFontMetricsF(font.font()).horizontalAdvance(preedit_);
      p.fillRect(QRectF(cx, y, w, lineHeight()), pal.brush(group, QPalette::Base));
      p.setPen(textColor);
      p.drawText(QPointF(cx, baseline), preedit_);
      p.drawLine(QPointF(cx, y + lineHeight() - 1.5), QPointF(cx + w, y + lineHeight() - 1.5));
      cx += w;
    }
    if (hasFocus() && caretShown_ && dropCaret_ < 0) p.fillRect(QRectF(std::floor(cx), y, 1, lineHeight()), textColor);
  }
  if (dropCaret_ >= 0 && text_.lineOf(dropCaret_) == line)
    p.fillRect(QRectF(std::floor(viewX(xOf(dropCaret_))), y, 1, lineHeight()), textColor);
}

void TMemo::paintLaidOutLine(QPainter &p, const QTextLayout &layout, std::int64_t line, int y) {
  const PaneFont &font = *font_;
  const QPalette &pal = palette();
  const QPalette::ColorGroup group = !isEnabled() ? QPalette::Disabled
                                     : hasFocus() ? QPalette::Active
                                                  : QPalette::Inactive;
  const QColor textColor = pal.color(group, QPalette::Text);
  const TextPos start = text_.lineStart(line);
  const TextPos end = text_.lineEnd(line);
  const std::int64_t base = text_.utf16Offset(start);
  const QTextLine l = layout.lineAt(0);
  const qreal left = kMargin - qreal(xOffset_);
  const qreal top = y + font.ascent() - l.ascent();

  QList<QTextLayout::FormatRange> selections;
  const TextPos selFrom = std::max(selectionStart(), start);
  const TextPos selTo = std::min(selectionEnd(), end);
  if (selFrom < selTo) {
    QTextLayout::FormatRange range;
    range.start = int(text_.utf16Offset(selFrom) - base);
    range.length = int(text_.utf16Offset(selTo) - base) - range.start;
    range.format.setBackground(pal.brush(group, QPalette::Highlight));
    range.format.setForeground(pal.brush(group, QPalette::HighlightedText));
    selections.append(range);
  }
  p.setPen(textColor);
  layout.draw(&p, QPointF(left, top), selections);
  // The line break, when selected, as a space's width after the text.
  if (end < text_.size() && selectionStart() <= end && selectionEnd() > end)
    p.fillRect(
        QRectF(left + l.naturalTextWidth(), y, std::max<qreal>(4, font.look(U' ', false).advance / 64.0), lineHeight()),
        pal.brush(group, QPalette::Highlight));

  if (start <= caret_ && caret_ <= end) {
    qreal cx = left + qreal(xOf(caret_)) / 64;
    if (!preedit_.isEmpty()) {
      p.setFont(font.font());
      const qreal w = QFontMetricsF(font.font()).horizontalAdvance(preedit_);
      p.fillRect(QRectF(cx, y, w, lineHeight()), pal.brush(group, QPalette::Base));
      p.setPen(textColor);
      p.drawText(QPointF(cx, y + font.ascent()), preedit_);
      p.drawLine(QPointF(cx, y + lineHeight() - 1.5), QPointF(cx + w, y + lineHeight() - 1.5));
      cx += w;
    }
    if (hasFocus() && caretShown_ && dropCaret_ < 0) p.fillRect(QRectF(std::floor(cx), y, 1, lineHeight()), textColor);
  }
  if (dropCaret_ >= start && dropCaret_ <= end)
    p.fillRect(QRectF(std::floor(left + qreal(xOf(dropCaret_)) / 64), y, 1, lineHeight()), textColor);
}
