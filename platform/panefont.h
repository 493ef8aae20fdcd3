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

#include "core/textbuffer.h"

class PaneFont {
 public:
  explicit PaneFont(const QFont &font);

  enum class Kind { Glyph, Fallback, HexBox, Blank };
  struct Look {
    Kind kind;
    quint32 glyph;         // for Glyph
    std::int32_t advance;  // 1/64 px
  };
  // How character c is drawn; malformed marks a byte of malformed UTF-8 (drawn as U+FFFD).
  Look look(char32_t c, bool malformed) const;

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
};
