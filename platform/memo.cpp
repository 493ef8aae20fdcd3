// The text pane as a widget: it scrolls, paints, and follows the editor's notices.
#include "platform/memo.h"

#include <langinfo.h>
#include <QApplication>
#include <QGlyphRun>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProxyStyle>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QVarLengthArray>
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/exceptions.h"
#include "core/filesource.h"
#include "core/growingindex.h"
#include "core/textformat.h"
#include "platform/application.h"
#include "platform/longwork.h"
#include "platform/memoaccessible.h"
#include "platform/memoinput.h"
#include "platform/panefont.h"

namespace {

// The space left of the text, in pixels.
constexpr int kMargin = 2;
// Scroll bar values stay well inside int.
constexpr std::int64_t kBarLimit = std::int64_t(1) << 30;

// Far enough right to pass the end of any line that Qt lays out or the pane draws as a
// plain line, in pixels.
constexpr qreal kOutsideWidth = 1 << 24;

// A line slice is drawn up to this many characters, so that a line of zero-width
// characters cannot stall a paint.
constexpr int kMostCharsPerLine = 20000;

// Ink of a glyph may reach this many lines above and below its own line's box (a tall
// fallback glyph, stacked marks); a repaint draws those lines too.
constexpr std::int64_t kInkReach = 1;

// The application's style, but that a scroll bar is kept as drawn. Qt's raster engine hands
// what it fills in more than 95 runs of pixels to a pool of threads and waits for them: a
// scroll bar along the pane drew its groove and its lines that way on every scroll, and on a
// busy machine the waits for the threads took most of the time of a page down. A page down
// in a long document seldom moves the slider by a pixel: the bar drawn last with the same
// look (size, state, the slider's place, palette) is drawn again from its pixmap, a copy
// that stays on the window's thread.
class ScrollBarStyle : public QProxyStyle {
 public:
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                          const QWidget *widget) const override {
    const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option);
    if (control != CC_ScrollBar || !bar) return QProxyStyle::drawComplexControl(control, option, painter, widget);
    const qreal ratio = painter->device()->devicePixelRatioF();
    const Look look{bar->rect.size(),
                    ratio,
                    int(bar->state),
                    int(bar->subControls),
                    int(bar->activeSubControls),
                    bar->orientation,
                    bar->upsideDown,
                    bar->direction,
                    bar->palette.cacheKey(),
                    subControlRect(CC_ScrollBar, bar, SC_ScrollBarSlider, widget),
                    bar->sliderValue <= bar->minimum,
                    bar->sliderValue >= bar->maximum,
                    baseStyle()};
    auto drawn = std::find_if(drawn_.begin(), drawn_.end(), [&](const Drawn &d) { return d.look == look; });
    if (drawn != drawn_.end()) {
      std::rotate(drawn_.begin(), drawn, drawn + 1);
      drawn = drawn_.begin();
    } else {
      QImage image(bar->rect.size() * ratio, QImage::Format_ARGB32_Premultiplied);
      image.setDevicePixelRatio(ratio);
      image.fill(Qt::transparent);
      QStyleOptionSlider atOrigin(*bar);
      atOrigin.rect.moveTo(0, 0);
      QPainter p(&image);
      QProxyStyle::drawComplexControl(CC_ScrollBar, &atOrigin, &p, widget);
      p.end();
      // A bar drawn opaque is kept without its alpha, so that drawing it again is a copy of
      // its pixels rather than a blend, which the raster engine hands to its threads too.
      if (!hasTransparentPixels(image)) image = std::move(image).convertToFormat(QImage::Format_RGB32);
      if (drawn_.size() == kKept) drawn_.pop_back();
      drawn = drawn_.insert(drawn_.begin(), Drawn{look, QPixmap::fromImage(std::move(image))});
    }
    painter->drawPixmap(bar->rect.topLeft(), drawn->pixmap);
  }

 private:
  struct Look {
    QSize size;
    qreal ratio;
    int state, subControls, activeSubControls;
    Qt::Orientation orientation;
    bool upsideDown;
    Qt::LayoutDirection direction;
    qint64 palette;
    QRect slider;
    bool atMinimum, atMaximum;
    const QStyle *base;
    bool operator==(const Look &) const = default;
  };
  struct Drawn {
    Look look;
    QPixmap pixmap;
  };
  static bool hasTransparentPixels(const QImage &image) {
    for (int y = 0; y < image.height(); ++y) {
      const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
      for (int x = 0; x < image.width(); ++x)
        if (qAlpha(line[x]) != 255) return true;
    }
    return false;
  }
  // The pane's two bars, and a state or two of each.
  static constexpr std::size_t kKept = 4;

  mutable std::vector<Drawn> drawn_;  // the last drawn first
};

