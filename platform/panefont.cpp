#include "platform/panefont.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <cmath>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr char32_t kReplacement = 0xFFFD;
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
      if (raw.advancesForGlyphIndexes(&glyph, &advance, 1)) return {Kind::Glyph, glyph, toFixed(advance.x())};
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
  // The table keeps each look: the advance for the buffer's widths, the kind and the glyph
  // in its tag for drawing.
  advances_ = std::make_shared<AdvanceTable>(
      cp1251,
      [measurer](char32_t c) {
        const Look l = measurer->measure(c);
        return AdvanceTable::Entry{l.advance, std::uint32_t(l.kind) << 30 | (l.glyph & 0x3FFFFFFFu)};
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
  return {Kind(e.tag >> 30), e.tag & 0x3FFFFFFFu, e.advance};
}
