#include <algorithm>
#include <thread>
#include <tuple>
#include <utility>

#include "core/panetext.h"
#include "core/textbuffer.h"
#include "core/textformat.h"
#include "core/textoriginal.h"

// --- EditHistory -------------------------------------------------------------------------

namespace {

bool hasLineBreak(const StepBytes &s) { return !s.held && s.bytes.find_first_of("\r\n") != std::string::npos; }

// Replaces [from, to) of text with what a step keeps: a held text read where it lies.
TextBuffer::Change replaceWith(TextBuffer &text, TextPos from, TextPos to, const StepBytes &bytes) {
  return bytes.held ? text.replace(from, to, bytes.held) : text.replace(from, to, bytes.bytes);
}

// Whether step, just made, continues last so that both are one step to undo.
bool continues(const EditHistory::Step &last, const EditHistory::Step &step) {
  if (last.kind != step.kind) return false;
  // Held texts stay as they are.
  if (last.removed.held || last.inserted.held || step.removed.held || step.inserted.held) return false;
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

// From this many bytes, steps dropped from the history go back to the system on a thread of
// their own: freeing gigabytes of a text removed or pasted takes long, and the window waits
// for no such thing.
constexpr TextPos kDropAside = TextPos(64) << 20;

// The bytes that dropping what a step keeps gives back: none of a held text that something
// else holds as well (the text's blocks, a change on its way to a worker), which goes with
// the last of them.
TextPos givesBack(const StepBytes &bytes) {
  if (!bytes.held) return TextPos(bytes.bytes.size());
  return bytes.held.use_count() == 1 ? bytes.held->size() : 0;
}

// Frees steps, dropped from the history (steps is left empty): a few bytes at once, many on
// a thread of its own, or here when no thread can be had.
void dropSteps(std::vector<EditHistory::Step> &&steps) noexcept {
  std::vector<EditHistory::Step> gone;
  gone.swap(steps);
  TextPos bytes = 0;
  for (const EditHistory::Step &step : gone) bytes += givesBack(step.removed) + givesBack(step.inserted);
  if (bytes < kDropAside) return;
  try {
    std::thread([doomed = std::move(gone)]() mutable { doomed.clear(); }).detach();
  } catch (...) {
    // No thread (std::system_error) or no memory for one: the steps went with the thread's
    // work, here.
  }
}

}  // namespace

template <typename Change>
void EditHistory::add(Step step, Change &&change) {
  const Kind kind = step.kind;
  const bool lineBreak = kind == Kind::Typing && hasLineBreak(step.inserted);
  const bool merge = mergeable_ && !undo_.empty() && continues(undo_.back(), step);
  // What the list needs, made before anything changes.
  std::string merged;
  if (merge) {
    const Step &last = undo_.back();
    if (kind == Kind::Typing)
      merged = last.inserted.bytes + step.inserted.bytes;
    else if (step.pos == last.pos)
      merged = last.removed.bytes + step.removed.bytes;
    else
      merged = step.removed.bytes + last.removed.bytes;
  } else if (undo_.size() == undo_.capacity()) {
    undo_.reserve(std::max<std::size_t>(16, 2 * undo_.capacity()));
  }
  change(std::as_const(step));
  // From here on nothing allocates; what could be redone goes once the lists are right.
  std::vector<Step> dropped;
  dropped.swap(redo_);
  if (merge) {
    Step &last = undo_.back();
    (kind == Kind::Typing ? last.inserted : last.removed).bytes.swap(merged);
    last.pos = std::min(last.pos, step.pos);
    last.after = step.after;
  } else {
    undo_.push_back(std::move(step));
  }
  mergeable_ = kind != Kind::Other && !lineBreak;
  dropSteps(std::move(dropped));
}

TextBuffer::Change EditHistory::edit(TextBuffer &text, Kind kind, TextPos from, TextPos to, std::string_view bytes,
                                     Selection before) {
  std::tie(from, to) = text.replacedRange(from, to);
  if (from == to && bytes.empty()) return {from, 0, 0};
  std::string inserted = hasOnlyCrLfBreaks(bytes) ? std::string(bytes) : normalizeLineBreaks(bytes);
  const TextPos end = from + TextPos(inserted.size());
  TextBuffer::Change change{from, 0, 0};
  add(Step{from, text.bytes(from, to), std::move(inserted), before, {end, end}, kind},
      [&](const Step &step) { change = text.replace(step.pos, step.pos + step.removed.size(), step.inserted.bytes); });
  return change;
}

TextBuffer::Change EditHistory::commit(TextBuffer &text, Kind kind, TextBuffer::PreparedChange &&change,
                                       StepBytes &&removed, StepBytes &&inserted, Selection before) {
  const TextPos from = change.from();
  if (removed.empty() && inserted.empty()) return {from, 0, 0};
  const TextPos end = from + inserted.size();
  TextBuffer::Change done{from, 0, 0};
  add(Step{from, std::move(removed), std::move(inserted), before, {end, end}, kind},
      [&](const Step &) { done = text.commit(std::move(change)); });
  return done;
}

void EditHistory::record(Kind kind, TextPos pos, StepBytes removed, StepBytes inserted, Selection before,
                         Selection after) {
  add(Step{pos, std::move(removed), std::move(inserted), before, after, kind}, [](const Step &) {});
}

void EditHistory::clear() {
  std::vector<Step> undone, redone;
  undone.swap(undo_);
  redone.swap(redo_);
  mergeable_ = false;
  dropSteps(std::move(undone));
  dropSteps(std::move(redone));
}

namespace {

// Moves the last step of from to the end of to once change has gone through with it.
template <typename Change>
void moveStep(std::vector<EditHistory::Step> &from, std::vector<EditHistory::Step> &to, Change &&change) {
  if (to.size() == to.capacity()) to.reserve(std::max<std::size_t>(16, 2 * to.capacity()));
  change(std::as_const(from.back()));
  to.push_back(std::move(from.back()));
  from.pop_back();
}

}  // namespace

EditHistory::Selection EditHistory::undo(TextBuffer &text) {
  mergeable_ = false;
  if (undo_.empty()) return {};
  const Selection selection = undo_.back().before;
  moveStep(undo_, redo_,
           [&](const Step &step) { replaceWith(text, step.pos, step.pos + step.inserted.size(), step.removed); });
  return selection;
}

EditHistory::Selection EditHistory::redo(TextBuffer &text) {
  mergeable_ = false;
  if (redo_.empty()) return {};
  const Selection selection = redo_.back().after;
  moveStep(redo_, undo_,
           [&](const Step &step) { replaceWith(text, step.pos, step.pos + step.removed.size(), step.inserted); });
  return selection;
}

EditHistory::Selection EditHistory::undo(TextBuffer &text, TextBuffer::PreparedChange &&change) {
  mergeable_ = false;
  if (undo_.empty()) return {};
  const Selection selection = undo_.back().before;
  moveStep(undo_, redo_, [&](const Step &) { text.commit(std::move(change)); });
  return selection;
}

EditHistory::Selection EditHistory::redo(TextBuffer &text, TextBuffer::PreparedChange &&change) {
  mergeable_ = false;
  if (redo_.empty()) return {};
  const Selection selection = redo_.back().after;
  moveStep(redo_, undo_, [&](const Step &) { text.commit(std::move(change)); });
  return selection;
}

// --- StepBytes ---------------------------------------------------------------------------

TextPos StepBytes::size() const { return held ? held->size() : TextPos(bytes.size()); }

std::string_view StepBytes::view() const {
  return held ? std::string_view(held->data(), std::size_t(held->size())) : std::string_view(bytes);
}

// --- encodeForPane -----------------------------------------------------------------------

std::string encodeForPane(const QString &text, TextEncoding encoding) { return encodeForPane(text, encoding, nullptr); }
