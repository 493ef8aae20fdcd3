// The word line filter, for any document and word: the same result as a plain reference
// that does what the OK button means to do, step by step: copy every line to the
// result, then walk it, testing each line and deleting those that fail.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/referencefilter.h"
#include "fuzzcheck.h"
#include "processing/wordfilter.h"

// The input: one byte for the word's length, the word, then the document.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t wordLength = std::min<std::size_t>(std::size_t(data[0] % 16) + 1, size - 1);
  const std::string word(reinterpret_cast<const char *>(data) + 1, wordLength);
  const std::string_view text(reinterpret_cast<const char *>(data) + 1 + wordLength, size - 1 - wordLength);

  FUZZ_CHECK(filterLines(text, word) == reference::filter(text, word));
  for (const std::string &line : reference::lines(text))
    FUZZ_CHECK(passesWordTest(line, word) == reference::wordTest(line, word));
  std::string appended = "kept";
  appendFilteredLines(text, word, appended);
  FUZZ_CHECK(appended == "kept" + reference::filter(text, word));
  return 0;
}
