#include "platform/memoaccessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <climits>
#include <functional>
#include <unordered_map>
#include <vector>

#include "platform/longwork.h"
#include "platform/memo.h"

namespace {

// The most UTF-16 units one answer or one change notice carries: a line of a hundred
// megabytes is answered in part, around the offset asked for, not sent whole over the bus.
constexpr std::int64_t kMostUnits = std::int64_t(1) << 20;
// The most units a text from a client can hold: a D-Bus message carries at most 128 MiB.
constexpr qsizetype kMostSentUnits = qsizetype(1) << 27;
// Lines longer than this are drawn glyph by glyph, left to right, so the characters in view
// are one run of offsets; shorter ones count as in view whole.
constexpr std::int64_t kShortLineUnits = 4096;
// How far outside the offsets at a row's edges a character partly in view can start.
constexpr std::int64_t kEdgeUnits = 64;
// How many characters each side of an offset are looked at for its grapheme cluster.
constexpr int kClusterChars = 16;

int toInt(std::int64_t v) { return int(std::clamp<std::int64_t>(v, 0, INT_MAX)); }

bool isWordChar(const DecodedChar &c) { return !c.malformed && (c.code == U'_' || QChar::isLetterOrNumber(c.code)); }

// The characters a client really sent. Qt's AT-SPI adaptor stretches an inserted string to
// the length the client names, and what follows the sent characters is a NUL and then
// whatever the heap held; a D-Bus string never holds a NUL, so the text ends at the first.
QString sentText(const QString &text) {
  const qsizetype nul = text.indexOf(QChar(0));
  return nul < 0 ? text : text.left(nul);
}

// The end of [from, to) that an answer or a notice can carry: to, or the last caret stop
// within kMostUnits of from (never between a CR and its LF, so that what is cut is what
// was copied).
TextPos cappedEnd(const TextBuffer &b, TextPos from, TextPos to) {
  const Utf16Offset start = b.utf16Offset(from);
  if (b.utf16Offset(to) - start <= kMostUnits) return to;
  const TextPos end = b.stopAtOrBefore(b.posOfUtf16(start + kMostUnits));
  return end > from ? end : b.nextStop(from);
}

// --- The window of the text that is shown ---
// Assistive technologies address the text with int offsets (Qt's interface and AT-SPI alike),
// so a text longer than the window is shown as a span of it: offsets count from the span's
// start, and the span moves with the caret, each move told as a change of the text. A text
// that fits is shown whole, as its own span.
struct Span {
  std::int64_t from = 0, to = -1;  // units of the whole text; to < from: none placed yet
  std::int64_t size() const { return to - from; }
  bool holds(std::int64_t unit) const { return from <= unit && unit <= to; }
  bool operator==(const Span &o) const { return from == o.from && to == o.to; }
};

std::int64_t windowUnits = kAccessibleWindowUnits;

// The unit of the caret stop at or before unit, and at or after it.
std::int64_t stopUnitBefore(const TextBuffer &b, std::int64_t unit) {
  return b.utf16Offset(b.stopAtOrBefore(b.posOfUtf16(Utf16Offset(unit)))).units();
}
std::int64_t stopUnitAfter(const TextBuffer &b, std::int64_t unit) {
  const TextPos stop = b.stopAtOrBefore(b.posOfUtf16(Utf16Offset(unit)));
  const std::int64_t at = b.utf16Offset(stop).units();
  return at >= unit ? at : b.utf16Offset(b.nextStop(stop)).units();
}

// The span to show with the caret at caretUnit: the whole text when it fits; else kept, while
// it is no longer than the window and the caret stays a quarter of the window from its edges
// (or the edge is the text's); else a window with the caret in its middle. Its edges are
// caret stops, so the characters at them are whole.
Span placed(const TextBuffer &b, Span kept, std::int64_t caretUnit) {
  const std::int64_t n = b.utf16Size();
  const std::int64_t limit = windowUnits;
  if (n <= limit) return {0, n};
  const std::int64_t margin = limit / 4;
  if (kept.from >= 0 && kept.to <= n && kept.holds(caretUnit) && kept.size() <= limit &&
      (kept.from == 0 || caretUnit - kept.from >= margin) && (kept.to == n || kept.to - caretUnit >= margin))
    return kept;
  if (caretUnit - limit / 2 >= n - limit) return {stopUnitAfter(b, n - limit), n};
  const std::int64_t from = stopUnitBefore(b, std::max<std::int64_t>(0, caretUnit - limit / 2));
  return {from, stopUnitBefore(b, from + limit)};
}

// The span each pane shows, kept by its notices (which move it) and read by its interface.
std::unordered_map<const TMemo *, Span *> &shownSpans() {
  static std::unordered_map<const TMemo *, Span *> spans;
  return spans;
}

class MemoAccessible : public QAccessibleWidget,
                       public QAccessibleTextInterface,
                       public QAccessibleEditableTextInterface {
 public:
  explicit MemoAccessible(TMemo *memo) : QAccessibleWidget(memo, QAccessible::EditableText) {
    changed_ = QObject::connect(memo, &TMemo::OnChange, [this] { ++revision_; });
  }
  ~MemoAccessible() override { QObject::disconnect(changed_); }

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
    if (t == QAccessible::Value) return read(0, count(), false);
    return QAccessibleWidget::text(t);
  }

