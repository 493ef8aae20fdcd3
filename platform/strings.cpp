#include "platform/strings.h"

#include <sys/resource.h>
#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/filesource.h"
#include "core/growingindex.h"
#include "core/textfile.h"
#include "core/textloader.h"
#include "core/textwriter.h"
#include "platform/longwork.h"
#include "platform/memo.h"
#include "platform/panefont.h"

namespace {

// A field of /proc/self/status or /proc/meminfo in bytes, or -1.
std::int64_t procField(const char *file, const char *field) {
  std::ifstream in(file);
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::int64_t(std::stoll(line.substr(prefix.size()))) * 1024;
  return -1;
}

// The memory a text may still take: what the system has available, and no more than the
// address space this process is allowed. A text that does not fit is refused before it is
// read, rather than left to the system's out-of-memory killer.
std::int64_t memoryForText() {
  std::int64_t room = procField("/proc/meminfo", "MemAvailable");
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::int64_t used = procField("/proc/self/status", "VmSize");
    const std::int64_t left = std::int64_t(limit.rlim_cur) - std::max<std::int64_t>(used, 0);
    room = room < 0 ? left : std::min(room, left);
  }
  return room;
}

// A text (its bytes, line breaks CR LF, or an original they lie in) as a pane's buffer in
// encoding, indexed with the pane's widths: on a worker.
template <typename Source>
TextBuffer indexedText(Source &&source, TextEncoding encoding, const std::shared_ptr<const AdvanceTable> &advances,
                       WorkControl &control) {
  control.checkpoint();
  TextBuffer text(encoding);
  text.setAdvances(advances);
  text.assign(std::forward<Source>(source), encoding, &control);
  control.checkpoint();
  return text;
}

// The file bytes a batch of the scan of a document kept on disk covers: indexed from the
// pages the scan has in hand, which it holds meanwhile. The first batch is what Open waits
// for before the first screen is shown; the rest grow in the background.
constexpr std::int64_t kScanBatch = std::int64_t(32) << 20;
std::atomic<std::int64_t> scanBatchForTesting{-1};
std::int64_t scanBatch() {
  const std::int64_t forTesting = scanBatchForTesting.load(std::memory_order_relaxed);
  return forTesting > 0 ? forTesting : kScanBatch;
}

// The text of a file kept on disk, scanned and indexed a batch at a time, on a worker: each
// batch is indexed from the pages its scan has in hand, so that the file is read once. The
// encoding is the verdict of the pages scanned so far; when a later page changes it, what
// was indexed is indexed again in the new one.
TextBuffer indexedOnDisk(const std::shared_ptr<FileSource> &source, const std::shared_ptr<const FileOriginal> &original,
                         TextEncoding asciiEncoding, const std::shared_ptr<const AdvanceTable> &advances,
                         WorkControl &control) {
  TextBuffer text(asciiEncoding);
  text.setAdvances(advances);
  text.startGrowing(original, asciiEncoding);
  // The scan and the index each go over the file once.
  control.addTotal(2 * source->fileSize());
  for (bool last = false; !last;) {
    last = source->scanMoreInHand(scanBatch(), &control);
    const TextEncoding encoding = source->encoding(asciiEncoding);
    if (encoding != text.encoding()) text.setEncoding(encoding);
    TextBuffer::Growth part = text.prepareGrowth();
    part.make(original->size(), last, &control);
    text.grow(std::move(part));
  }
  source->releaseHand();
  control.checkpoint();
  return text;
}

// Whether the runs that forEachRun(visit) gives, size bytes in all, are the bytes of
// original, read a MiB at a time.
template <typename ForEachRun>
bool sameBytes(std::int64_t size, ForEachRun &&forEachRun, const TextOriginal &original, WorkControl *control) {
  if (size != original.size()) return false;
  constexpr std::size_t kStep = std::size_t(1) << 20;
  std::string chunk;
  std::int64_t at = 0;
  bool same = true;
  forEachRun([&](std::string_view run) {
    for (std::size_t i = 0; same && i < run.size();) {
      checkpoint(control);
      const std::size_t n = std::min(kStep, run.size() - i);
      chunk.resize(n);
      original.read(at, n, chunk.data());
      same = std::memcmp(chunk.data(), run.data() + i, n) == 0;
      i += n;
      at += std::int64_t(n);
    }
  });
  return same;
}