// OnChange, after every other listener has seen the change.
class ChangeEvent : public MemoEditor::Listener {
 public:
  explicit ChangeEvent(TMemo *memo) : memo_(memo) {}
  void textChanged(const TextChange &change) override {
    if (change.raisesChange) emit memo_->OnChange(memo_);
  }
  void selectionChanged(TextPos, TextPos) override {}

 private:
  TMemo *memo_;
};

}  // namespace

TextEncoding systemTextEncoding() {
  const char *codeset = ::nl_langinfo(CODESET);
  const QByteArray name = QByteArray(codeset ? codeset : "").toUpper().replace("-", "");
  return name == "UTF8" ? TextEncoding::Utf8 : TextEncoding::Windows1251;
}

TMemo::TMemo(QWidget *parent)
    : QAbstractScrollArea(parent), Lines(&lines_), editor_(TextEncoding::Windows1251), lines_(*this) {
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled);
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  viewport()->setCursor(Qt::IBeamCursor);
  viewport()->setAutoFillBackground(false);
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The pane's own, which goes after the bars do.
  auto *barStyle = new ScrollBarStyle;
  barStyle->setParent(this);
  verticalScrollBar()->setStyle(barStyle);
  horizontalScrollBar()->setStyle(barStyle);
  setFrameShape(QFrame::StyledPanel);
  fontChanged();
  installMemoAccessibility();
  accessibleNotices_ = makeAccessibleNotices(this);
  input_ = std::make_unique<MemoInput>(this, editor_);
  changeEvent_ = std::make_unique<ChangeEvent>(this);
  editor_.addListener(&layouts_);
  editor_.addListener(this);
  editor_.addListener(accessibleNotices_.get());
  editor_.addListener(input_.get());
  editor_.addListener(changeEvent_.get());
}

// The index's thread is stopped and joined before the text it grows goes.
TMemo::~TMemo() { growingIndex_.reset(); }

QSize TMemo::sizeHint() const { return QSize(256, 192); }

// --- The text ----------------------------------------------------------------------------

QByteArray TMemo::Text() const {
  const TextBuffer &text = Buffer();
  QByteArray bytes;
  bytes.reserve(qsizetype(text.size()));
  text.forEachRun(0, text.size(), [&](std::string_view run) { bytes.append(run.data(), qsizetype(run.size())); });
  return bytes;
}

TextBuffer::Runs textRuns(const TextBuffer &text) { return text.heldRuns(0, text.size()); }

std::vector<std::string_view> TMemo::DocumentRuns() const {
  runHolds_.clear();
  TextBuffer::Runs held = textRuns(Buffer());
  runHolds_ = std::move(held.holds);
  return std::move(held.runs);
}

void TMemo::SetText(const QByteArray &bytes) {
  std::string normalized = normalizeLineBreaks(std::string_view(bytes.constData(), std::size_t(bytes.size())));
  if (Buffer() == normalized) return;
  editor_.assign(std::move(normalized), Encoding(), true);
}

void TMemo::SetEncoding(TextEncoding encoding) { editor_.setEncoding(encoding); }

void TMemo::ReplaceAsUser(TextPos from, TextPos to, const QString &text) {
  // Long work may be reading the panes: no edit is made then (the accessible interface holds
  // what an assistive technology sends meanwhile until the work is over).
  if (longWorkRunning()) return;
  editor_.breakMerge();
  RunHandlerAlways([&] { editor_.replace(from, to, encodeForPane(text, Encoding()), EditHistory::Kind::Other); });
  editor_.breakMerge();
}

