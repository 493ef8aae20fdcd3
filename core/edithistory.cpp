#include "core/fittext.h"
#include "core/textbuffer.h"
#include "core/textformat.h"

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

// The characters fit as fitToEncoding fits them; the line breaks, including the paragraph
// and line separators that Qt's text widgets hand out, become CR LF.
std::string encodeForPane(const QString &text, TextEncoding encoding) {
  // A separator is a whole break of its own, even after a CR.
  QString lines = text;  // shared, and copied only if it holds a separator
  const QString crLf = QStringLiteral("\r\n");
  lines.replace(QChar(0x2028), crLf).replace(QChar(0x2029), crLf);
  const QString fitted = fitToEncoding(lines, encoding);
  std::string bytes;
  if (encoding == TextEncoding::Utf8) {
    const QByteArray utf8 = fitted.toUtf8();
    bytes.assign(utf8.constData(), std::size_t(utf8.size()));
  } else {
    // Every character left is one the code page holds, and none is a surrogate.
    bytes.resize(std::size_t(fitted.size()));
    for (qsizetype i = 0; i < fitted.size(); ++i) {
      const int b = codec::unicodeToCp1251(fitted.at(i).unicode());
      Q_ASSERT(b >= 0);
      bytes[std::size_t(i)] = char(b);
    }
  }
  if (hasOnlyCrLfBreaks(bytes)) return bytes;
  return normalizeLineBreaks(bytes);
}
