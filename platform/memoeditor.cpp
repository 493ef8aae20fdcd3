#include "platform/memoeditor.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace {

std::string keptPart(std::string_view bytes) {
  return std::string(bytes.substr(0, std::size_t(std::min<TextPos>(TextPos(bytes.size()), TextChange::kKeptBytes))));
}

}  // namespace

TextChange MemoEditor::changeOf(TextPos from, TextPos to) const {
  TextChange change;
  change.from = from;
  change.removed = to - from;
  change.fromUnit = text_.utf16Offset(from);
  change.removedUnits = text_.utf16Offset(to) - change.fromUnit;
  change.removedEncoding = text_.encoding();
  return change;
}

void MemoEditor::announce(const TextChange &change, TextPos anchorBefore, TextPos caretBefore) {
  for (Listener *listener : listeners_) listener->textChanged(change);
  if (anchorBefore != anchor_ || caretBefore != caret_) {
    for (Listener *listener : listeners_) listener->selectionChanged(anchorBefore, caretBefore);
  }
}

void MemoEditor::setSelection(TextPos anchor, TextPos caret) {
  if (anchor == anchor_ && caret == caret_) return;
  const TextPos anchorBefore = anchor_;
  const TextPos caretBefore = caret_;
  anchor_ = anchor;
  caret_ = caret;
  for (Listener *listener : listeners_) listener->selectionChanged(anchorBefore, caretBefore);
}

void MemoEditor::select(TextPos anchor, TextPos caret) {
  history_.breakMerge();
  setSelection(text_.stopAtOrBefore(std::clamp<TextPos>(anchor, 0, text_.size())),
               text_.stopAtOrBefore(std::clamp<TextPos>(caret, 0, text_.size())));
}

void MemoEditor::replace(TextPos from, TextPos to, std::string_view bytes, EditHistory::Kind kind) {
  from = std::clamp<TextPos>(from, 0, text_.size());
  // What the buffer will replace, so the history holds what was really removed.
  std::tie(from, to) = text_.replacedRange(from, std::max(to, from));
  if (from == to && bytes.empty()) return;
  const EditHistory::Selection before{anchor_, caret_};
  const std::string kept = text_.bytes(from, std::min(to, from + TextChange::kKeptBytes));
  TextChange change = changeOf(from, to);
  // Made and recorded at once: when memory runs out, neither has happened.
  const TextBuffer::Change done = history_.edit(text_, kind, from, to, bytes, before);
  anchor_ = caret_ = done.from + done.inserted;
  change.inserted = done.inserted;
  change.removedBytes = kept;
  change.byUser = true;
  change.raisesChange = true;
  announce(change, before.anchor, before.caret);
}

void MemoEditor::replaceByCode(TextPos from, TextPos to, std::string_view bytes, bool raisesChange) {
  from = std::clamp<TextPos>(from, 0, text_.size());
  std::tie(from, to) = text_.replacedRange(from, std::max(to, from));
  const std::string kept = text_.bytes(from, std::min(to, from + TextChange::kKeptBytes));
  TextChange change = changeOf(from, to);
  const TextBuffer::Change done = text_.replace(from, to, bytes);
  history_.clear();
  auto shift = [&](TextPos p) {
    if (p <= done.from) return p;
    if (p < done.from + done.removed) return done.from;
    return p - done.removed + done.inserted;
  };
  const TextPos anchorBefore = anchor_;
  const TextPos caretBefore = caret_;
  anchor_ = shift(anchor_);
  caret_ = shift(caret_);
  change.inserted = done.inserted;
  change.removedBytes = kept;
  change.raisesChange = raisesChange;
  announce(change, anchorBefore, caretBefore);
}

template <typename SwapIn>
void MemoEditor::replaceWhole(bool raisesChange, SwapIn &&swapIn) {
  const std::string kept = text_.bytes(0, TextChange::kKeptBytes);
  TextChange change = changeOf(0, text_.size());
  swapIn();
  history_.clear();
  const TextPos anchorBefore = anchor_;
  const TextPos caretBefore = caret_;
  anchor_ = caret_ = 0;
  change.inserted = text_.size();
  change.removedBytes = kept;
  change.kind = TextChange::Kind::Assign;
  change.raisesChange = raisesChange;
  announce(change, anchorBefore, caretBefore);
}

void MemoEditor::assign(std::string &&bytes, TextEncoding encoding, bool raisesChange) {
  replaceWhole(raisesChange, [&] { text_.assign(std::move(bytes), encoding); });
}

TextBuffer MemoEditor::assign(TextBuffer &&text, bool raisesChange) {
  TextBuffer replaced;
  replaceWhole(raisesChange, [&] { replaced = std::exchange(text_, std::move(text)); });
  return replaced;
}

void MemoEditor::setEncoding(TextEncoding encoding) {
  if (encoding == text_.encoding()) return;
  TextChange change = changeOf(0, text_.size());
  text_.setEncoding(encoding);
  change.inserted = text_.size();
  change.kind = TextChange::Kind::Reencode;
  announce(change, anchor_, caret_);
}

void MemoEditor::undo() {
  if (const EditHistory::Step *step = history_.nextUndo())
    replay(step->pos, step->inserted, step->removed, [this] { return history_.undo(text_); });
}

void MemoEditor::redo() {
  if (const EditHistory::Step *step = history_.nextRedo())
    replay(step->pos, step->removed, step->inserted, [this] { return history_.redo(text_); });
}

template <class Apply>
void MemoEditor::replay(TextPos pos, const std::string &goes, const std::string &comes, Apply &&apply) {
  TextChange change = changeOf(pos, pos + TextPos(goes.size()));
  const TextPos arrives = TextPos(comes.size());
  const std::string kept = keptPart(goes);
  const TextPos anchorBefore = anchor_;
  const TextPos caretBefore = caret_;
  const EditHistory::Selection s = apply();
  anchor_ = s.anchor;
  caret_ = s.caret;
  change.inserted = arrives;
  change.removedBytes = kept;
  change.byUser = true;
  change.raisesChange = true;
  announce(change, anchorBefore, caretBefore);
}