void TMemo::Undo() { editor_.undo(); }
void TMemo::Redo() { editor_.redo(); }
void TMemo::Cut() { input_->cut(); }
void TMemo::Copy() const { input_->copy(); }
void TMemo::Paste() { input_->paste(); }
void TMemo::DeleteSelection() { input_->deleteSelection(); }
void TMemo::SelectAll() { input_->selectAll(); }
const QMimeData *TMemo::OfferedPrimarySelection() const { return input_->primarySelection(); }

void TMemo::SetSelection(TextPos anchor, TextPos caret) {
  editor_.select(anchor, caret);
  ensureCaretVisible();
}

// --- What the editor announces -------------------------------------------------------------

void TMemo::textChanged(const TextChange &change) {
  // A text put in whole is no longer the one the index was growing.
  if (change.kind == TextChange::Kind::Assign) {
    stopGrowing();
    growthError_ = nullptr;
  }
  if (change.kind == TextChange::Kind::Assign) {
    firstLine_ = 0;
    xOffset_ = 0;
    preedit_.clear();
    unreadableReported_ = false;
  }
  // The runs DocumentRuns gave are valid no longer: the pages they lie in may go.
  runHolds_.clear();
  updateScrollBars();
  if (change.byUser || change.kind != TextChange::Kind::Edit) {
    ensureCaretVisible();
    restartBlink();
  }
  viewport()->update();
  updateMicroFocus();
}

void TMemo::selectionChanged(TextPos anchorBefore, TextPos caretBefore) {
  // Only the lines between the old and the new caret and selection change.
  const TextPos size = Buffer().size();
  const TextPos from = std::min({anchorBefore, caretBefore, Anchor(), Caret(), size});
  const TextPos to = std::min(std::max({anchorBefore, caretBefore, Anchor(), Caret()}), size);
  updateLines(Buffer().lineOf(from), Buffer().lineOf(to));
  restartBlink();
  updateMicroFocus();
}

// --- Caret and positions -----------------------------------------------------------------

void TMemo::updateLines(std::int64_t from, std::int64_t to) {
  const std::int64_t top = std::max<std::int64_t>(from - kInkReach - firstLine_, 0);
  const std::int64_t bottom = std::min<std::int64_t>(to + kInkReach - firstLine_, visibleLines() + 1);
  if (bottom < top) return;
  viewport()->update(QRect(0, int(top) * lineHeight(), viewport()->width(), int(bottom - top + 1) * lineHeight()));
}

LineLayouts::Look TMemo::lookOf(std::int64_t line) const { return layouts_.look(Buffer(), line, *font_); }

int TMemo::indexInLine(std::int64_t line, TextPos pos) const {
  const TextBuffer &text = Buffer();
  return int(text.utf16Offset(pos) - text.utf16Offset(text.lineStart(line)));
}

TextPos TMemo::posOfIndex(std::int64_t line, int index) const {
  const TextBuffer &text = Buffer();
  return std::min(text.posOfUtf16(text.utf16Offset(text.lineStart(line)) + index), text.lineEnd(line));
}

namespace {

// The index of the character of a plain line whose box holds x (the line's length past its
// end); with nearest, the index of the character edge nearest to x.
int plainIndexAt(const PlainLine &plain, Fixed x, bool nearest) {
  const auto after = std::upper_bound(plain.x.begin(), plain.x.end(), x);
  if (after == plain.x.begin()) return 0;
  if (after == plain.x.end()) return int(plain.glyphs.size());
  const int index = int(after - plain.x.begin()) - 1;
  return nearest && *after - x <= x - plain.x[std::size_t(index)] ? index + 1 : index;
}

}  // namespace

Fixed TMemo::xOf(TextPos pos) const {
  const TextBuffer &text = Buffer();
  const std::int64_t line = text.lineOf(pos);
  const LineLayouts::Look look = lookOf(line);
  // A position within the line break (between its CR and LF) stands at the line's end, as
  // a layout's cursorToX puts an index past the line.
  if (look.plain)
    return look.plain->x[std::min(std::size_t(std::max(0, indexInLine(line, pos))), look.plain->x.size() - 1)];
  if (look.layout) return Fixed(std::llround(look.layout->lineAt(0).cursorToX(indexInLine(line, pos)) * 64));
  return text.x(pos);
}

