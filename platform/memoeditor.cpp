#include "platform/memoeditor.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "core/exceptions.h"
#include "core/parallel.h"
#include "core/spillfile.h"
#include "core/textformat.h"
#include "core/textoriginal.h"
#include "platform/longwork.h"

namespace {

std::string keptPart(std::string_view bytes) {
  return std::string(bytes.substr(0, std::size_t(std::min<TextPos>(TextPos(bytes.size()), TextChange::kKeptBytes))));
}

// From this many bytes, what a committed change gave back goes back to the system on a
// thread of its own (tens of milliseconds per GiB in memory, seconds for an unnamed file of
// gigabytes), fewer at once.
constexpr std::int64_t kLongRelease = std::int64_t(64) << 20;

// Drops a committed change: what it gave back (the blocks and the original of a long text
// removed) can take a while to go back to the system, and does so on a thread of its own
// then, which neither the window nor the next command waits for; on a worker behind a box
// titled caption when no thread can be had.
void drop(TextBuffer::PreparedChange &&change, const QString &caption) {
  auto gone = std::make_unique<TextBuffer::PreparedChange>(std::move(change));
  if (gone->releasedBytes() < kLongRelease) return;
  TextBuffer::PreparedChange *doomed = gone.get();
  try {
    // The thread owns it once it starts.
    std::thread([doomed] { std::unique_ptr<TextBuffer::PreparedChange>{doomed}.reset(); }).detach();
    (void)gone.release();
  } catch (const std::system_error &) {
    RunLongWork(caption, [&gone](WorkControl &) { gone.reset(); });
  }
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
  if (std::max<std::int64_t>(to - from, std::int64_t(bytes.size())) >= kLongEdit) {
    // Nothing changes the text while the box stands: the worker reads it where it lies.
    const QString caption = QStringLiteral("Удаление");
    PreparedEdit edit = prepareEdit(from, to);
    try {
      RunLongWork(caption, [&](WorkControl &control) { edit.make(bytes, &control); });
    } catch (const WorkCancelled &) {
      return;
    }
    commitEdit(std::move(edit), kind, caption);
    return;
  }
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

namespace {

constexpr std::size_t kStep = std::size_t(1) << 20;

// Appends bytes to out a MiB at a time, telling control of each and asking it whether to stop.
void appendInSteps(std::string &out, std::string_view bytes, WorkControl *control) {
  for (std::size_t at = 0; at < bytes.size(); at += kStep) {
    checkpoint(control);
    const std::string_view step = bytes.substr(at, kStep);
    out.append(step);
    advance(control, std::int64_t(step.size()));
  }
}

// The same into an unnamed temporary file, the line breaks made CR LF when normalize says so.
void spillInSteps(SpillFile &out, std::string_view bytes, bool normalize, WorkControl *control) {
  for (std::size_t at = 0; at < bytes.size(); at += kStep) {
    checkpoint(control);
    const std::string_view step = bytes.substr(at, kStep);
    normalize ? out.appendNormalized(step) : out.append(step);
    advance(control, std::int64_t(step.size()));
  }
}

// The bytes [from, to) of a text in memory copied into room of their own, in pieces at once on
// the pool's threads (the text's runs lie where they are, and nothing changes them while the
// pieces read them), each telling control of the bytes it copied a MiB at a time and asking it
// whether to stop. A stop or an error leaves nothing behind here: what was copied goes on a
// thread of its own.
TextBytes copyInPieces(const TextBuffer &text, TextPos from, TextPos to, WorkControl *control) {
  const TextBuffer::Runs runs = text.heldRuns(from, to);
  const auto n = std::size_t(to - from);
  std::vector<std::size_t> runStarts{0};
  for (const std::string_view run : runs.runs) runStarts.push_back(runStarts.back() + run.size());
  TextBytes copied = TextBytes::withRoom(n);
  const parallel::ReleaseAsideOnThrow guard(copied);
  parallel::adviseHugePages(copied.data(), n);
  std::vector<std::size_t> cuts{0};
  for (const std::size_t cut : parallel::evenCuts(n, parallel::piecesFor(n, kStep, 64, 4))) cuts.push_back(cut);
  cuts.push_back(n);
  parallel::forEachPiece(cuts.size() - 1, [&](std::size_t k) {
    std::size_t r = std::size_t(std::upper_bound(runStarts.begin(), runStarts.end(), cuts[k]) - runStarts.begin()) - 1;
    for (std::size_t at = cuts[k]; at < cuts[k + 1];) {
      checkpoint(control);
      while (at >= runStarts[r + 1]) ++r;
      const std::size_t m = std::min({kStep, cuts[k + 1] - at, runStarts[r + 1] - at});
      std::memcpy(copied.data() + at, runs.runs[r].data() + (at - runStarts[r]), m);
      advance(control, std::int64_t(m));
      at += m;
    }
  });
  copied.setSize(n);
  return copied;
}

// A long text the history keeps in memory is an original of its own, which the blocks read
// where it lies (those the edit makes, and those of its undo or redo), so that it is held
// once, not copied into the blocks as well.
void holdAsOriginal(StepBytes &bytes) {
  if (!bytes.held && TextPos(bytes.bytes.size()) >= kLongEdit)
    bytes = StepBytes(std::make_shared<const StringOriginal>(std::move(bytes.bytes)));
}

}  // namespace

void MemoEditor::PreparedEdit::make(std::string_view bytes, WorkControl *control) {
  makeWith(bytes.size(), control, [&] {
    if (textSpillsToDisk(TextPos(bytes.size()))) {
      SpillFile spill;
      spillInSteps(spill, bytes, true, control);
      inserted_ = StepBytes(spill.finish());
    } else if (hasOnlyCrLfBreaks(bytes)) {
      inserted_.bytes.reserve(bytes.size());
      appendInSteps(inserted_.bytes, bytes, control);
    } else {
      inserted_.bytes = normalizeLineBreaks(bytes);
      advance(control, std::int64_t(bytes.size()));
    }
  });
}

void MemoEditor::PreparedEdit::make(std::string &&bytes, WorkControl *control) {
  if (textSpillsToDisk(TextPos(bytes.size()))) {
    make(std::string_view(bytes), control);
    return;
  }
  makeWith(bytes.size(), control, [&] {
    const std::size_t size = bytes.size();
    inserted_.bytes = hasOnlyCrLfBreaks(bytes) ? std::move(bytes) : normalizeLineBreaks(bytes);
    advance(control, std::int64_t(size));
  });
}

namespace {

// Gives back, on a thread of its own, what a stopped edit had gathered (gigabytes, maybe):
// neither the stop nor the window's thread waits for it.
void dropBehind(StepBytes &&bytes) {
  if (bytes.size() < kLongEdit) return;
  try {
    std::thread([gone = std::move(bytes)]() mutable { gone = StepBytes(); }).detach();
  } catch (const std::system_error &) {
  }
}

}  // namespace

template <typename Insert>
void MemoEditor::PreparedEdit::makeWith(std::size_t inserting, WorkControl *control, Insert &&insert) {
  try {
    makeParts(inserting, control, std::forward<Insert>(insert));
  } catch (...) {
    dropBehind(std::move(removed_));
    dropBehind(std::move(inserted_));
    removed_ = inserted_ = StepBytes();
    throw;
  }
}

template <typename Insert>
void MemoEditor::PreparedEdit::makeParts(std::size_t inserting, WorkControl *control, Insert &&insert) {
  const TextPos from = change_.from(), to = change_.to();
  // What the history keeps of the edit: the bytes removed and those inserted.
  addTotal(control, std::int64_t(to - from) + std::int64_t(inserting));
  removed_ = StepBytes();
  if (textSpillsToDisk(to - from)) {
    SpillFile spill;
    text_->forEachRun(from, to, [&](std::string_view run) { spillInSteps(spill, run, false, control); });
    removed_ = StepBytes(spill.finish());
  } else if (to - from >= kLongEdit && !text_->readsByRanges()) {
    removed_ = StepBytes(std::make_shared<const StringOriginal>(copyInPieces(*text_, from, to, control)));
  } else {
    removed_.bytes.reserve(std::size_t(to - from));
    text_->forEachRun(from, to, [&](std::string_view run) { appendInSteps(removed_.bytes, run, control); });
  }
  holdAsOriginal(removed_);
  inserted_ = StepBytes();
  insert();
  holdAsOriginal(inserted_);
  kept_ = keptPart(removed_.view());
  if (inserted_.held)
    change_.make(inserted_.held, control);
  else
    change_.make(inserted_.bytes, control);
  // A stop asked for while the last of it was made, after its last question, is the edit's
  // too: nothing is committed of an edit whose Отмена was pressed while its box stood.
  checkpoint(control);
}

MemoEditor::PreparedEdit MemoEditor::prepareEdit(TextPos from, TextPos to) const {
  return PreparedEdit(text_, text_.prepareReplace(from, std::max(to, from)));
}

void MemoEditor::commitEdit(PreparedEdit &&edit, EditHistory::Kind kind, const QString &caption) {
  const TextPos from = edit.change_.from(), to = edit.change_.to();
  if (from == to && edit.inserted_.empty()) return;
  const EditHistory::Selection before{anchor_, caret_};
  TextChange change = changeOf(from, to);
  const TextBuffer::Change done = history_.commit(text_, kind, std::move(edit.change_), std::move(edit.removed_),
                                                  std::move(edit.inserted_), before);
  anchor_ = caret_ = done.from + done.inserted;
  change.inserted = done.inserted;
  change.removedBytes = edit.kept_;
  change.byUser = true;
  change.raisesChange = true;
  announce(change, before.anchor, before.caret);
  drop(std::move(edit.change_), caption);
}

bool MemoEditor::moveText(TextPos from, TextPos to, TextPos at, const QString &caption) {
  if (from >= to || (at >= from && at <= to)) return false;
  const bool forward = at > to;
  // The edit rewrites [editFrom, editTo): the stretch between, then the moved text (forward),
  // or the moved text, then the stretch between.
  const TextPos editFrom = forward ? from : at, editTo = forward ? at : to;
  const TextPos betweenFrom = forward ? to : at, betweenTo = forward ? at : from;
  const TextPos target = forward ? at - (to - from) : at;
  const auto parts = [&](const auto &part) {
    if (forward) part(betweenFrom, betweenTo);
    part(from, to);
    if (!forward) part(betweenFrom, betweenTo);
  };
  if (editTo - editFrom < kLongEdit) {
    std::string rewritten;
    rewritten.reserve(std::size_t(editTo - editFrom));
    parts([&](TextPos a, TextPos b) { rewritten += text_.bytes(a, b); });
    select(editFrom, editFrom);
    replace(editFrom, editTo, rewritten, EditHistory::Kind::Other);
  } else {
    // Nothing changes the text while the box stands: the worker reads it where it lies.
    PreparedEdit edit = prepareEdit(editFrom, editTo);
    RunLongWork(caption, [&](WorkControl &control) {
      addTotal(&control, std::int64_t(editTo - editFrom));
      std::string rewritten;
      rewritten.reserve(std::size_t(editTo - editFrom));
      // Each run is held while it is copied (a page of a document kept on disk), no longer.
      parts([&](TextPos a, TextPos b) {
        text_.forEachRun(a, b, [&](std::string_view run) { appendInSteps(rewritten, run, &control); });
      });
      edit.make(std::move(rewritten), &control);
    });
    select(editFrom, editFrom);
    commitEdit(std::move(edit), EditHistory::Kind::Other, caption);
  }
  select(target, target + (to - from));
  return true;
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
  // What goes, as far as it can be read: a document kept on disk whose file another program
  // cut or rewrote cannot be read, and goes all the same (New, Open), its listeners told of
  // no removed bytes.
  std::string kept;
  try {
    kept = text_.bytes(0, TextChange::kKeptBytes);
  } catch (const EFileChanged &) {
  }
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

void MemoEditor::takeReencoded(TextBuffer &&text) {
  TextChange change = changeOf(0, text_.size());
  text_ = std::move(text);
  change.inserted = text_.size();
  change.kind = TextChange::Kind::Reencode;
  announce(change, anchor_, caret_);
}

bool MemoEditor::grow(TextBuffer::Growth &&part) {
  const TextPos end = text_.size();
  TextChange change = changeOf(end, end);
  if (!text_.grow(std::move(part))) return false;
  change.inserted = text_.size() - end;
  if (change.inserted > 0) announce(change, anchor_, caret_);
  return true;
}

std::optional<TextBuffer::PreparedChange> MemoEditor::prepareReplay(TextPos pos, const StepBytes &goes,
                                                                    const StepBytes &comes,
                                                                    const QString &caption) const {
  if (std::max(comes.size(), goes.size()) < kLongEdit) return std::nullopt;
  // Nothing changes the text or the history while the box stands.
  TextBuffer::PreparedChange change = text_.prepareReplace(pos, pos + goes.size());
  RunLongWork(caption, [&](WorkControl &control) {
    if (comes.held)
      change.make(comes.held, &control);
    else
      change.make(comes.bytes, &control);
    control.checkpoint();
  });
  return change;
}

void MemoEditor::undo() {
  const EditHistory::Step *step = history_.nextUndo();
  if (!step) return;
  std::optional<TextBuffer::PreparedChange> made;
  const QString caption = QStringLiteral("Отмена изменения");
  try {
    made = prepareReplay(step->pos, step->inserted, step->removed, caption);
  } catch (const WorkCancelled &) {
    return;
  }
  replay(step->pos, step->inserted, step->removed,
         [&] { return made ? history_.undo(text_, std::move(*made)) : history_.undo(text_); });
  if (made) drop(std::move(*made), caption);
}

void MemoEditor::redo() {
  const EditHistory::Step *step = history_.nextRedo();
  if (!step) return;
  std::optional<TextBuffer::PreparedChange> made;
  const QString caption = QStringLiteral("Повтор изменения");
  try {
    made = prepareReplay(step->pos, step->removed, step->inserted, caption);
  } catch (const WorkCancelled &) {
    return;
  }
  replay(step->pos, step->removed, step->inserted,
         [&] { return made ? history_.redo(text_, std::move(*made)) : history_.redo(text_); });
  if (made) drop(std::move(*made), caption);
}

template <class Apply>
void MemoEditor::replay(TextPos pos, const StepBytes &goes, const StepBytes &comes, Apply &&apply) {
  TextChange change = changeOf(pos, pos + goes.size());
  const TextPos arrives = comes.size();
  const std::string kept = keptPart(goes.view());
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
