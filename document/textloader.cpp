#include "document/textloader.h"

#include <memory>

#include "document/textformat.h"

namespace {

constexpr std::size_t kPiece = std::size_t(4) << 20;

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

// Reads source as UTF-8. Returns false, having sent part of the text, as soon as the
// bytes turn out not to be valid UTF-8.
bool streamUtf8(ByteSource &source, const EditorTextSink &sink, bool &sawNonAscii) {
  auto buffer = std::make_unique<char[]>(kPiece + 4);
  std::size_t carry = 0;
  LineBreakNormalizer normalizer;
  std::string out;
  for (;;) {
    const std::size_t n = source.read(buffer.get() + carry, kPiece);
    const std::size_t have = carry + n;
    if (n == 0) {
      if (carry != 0) return false;  // the text ends inside a sequence
      break;
    }
    const std::size_t whole = completePrefix(buffer.get(), have);
    const std::string_view piece(buffer.get(), whole);
    if (!sawNonAscii && codec::hasNonAscii(piece)) sawNonAscii = true;
    if (sawNonAscii && !codec::isValidUtf8(piece)) return false;
    out.clear();
    normalizer.feed(piece, out);
    sink.append(out);
    carry = have - whole;
    for (std::size_t i = 0; i < carry; ++i) buffer[i] = buffer[whole + i];
  }
  out.clear();
  normalizer.finish(out);
  if (!out.empty()) sink.append(out);
  return true;
}

void streamCp1251(ByteSource &source, const EditorTextSink &sink) {
  auto buffer = std::make_unique<char[]>(kPiece);
  LineBreakNormalizer normalizer;
  std::string converted;
  std::string out;
  for (;;) {
    const std::size_t n = source.read(buffer.get(), kPiece);
    if (n == 0) break;
    converted.clear();
    codec::appendCp1251AsUtf8(std::string_view(buffer.get(), n), converted);
    out.clear();
    normalizer.feed(converted, out);
    sink.append(out);
  }
  out.clear();
  normalizer.finish(out);
  if (!out.empty()) sink.append(out);
}

}  // namespace

TextEncoding streamToEditor(ByteSource &source, TextEncoding asciiEncoding, const EditorTextSink &sink) {
  bool sawNonAscii = false;
  if (streamUtf8(source, sink, sawNonAscii)) return sawNonAscii ? TextEncoding::Utf8 : asciiEncoding;
  sink.restart();
  source.rewind();
  streamCp1251(source, sink);
  return TextEncoding::Windows1251;
}

EditorText decodeToEditor(std::string_view bytes, TextEncoding asciiEncoding) {
  EditorText result;
  MemoryByteSource source(bytes);
  EditorTextSink sink{[&](std::string_view piece) { result.text.append(piece); }, [&] { result.text.clear(); }};
  result.encoding = streamToEditor(source, asciiEncoding, sink);
  return result;
}
