#include "processing/filterresult.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/filesource.h"
#include "core/parallel.h"
#include "core/spillfile.h"
#include "processing/wordfilter.h"

namespace {

std::atomic<TextPos> windowForTesting{0};

// The pieces a filter of a document kept on disk takes on at once, and how much of each it
// holds while it reads it.
constexpr TextPos kPiece = TextPos(16) << 20;
constexpr std::size_t kPieceWindow = std::size_t(1) << 20;

// How much of a large document is filtered before its result is added to the result so far
// (and spilled, once that is too large to be held): one round of pieces on every processor,
// so that no thread waits for the others twice in a window; at most 1 GiB, and less where
// a window's result (each line at most twice its size, its break made CR LF) would be too
// large to be held itself.
TextPos filterWindow() {
  const std::size_t round = parallel::piecesFor(~std::size_t(0) >> 1, 1, 256, 4);
  TextPos window = std::min(TextPos(1) << 30, TextPos(round) * kPiece);
  while (window > kPiece && textSpillsToDisk(2 * window)) window /= 2;
  return window;
}

// The lines of [from, to) of document (whole lines) that pass, appended to result, as
// appendFilteredRuns gives them: a text in memory where it lies, a document kept on disk in
// pieces of whole lines at once, each read a window of its pages at a time, so that the
// filter holds a few windows of it, not all.
void appendFiltered(const TextBuffer &document, TextPos from, TextPos to, std::string_view word, TextBytes &result,
                    WorkControl *control) {
  if (!document.readsByRanges()) {
    appendFilteredRuns(document.heldRuns(from, to).runs, word, result, control);
    return;
  }
  std::vector<TextPos> starts{from};
  for (TextPos at = from + kPiece; at < to; at += kPiece) {
    const TextPos start = document.lineStartAtOrAfter(at);
    if (start > starts.back() && start < to) starts.push_back(start);
  }
  starts.push_back(to);
  const auto walk = [&](std::size_t i, const auto &visit) {
    // The pages the pieces read pass the cache by, so that it keeps the lines on the screen:
    // the window reads them again from the cache, not from a disk the pieces keep busy.
    const FileSource::PassCacheBy passCacheBy;
    document.forEachRunWindow(starts[i], starts[i + 1], kPieceWindow, visit);
  };
  appendFilteredPieces(starts.size() - 1, to - from, walk, word, result, control);
}

}  // namespace

std::shared_ptr<const TextOriginal> filteredLines(const TextBuffer &document, std::string_view word,
                                                  WorkControl *control) {
  // Room not set first: the filter's pieces write it.
  TextBytes result;
  // A cancel gives the result's memory back after the work has ended.
  const parallel::ReleaseAsideOnThrow releaseResult(result);
  // The result holds each line of the document once at most, with CR LF after the last.
  const TextPos size = document.size();
  if (!textSpillsToDisk(size + 2)) {
    appendFiltered(document, 0, size, word, result, control);
    return std::make_shared<const StringOriginal>(std::move(result));
  }
  const TextPos testing = windowForTesting.load(std::memory_order_relaxed);
  const TextPos window = testing > 0 ? testing : filterWindow();
  // The whole document is the work to do; each window's filter adds its own bytes to it
  // again, so that many is taken off before it runs.
  addTotal(control, size);
  std::optional<SpillFile> spill;
  for (TextPos from = 0; from < size;) {
    checkpoint(control);
    // The window ends where a line starts, so that every line lies in one window whole.
    const std::int64_t line = document.lineOf(std::min(size, from + window));
    const TextPos to = line + 1 < document.lineCount() ? document.lineStart(line + 1) : size;
    addTotal(control, -(to - from));
    appendFiltered(document, from, to, word, result, control);
    if (!spill && textSpillsToDisk(TextPos(result.size()))) spill.emplace();
    if (spill) {
      spill->append(result);
      result.setSize(0);
    }
    from = to;
  }
  if (spill) return spill->finish();
  return std::make_shared<const StringOriginal>(std::move(result));
}

void setFilterWindowForTesting(TextPos bytes) { windowForTesting.store(bytes, std::memory_order_relaxed); }
