// The word line filter, for any document and word: the same result as a plain reference
// that does what the OK button is described to do, step by step: copy every line to the
// result, then walk it, testing each line and deleting those that fail.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzzcheck.h"
#include "processing/wordfilter.h"

namespace {

// The document's lines: a line ends at CR LF, CR or LF; the empty line after a final
// line break is not a line.
std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else {
      line += c;
      ++i;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

bool referenceTest(const std::string &line, const std::string &word) {
  if (line.find(word + " ") != std::string::npos) return true;
  if (line.find(" " + word) != std::string::npos) return true;
  return line == word;
}

std::string referenceFilter(std::string_view text, const std::string &word) {
  std::vector<std::string> result = linesOf(text);  // the copy
  int n = int(result.size());                        // read once, after the copy
  int i = 0;
  while (i < n) {
    if (referenceTest(result[std::size_t(i)], word)) {
      ++i;
    } else {
      result.erase(result.begin() + i);
      --n;
    }
  }
  std::string out;
  for (const std::string &line : result) out += line + "\r\n";
  return out;
}

}  // namespace

// The input: one byte for the word's length, the word, then the document.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t wordLength = std::min<std::size_t>(std::size_t(data[0] % 16) + 1, size - 1);
  const std::string word(reinterpret_cast<const char *>(data) + 1, wordLength);
  const std::string_view text(reinterpret_cast<const char *>(data) + 1 + wordLength, size - 1 - wordLength);

  FUZZ_CHECK(filterLines(text, word) == referenceFilter(text, word));
  for (const std::string &line : linesOf(text)) FUZZ_CHECK(passesWordTest(line, word) == referenceTest(line, word));
  std::string appended = "kept";
  appendFilteredLines(text, word, appended);
  FUZZ_CHECK(appended == "kept" + referenceFilter(text, word));
  return 0;
}