TextPos TMemo::posAtX(std::int64_t line, Fixed x) const {
  const LineLayouts::Look look = lookOf(line);
  if (look.plain) return posOfIndex(line, plainIndexAt(*look.plain, x, true));
  if (look.layout)
    return posOfIndex(line, look.layout->lineAt(0).xToCursor(qreal(x) / 64, QTextLine::CursorBetweenCharacters));
  return Buffer().posAtX(line, x);
}

TextPos TMemo::nextStop(TextPos pos) const {
  const TextBuffer &text = Buffer();
  const std::int64_t line = text.lineOf(pos);
  if (pos < text.lineEnd(line)) {
    if (const QTextLayout *layout = lookOf(line).layout)
      return posOfIndex(line, layout->nextCursorPosition(indexInLine(line, pos)));
  }
  return text.nextStop(pos);
}

TextPos TMemo::prevStop(TextPos pos) const {
  const TextBuffer &text = Buffer();
  const std::int64_t line = text.lineOf(pos);
  if (pos > text.lineStart(line)) {
    if (const QTextLayout *layout = lookOf(line).layout)
      return posOfIndex(line, layout->previousCursorPosition(indexInLine(line, pos)));
  }
  return text.prevStop(pos);
}

Fixed TMemo::textX(int viewportX) const { return (Fixed(viewportX) + xOffset_ - kMargin) * 64; }

TextPos TMemo::CharacterAt(QPoint point) const {
  const TextBuffer &text = Buffer();
  const std::int64_t line = lineAtY(point.y());
  const Fixed x = std::max<Fixed>(0, textX(point.x()));
  const LineLayouts::Look look = lookOf(line);
  if (look.plain) return posOfIndex(line, plainIndexAt(*look.plain, x, false));
  if (look.layout)
    return posOfIndex(line, look.layout->lineAt(0).xToCursor(qreal(x) / 64, QTextLine::CursorOnCharacter));
  // The stop nearest to x, or the one before it when that lies right of x.
  const TextPos nearest = text.posAtX(line, x);
  return nearest > text.lineStart(line) && text.x(nearest) > x ? text.prevStop(nearest) : nearest;
}

void TMemo::restartBlink() {
  caretShown_ = true;
  const int period = QApplication::cursorFlashTime();
  if (hasFocus() && period > 0)
    blink_.start(period / 2, this);
  else
    blink_.stop();
}

void TMemo::setPreedit(const QString &text) {
  if (text.isEmpty() && preedit_.isEmpty()) return;
  preedit_ = text;
  viewport()->update();
  updateMicroFocus();
}

void TMemo::setDropCaret(TextPos pos) {
  dropCaret_ = pos;
  viewport()->update();
}

void TMemo::timerEvent(QTimerEvent *event) {
  if (event->timerId() == growTimer_.timerId()) return growStep(kGrowStepMs);
  if (event->timerId() != blink_.timerId()) return QAbstractScrollArea::timerEvent(event);
  caretShown_ = !caretShown_;
  const std::int64_t row = Buffer().lineOf(Caret()) - firstLine_;
  if (row >= 0 && row <= visibleLines()) {
    const std::int64_t x = xOf(Caret()) / 64 - xOffset_ + kMargin;
    const int left = int(std::clamp<std::int64_t>(x - 2, -8, viewport()->width()));
    viewport()->update(
        QRect(left, int(row) * lineHeight(), preedit_.isEmpty() ? 5 : viewport()->width(), lineHeight()));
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

// --- Input: the controller's --------------------------------------------------------------

// Qt sends events while the pane is made and taken apart, before and after its controller.
// The reads of one event (a paint, a key) from a document kept on disk look at its file
// once, at the first of them, rather than at every page they touch.
bool TMemo::event(QEvent *e) {
  const FileSource::LookOnce lookOnce;
  return (input_ && input_->shortcutOverride(e)) || QAbstractScrollArea::event(e);
}
bool TMemo::viewportEvent(QEvent *e) {
  const FileSource::LookOnce lookOnce;
  return QAbstractScrollArea::viewportEvent(e);
}
void TMemo::keyPressEvent(QKeyEvent *e) { input_->keyPress(e); }
void TMemo::inputMethodEvent(QInputMethodEvent *e) { input_->inputMethod(e); }
QVariant TMemo::inputMethodQuery(Qt::InputMethodQuery query) const {
  if (!input_) return QAbstractScrollArea::inputMethodQuery(query);
  return input_->inputMethodQuery(query).value_or(QAbstractScrollArea::inputMethodQuery(query));
}
void TMemo::mousePressEvent(QMouseEvent *e) { input_->mousePress(e); }
void TMemo::mouseMoveEvent(QMouseEvent *e) { input_->mouseMove(e); }
void TMemo::mouseReleaseEvent(QMouseEvent *e) { input_->mouseRelease(e); }
void TMemo::mouseDoubleClickEvent(QMouseEvent *e) { input_->mouseDoubleClick(e); }
void TMemo::wheelEvent(QWheelEvent *e) { input_->wheel(e); }
void TMemo::contextMenuEvent(QContextMenuEvent *e) { input_->contextMenu(e); }
void TMemo::dragEnterEvent(QDragEnterEvent *e) { input_->dragEnter(e); }
void TMemo::dragMoveEvent(QDragMoveEvent *e) { input_->dragMove(e); }
void TMemo::dragLeaveEvent(QDragLeaveEvent *) { input_->dragLeave(); }
void TMemo::dropEvent(QDropEvent *e) { input_->drop(e); }

// --- Geometry and scrolling --------------------------------------------------------------

void TMemo::changeEvent(QEvent *event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange) fontChanged();
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange) viewport()->update();
}

