#include "platform/panefont.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <cmath>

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

PaneFont::PaneFont(const QFont &font) : font_(font), raw_(QRawFont::fromFont(font)) {
  const QFontMetricsF metrics(font_);
  lineHeight_ = std::max(1, int(std::ceil(metrics.height())));
  ascent_ = int(std::ceil(metrics.ascent()));
  hexFont_ = font_;
  hexFont_.setPointSizeF(std::max(1.0, (font_.pointSizeF() > 0 ? font_.pointSizeF() : 10.0) * 0.55));
  if (font_.pointSizeF() <= 0 && font_.pixelSize() > 0)
    hexFont_.setPixelSize(std::max(1, font_.pixelSize() * 55 / 100));

  malformed_ = measure(kReplacement);
  if (malformed_.kind == Kind::Fallback) malformed_ = {Kind::HexBox, 0, hexBoxWidth(kReplacement)};
  std::array<std::int32_t, 256> cp1251{};
  for (int b = 0; b < 256; ++b)
    cp1251[std::size_t(b)] = measure(codec::cp1251ToUnicode(static_cast<unsigned char>(b))).advance;
  // The table keeps each look: the advance for the buffer's widths, the kind and the glyph
  // in its tag for drawing.
  advances_ = std::make_shared<AdvanceTable>(
      cp1251,
      [this](char32_t c) {
        const Look l = measure(c);
        return AdvanceTable::Entry{l.advance, std::uint32_t(l.kind) << 30 | (l.glyph & 0x3FFFFFFFu)};
      },
      malformed_.advance);
}

QString PaneFont::hexCode(char32_t c) {
  return QString::number(quint32(c), 16).toUpper().rightJustified(c > 0xFF ? 4 : 2, QLatin1Char('0'));
}

// The box is inset by 1.5 px on each side, and its digits keep 1.5 px from its outline.
std::int32_t PaneFont::hexBoxWidth(char32_t c) const {
  return toFixed(std::ceil(QFontMetricsF(hexFont_).horizontalAdvance(hexCode(c))) + 6);
}

QRectF PaneFont::hexBox(const Look &look, qreal x, int y) const {
  return QRectF(x + 1.5, y + 2.5, look.advance / 64.0 - 3, lineHeight_ - 5);
}

PaneFont::Look PaneFont::look(char32_t c, bool malformed) const {
  if (malformed) return malformed_;
  const AdvanceTable::Entry &e = advances_->entry(c);
  return {Kind(e.tag >> 30), e.tag & 0x3FFFFFFFu, e.advance};
}

PaneFont::Look PaneFont::measure(char32_t c) const {
  if (c == '\r' || c == '\n') return {Kind::Blank, 0, 0};
  if (c == kTab) return {Kind::Blank, 0, measure(U' ').advance * 4};
  if (drawnAsHexBox(c)) return {Kind::HexBox, 0, hexBoxWidth(c)};
  const QString s = fromCode(c);
  quint32 glyph = 0;
  int count = 1;
  if (raw_.isValid() && raw_.glyphIndexesForChars(s.constData(), int(s.size()), &glyph, &count) && count == 1 &&
      glyph != 0) {
    QPointF advance;
    if (raw_.advancesForGlyphIndexes(&glyph, &advance, 1)) return {Kind::Glyph, glyph, toFixed(advance.x())};
  }
  const qreal width = QFontMetricsF(font_).horizontalAdvance(s);
  if (width <= 0 && QChar::category(c) != QChar::Mark_NonSpacing) return {Kind::HexBox, 0, hexBoxWidth(c)};
  return {Kind::Fallback, 0, toFixed(width)};
}