  void setText(QAccessible::Text t, const QString &text) override {
    if (t != QAccessible::Value) return QAccessibleWidget::setText(t, text);
    replaceText(0, -1, text);
  }

  // --- QAccessibleTextInterface ---
  // Offsets are UTF-16 units from the start of the span shown, clamped to it; an end of -1
  // is the span's end; a range whose end lies before its start is empty. A selection
  // reaching out of the span is told as far as the span holds it.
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
  // A range that covers part of a CR LF takes the whole pair, as a delete does; a caret
  // between CR and LF goes before the pair.
  void setSelection(int index, int startOffset, int endOffset) override {
    if (index != 0) return;
    TextPos anchor = posOf(startOf(startOffset));
    TextPos caret = posOf(endOf(endOffset));
    if (anchor != caret) {
      const TextBuffer &b = buffer();
      TextPos &low = anchor < caret ? anchor : caret;
      TextPos &high = anchor < caret ? caret : anchor;
      low = b.stopAtOrBefore(low);
      if (b.stopAtOrBefore(high) != high) high = b.nextStop(high);
    }
    memo()->SetSelection(anchor, caret);
  }
  int cursorPosition() const override { return unitOf(memo()->Caret()); }
  void setCursorPosition(int position) override {
    const TextPos pos = posOf(endOf(position));
    memo()->SetSelection(pos, pos);
  }
  QString text(int startOffset, int endOffset) const override {
    return read(startOf(startOffset), endOf(endOffset), true);
  }
  int characterCount() const override { return toInt(count()); }