void TMemo::fontChanged() {
  auto font = std::make_unique<PaneFont>(this->font());
  layouts_.clear();
  editor_.buffer().setAdvances(font->advances());
  font_ = std::move(font);
  updateScrollBars();
  viewport()->update();
  updateMicroFocus();
}

int TMemo::lineHeight() const { return font_->lineHeight(); }

std::int64_t TMemo::visibleLines() const { return std::max(1, viewport()->height() / lineHeight()); }

std::int64_t TMemo::barWidth() const { return Buffer().maxLineWidth() / 64 + 2 * std::int64_t(kMargin) + 2; }

void TMemo::updateScrollBars() {
  adjustingBars_ = true;
  const std::int64_t lines = Buffer().lineCount();
  const std::int64_t vMax = std::max<std::int64_t>(0, lines - visibleLines());
  vScale_ = int(std::max<std::int64_t>(1, (vMax + kBarLimit - 1) / kBarLimit));
  QScrollBar *v = verticalScrollBar();
  v->setRange(0, int(vMax / vScale_));
  v->setPageStep(int(std::max<std::int64_t>(1, visibleLines() / vScale_)));
  v->setSingleStep(1);
  v->setEnabled(vMax > 0);
  firstLine_ = std::clamp<std::int64_t>(firstLine_, 0, vMax);
  v->setValue(int(firstLine_ / vScale_));

  const std::int64_t hMax = std::max<std::int64_t>(0, barWidth() - viewport()->width());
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
  // A scaled bar at its end stands for the last offset, which its scale may not divide.
  const auto offsetOf = [](const QScrollBar *bar, int scale, std::int64_t last) {
    return bar->value() >= bar->maximum() ? std::max(last, std::int64_t(bar->value()) * scale)
                                          : std::int64_t(bar->value()) * scale;
  };
  const std::int64_t v =
      offsetOf(verticalScrollBar(), vScale_, std::max<std::int64_t>(0, Buffer().lineCount() - visibleLines()));
  const std::int64_t h = offsetOf(horizontalScrollBar(), hScale_, barWidth() - viewport()->width());
  // Keep the exact offset while the bar's coarse value still stands for it.
  if (v / vScale_ != firstLine_ / vScale_) firstLine_ = v;
  if (h / hScale_ != xOffset_ / hScale_) xOffset_ = h;
  viewport()->update();
  updateMicroFocus();
}

