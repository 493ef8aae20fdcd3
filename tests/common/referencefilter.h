#pragma once
// A plain reference for the word line filter, working the way the OK button is meant to:
// copy every line of the document, then walk the copy with i and N, deleting each line
// that fails the word test and testing the line that moved up before going on. Slow and
// obvious on purpose; the tests and the fuzz target compare the real filter with it.

#include <string>
#include <string_view>
#include <vector>

namespace reference {

// The lines of text: a line ends at CR LF, CR or LF; the empty line after a final break
// is not a line.
inline std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> result;
  std::string line;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      result.push_back(line);
      line.clear();
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else {
      line += c;
      ++i;
    }
  }
  if (!line.empty()) result.push_back(line);
  return result;
}

inline bool wordTest(const std::string &line, const std::string &word) {
  return line.find(word + " ") != std::string::npos || line.find(" " + word) != std::string::npos || line == word;
}

inline std::string filter(std::string_view text, const std::string &word) {
  std::vector<std::string> result = lines(text);  // the copy
  long n = long(result.size());                   // read once, after the copy
  long i = 0;
  while (i < n) {
    if (wordTest(result[std::size_t(i)], word)) {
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

}  // namespace reference