  // Every offset out of the text or out of view is answered at once: Qt's AT-SPI adaptor
  // asks for each offset of a range the client names, up to its end.
  QRect characterRect(int offset) const override {
    if (offset < 0 || offset >= count() || !inView(span().from + offset)) return QRect();
    const QRect r = memo()->CharacterRect(posOf(offset));
    if (r.isNull()) return QRect();
    return QRect(memo()->viewport()->mapToGlobal(r.topLeft()), r.size());
  }
  // The character under the point: past the end of a line's text, the line's end; below
  // the last line, outside the pane and outside the span shown, none.
  int offsetAtPoint(const QPoint &point) const override {
    const QPoint local = memo()->viewport()->mapFromGlobal(point);
    if (!memo()->viewport()->rect().contains(local)) return -1;
    const TextPos pos = memo()->CharacterAt(local);
    const QRect row = memo()->CharacterRect(pos);
    if (row.isNull() || local.y() > row.bottom()) return -1;
    const Span shown = span();
    const std::int64_t unit = buffer().utf16Offset(pos).units();
    return shown.holds(unit) ? int(unit - shown.from) : -1;
  }
  void scrollToSubstring(int startIndex, int endIndex) override {
    const std::int64_t from = startOf(startIndex);
    const std::int64_t to = endOf(endIndex);
    memo()->ScrollToShow(posOf(std::min(from, to)), posOf(std::max(from, to)));
  }
  QString attributes(int offset, int *startOffset, int *endOffset) const override {
    *startOffset = 0;
    *endOffset = characterCount();
    Q_UNUSED(offset);
    return QString();
  }
  // The text items of a boundary type follow ATK's rules for the start boundaries, as Qt's
  // AT-SPI adaptor asks for both the start and the end ones with the same type: a word runs
  // from its first letter up to the next word's, so at a space or a punctuation mark the
  // word before is meant; a sentence runs up to the next sentence's start, within a line;
  // a line (and a paragraph: the pane does not wrap) holds its line break; a character is
  // what the user sees as one (a letter with its combining marks; a CR LF). An offset of -1 is the text's end, -2 the
  // caret's offset; other offsets out of the text give an empty text at -1, -1.
  QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int *startOffset,
                       int *endOffset) const override {
    return itemText(offset, boundary, Side::At, startOffset, endOffset);
  }
  QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int *startOffset,
                           int *endOffset) const override {
    return itemText(offset, boundary, Side::Before, startOffset, endOffset);
  }
  QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int *startOffset,
                          int *endOffset) const override {
    return itemText(offset, boundary, Side::After, startOffset, endOffset);
  }

  // --- QAccessibleEditableTextInterface ---
  void deleteText(int startOffset, int endOffset) override {
    if (heldForLater(
            [startOffset, endOffset](QAccessibleEditableTextInterface &e) { e.deleteText(startOffset, endOffset); }))
      return;
    const std::int64_t from = startOf(startOffset);
    std::int64_t to = endOf(endOffset);
    // A cut reads the range and then deletes it: when the read handed over only part of it,
    // only that part goes.
    if (lastRead_.from == from && lastRead_.to == to && lastRead_.revision == revision_ &&
        lastRead_.base == span().from && lastRead_.units == count())
      to = lastRead_.given;
    lastRead_ = {};
    if (to <= from) return;
    memo()->ReplaceAsUser(posOf(from), posOf(to), QString());
  }
  void insertText(int offset, const QString &text) override {
    if (heldForLater([offset, text](QAccessibleEditableTextInterface &e) { e.insertText(offset, text); })) return;
    const QString sent = sentText(text);
    if (sent.isEmpty() || sent.size() > kMostSentUnits) return;
    const TextPos pos = posOf(startOf(offset));
    memo()->ReplaceAsUser(pos, pos, sent);
  }
  void replaceText(int startOffset, int endOffset, const QString &text) override {
    if (heldForLater([startOffset, endOffset, text](QAccessibleEditableTextInterface &e) {
          e.replaceText(startOffset, endOffset, text);
        }))
      return;
    const QString sent = sentText(text);
    if (sent.size() > kMostSentUnits) return;
    const std::int64_t from = startOf(startOffset);
    const std::int64_t to = std::max(from, endOf(endOffset));
    memo()->ReplaceAsUser(posOf(from), posOf(to), sent);
  }

 private:
  enum class Side { Before, At, After };

  TMemo *memo() const { return static_cast<TMemo *>(object()); }

  // An edit asked for while long work runs waits behind it, in line with the input held
  // meanwhile, as typing does; then it is asked again of the pane's interface, with the
  // offsets as they were sent (read against the text as it is then).
  bool heldForLater(std::function<void(QAccessibleEditableTextInterface &)> edit) const {
    const QPointer<TMemo> pane(memo());
    return holdWhileWorkRuns(pane, [pane, edit = std::move(edit)] {
      if (!pane) return;
      if (QAccessibleInterface *face = QAccessible::queryAccessibleInterface(pane.data()))
        if (QAccessibleEditableTextInterface *editable = face->editableTextInterface()) edit(*editable);
    });
  }
  const TextBuffer &buffer() const { return memo()->Buffer(); }
  // The span shown: the one the pane's notices keep with the caret in it, placed anew
  // should the text or the window's limit have changed under it.
  Span span() const {
    const auto it = shownSpans().find(memo());
    Span &shown = it != shownSpans().end() ? *it->second : own_;
    const std::int64_t n = buffer().utf16Size();
    if (n <= windowUnits) return shown = {0, n};
    if (shown.from < 0 || shown.to < shown.from || shown.to > n || shown.size() > windowUnits)
      shown = placed(buffer(), Span{}, buffer().utf16Offset(memo()->Caret()).units());
    return shown;
  }
  std::int64_t count() const { return span().size(); }
  // Units from the span's start, and back.
  int unitOf(TextPos pos) const {
    const Span shown = span();
    return toInt(std::clamp<std::int64_t>(buffer().utf16Offset(pos).units() - shown.from, 0, shown.size()));
  }
  TextPos posOf(std::int64_t unit) const { return buffer().posOfUtf16(Utf16Offset(span().from + unit)); }
  std::int64_t startOf(int offset) const { return std::clamp<std::int64_t>(offset, 0, count()); }
  std::int64_t endOf(int offset) const { return offset == -1 ? count() : startOf(offset); }

  // The text of [from, to) in units, as much of it as one answer carries. A read that
  // handed over less than asked is remembered for a delete of the same range.
  QString read(std::int64_t from, std::int64_t to, bool remember) const {
    if (remember) lastRead_ = {};
    if (to <= from) return QString();
    const TextBuffer &b = buffer();
    const TextPos start = posOf(from);
    const TextPos wanted = posOf(to);
    const TextPos end = cappedEnd(b, start, wanted);
    if (remember && end < wanted)
      lastRead_ = {from, to, b.utf16Offset(end).units() - span().from, revision_, span().from, count()};
    return b.utf16Text(start, end);
  }

  QString itemText(int offset, QAccessible::TextBoundaryType boundary, Side side, int *startOffset,
                   int *endOffset) const {
    const TextBuffer &b = buffer();
    const Span shown = span();
    const std::int64_t n = shown.size();
    const std::int64_t unit = offset == -1   ? n
                              : offset == -2 ? b.utf16Offset(memo()->Caret()).units() - shown.from
                                             : offset;
    if (unit < 0 || unit > n || (boundary == QAccessible::NoBoundary && side != Side::At)) {
      *startOffset = *endOffset = -1;
      return QString();
    }
    // Items end at the span's edges, as at the text's.
    const TextPos first = posOf(0);
    const TextPos last = posOf(n);
    const auto itemIn = [&](TextPos pos) {
      if (boundary == QAccessible::NoBoundary) return std::pair<TextPos, TextPos>(first, cappedEnd(b, first, last));
      const std::pair<TextPos, TextPos> item = itemAt(pos, boundary);
      return std::pair<TextPos, TextPos>(std::clamp(item.first, first, last), std::clamp(item.second, first, last));
    };
    std::pair<TextPos, TextPos> item = itemIn(b.stopAtOrBefore(posOf(unit)));
    if (side == Side::Before) {
      if (item.first <= first) {
        *startOffset = *endOffset = 0;
        return QString();
      }
      const std::pair<TextPos, TextPos> before = itemIn(b.prevStop(item.first));
      item = {before.first, std::min(before.second, item.first)};
    } else if (side == Side::After) {
      if (item.second >= last) {
        *startOffset = *endOffset = toInt(n);
        return QString();
      }
      const std::pair<TextPos, TextPos> after = itemIn(item.second);
      item = {std::max(after.first, item.second), after.second};
    }
    *startOffset = unitOf(item.first);
    *endOffset = unitOf(item.second);
    return b.utf16Text(item.first, item.second);
  }

  // The item of a boundary type that holds the caret stop pos (at the text's end, the last
  // one; for characters, none), in bytes.
  std::pair<TextPos, TextPos> itemAt(TextPos pos, QAccessible::TextBoundaryType boundary) const {
    switch (boundary) {
      case QAccessible::CharBoundary:
        return characterAt(pos);
      case QAccessible::WordBoundary:
        return wordAt(pos);
      case QAccessible::SentenceBoundary:
        return sentenceAt(pos);
      case QAccessible::LineBoundary:
      case QAccessible::ParagraphBoundary:
      default:
        return lineAt(pos);
    }
  }

  // The character at pos as the user sees it: a letter with its combining marks (Unicode's
  // grapheme clusters, as Qt's cursor moves), a CR LF; at the text's end, none.
  std::pair<TextPos, TextPos> characterAt(TextPos pos) const {
    const TextBuffer &b = buffer();
    if (pos >= b.size()) return {b.size(), b.size()};
    const TextPos next = b.nextStop(pos);
    const std::int64_t line = b.lineOf(pos);
    const TextPos lineEnd = b.lineEnd(line);
    if (pos >= lineEnd) return {pos, next};  // the line break
    // A window of a few characters each side holds any cluster a text has in practice.
    TextPos from = pos;
    for (int i = 0; i < kClusterChars && from > b.lineStart(line); ++i) from = b.prevStop(from);
    TextPos to = next;
    for (int i = 0; i < kClusterChars && to < lineEnd; ++i) to = b.nextStop(to);
    const QString text = b.utf16Text(from, to);
    const Utf16Offset base = b.utf16Offset(from);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(qsizetype(b.utf16Offset(pos) - base));
    const qsizetype start = finder.isAtBoundary() ? finder.position() : finder.toPreviousBoundary();
    finder.setPosition(qsizetype(b.utf16Offset(pos) - base));
    const qsizetype end = finder.toNextBoundary();
    if (start < 0 || end <= start) return {pos, next};
    return {b.posOfUtf16(base + start), b.posOfUtf16(base + end)};
  }

  // From the start of the word at pos (or of the word before, when pos is not in a word)
  // up to the start of the next word; a run of a million units is answered in part.
  std::pair<TextPos, TextPos> wordAt(TextPos pos) const {
    const TextBuffer &b = buffer();
    const TextPos n = b.size();
    const TextPos backLimit = std::max<TextPos>(0, pos - kMostUnits / 2);
    const TextPos forwardLimit = std::min<TextPos>(n, pos + kMostUnits / 2);
    const auto wordBefore = [&](TextPos p) { return isWordChar(b.charAt(b.prevStop(p))); };
    TextPos from = pos;
    if (from >= n || !isWordChar(b.charAt(from)))
      while (from > backLimit && !wordBefore(from)) from = b.prevStop(from);
    while (from > backLimit && wordBefore(from)) from = b.prevStop(from);
    TextPos to = pos;
    while (to < forwardLimit && isWordChar(b.charAt(to))) to = b.nextStop(to);
    while (to < forwardLimit && !isWordChar(b.charAt(to))) to = b.nextStop(to);
    return {from, to};
  }

  // The sentence at pos within its line, as Unicode's sentence boundaries find them (with
  // the spaces after it); the line's last sentence holds the line break.
  std::pair<TextPos, TextPos> sentenceAt(TextPos pos) const {
    const TextBuffer &b = buffer();
    const std::int64_t line = b.lineOf(pos);
    const TextPos lineEnd = b.lineEnd(line);
    const TextPos next = line + 1 < b.lineCount() ? b.lineStart(line + 1) : b.size();
    TextPos from = b.lineStart(line);
    TextPos to = lineEnd;
    const Utf16Offset unit = b.utf16Offset(pos);
    if (b.utf16Offset(to) - b.utf16Offset(from) > kMostUnits) {
      from = std::max(from, b.stopAtOrBefore(b.posOfUtf16(std::max(Utf16Offset(0), unit - kMostUnits / 2))));
      to = std::min(to, cappedEnd(b, from, to));
    }
    const QString text = b.utf16Text(from, to);
    if (text.isEmpty()) return {from, to == lineEnd ? next : to};
    const Utf16Offset base = b.utf16Offset(from);
    const int at = int(std::clamp<std::int64_t>(unit - base, 0, text.size()));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Sentence, text);
    finder.setPosition(at);
    const int end = at < text.size() ? int(finder.toNextBoundary()) : int(text.size());
    finder.setPosition(at);
    const int start =
        at < text.size() && finder.isAtBoundary() ? at : int(std::max<qsizetype>(0, finder.toPreviousBoundary()));
    const TextPos sentenceEnd = end < 0 || end >= text.size() ? to : b.posOfUtf16(base + end);
    return {b.posOfUtf16(base + start), sentenceEnd == lineEnd ? next : sentenceEnd};
  }

  // The line at pos with its line break; a line of over a million units is answered with
  // the part around pos.
  std::pair<TextPos, TextPos> lineAt(TextPos pos) const {
    const TextBuffer &b = buffer();
    const std::int64_t line = b.lineOf(pos);
    TextPos from = b.lineStart(line);
    TextPos to = line + 1 < b.lineCount() ? b.lineStart(line + 1) : b.size();
    if (b.utf16Offset(to) - b.utf16Offset(from) > kMostUnits) {
      const Utf16Offset unit = b.utf16Offset(pos);
      from = std::max(from, b.stopAtOrBefore(b.posOfUtf16(std::max(Utf16Offset(0), unit - kMostUnits / 2))));
      to = cappedEnd(b, from, to);
    }
    return {from, to};
  }

  // --- What is in view ---
  // The offsets of the characters in view, one span per row, kept until the text, the
  // scrolling, the viewport or the font change: so that a client's walk over the offsets
  // of a long range costs a lookup per offset.
  struct View {
    std::uint64_t revision = ~std::uint64_t(0);
    TextPos bytes = -1;
    std::int64_t units = -1;
    std::int64_t lines = -1;
    TextEncoding encoding = TextEncoding::Windows1251;
    int top = -1;
    int left = -1;
    QSize size;
    QFont font;
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;  // [first, last] units, in order

    bool operator==(const View &o) const {
      return revision == o.revision && bytes == o.bytes && units == o.units && lines == o.lines &&
             encoding == o.encoding && top == o.top && left == o.left && size == o.size && font == o.font;
    }
  };

  View viewNow() const {
    const TMemo *m = memo();
    const TextBuffer &b = buffer();
    View v;
    v.revision = revision_;
    v.bytes = b.size();
    v.units = b.utf16Size();
    v.lines = b.lineCount();
    v.encoding = b.encoding();
    v.top = m->verticalScrollBar()->value();
    v.left = m->horizontalScrollBar()->value();
    v.size = m->viewport()->size();
    v.font = m->font();
    return v;
  }

  bool inView(std::int64_t unit) const {
    View now = viewNow();
    if (!(now == view_)) {
      now.spans = spansInView();
      view_ = std::move(now);
    }
    const auto &spans = view_.spans;
    auto it =
        std::upper_bound(spans.begin(), spans.end(), unit,
                         [](std::int64_t u, const std::pair<std::int64_t, std::int64_t> &s) { return u < s.first; });
    return it != spans.begin() && unit <= std::prev(it)->second;
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> spansInView() const {
    const TMemo *m = memo();
    const TextBuffer &b = buffer();
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    const QRect view = m->viewport()->rect();
    const int height = std::max(1, m->CharacterRect(m->PositionAt(QPoint(0, 0))).height());
    std::int64_t last = -1;
    for (int y = 0; y < view.height() + height; y += height) {
      const TextPos at = m->PositionAt(QPoint(0, y));
      const std::int64_t line = b.lineOf(at);
      if (line <= last) break;  // past the last line
      last = line;
      const std::int64_t first = b.utf16Offset(b.lineStart(line)).units();
      const std::int64_t end =
          line + 1 < b.lineCount() ? b.utf16Offset(b.lineStart(line + 1)).units() - 1 : b.utf16Size();
      if (end - first <= kShortLineUnits) {
        spans.emplace_back(first, end);
        continue;
      }
      const std::int64_t a = b.utf16Offset(at).units();
      const std::int64_t z = b.utf16Offset(m->PositionAt(QPoint(view.width(), y))).units();
      spans.emplace_back(std::max(first, std::min(a, z) - kEdgeUnits), std::min(end, std::max(a, z) + kEdgeUnits));
    }
    return spans;
  }

  QMetaObject::Connection changed_;
  std::uint64_t revision_ = 0;  // counts the pane's changes
  struct Read {
    std::int64_t from = -1, to = -1, given = -1;
    std::uint64_t revision = 0;
    std::int64_t base = -1, units = -1;
  };
  mutable Read lastRead_;
  mutable View view_;
  mutable Span own_;  // the span shown, for a pane without notices
};