// Whether text holds bytes; a text kept on disk whose file another program cut or rewrote
// holds none.
bool holdsBytes(const TextBuffer &text, std::string_view bytes) {
  try {
    return text == bytes;
  } catch (const EFileChanged &) {
    return false;
  }
}

// How much of a document kept on disk a save holds in a window, beside the cache of its
// pages: one write's worth (a multiple of the pages of a file), read on threads of their own
// a few windows ahead of the write: readAhead keeps four alive.
constexpr std::size_t kSaveWindow = std::size_t(4) << 20;
constexpr std::size_t kSaveWindowsAhead = 3, kSaveReaders = 3;

// The window [from, to) of text as a save writes it, and the map of the pages the file
// written holds there, which looks at the byte before the window and the three after it.
// Its pages pass the cache by: each is read once (the bytes around the window lie in the
// pages at its ends, read first and last), and only the window's are held.
TextWindow windowToSave(const TextBuffer &text, TextPos from, TextPos to, std::optional<PageFingerprints> &pages) {
  const FileSource::PassCacheBy passing;
  const std::string before = text.bytes(from - 1, from);
  TextBuffer::Runs runs = text.heldRuns(from, to);
  const std::string after = text.bytes(to, to + 3);
  pages.emplace(from, before.empty() ? '\0' : before.back());
  for (const std::string_view run : runs.runs) pages->add(run);
  pages->close(after);
  return TextWindow{std::move(runs.runs), std::move(runs.holds)};
}

}  // namespace

int TStrings::Count() const {
  const TextBuffer &text = memo_.Buffer();
  if (text.empty()) return 0;
  // The empty line after a final line break is not a line of its own.
  const bool endsWithBreak = text.byteAt(text.size() - 1) == '\n';
  return int(std::min<std::int64_t>(text.lineCount() - (endsWithBreak ? 1 : 0), INT_MAX));
}

