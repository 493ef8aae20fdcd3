// The text format, for any bytes: loaded into the editor's text (the encoding chosen,
// line breaks made CR LF) and saved back, they are the bytes with their line breaks
// normalised, byte for byte; read in any pieces, the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "document/textformat.h"
#include "document/textloader.h"
#include "fuzzcheck.h"
#include "platform/codec.h"

namespace {

// Hands out the bytes in pieces of the given sizes, in turn.
class PieceSource : public ByteSource {
 public:
  PieceSource(std::string_view bytes, std::string_view sizes) : bytes_(bytes), sizes_(sizes) {}
  std::size_t read(char *buffer, std::size_t max) override {
    std::size_t n = sizes_.empty() ? max : std::size_t(static_cast<unsigned char>(sizes_[turn_++ % sizes_.size()])) + 1;
    n = std::min({n, max, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }
  void rewind() override { pos_ = 0; }

 private:
  std::string_view bytes_, sizes_;
  std::size_t pos_ = 0, turn_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const std::string normalized = normalizeLineBreaks(input);
  FUZZ_CHECK(hasOnlyCrLfBreaks(normalized));
  FUZZ_CHECK(normalizeLineBreaks(normalized) == normalized);

  for (TextEncoding ascii : {TextEncoding::Windows1251, TextEncoding::Utf8}) {
    const EditorText loaded = decodeToEditor(input, ascii);
    FUZZ_CHECK(codec::isValidUtf8(loaded.text));
    FUZZ_CHECK(hasOnlyCrLfBreaks(loaded.text));
    FUZZ_CHECK(codec::fromEditorText(loaded.text, loaded.encoding) == normalized);
    FUZZ_CHECK(loaded.encoding == codec::detectEncoding(input, ascii));

    // Streamed in pieces whose sizes come from the input's first bytes, the same text.
    PieceSource source(input, input.substr(0, std::min<std::size_t>(size, 8)));
    std::string streamed;
    const EditorTextSink sink{[&](std::string_view piece) { streamed.append(piece); }, [&] { streamed.clear(); }};
    const TextEncoding encoding = streamToEditor(source, ascii, sink);
    FUZZ_CHECK(encoding == loaded.encoding);
    FUZZ_CHECK(streamed == loaded.text);
  }

  // The normaliser fed in two pieces, cut anywhere, gives what it gives in one.
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  LineBreakNormalizer normalizer;
  std::string pieces;
  normalizer.feed(input.substr(0, cut), pieces);
  normalizer.feed(input.substr(cut), pieces);
  normalizer.finish(pieces);
  FUZZ_CHECK(pieces == normalized);
  return 0;
}
