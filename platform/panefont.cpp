#include "platform/panefont.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QTextLayout>
#include <QTextOption>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// A look in an entry's tag: the kind in the top two bits, then the script, then the glyph.
constexpr std::uint32_t kGlyphBits = (1u << 26) - 1;
constexpr std::size_t kMostPairs = std::size_t(1) << 16;
constexpr char32_t kTab = 0x09;

std::int32_t toFixed(qreal px) { return std::int32_t(std::lround(px * 64)); }

// Characters with no look of their own that must still be seen: C0 and C1 controls, DEL,
// and format characters (a byte-order mark, zero-width and direction marks), but the soft
// hyphen, which fonts draw.
bool drawnAsHexBox(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return true;
  if (c == 0xAD) return false;
  if (c > 0x10FFFF) return true;
  return QChar::category(c) == QChar::Other_Format;
}

QString fromCode(char32_t c) { return QString::fromUcs4(&c, 1); }

// See PaneFont::Script.
PaneFont::Script scriptOf(char32_t c) {
  using Script = PaneFont::Script;
  // The soft hyphen, which Qt's engine hides inside a line.
  if (c >= 0x10000 || c == 0xAD) return Script::None;
  switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
      return Script::None;
    default:
      break;
  }
  switch (QChar::direction(c)) {
    case QChar::DirL:
    case QChar::DirEN:
    case QChar::DirES:
    case QChar::DirET:
    case QChar::DirCS:
    case QChar::DirON:
    case QChar::DirWS:
      break;
    default:
      return Script::None;
  }
  switch (QChar::script(c)) {
    case QChar::Script_Common:
      return Script::Common;
    case QChar::Script_Latin:
      return Script::Latin;
    case QChar::Script_Cyrillic:
      return Script::Cyrillic;
    case QChar::Script_Greek:
      return Script::Greek;
    default:
      return Script::None;
  }
}

// One line of text laid out as the pane lays out a line.
struct OneLine {
  OneLine(const QString &text, const QFont &font) : layout(text, font) {
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    line = layout.createLine();
    line.setLineWidth(1e9);
    line.setPosition(QPointF(0, 0));
    layout.endLayout();
  }
  QTextLayout layout;
  QTextLine line;
};

}  // namespace

// What measuring needs, for any thread (see the header): the fonts, and how to make copies
// of them on another thread.
class PaneFont::Measurer {
 public:
  Measurer(const QFont &font, const QFont &hexFont)
      : owner_(std::this_thread::get_id()),
        own_{font, QRawFont::fromFont(font), hexFont},
        font_(font.toString()),
        hex_(hexFont.toString()),
        key_(font_ + QLatin1Char('\n') + hex_) {}

  Look measure(char32_t c) const { return measure(fontsHere(), c); }
  std::int32_t hexBoxWidth(char32_t c) const { return hexBoxWidth(fontsHere(), c); }

 private:
  struct Fonts {
    QFont font;
    QRawFont raw;
    QFont hex;
  };
  // The fonts of the thread that calls.
  const Fonts &fontsHere() const {
    if (std::this_thread::get_id() == owner_) return own_;
    // A thread keeps the copies of the last few fonts it measured with.
    constexpr std::size_t kKept = 4;
    thread_local std::vector<std::pair<QString, std::unique_ptr<Fonts>>> copies;
    for (const auto &[key, fonts] : copies)
      if (key == key_) return *fonts;
    QFont font;
    font.fromString(font_);
    QFont hex;
    hex.fromString(hex_);
    auto fonts = std::make_unique<Fonts>(Fonts{font, QRawFont::fromFont(font), hex});
    if (copies.size() == kKept) copies.erase(copies.begin());
    copies.emplace_back(key_, std::move(fonts));
    return *copies.back().second;
  }
  static std::int32_t hexBoxWidth(const Fonts &fonts, char32_t c) {
    return toFixed(std::ceil(QFontMetricsF(fonts.hex).horizontalAdvance(hexCode(c))) + 6);
  }
  static Look measure(const Fonts &fonts, char32_t c) {
    if (c == '\r' || c == '\n') return {Kind::Blank, 0, 0};
    if (c == kTab) return {Kind::Blank, 0, measure(fonts, U' ').advance * 4};
    if (drawnAsHexBox(c)) return {Kind::HexBox, 0, hexBoxWidth(fonts, c)};
    const QString s = fromCode(c);
    quint32 glyph = 0;
    int count = 1;
    const QRawFont &raw = fonts.raw;
    if (raw.isValid() && raw.glyphIndexesForChars(s.constData(), int(s.size()), &glyph, &count) && count == 1 &&
        glyph != 0) {
      QPointF advance;
      if (raw.advancesForGlyphIndexes(&glyph, &advance, 1))
        return {Kind::Glyph, glyph, toFixed(advance.x()), scriptOf(c)};
    }
    const qreal width = QFontMetricsF(fonts.font).horizontalAdvance(s);
    if (width <= 0 && QChar::category(c) != QChar::Mark_NonSpacing) return {Kind::HexBox, 0, hexBoxWidth(fonts, c)};
    return {Kind::Fallback, 0, toFixed(width)};
  }