QAccessibleInterface *memoFactory(const QString &className, QObject *object) {
  if (className == QLatin1String("TMemo") && object && object->isWidgetType())
    return new MemoAccessible(static_cast<TMemo *>(object));
  return nullptr;
}

QString capped(const TextBuffer &b, TextPos from, TextPos to) { return b.utf16Text(from, cappedEnd(b, from, to)); }

}  // namespace

void installMemoAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(memoFactory);
    return true;
  }();
  Q_UNUSED(installed);
}

namespace {

void (*observer)(QAccessibleEvent *) = nullptr;

bool listening() { return observer || QAccessible::isActive(); }

void send(QAccessibleEvent &event) {
  if (observer) observer(&event);
  QAccessible::updateAccessibility(&event);
}

// The removed bytes of a change as UTF-16, decoded as the buffer decodes them, capped as
// every answer is.
QString removedText(const TextChange &change) {
  if (change.removed == 0) return QString();
  std::string_view bytes = change.removedBytes;
  // A part cut inside a CR LF ends before the CR.
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  TextBuffer removed(change.removedEncoding);
  removed.assign(bytes, change.removedEncoding);
  return capped(removed, 0, removed.size());
}

// The text of the units [from, to), capped as every answer is.
QString unitsText(const TextBuffer &b, std::int64_t from, std::int64_t to) {
  return capped(b, b.posOfUtf16(Utf16Offset(from)), b.posOfUtf16(Utf16Offset(to)));
}

// A change at position of the text shown: removed went, inserted came.
void sendChange(TMemo *memo, std::int64_t position, const QString &removed, const QString &inserted) {
  if (!removed.isEmpty() && !inserted.isEmpty()) {
    QAccessibleTextUpdateEvent event(memo, toInt(position), removed, inserted);
    send(event);
  } else if (!removed.isEmpty()) {
    QAccessibleTextRemoveEvent event(memo, toInt(position), removed);
    send(event);
  } else if (!inserted.isEmpty()) {
    QAccessibleTextInsertEvent event(memo, toInt(position), inserted);
    send(event);
  }
}

class AccessibleNotices : public MemoEditor::Listener {
 public:
  explicit AccessibleNotices(TMemo *memo) : memo_(memo) {
    shown_ = placed(memo->Buffer(), shown_, caretUnit());
    shownSpans()[memo_] = &shown_;
  }
  ~AccessibleNotices() override { shownSpans().erase(memo_); }

