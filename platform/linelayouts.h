#pragma once
// How the pane draws each line that is not drawn glyph by glyph from the advance table.
//
// A short line of characters that Qt's text engine draws as their own glyphs, moved by
// kerning at most (Latin, Cyrillic and Greek letters, digits, spaces and punctuation:
// PaneFont::Script), is drawn from its glyphs and their places, each pair's place as the
// engine kerns that pair in its run of one script (PaneFont::pairAdvance; the engine kerns
// no pair across runs): what the engine would draw, without laying the line out. Other short lines are laid out by Qt's
// engine, for what glyph by glyph drawing cannot do: ligatures, joined and reordered scripts (Arabic, Hebrew, Indic)
// and combining marks. A line that holds a character the pane draws itself (a control, a format character, a tab, a
// malformed byte), and every long line, is drawn glyph by glyph from the advance table.

#include <QTextLayout>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/textbuffer.h"
#include "platform/memoeditor.h"

class PaneFont;

// A line drawn from its glyphs: one per character, and each character one UTF-16 unit.
struct PlainLine {
  std::vector<quint32> glyphs;
  // Where each character starts, from the line's start, and at the back the line's width.
  std::vector<Fixed> x;
};

class LineLayouts : public MemoEditor::Listener {
 public:
  // The longest line, in bytes, that is laid out by Qt or drawn as a plain line.
  static constexpr TextPos kMostBytes = 4096;

  struct Look {
    const QTextLayout *layout = nullptr;
    const PlainLine *plain = nullptr;
    // Neither: drawn glyph by glyph from the advance table.
  };

  // Off: every short line that would be drawn as a plain line is laid out by Qt instead, so
  // that the two can be compared. On at the start; for lines looked up after the call.
  static void setPlainLinesForTesting(bool on);

  // Forgets every line (the font changed).
  void clear();
  // How the line is drawn. Valid until the next call. Lines are kept by their content, so an
  // edit lays out the lines it changed and no other.
  Look look(const TextBuffer &text, std::int64_t line, const PaneFont &font);
  // The same, the line's start and end known (text.lineStart(line), text.lineEnd(line)).
  Look look(const TextBuffer &text, std::int64_t line, TextPos start, TextPos end, const PaneFont &font);

  // A change renumbers lines: the lines found by number are looked up by content again.
  void textChanged(const TextChange &change) override;
  void selectionChanged(TextPos, TextPos) override {}

 private:
  struct Entry {
    std::string key;
    std::unique_ptr<QTextLayout> layout;
    std::unique_ptr<PlainLine> plain;
    Look look() const { return {layout.get(), plain.get()}; }
  };
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  // The lines found since the last change, by number, so that asking again copies no line.
  std::unordered_map<std::int64_t, const Entry *> byLine_;
};
