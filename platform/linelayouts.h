#pragma once
// Lines laid out by Qt's text engine, for what drawing glyph by glyph cannot do: kerning,
// joined and reordered scripts (Arabic, Hebrew, Indic) and combining marks. A line is laid
// out this way when it is short and holds no character that the pane draws itself (a
// control, a format character, a tab, a malformed byte); other lines, long ones among
// them, are drawn glyph by glyph from the advance table.

#include <QTextLayout>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/textbuffer.h"
#include "platform/memoeditor.h"

class PaneFont;

class LineLayouts : public MemoEditor::Listener {
 public:
  // The longest line, in bytes, that is laid out by Qt.
  static constexpr TextPos kMostBytes = 4096;

  // Forgets every layout (the font changed).
  void clear();
  // The layout of the line, or null when the line is drawn glyph by glyph. Valid until the
  // next call. Layouts are kept by the line's content, so an edit lays out the lines it
  // changed and no other.
  const QTextLayout *layout(const TextBuffer &text, std::int64_t line, const PaneFont &font);

  // A change renumbers lines: the layouts found by number are looked up by content again.
  void textChanged(const TextChange &change) override;
  void selectionChanged(TextPos, TextPos) override {}

 private:
  struct Entry {
    std::string key;
    std::unique_ptr<QTextLayout> layout;  // null: drawn glyph by glyph
  };
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  // The lines found since the last change, by number, so that asking again copies no line.
  std::unordered_map<std::int64_t, const Entry *> byLine_;
};