  const std::thread::id owner_;
  const Fonts own_;
  // The fonts' descriptions, which other threads make their copies from, and both as one.
  const QString font_, hex_, key_;
};

PaneFont::PaneFont(const QFont &font) : font_(font), raw_(QRawFont::fromFont(font)) {
  const QFontMetricsF metrics(font_);
  lineHeight_ = std::max(1, int(std::ceil(metrics.height())));
  ascent_ = int(std::ceil(metrics.ascent()));
  {
    const OneLine laid(QStringLiteral("x"), font_);
    layoutTop_ = ascent_ - laid.line.ascent();
    layoutHeight_ = laid.line.ascent() + laid.line.descent();
  }
  hexFont_ = font_;
  hexFont_.setPointSizeF(std::max(1.0, (font_.pointSizeF() > 0 ? font_.pointSizeF() : 10.0) * 0.55));
  if (font_.pointSizeF() <= 0 && font_.pixelSize() > 0)
    hexFont_.setPixelSize(std::max(1, font_.pixelSize() * 55 / 100));

  // The table holds the measurer, so it may outlive this.
  const auto measurer = std::make_shared<const Measurer>(font_, hexFont_);
  malformed_ = measurer->measure(kReplacement);
  if (malformed_.kind == Kind::Fallback) malformed_ = {Kind::HexBox, 0, measurer->hexBoxWidth(kReplacement)};
  std::array<std::int32_t, 256> cp1251{};
  for (int b = 0; b < 256; ++b)
    cp1251[std::size_t(b)] = measurer->measure(codec::cp1251ToUnicode(static_cast<unsigned char>(b))).advance;
  // The table keeps each look: the advance for the buffer's widths, the kind, the script
  // and the glyph in its tag for drawing.
  advances_ = std::make_shared<AdvanceTable>(
      cp1251,
      [measurer](char32_t c) {
        const Look l = measurer->measure(c);
        return AdvanceTable::Entry{
            l.advance, std::uint32_t(l.kind) << 30 | std::uint32_t(l.script) << 26 | (l.glyph & kGlyphBits)};
      },
      malformed_.advance);
}

QString PaneFont::hexCode(char32_t c) {
  return QString::number(quint32(c), 16).toUpper().rightJustified(c > 0xFF ? 4 : 2, QLatin1Char('0'));
}

QRectF PaneFont::hexBox(const Look &look, qreal x, int y) const {
  return QRectF(x + 1.5, y + 2.5, look.advance / 64.0 - 3, lineHeight_ - 5);
}

PaneFont::Look PaneFont::look(char32_t c, bool malformed) const {
  if (malformed) return malformed_;
  const AdvanceTable::Entry &e = advances_->entry(c);
  return {Kind(e.tag >> 30), e.tag & kGlyphBits, e.advance, Script(e.tag >> 26 & 0xF)};
}

namespace {

std::uint64_t pairKey(char16_t a, char16_t b, PaneFont::Script script) {
  return std::uint64_t(a) << 24 | std::uint64_t(b) << 8 | std::uint64_t(script);
}

}  // namespace

std::int32_t PaneFont::pairAdvance(char16_t a, char16_t b, Script script) const {
  const auto found = pairs_.find(pairKey(a, b, script));
  return found == pairs_.end() ? -1 : found->second;
}

void PaneFont::notePairs(const std::vector<char16_t> &units, const std::vector<std::int64_t> &x,
                         const std::vector<Script> &scripts) const {
  // The pairs a text meets are few; a text of every script's letters meets many.
  if (pairs_.size() + units.size() > kMostPairs) pairs_.clear();
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::int64_t advance = x[i + 1] - x[i];
    // A pair that moves the pen back is left to the layout.
    if (advance >= 0 && advance <= std::numeric_limits<std::int32_t>::max())
      pairs_.emplace(pairKey(units[i], nextInRun(units, scripts, i), scripts[i]), std::int32_t(advance));
  }
}