  // The change as the span showed it: the part of the removed text that lay in the span,
  // and the inserted text where it lands in it; then the span placed for the caret, its
  // move told as a change of the text it shows.
  void textChanged(const TextChange &change) override {
    const TextBuffer &b = memo_->Buffer();
    const Span old = shown_;
    if (change.kind == TextChange::Kind::Reencode) {
      // Every unit may differ; the span is placed afresh, and nothing is told, as of any
      // text read anew in another encoding.
      shown_ = placed(b, Span{}, caretUnit());
      return;
    }
    const std::int64_t from = change.fromUnit.units();
    const std::int64_t removedEnd = from + change.removedUnits;
    const std::int64_t inserted = b.utf16Offset(change.from + change.inserted).units() - from;
    Span kept = old;  // the old span in the units of the changed text
    const bool before = removedEnd <= old.from && from < old.from;
    const bool after = from > old.to;
    if (before) {
      kept = {old.from - change.removedUnits + inserted, old.to - change.removedUnits + inserted};
    } else if (!after) {
      kept.from = from >= old.from ? old.from : from + inserted;
      kept.to = removedEnd <= old.to ? old.to - change.removedUnits + inserted : from + inserted;
    }
    shown_ = placed(b, kept, caretUnit());
    if (!listening()) return;
    if (!before && !after) {
      const std::int64_t cutFrom = std::max(from, old.from);
      const std::int64_t cutTo = std::min(removedEnd, old.to);
      // The removed text is known as far as the change kept its bytes.
      const QString removed = removedText(change).mid(qsizetype(cutFrom - from), qsizetype(cutTo - cutFrom));
      const QString shownInserted =
          from >= old.from ? capped(b, change.from, change.from + change.inserted) : QString();
      sendChange(memo_, cutFrom - old.from, removed, shownInserted);
    }
    if (tellMove(kept)) tellCaret();
  }

