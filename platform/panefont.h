#pragma once
// The font of a text pane: what each character looks like and how wide it is.
//
// Widths are whole 1/64 pixels, summed exactly, so a caret on a line of any length stands
// where the text is drawn. Characters the font has are drawn from it glyph by glyph;
// characters it lacks come from a fallback font; controls, format characters and NUL are
// drawn as a box with their hex code, so no byte is ever invisible.
//
// The table of advances is filled by whichever thread meets a character first: the window's
// thread, or a worker that indexes a text. Qt's font objects may not be shared between
// threads, so the window's thread measures with the pane's own, and each other thread with
// copies of its own, made there from the fonts' descriptions. The table keeps what it
// measures with alive, so it may outlive the PaneFont.

#include <QFont>
#include <QRawFont>
#include <QRectF>
#include <QString>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/textbuffer.h"

class PaneFont {
 public:
  explicit PaneFont(const QFont &font);

  enum class Kind { Glyph, Fallback, HexBox, Blank };
  // The script of a character that Qt's text engine draws as its glyph, moved by kerning at
  // most: a letter of one of these scripts, or a digit, a space or punctuation (Common),
  // left to right, one UTF-16 unit, no mark. None for every other character.
  enum class Script : std::uint8_t { None, Common, Latin, Cyrillic, Greek };
  struct Look {
    Kind kind;
    quint32 glyph;         // for Glyph
    std::int32_t advance;  // 1/64 px
    Script script = Script::None;
  };
  // How character c is drawn; malformed marks a byte of malformed UTF-8 (drawn as U+FFFD).
  Look look(char32_t c, bool malformed) const;
  // How far character a moves the pen when b follows it in a run of script (b 0: at the
  // run's end), kerning included, as Qt's text engine laid the two out on a line before; -1
  // when no such line has been seen. Both have a script other than None. The window's
  // thread only, as notePairs.
  std::int32_t pairAdvance(char16_t a, char16_t b, Script script) const;
  // Notes what a line that Qt's engine drew as the units' own glyphs showed: x[i] where unit
  // i starts, x[units.size()] where the line ends; scripts[i] the script of unit i's run.
  void notePairs(const std::vector<char16_t> &units, const std::vector<std::int64_t> &x,
                 const std::vector<Script> &scripts) const;
  // What follows unit i in its run: the next unit where it is of the same run, else 0.
  static char16_t nextInRun(const std::vector<char16_t> &units, const std::vector<Script> &scripts, std::size_t i) {
    return i + 1 < units.size() && scripts[i + 1] == scripts[i] ? units[i + 1] : 0;
  }
  // The top of a selection's box on a line laid out by Qt, below the top of the line's
  // box, and its height: as Qt's layout of a line in this font has them.
  qreal layoutTop() const { return layoutTop_; }
  qreal layoutHeight() const { return layoutHeight_; }

  const std::shared_ptr<const AdvanceTable> &advances() const { return advances_; }
  const QFont &font() const { return font_; }
  const QRawFont &raw() const { return raw_; }
  const QFont &hexFont() const { return hexFont_; }
  int lineHeight() const { return lineHeight_; }
  int ascent() const { return ascent_; }
  // The hex code a box shows for c, and the outline of a box of look.advance drawn at x on
  // the line whose box starts at y; the box's digits fit inside it.
  static QString hexCode(char32_t c);
  QRectF hexBox(const Look &look, qreal x, int y) const;

 private:
  class Measurer;

  QFont font_;
  QRawFont raw_;
  QFont hexFont_;
  int lineHeight_ = 1;
  int ascent_ = 1;
  // The one cache of what each character looks like (see look).
  std::shared_ptr<const AdvanceTable> advances_;
  Look malformed_{};
  qreal layoutTop_ = 0;
  qreal layoutHeight_ = 1;
  mutable std::unordered_map<std::uint64_t, std::int32_t> pairs_;
};