QByteArray TStrings::Strings(int i) const {
  if (i < 0 || i >= Count()) return QByteArray();
  const TextBuffer &text = memo_.Buffer();
  const std::string bytes = text.bytes(text.lineStart(i), text.lineEnd(i));
  return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

void TStrings::Delete(int i) {
  if (i < 0 || i >= Count()) return;
  const TextBuffer &text = memo_.Buffer();
  const TextPos next = i + 1 < text.lineCount() ? text.lineStart(i + 1) : text.size();
  memo_.editor_.replaceByCode(text.lineStart(i), next, {}, true);
}

TStrings &TStrings::operator=(const TStrings &source) {
  if (&source == this) return *this;
  // Every line followed by CR LF: the text itself, with a final line break if it lacks one.
  const int lines = source.Count();
  std::string copy;
  if (lines > 0) {
    const TextBuffer &text = source.memo_.Buffer();
    copy.reserve(std::size_t(text.size()) + 2);
    text.forEachRun(0, text.size(), [&](std::string_view run) { copy.append(run); });
    if (!(copy.size() >= 2 && copy.compare(copy.size() - 2, 2, "\r\n") == 0)) copy += "\r\n";
  }
  ReplaceLines(std::move(copy), source.memo_.Encoding(), lines);
  return *this;
}

void TStrings::ReplaceLines(std::string &&text, TextEncoding encoding, int sourceLines) {
  // The emptying raises nothing; the lines appended after it do.
  if (!(memo_.Buffer() == text) || encoding != memo_.Encoding())
    memo_.editor_.assign(std::move(text), encoding, sourceLines > 0);
  else if (sourceLines > 0)
    emit memo_.OnChange(&memo_);
}

void TStrings::ReplaceLinesFrom(const QString &caption,
                                const std::function<std::shared_ptr<const TextOriginal>(WorkControl &)> &makeLines,
                                TextEncoding encoding, int sourceLines) {
  const TextBuffer &current = memo_.Buffer();
  const TextEncoding currentEncoding = memo_.Encoding();
  const std::shared_ptr<const AdvanceTable> advances = memo_.font_->advances();
  std::optional<TextBuffer> made = RunLongWork(caption, [&](WorkControl &control) -> std::optional<TextBuffer> {
    std::shared_ptr<const TextOriginal> text = makeLines(control);
    control.checkpoint();
    if (encoding == currentEncoding && current == std::string_view(text->data(), std::size_t(text->size())))
      return std::nullopt;
    return indexedText(std::move(text), encoding, advances, control);
  });
  // The emptying raises nothing; the lines appended after it do.
  if (made)
    takeText(std::move(*made), sourceLines > 0, caption);
  else if (sourceLines > 0)
    emit memo_.OnChange(&memo_);
}

void TStrings::takeText(TextBuffer &&text, bool raisesChange, const QString &caption) {
  TextBuffer replaced = memo_.editor_.assign(std::move(text), raisesChange);
  // A large text takes a while to give back to the system: on a worker too.
  RunLongWork(caption, [&replaced](WorkControl &) { replaced = TextBuffer(); });
}

// The file is read, compared with the pane's text and indexed on a worker while the pane
// stays as it is (nothing changes the pane while the work's box is modal), then taken in
// one step; so the pane keeps its text, encoding, caret and history when reading fails or
// the user cancels.
void TStrings::LoadFromFile(const QString &fileName) {
  const QString caption = QStringLiteral("Открытие файла");
  // A file that a stopped save is still putting back is read once it is back; the wait, as
  // long as the writing was, runs apart from the window, and Отмена stops it.
  if (restoresBehindPending()) RunLongWork(caption, [](WorkControl &control) { waitForSavesBehind(&control); });
  // Refused above what even a document kept on disk reads; held to the pane's capacity below
  // when it is read into memory.
  TextFileReader reader(fileName, kDiskCapacity);
  const std::int64_t room = memoryForText();
  const TextBuffer &current = memo_.Buffer();
  const TextEncoding currentEncoding = memo_.Encoding();
  const TextEncoding asciiEncoding = systemTextEncoding();
  const std::shared_ptr<const AdvanceTable> advances = memo_.font_->advances();
  if (documentStaysOnDisk(reader.size(), room)) {
    // What a document kept on disk takes in memory all the same: its index (a few per cent of
    // the file), the cache of its pages and the work of the threads that map and index it. A
    // file for which even that is not left is refused before it is read.
    if (room >= 0 && reader.size() / 16 + (std::int64_t(256) << 20) > room)
      throw EOutOfResources(QStringLiteral("Text exceeds memo capacity"));
    // The document is read from the file through a cache of its pages, never copied whole,
    // and read once: each batch of pages scanned is indexed from the pages the scan has in
    // hand. Open indexes the first batch and shows it; the rest grows in the background.
    // A file whose text as shown may be as long as the pane's (each line break at most
    // doubled) may be that text, opened again: that is known only from all of it, so it is
    // indexed whole and compared first.
    struct Opened {
      TextBuffer text;
      std::shared_ptr<FileSource> source;
      std::shared_ptr<const FileOriginal> original;
    };
    std::optional<Opened> opened = RunLongWork(caption, [&](WorkControl &control) -> std::optional<Opened> {
      control.checkpoint();
      auto source = std::make_shared<FileSource>(fileName);
      auto original = std::make_shared<const FileOriginal>(source);
      if (current.empty() || current.size() < source->fileSize() || current.size() > 2 * source->fileSize()) {
        control.addTotal(2 * std::min(source->fileSize(), scanBatch()));
        const bool last = source->scanMoreInHand(scanBatch(), &control);
        const TextEncoding encoding = source->encoding(asciiEncoding);
        TextBuffer text(encoding);
        text.setAdvances(advances);
        text.startGrowing(original, encoding);
        TextBuffer::Growth part = text.prepareGrowth();
        part.make(original->size(), last, &control);
        text.grow(std::move(part));
        // A file the first batch holds whole is read through the cache from now on: nothing
        // more is indexed from the pages in hand.
        if (last) source->releaseHand();
        return Opened{std::move(text), std::move(source), std::move(original)};
      }
      TextBuffer text = indexedOnDisk(source, original, asciiEncoding, advances, control);
      const TextEncoding encoding = text.encoding();
      const bool pureAscii = !source->nonAscii() && source->validUtf8();
      const auto currentRuns = [&](const auto &visit) { current.forEachRun(0, current.size(), visit); };
      bool same = false;
      try {
        same =
            (pureAscii || encoding == currentEncoding) && sameBytes(current.size(), currentRuns, *original, &control);
      } catch (const EFileChanged &) {
        // The pane's own text, kept on disk, can no longer be read: it is not this file's.
        if (source->changed()) throw;
      }
      if (same) return std::nullopt;
      return Opened{std::move(text), std::move(source), std::move(original)};
    });
    if (!opened) return;
    takeText(std::move(opened->text), true, caption);
    if (memo_.Buffer().growing())
      memo_.startGrowing(std::make_unique<GrowingIndex>(std::move(opened->source), std::move(opened->original),
                                                        memo_.Buffer().prepareGrowth(), scanBatch()),
                         asciiEncoding);
    return;
  }
  reader.limitTo(kPaneCapacity);
  // The text, what its line breaks may add, its index and a reserve for working on it.
  if (room >= 0 && reader.limit() + reader.limit() / 8 + (std::int64_t(16) << 20) > room)
    throw EOutOfResources(QStringLiteral("Text exceeds memo capacity"));
  std::optional<TextBuffer> opened = RunLongWork(caption, [&](WorkControl &control) -> std::optional<TextBuffer> {
    control.checkpoint();
    LoadedDocument loaded = loadDocumentAtOnce(reader, asciiEncoding, &control);
    const bool sameEncoding = loaded.pureAscii || loaded.encoding == currentEncoding;
    if (sameEncoding && holdsBytes(current, loaded.bytes)) return std::nullopt;
    return indexedText(std::move(loaded.bytes), loaded.encoding, advances, control);
  });
  if (opened) takeText(std::move(*opened), true, caption);
}

void setDiskBatchForTesting(std::int64_t bytes) { scanBatchForTesting.store(bytes, std::memory_order_relaxed); }

FileStamp TStrings::SaveToFile(const QString &fileName, const QString &caption) const {
  // What is saved is the whole document.
  memo_.WaitForWholeText(caption);
  // The window's thread leaves the text alone while the work runs (input waits behind the
  // work), so the worker walks its runs. A document kept on disk is walked a window of its
  // pages at a time, each read (and checked against the file as it was opened) a few windows
  // before it is written and let go of once written, so that a document larger than memory
  // is saved in little of it.
  const TextBuffer &text = memo_.Buffer();
  const bool fromDisk = text.readsByRanges();
  struct Saved {
    FileStamp stamp;
    std::shared_ptr<const TextOriginal> original;
  };
  Saved saved = RunLongWork(caption, [&text, fileName, fromDisk](WorkControl &control) {
    // What a scan of the file written will find, were its bytes the text's: the map of its
    // pages, fingerprints and all, taken as the text is written (afresh each time the save
    // writes it).
    PageFingerprints written;
    TextPieces pieces{text.size(),
                      [&](const auto &visit) { text.forEachRunWindow(0, text.size(), kSaveWindow, visit); }};
    // The map of each window's pages, made by the thread that reads it.
    std::vector<std::optional<PageFingerprints>> parts;
    if (fromDisk) {
      // Each window is read from the file, and the pages of the file written are mapped from
      // it, on threads of their own while those before it are written, so that the disk reads
      // and writes at once and the thread that writes does nothing else.
      const std::int64_t size = text.size();
      constexpr auto window = std::int64_t(kSaveWindow);
      const std::size_t count = std::size_t((size + window - 1) / window);
      parts.resize(count);
      pieces = readAhead(
          size, count,
          [&text, &parts, size](std::size_t k) {
            const auto from = TextPos(std::int64_t(k) * window);
            return windowToSave(text, from, std::min<TextPos>(size, from + window), parts[k]);
          },
          kSaveWindowsAhead, kSaveReaders);
    }
    Saved done;
    done.stamp = writeTextFile(fileName, pieces, nullptr, &control);
    if (!fromDisk) return done;
    // The document goes on from the file just written, whose bytes are its text: the edited
    // blocks are let go of, and the file read before (gone, or written over in place) is read
    // no more. The file is mapped from what was written, without being read again, when it
    // is the file the save left (the same file, size and modification time); each page read
    // from it later is still checked against the fingerprint taken as it was written. The
    // save is done: nothing stops this, and when the file is not as written (another program
    // at it already) or cannot be opened the document goes on as it was.
    try {
      // The last walk read every window, on threads since joined.
      for (const std::optional<PageFingerprints> &part : parts) {
        if (!part) return done;
        written.append(*part);
      }
      auto source = std::make_shared<FileSource>(fileName);
      const FileStamp opened{0, source->device(), source->inode(), source->fileSize(), source->modifiedAtOpen()};
      const bool asWritten = opened == done.stamp;
      if (asWritten && source->adopt(written)) {
        auto original = std::make_shared<const FileOriginal>(source);
        if (original->size() == text.size()) done.original = std::move(original);
      }
    } catch (const std::exception &) {
    }
    return done;
  });
  if (saved.original) memo_.editor_.buffer().readFrom(std::move(saved.original));
  return saved.stamp;
}
