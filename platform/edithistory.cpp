#include <algorithm>
#include <array>

#include "platform/textbuffer.h"

// --- EditHistory -------------------------------------------------------------------------

namespace {

bool hasLineBreak(const std::string &s) { return s.find_first_of("\r\n") != std::string::npos; }

// Whether step, just made, continues last so that both are one step to undo.
bool continues(const EditHistory::Step &last, const EditHistory::Step &step) {
  if (last.kind != step.kind) return false;
  switch (step.kind) {
    case EditHistory::Kind::Typing:
      // Typed right after what the last step inserted; only the first step may have
      // replaced a selection.
      return step.removed.empty() && step.pos == last.pos + TextPos(last.inserted.size());
    case EditHistory::Kind::Deleting:
      if (!step.inserted.empty() || !last.inserted.empty()) return false;
      // Backspace removes what ends where the last removal began; Delete removes at the
      // same place again.
      return step.pos + TextPos(step.removed.size()) == last.pos || step.pos == last.pos;
    case EditHistory::Kind::Other:
      break;
  }
  return false;
}

}  // namespace

void EditHistory::record(Kind kind, TextPos pos, std::string removed, std::string inserted, Selection before,
                         Selection after) {
  redo_.clear();
  Step step{pos, std::move(removed), std::move(inserted), before, after, kind};
  const bool lineBreak = kind == Kind::Typing && hasLineBreak(step.inserted);
  if (mergeable_ && !undo_.empty() && continues(undo_.back(), step)) {
    Step &last = undo_.back();
    if (kind == Kind::Typing) {
      last.inserted += step.inserted;
    } else if (step.pos == last.pos) {
      last.removed += step.removed;
    } else {
      last.removed.insert(0, step.removed);
      last.pos = step.pos;
    }
    last.after = step.after;
  } else {
    undo_.push_back(std::move(step));
  }
  mergeable_ = kind != Kind::Other && !lineBreak;
}

void EditHistory::clear() {
  undo_.clear();
  redo_.clear();
  mergeable_ = false;
}

EditHistory::Selection EditHistory::undo(TextBuffer &text) {
  mergeable_ = false;
  if (undo_.empty()) return {};
  Step step = std::move(undo_.back());
  undo_.pop_back();
  text.replace(step.pos, step.pos + TextPos(step.inserted.size()), step.removed);
  const Selection selection = step.before;
  redo_.push_back(std::move(step));
  return selection;
}

EditHistory::Selection EditHistory::redo(TextBuffer &text) {
  mergeable_ = false;
  if (redo_.empty()) return {};
  Step step = std::move(redo_.back());
  redo_.pop_back();
  text.replace(step.pos, step.pos + TextPos(step.removed.size()), step.inserted);
  const Selection selection = step.after;
  undo_.push_back(std::move(step));
  return selection;
}

// --- encodeForPane -----------------------------------------------------------------------

namespace {

// The Windows-1251 byte of every character up to the highest the code page holds (U+2122),
// or -1.
const std::array<std::int16_t, 0x2123> &cp1251Bytes() {
  static const auto table = [] {
    std::array<std::int16_t, 0x2123> t;
    t.fill(-1);
    for (int b = 0; b < 256; ++b) t[codec::cp1251ToUnicode(static_cast<unsigned char>(b))] = std::int16_t(b);
    return t;
  }();
  return table;
}

void appendUtf8(char32_t c, std::string &out) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace

// The characters fit as fitToEncoding (platform/fittext.h) fits them; the line breaks,
// including the paragraph and line separators that Qt's text widgets hand out, become CR LF.
std::string encodeForPane(const QString &text, TextEncoding encoding) {
  const bool utf8 = encoding == TextEncoding::Utf8;
  const auto &table = cp1251Bytes();
  std::string out;
  out.reserve(std::size_t(text.size()) * (utf8 ? 3 : 1) + 16);
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t c = text.at(i).unicode();
    if (c == '\r' || c == '\n' || c == 0x2028 || c == 0x2029) {
      out += "\r\n";
      if (c == '\r' && i + 1 < n && text.at(i + 1) == QLatin1Char('\n')) ++i;
      continue;
    }
    if (QChar::isHighSurrogate(c) && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
      if (utf8)
        appendUtf8(QChar::surrogateToUcs4(c, text.at(i + 1).unicode()), out);
      else
        out += '?';
      ++i;
      continue;
    }
    if (QChar::isSurrogate(c)) {
      out += '?';
    } else if (utf8) {
      appendUtf8(c, out);
    } else {
      const int b = c < table.size() ? table[c] : -1;
      out += b >= 0 ? char(b) : '?';
    }
  }
  return out;
}
