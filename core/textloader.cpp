#include "core/textloader.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/parallel.h"
#include "core/textformat.h"

namespace {

// Pieces of 256 KiB, which stay in the processor's cache from the read to the copy into
// the document; their buffers are not zeroed, so a small file touches little of them.
// A file known to be smaller is read into a buffer of its size, but of 64 KiB at least, so
// that one that grows meanwhile is still read in pieces of some size.
constexpr std::size_t kPiece = std::size_t(256) << 10;
constexpr std::size_t kSmallPiece = std::size_t(64) << 10;

// The length of the longest prefix of data that ends on a UTF-8 sequence boundary,
// leaving at most three trailing bytes of an unfinished sequence for the next piece.
std::size_t completePrefix(const char *data, std::size_t n) {
  std::size_t back = 0;
  while (back < 3 && back < n && (static_cast<unsigned char>(data[n - 1 - back]) & 0xC0) == 0x80) ++back;
  if (back == n) return n;
  const auto lead = static_cast<unsigned char>(data[n - 1 - back]);
  std::size_t need = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return need > back + 1 ? n - back - 1 : n;
}

// Asks for huge pages for a large buffer about to be filled: a 64 MB document then costs
// a few dozen page faults instead of sixteen thousand. Only a hint; where the system has
// none to give, or does not know the call, nothing changes.
void adviseHugePages(char *data, std::size_t size) {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
  if (size < 4 * kHuge) return;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(data + (begin - reinterpret_cast<std::uintptr_t>(data)), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace

LoadedDocument loadDocument(ByteSource &source, TextEncoding asciiEncoding, std::int64_t sizeHint,
                            WorkControl *control) {
  checkpoint(control);
  // The total is the size expected, grown by what the source gives beyond it.
  std::int64_t promised = std::max<std::int64_t>(sizeHint, 0), read = 0;
  addTotal(control, promised);
  std::string bytes;
  if (sizeHint > 0) {
    bytes.reserve(std::size_t(sizeHint) + std::size_t(sizeHint) / 16 + (std::size_t(64) << 10));
    adviseHugePages(bytes.data(), bytes.capacity());
  }
  const std::size_t piece =
      sizeHint >= 0 && std::uint64_t(sizeHint) < kPiece ? std::max(std::size_t(sizeHint), kSmallPiece) : kPiece;
  const auto buffer = std::make_unique_for_overwrite<char[]>(piece);
  LineBreakNormalizer normalize;
  // The bytes are the same whatever the encoding; only whether they are valid UTF-8 is
  // followed, up to the last whole sequence.
  bool valid = true;
  bool sawNonAscii = false;
  std::size_t checked = 0;
  const auto check = [&](bool atEnd) {
    if (!valid) return;
    const std::string_view rest = std::string_view(bytes).substr(checked);
    const std::size_t whole = atEnd ? rest.size() : completePrefix(rest.data(), rest.size());
    const std::string_view piece = rest.substr(0, whole);
    if (!sawNonAscii && codec::hasNonAscii(piece)) sawNonAscii = true;
    if (sawNonAscii && !codec::isValidUtf8(piece)) valid = false;
    checked += whole;
  };
  for (;;) {
    checkpoint(control);
    const std::size_t n = source.read(buffer.get(), piece);
    if (n == 0) break;
    // Straight into the document: a piece whose breaks are CR LF is copied as it is.
    normalize.feed(std::string_view(buffer.get(), n), bytes);
    check(false);
    read += std::int64_t(n);
    if (read > promised) {
      addTotal(control, read - promised);
      promised = read;
    }
    advance(control, std::int64_t(n));
  }
  checkpoint(control);
  // A source that gave less than it said is done all the same.
  advance(control, promised - read);
  normalize.finish(bytes);
  check(true);
  const TextEncoding encoding = !valid ? TextEncoding::Windows1251 : sawNonAscii ? TextEncoding::Utf8 : asciiEncoding;
  return LoadedDocument{TextBytes(std::move(bytes)), encoding, valid && !sawNonAscii};
}

namespace {

inline bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// What one piece of the text gives: the bytes the CR LF rule makes of each of its steps
// (kPiece bytes, the last one shorter), and what its whole UTF-8 sequences are.
struct PieceScan {
  bool afterCr = false;  // the byte before the piece is a CR
  std::size_t made = 0;
  std::vector<std::size_t> steps;
  bool nonAscii = false;
  bool valid = true;
};

// Scans [at, to) of text, one step of a piece: it looks at the byte before and at up to
// three bytes after, which must have been read.
void scanStep(std::string_view text, std::size_t at, std::size_t to, std::size_t &made, PieceScan &scan) {
  const std::size_t size = text.size();
  made = crLfRuleSize(text.substr(at, to - at), at > 0 && text[at - 1] == '\r');
  scan.made += made;
  // Whole UTF-8 sequences: a sequence cut by a seam belongs to the part it starts in.
  std::size_t from = at, until = to;
  for (int k = 0; k < 3 && from > 0 && from < size && isContinuation(text[from]); ++k) ++from;
  for (int k = 0; k < 3 && until < size && isContinuation(text[until]); ++k) ++until;
  if (scan.valid && from < until) {
    const std::string_view whole = text.substr(from, until - from);
    const bool nonAscii = codec::hasNonAscii(whole);
    scan.nonAscii |= nonAscii;
    scan.valid = !nonAscii || codec::isValidUtf8(whole);
  }
}

// The largest text whose line breaks are not all CR LF that is made CR LF in memory, from
// the bytes as read into a second buffer; above it the pieces are read again, each into its
// place in the document made CR LF on the way, so that it never takes twice its size.
constexpr std::size_t kMostCopied = std::size_t(64) << 20;

}  // namespace

LoadedDocument loadDocumentCutAt(PositionalByteSource &source, TextEncoding asciiEncoding,
                                 const std::vector<std::size_t> &cuts, WorkControl *control) {
  checkpoint(control);
  const std::int64_t declared = source.size();
  const std::size_t size = std::size_t(std::max<std::int64_t>(declared, 0));
  std::vector<std::size_t> starts{0};
  for (const std::size_t cut : cuts)
    if (cut > starts.back() && cut < size) starts.push_back(cut);
  const std::size_t count = starts.size();
  auto end = [&](std::size_t i) { return i + 1 < count ? starts[i + 1] : size; };
  // The bytes are read, then scanned, and perhaps made CR LF: each stage adds its own.
  addTotal(control, 2 * std::int64_t(size));

  LoadedDocument doc{{}, asciiEncoding, true};
  // A stop gives the work's memory back after the work has ended.
  const parallel::ReleaseAsideOnThrow releaseDocument(doc.bytes);
  // The room is not set first: each piece's thread writes its pages first, as it reads.
  doc.bytes = TextBytes::withRoom(size + size / 16 + (std::size_t(64) << 10));
  parallel::readyRoom(doc.bytes.data(), size, control);
  doc.bytes.setSize(size);
  // Each piece is read where it lies, a step at a time, and each step is scanned while it is
  // still in the processor's cache, once the next one is read: the scan of a step looks at
  // the bytes just before and after it. The first and the last two steps of each piece, whose
  // neighbours another piece reads, are scanned once all are read.
  const std::string_view text = doc.bytes.view();
  std::vector<PieceScan> scans(count);
  auto stepsOf = [&](std::size_t i) { return (end(i) - starts[i] + kPiece - 1) / kPiece; };
  auto scan = [&](std::size_t i, std::size_t k) {
    checkpoint(control);
    const std::size_t at = starts[i] + k * kPiece, to = std::min(end(i), at + kPiece);
    scanStep(text, at, to, scans[i].steps[k], scans[i]);
    advance(control, std::int64_t(to - at));
  };
  std::vector<char> shortRead(count, 0);
  parallel::forEachPiece(count, [&](std::size_t i) {
    const std::size_t steps = stepsOf(i);
    scans[i].steps.resize(steps);
    for (std::size_t k = 0; k < steps; ++k) {
      const std::size_t to = std::min(end(i), starts[i] + (k + 1) * kPiece);
      for (std::size_t at = starts[i] + k * kPiece; at < to;) {
        checkpoint(control);
        const std::size_t n = source.readAt(std::int64_t(at), doc.bytes.data() + at, to - at);
        if (n == 0) {
          shortRead[i] = 1;
          return;
        }
        advance(control, std::int64_t(n));
        at += n;
      }
      // The step before, unless its bytes after run into the last one, which may be short.
      if (k >= 2 && k + 2 <= steps) scan(i, k - 1);
    }
  });
  char after = 0;
  const bool changed = std::find(shortRead.begin(), shortRead.end(), 1) != shortRead.end() ||
                       source.readAt(std::int64_t(size), &after, 1) != 0;
  // A file that changed while it was read is read again in one pass.
  if (changed) {
    doc.bytes = TextBytes();
    return loadDocument(source, asciiEncoding, declared, control);
  }
  parallel::forEachPiece(count, [&](std::size_t i) {
    const std::size_t steps = stepsOf(i);
    scans[i].afterCr = starts[i] > 0 && text[starts[i] - 1] == '\r';
    if (steps > 0) scan(i, 0);
    for (std::size_t k = std::max<std::size_t>(1, steps >= 2 ? steps - 2 : 1); k < steps; ++k) scan(i, k);
  });
  std::size_t madeSize = 0;
  bool nonAscii = false, valid = true;
  for (const PieceScan &scan : scans) {
    madeSize += scan.made;
    nonAscii |= scan.nonAscii;
    valid &= scan.valid;
  }
  if (madeSize != size) {
    // The rule makes the text longer: each piece is made CR LF into its place in a second
    // buffer, from the bytes read or, for a large text, read again.
    addTotal(control, std::int64_t(size));
    std::vector<std::size_t> offsets(count);
    for (std::size_t i = 0, at = 0; i < count; ++i) {
      offsets[i] = at;
      at += scans[i].made;
    }
    const bool again = size > kMostCopied;
    if (again) doc.bytes = TextBytes();
    TextBytes out;
    const parallel::ReleaseAsideOnThrow releaseOut(out);
    out = TextBytes::withRoom(madeSize + madeSize / 16 + (std::size_t(64) << 10));
    parallel::readyRoom(out.data(), madeSize, control);
    out.setSize(madeSize);
    std::vector<char> differs(count, 0);
    parallel::forEachPiece(count, [&](std::size_t i) {
      const std::size_t a = starts[i], b = end(i);
      if (!again) {
        // In the steps of the scan, whose sizes it kept.
        char *o = out.data() + offsets[i];
        std::size_t step = 0;
        for (std::size_t at = a; at < b; ++step) {
          checkpoint(control);
          const std::size_t to = std::min(b, at + kPiece);
          const std::size_t made = scans[i].steps[step];
          writeCrLfRule(text.substr(at, to - at), at > 0 && text[at - 1] == '\r', o, made);
          o += made;
          advance(control, std::int64_t(to - at));
          at = to;
        }
        return;
      }
      // Piece by piece; a file whose bytes now make more or less than they did is read
      // again in one pass below.
      const auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
      bool afterCr = scans[i].afterCr;
      std::size_t written = 0;
      for (std::size_t at = a; at < b;) {
        checkpoint(control);
        const std::size_t n = source.readAt(std::int64_t(at), buffer.get(), std::min(b - at, kPiece));
        const std::string_view piece(buffer.get(), n);
        const std::size_t pieceMade = n == 0 ? 0 : crLfRuleSize(piece, afterCr);
        if (n == 0 || pieceMade > scans[i].made - written) {
          differs[i] = 1;
          return;
        }
        writeCrLfRule(piece, afterCr, out.data() + offsets[i] + written, pieceMade);
        written += pieceMade;
        afterCr = piece.back() == '\r';
        advance(control, std::int64_t(n));
        at += n;
      }
      if (written != scans[i].made) differs[i] = 1;
    });
    if (std::find(differs.begin(), differs.end(), 1) != differs.end()) {
      out = TextBytes();
      doc.bytes = TextBytes();
      return loadDocument(source, asciiEncoding, declared, control);
    }
    doc.bytes = std::move(out);
  }
  doc.pureAscii = valid && !nonAscii;
  doc.encoding = !valid ? TextEncoding::Windows1251 : nonAscii ? TextEncoding::Utf8 : asciiEncoding;
  return doc;
}

LoadedDocument loadDocumentAtOnce(PositionalByteSource &source, TextEncoding asciiEncoding, WorkControl *control) {
  const std::size_t size = std::size_t(std::max<std::int64_t>(source.size(), 0));
  // Four pieces per processor: on a busy machine the threads that get to run take on the
  // pieces of those that wait, instead of all waiting for the last.
  const std::size_t pieces = parallel::piecesFor(size, std::size_t(2) << 20, 64, 4);
  if (pieces < 2) return loadDocument(source, asciiEncoding, source.size(), control);
  return loadDocumentCutAt(source, asciiEncoding, parallel::evenCuts(size, pieces), control);
}
