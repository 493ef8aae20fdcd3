// The text format, for any bytes: loaded as a pane keeps them, they are the bytes with
// their line breaks normalised, in the encoding their UTF-8 validity chooses; read in any
// pieces, the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/codec.h"
#include "core/textfile.h"
#include "core/textformat.h"
#include "core/textloader.h"
#include "fuzzcheck.h"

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

  // Pure ASCII is shown in the encoding given; other bytes in UTF-8 exactly when they are
  // valid UTF-8.
  const bool nonAscii = codec::hasNonAscii(input);
  const bool utf8 = nonAscii && codec::isValidUtf8(input);
  for (TextEncoding ascii : {TextEncoding::Windows1251, TextEncoding::Utf8}) {
    MemoryByteSource whole(input);
    const LoadedDocument loaded = loadDocument(whole, ascii, std::int64_t(size));
    FUZZ_CHECK(loaded.bytes == normalized);
    FUZZ_CHECK(loaded.pureAscii == !nonAscii);
    FUZZ_CHECK(loaded.encoding == (!nonAscii ? ascii : utf8 ? TextEncoding::Utf8 : TextEncoding::Windows1251));

    // Read in pieces whose sizes come from the input's first bytes, the same document.
    PieceSource pieces(input, input.substr(0, std::min<std::size_t>(size, 8)));
    const LoadedDocument streamed = loadDocument(pieces, ascii, std::int64_t(size));
    FUZZ_CHECK(streamed.bytes == normalized);
    FUZZ_CHECK(streamed.encoding == loaded.encoding);
    FUZZ_CHECK(streamed.pureAscii == loaded.pureAscii);
  }

  // The normaliser fed in two pieces, cut anywhere, gives what it gives in one.
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  LineBreakNormalizer normalizer;
  std::string fed;
  normalizer.feed(input.substr(0, cut), fed);
  normalizer.feed(input.substr(cut), fed);
  normalizer.finish(fed);
  FUZZ_CHECK(fed == normalized);
  return 0;
}
