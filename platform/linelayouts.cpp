#include "platform/linelayouts.h"

#include <QGlyphRun>
#include <QTextOption>
#include <atomic>
#include <cmath>

#include "platform/panefont.h"

namespace {

constexpr std::size_t kKept = 512;

std::atomic<bool> plainLines{true};

// The line's glyphs and their places from the pairs known, or null when a pair is not.
std::unique_ptr<PlainLine> knownPlainLine(const std::vector<char16_t> &units,
                                          const std::vector<PaneFont::Script> &scripts, const PaneFont &font) {
  auto plain = std::make_unique<PlainLine>();
  plain->glyphs.reserve(units.size());
  plain->x.reserve(units.size() + 1);
  Fixed x = 0;
  plain->x.push_back(0);
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::int32_t advance = font.pairAdvance(units[i], PaneFont::nextInRun(units, scripts, i), scripts[i]);
    if (advance < 0) return nullptr;
    plain->glyphs.push_back(font.look(units[i], false).glyph);
    x += advance;
    plain->x.push_back(x);
  }
  return plain;
}

// The line's glyphs and their places as Qt's layout of it has them, noted for the lines to
// come, or null when the layout does not draw each unit as its own glyph where it starts.
std::unique_ptr<PlainLine> laidOutPlainLine(const QTextLayout &layout, const std::vector<char16_t> &units,
                                            const std::vector<PaneFont::Script> &scripts, const PaneFont &font) {
  auto plain = std::make_unique<PlainLine>();
  plain->glyphs.reserve(units.size());
  for (const char16_t unit : units) plain->glyphs.push_back(font.look(unit, false).glyph);
  const QTextLine line = layout.lineAt(0);
  plain->x.reserve(units.size() + 1);
  for (std::size_t i = 0; i <= units.size(); ++i) plain->x.push_back(std::llround(line.cursorToX(int(i)) * 64));
  std::size_t at = 0;
  for (const QGlyphRun &run : layout.glyphRuns()) {
    const QList<quint32> glyphs = run.glyphIndexes();
    const QList<QPointF> positions = run.positions();
    for (qsizetype g = 0; g < glyphs.size(); ++g, ++at) {
      if (at >= units.size() || glyphs[g] != plain->glyphs[at] || std::llround(positions[g].x() * 64) != plain->x[at] ||
          positions[g].y() != positions[0].y())
        return nullptr;
    }
  }
  if (at != units.size()) return nullptr;
  font.notePairs(units, plain->x, scripts);
  return plain;
}

}  // namespace

void LineLayouts::setPlainLinesForTesting(bool on) { plainLines = on; }

void LineLayouts::clear() {
  byLine_.clear();
  index_.clear();
  entries_.clear();
}

void LineLayouts::textChanged(const TextChange &) { byLine_.clear(); }

LineLayouts::Look LineLayouts::look(const TextBuffer &text, std::int64_t line, const PaneFont &font) {
  if (const auto known = byLine_.find(line); known != byLine_.end())
    return known->second ? known->second->look() : Look{};
  return look(text, line, text.lineStart(line), text.lineEnd(line), font);
}

LineLayouts::Look LineLayouts::look(const TextBuffer &text, std::int64_t line, TextPos start, TextPos end,
                                    const PaneFont &font) {
  if (const auto known = byLine_.find(line); known != byLine_.end())
    return known->second ? known->second->look() : Look{};
  if (end - start > kMostBytes || end == start) {
    byLine_.emplace(line, nullptr);
    return {};
  }
  std::string key = text.bytes(start, end);
  key += text.encoding() == TextEncoding::Utf8 ? 'u' : 'w';
  if (const auto found = index_.find(key); found != index_.end()) {
    entries_.splice(entries_.begin(), entries_, found->second);
    byLine_.emplace(line, &*found->second);
    return found->second->look();
  }

  Entry made{std::move(key), nullptr, nullptr};
  bool drawnByQt = true;
  // The script of each unit as Qt's engine takes it, which shapes each run of one script
  // apart: a letter's own; a digit, space or punctuation takes the script before it, or at
  // the line's start the first letter's.
  bool plainChars = true;
  std::vector<char16_t> units;
  std::vector<PaneFont::Script> scripts;
  units.reserve(std::size_t(end - start));
  scripts.reserve(std::size_t(end - start));
  PaneFont::Script current = PaneFont::Script::Common;
  for (TextPos pos = start; pos < end && drawnByQt;) {
    const DecodedChar c = text.charAt(pos);
    const PaneFont::Look look = font.look(c.code, c.malformed);
    drawnByQt = !c.malformed && look.kind != PaneFont::Kind::HexBox && look.kind != PaneFont::Kind::Blank;
    if (plainChars && !c.malformed && look.kind == PaneFont::Kind::Glyph && look.script != PaneFont::Script::None) {
      if (look.script != PaneFont::Script::Common) {
        if (current == PaneFont::Script::Common) std::fill(scripts.begin(), scripts.end(), look.script);
        current = look.script;
      }
      units.push_back(char16_t(c.code));
      scripts.push_back(current);
    } else {
      plainChars = false;
    }
    pos += c.bytes;
  }
  const bool plain = drawnByQt && plainChars && plainLines;
  if (plain) made.plain = knownPlainLine(units, scripts, font);
  if (drawnByQt && !made.plain) {
    made.layout = std::make_unique<QTextLayout>(text.utf16Text(start, end), font.font());
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setTextDirection(Qt::LeftToRight);
    made.layout->setTextOption(option);
    made.layout->setCacheEnabled(true);
    made.layout->beginLayout();
    QTextLine l = made.layout->createLine();
    l.setLineWidth(1e9);
    l.setPosition(QPointF(0, 0));
    made.layout->endLayout();
    // A plain line with a pair not met before: drawn from the glyphs the layout placed.
    if (plain && (made.plain = laidOutPlainLine(*made.layout, units, scripts, font))) made.layout.reset();
  }

  entries_.push_front(std::move(made));
  index_.emplace(std::string_view(entries_.front().key), entries_.begin());
  if (entries_.size() > kKept) {
    // The numbers may point at the one that goes.
    byLine_.clear();
    index_.erase(std::string_view(entries_.back().key));
    entries_.pop_back();
  }
  byLine_.emplace(line, &entries_.front());
  return entries_.front().look();
}
