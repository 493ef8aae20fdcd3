#include "platform/linelayouts.h"

#include <QTextOption>

#include "platform/panefont.h"

namespace {

constexpr std::size_t kKept = 512;

}  // namespace

void LineLayouts::clear() {
  byLine_.clear();
  index_.clear();
  entries_.clear();
}

void LineLayouts::textChanged(const TextChange &) { byLine_.clear(); }

const QTextLayout *LineLayouts::layout(const TextBuffer &text, std::int64_t line, const PaneFont &font) {
  if (const auto known = byLine_.find(line); known != byLine_.end())
    return known->second ? known->second->layout.get() : nullptr;
  const TextPos start = text.lineStart(line);
  const TextPos end = text.lineEnd(line);
  if (end - start > kMostBytes || end == start) {
    byLine_.emplace(line, nullptr);
    return nullptr;
  }
  std::string key = text.bytes(start, end);
  key += text.encoding() == TextEncoding::Utf8 ? 'u' : 'w';
  if (const auto found = index_.find(key); found != index_.end()) {
    entries_.splice(entries_.begin(), entries_, found->second);
    byLine_.emplace(line, &*found->second);
    return found->second->layout.get();
  }

  std::unique_ptr<QTextLayout> made;
  bool plain = true;
  for (TextPos pos = start; pos < end && plain;) {
    const DecodedChar c = text.charAt(pos);
    const PaneFont::Kind kind = font.look(c.code, c.malformed).kind;
    plain = !c.malformed && kind != PaneFont::Kind::HexBox && kind != PaneFont::Kind::Blank;
    pos += c.bytes;
  }
  if (plain) {
    made = std::make_unique<QTextLayout>(text.utf16Text(start, end), font.font());
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setTextDirection(Qt::LeftToRight);
    made->setTextOption(option);
    made->setCacheEnabled(true);
    made->beginLayout();
    QTextLine l = made->createLine();
    l.setLineWidth(1e9);
    l.setPosition(QPointF(0, 0));
    made->endLayout();
  }

  entries_.push_front(Entry{std::move(key), std::move(made)});
  index_.emplace(std::string_view(entries_.front().key), entries_.begin());
  if (entries_.size() > kKept) {
    // The numbers may point at the one that goes.
    byLine_.clear();
    index_.erase(std::string_view(entries_.back().key));
    entries_.pop_back();
  }
  byLine_.emplace(line, &entries_.front());
  return entries_.front().layout.get();
}