void TMemo::setFirstLine(std::int64_t line) {
  const std::int64_t vMax = std::max<std::int64_t>(0, Buffer().lineCount() - visibleLines());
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

void TMemo::ensureCaretVisible() {
  if (!isVisible()) caretOnShow_ = true;
  ensureVisible(Caret());
}

void TMemo::ensureVisible(TextPos pos) {
  const std::int64_t line = Buffer().lineOf(pos);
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
  from = std::clamp<TextPos>(from, 0, Buffer().size());
  to = std::clamp<TextPos>(to, from, Buffer().size());
  // The end first, then the start: where both do not fit, the start is shown.
  ensureVisible(to);
  ensureVisible(from);
  updateMicroFocus();
}

void TMemo::resizeEvent(QResizeEvent *event) {
  QAbstractScrollArea::resizeEvent(event);
  updateScrollBars();
  placeIndexBar();
}

// A hidden pane's viewport keeps the size it was made with until the pane is first shown (the
// resize events wait for the show), so what was scrolled to then counted the wrong rows.
void TMemo::showEvent(QShowEvent *event) {
  QAbstractScrollArea::showEvent(event);
  if (!caretOnShow_) return;
  caretOnShow_ = false;
  ensureCaretVisible();
}

std::int64_t TMemo::lineAtY(int y) const {
  const std::int64_t line = firstLine_ + (y < 0 ? (y - lineHeight() + 1) / lineHeight() : y / lineHeight());
  return std::clamp<std::int64_t>(line, 0, Buffer().lineCount() - 1);
}

TextPos TMemo::PositionAt(QPoint point) const {
  const std::int64_t line = lineAtY(point.y());
  return posAtX(line, std::max<Fixed>(0, textX(point.x())));
}

QRect TMemo::CharacterRect(TextPos pos) const {
  pos = std::clamp<TextPos>(pos, 0, Buffer().size());
  const std::int64_t line = Buffer().lineOf(pos);
  const std::int64_t row = line - firstLine_;
  if (row < 0 || row > visibleLines() + 1) return QRect();
  const Fixed at = xOf(pos);
  const Fixed after = pos < Buffer().lineEnd(line) ? xOf(nextStop(pos)) : at;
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

// What painting one line needs, for every kind of line.
struct TMemo::LinePaint {
  std::int64_t line;
  TextPos start;
  TextPos end;
  int y;
  QPalette::ColorGroup group;
  QColor textColor;
  TextPos selFrom;
  TextPos selTo;
  qreal viewX(Fixed x) const { return qreal(x) / 64.0 - qreal(xOffset) + kMargin; }
  std::int64_t xOffset;
};

void TMemo::paintEvent(QPaintEvent *event) {
  QPainter p(viewport());
  const QRect clip = event->rect();
  p.fillRect(clip, palette().brush(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Base));
  const int height = lineHeight();
  const std::int64_t lines = Buffer().lineCount();
  // The lines whose ink may reach the area, not only those whose box lies in it.
  const std::int64_t row = std::max<std::int64_t>(-firstLine_, clip.top() / height - kInkReach);
  std::int64_t line = firstLine_ + row;
  const int bottom = clip.bottom() + int(kInkReach) * height;
  try {
    // Each line starts right after the CR LF that ends the one before it: one look-up of
    // the index per line.
    const TextBuffer &text = Buffer();
    TextPos start = line < lines ? text.lineStart(line) : 0;
    for (int y = int(row) * height; y <= bottom && line < lines; y += height, ++line) {
      const TextPos end = text.lineEnd(line);
      paintLine(p, line, start, end, y, clip);
      start = end + 2;
    }
  } catch (const EFileChanged &error) {
    // A document kept on disk whose file another program cut or wrote over: what cannot be
    // read stays blank, and the message is shown once for the text, after the paint, as any
    // error of a command is.
    if (!unreadableReported_) {
      unreadableReported_ = true;
      QMetaObject::invokeMethod(
          this, [message = error.Message()] { throw EFileChanged(message); }, Qt::QueuedConnection);
    }
  }
}

void TMemo::paintLine(QPainter &p, std::int64_t line, TextPos start, TextPos end, int y, const QRect &clip) {
  const QPalette::ColorGroup group = !isEnabled() ? QPalette::Disabled
                                     : hasFocus() ? QPalette::Active
                                                  : QPalette::Inactive;
  const LinePaint l{line,
                    start,
                    end,
                    y,
                    group,
                    palette().color(group, QPalette::Text),
                    editor_.selectionStart(),
                    editor_.selectionEnd(),
                    xOffset_};
  const LineLayouts::Look look = layouts_.look(Buffer(), line, start, end, *font_);
  if (look.plain)
    paintPlainLine(p, l, *look.plain);
  else if (look.layout)
    paintLaidOutLine(p, l, *look.layout);
  else
    paintGlyphLine(p, l, clip);
  paintCaret(p, l);
}

void TMemo::paintGlyphLine(QPainter &p, const LinePaint &l, const QRect &clip) {
  const PaneFont &font = *font_;
  const TextBuffer &text = Buffer();
  const Fixed left = textX(clip.left());
  const Fixed right = textX(clip.right() + 1);

  // Of a long line only the slice in view: from the character at the clip's left edge.
  TextPos pos = l.start;
  Fixed x = 0;
  if (left > 0 && l.end - l.start > 64) {
    pos = text.posAtX(l.line, left);
    if (pos > l.start) pos = text.prevStop(pos);
    x = text.x(pos);
  }

  const QPalette &pal = palette();
  const QColor selectedColor = pal.color(l.group, QPalette::HighlightedText);
  const qreal baseline = l.y + font.ascent();

  struct Item {
    Fixed x;
    PaneFont::Look look;
    char32_t code;
    bool selected;
  };
  std::vector<Item> items;
  items.reserve(256);
  while (pos < l.end && x < right && int(items.size()) < kMostCharsPerLine) {
    const DecodedChar c = text.charAt(pos);
    const PaneFont::Look look = font.look(c.code, c.malformed);
    items.push_back({x, look, c.malformed ? char32_t(0xFFFD) : c.code, pos >= l.selFrom && pos < l.selTo});
    x += look.advance;
    pos += c.bytes;
  }

  // Selection first, then the text over it.
  const QBrush highlight = pal.brush(l.group, QPalette::Highlight);
  for (std::size_t i = 0; i < items.size();) {
    if (!items[i].selected) {
      ++i;
      continue;
    }
    std::size_t j = i;
    Fixed to = items[i].x;
    while (j < items.size() && items[j].selected) to = items[j].x + items[j].look.advance, ++j;
    p.fillRect(QRectF(QPointF(l.viewX(items[i].x), l.y), QPointF(l.viewX(to), l.y + lineHeight())), highlight);
    i = j;
  }
  if (pos >= l.end) paintSelectedBreak(p, l, l.viewX(x));

  QVector<quint32> glyphs[2];
  QVector<QPointF> positions[2];
  for (const Item &item : items) {
    const qreal vx = l.viewX(item.x);
    const int sel = item.selected ? 1 : 0;
    switch (item.look.kind) {
      case PaneFont::Kind::Glyph:
        glyphs[sel].push_back(item.look.glyph);
        positions[sel].push_back(QPointF(vx, baseline));
        break;
      case PaneFont::Kind::Fallback:
        p.setPen(item.selected ? selectedColor : l.textColor);
        p.setFont(font.font());
        p.drawText(QPointF(vx, baseline), QString::fromUcs4(&item.code, 1));
        break;
      case PaneFont::Kind::HexBox: {
        const QRectF box = font.hexBox(item.look, vx, l.y);
        QColor c = item.selected ? selectedColor : l.textColor;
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
    p.setPen(sel ? selectedColor : l.textColor);
    p.drawGlyphRun(QPointF(0, 0), run);
  }
}

void TMemo::paintLaidOutLine(QPainter &p, const LinePaint &l, const QTextLayout &layout) {
  const PaneFont &font = *font_;
  const TextBuffer &text = Buffer();
  const QPalette &pal = palette();
  const Utf16Offset base = text.utf16Offset(l.start);
  const QTextLine line = layout.lineAt(0);
  const qreal left = l.viewX(0);
  const qreal top = l.y + font.ascent() - line.ascent();

  QList<QTextLayout::FormatRange> selections;
  const TextPos selFrom = std::max(l.selFrom, l.start);
  const TextPos selTo = std::min(l.selTo, l.end);
  if (selFrom < selTo) {
    QTextLayout::FormatRange range;
    range.start = int(text.utf16Offset(selFrom) - base);
    range.length = int(text.utf16Offset(selTo) - base) - range.start;
    range.format.setBackground(pal.brush(l.group, QPalette::Highlight));
    range.format.setForeground(pal.brush(l.group, QPalette::HighlightedText));
    selections.append(range);
  }
  p.setPen(l.textColor);
  layout.draw(&p, QPointF(left, top), selections);
  paintSelectedBreak(p, l, left + line.naturalTextWidth());
}

// What Qt's layout would draw for the line (see paintLaidOutLine), from the glyphs' places:
// the selection's box where the layout puts it, and the glyphs in the text's colour outside
// it and in the selected text's colour inside it, a glyph that crosses its edge in both.
void TMemo::paintPlainLine(QPainter &p, const LinePaint &l, const PlainLine &plain) {
  const PaneFont &font = *font_;
  const QPalette &pal = palette();
  const qreal left = l.viewX(0);
  const qreal baseline = l.y + font.ascent();
  QVarLengthArray<QPointF, 256> positions(qsizetype(plain.glyphs.size()));
  for (std::size_t i = 0; i < plain.glyphs.size(); ++i)
    positions[qsizetype(i)] = QPointF(l.viewX(plain.x[i]), baseline);
  QGlyphRun run;
  run.setRawFont(font.raw());
  run.setRawData(plain.glyphs.data(), positions.constData(), int(plain.glyphs.size()));

  const TextPos selFrom = std::max(l.selFrom, l.start);
  const TextPos selTo = std::min(l.selTo, l.end);
  if (selFrom < selTo) {
    const Fixed from = plain.x[std::size_t(indexInLine(l.line, selFrom))];
    const Fixed to = plain.x[std::size_t(indexInLine(l.line, selTo))];
    // The pixels the layout's selection covers: all that its box touches.
    QPainterPath selected;
    selected.addRect(
        QRectF(QRectF(left + qreal(from) / 64, l.y + font.layoutTop(), qreal(to - from) / 64, font.layoutHeight())
                   .toAlignedRect()));
    p.setPen(Qt::NoPen);
    p.setBrush(pal.brush(l.group, QPalette::Highlight));
    p.drawPath(selected);
    p.setBrush(Qt::NoBrush);
    // The layout draws the rest of the line inside its own box, from its left edge on.
    QPainterPath outside;
    outside.addRect(QRectF(left, l.y + font.layoutTop(), kOutsideWidth, font.layoutHeight()));
    p.save();
    p.setClipPath(outside - selected, Qt::IntersectClip);
    p.setPen(l.textColor);
    p.drawGlyphRun(QPointF(0, 0), run);
    p.restore();
    p.save();
    p.setClipPath(selected, Qt::IntersectClip);
    p.setPen(pal.color(l.group, QPalette::HighlightedText));
    p.drawGlyphRun(QPointF(0, 0), run);
    p.restore();
  } else {
    p.setPen(l.textColor);
    p.drawGlyphRun(QPointF(0, 0), run);
  }
  paintSelectedBreak(p, l, left + qreal(plain.x.back()) / 64);
}

void TMemo::paintSelectedBreak(QPainter &p, const LinePaint &l, qreal x) {
  if (!(l.end < Buffer().size() && l.selFrom <= l.end && l.selTo > l.end)) return;
  const qreal width = std::max<qreal>(4, font_->look(U' ', false).advance / 64.0);
  p.fillRect(QRectF(x, l.y, width, lineHeight()), palette().brush(l.group, QPalette::Highlight));
}

void TMemo::paintCaret(QPainter &p, const LinePaint &l) {
  const PaneFont &font = *font_;
  const TextPos caret = Caret();
  if (l.start <= caret && caret <= l.end) {
    qreal cx = l.viewX(xOf(caret));
    if (!preedit_.isEmpty()) {
      p.setFont(font.font());
      const qreal w = QFontMetricsF(font.font()).horizontalAdvance(preedit_);
      p.fillRect(QRectF(cx, l.y, w, lineHeight()), palette().brush(l.group, QPalette::Base));
      p.setPen(l.textColor);
      p.drawText(QPointF(cx, l.y + font.ascent()), preedit_);
      p.drawLine(QPointF(cx, l.y + lineHeight() - 1.5), QPointF(cx + w, l.y + lineHeight() - 1.5));
      cx += w;
    }
    if (hasFocus() && caretShown_ && dropCaret_ < 0)
      p.fillRect(QRectF(std::floor(cx), l.y, 1, lineHeight()), l.textColor);
  }
  if (dropCaret_ >= l.start && dropCaret_ <= l.end)
    p.fillRect(QRectF(std::floor(l.viewX(xOf(dropCaret_))), l.y, 1, lineHeight()), l.textColor);
}