  void selectionChanged(TextPos anchorBefore, TextPos caretBefore) override {
    const Span old = shown_;
    shown_ = placed(memo_->Buffer(), shown_, caretUnit());
    if (!listening()) return;
    const bool moved = tellMove(old);
    const TextPos anchor = memo_->Anchor();
    const TextPos caret = memo_->Caret();
    if (caret != caretBefore || moved) tellCaret();
    // Only a selection that is or was there changed.
    if (anchor != caret || anchorBefore != caretBefore) {
      QAccessibleTextSelectionEvent event(memo_, unitShown(std::min(anchor, caret)),
                                          unitShown(std::max(anchor, caret)));
      event.setCursorPosition(unitShown(caret));
      send(event);
    }
  }

 private:
  std::int64_t caretUnit() const { return memo_->Buffer().utf16Offset(memo_->Caret()).units(); }
  // A position's offset in the span shown, clamped to it.
  int unitShown(TextPos pos) const {
    return toInt(std::clamp<std::int64_t>(memo_->Buffer().utf16Offset(pos).units() - shown_.from, 0, shown_.size()));
  }
  void tellCaret() {
    QAccessibleTextCursorEvent event(memo_, unitShown(memo_->Caret()));
    send(event);
  }

  // Tells a move of the span from was (in the units of the text as it is) to where it is
  // now: where they overlap, the units that left and came at either edge; else the one
  // text replaced by the other. True when it moved.
  bool tellMove(const Span &was) {
    const Span now = shown_;
    if (was == now) return false;
    const TextBuffer &b = memo_->Buffer();
    if (was.from < now.to && now.from < was.to) {
      if (now.from > was.from) sendChange(memo_, 0, unitsText(b, was.from, now.from), QString());
      if (now.from < was.from) sendChange(memo_, 0, QString(), unitsText(b, now.from, was.from));
      // The client now holds [now.from, was.to).
      if (now.to < was.to) sendChange(memo_, now.to - now.from, unitsText(b, now.to, was.to), QString());
      if (now.to > was.to) sendChange(memo_, was.to - now.from, QString(), unitsText(b, was.to, now.to));
    } else {
      sendChange(memo_, 0, was.size() > 0 ? unitsText(b, was.from, was.to) : QString(), unitsText(b, now.from, now.to));
    }
    return now.from != was.from;
  }

  TMemo *memo_;
  Span shown_;
};

}  // namespace

void setAccessibleEventObserver(void (*events)(QAccessibleEvent *event)) { observer = events; }

void setAccessibleWindowForTesting(std::int64_t units) {
  windowUnits = units <= 0 ? kAccessibleWindowUnits : std::clamp<std::int64_t>(units, 16, kAccessibleWindowUnits);
}

bool setAccessibleWindowFromSetting(const char *value) {
  if (!value || !*value) return false;
  std::int64_t units = 0;
  for (const char *c = value; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    units = units * 10 + (*c - '0');
    if (units > kAccessibleWindowUnits) return false;
  }
  if (units < 16) return false;
  setAccessibleWindowForTesting(units);
  return true;
}

std::unique_ptr<MemoEditor::Listener> makeAccessibleNotices(TMemo *memo) {
  return std::make_unique<AccessibleNotices>(memo);
}
