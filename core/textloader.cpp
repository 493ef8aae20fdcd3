#include "core/textloader.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

LoadedDocument loadDocument(ByteSource &source, TextEncoding asciiEncoding, std::int64_t sizeHint) {
  LoadedDocument doc{{}, asciiEncoding, true};
  if (sizeHint > 0) {
    doc.bytes.reserve(std::size_t(sizeHint) + std::size_t(sizeHint) / 16 + (std::size_t(64) << 10));
    adviseHugePages(doc.bytes.data(), doc.bytes.capacity());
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
    const std::string_view rest = std::string_view(doc.bytes).substr(checked);
    const std::size_t whole = atEnd ? rest.size() : completePrefix(rest.data(), rest.size());
    const std::string_view piece = rest.substr(0, whole);
    if (!sawNonAscii && codec::hasNonAscii(piece)) sawNonAscii = true;
    if (sawNonAscii && !codec::isValidUtf8(piece)) valid = false;
    checked += whole;
  };
  for (;;) {
    const std::size_t n = source.read(buffer.get(), piece);
    if (n == 0) break;
    // Straight into the document: a piece whose breaks are CR LF is copied as it is.
    normalize.feed(std::string_view(buffer.get(), n), doc.bytes);
    check(false);
  }
  normalize.finish(doc.bytes);
  check(true);
  doc.pureAscii = valid && !sawNonAscii;
  doc.encoding = !valid ? TextEncoding::Windows1251 : sawNonAscii ? TextEncoding::Utf8 : asciiEncoding;
  return doc;
}
