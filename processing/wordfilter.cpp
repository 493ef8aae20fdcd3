#include "processing/wordfilter.h"

#include <cstring>

namespace {

inline bool isBreak(char c) { return c == '\r' || c == '\n'; }

// Finds needle in [from, end); nullptr when absent. glibc's memmem is linear in the
// haystack and the needle.
inline const char *find(const char *from, const char *end, std::string_view needle) {
  if (std::size_t(end - from) < needle.size()) return nullptr;
  return static_cast<const char *>(::memmem(from, std::size_t(end - from), needle.data(), needle.size()));
}

inline const char *lineEnd(const char *p, const char *end) {
  while (p < end && !isBreak(*p)) ++p;
  return p;
}

inline const char *lineStart(const char *begin, const char *p) {
  while (p > begin && !isBreak(p[-1])) --p;
  return p;
}

// How many failing occurrences of the word in one line are checked one by one before
// the line is tested as a whole instead, which bounds the work on lines such as "aaaa..."
// with the word "aa...a".
constexpr int kProbesPerLine = 8;

}  // namespace

bool passesWordTest(std::string_view line, std::string_view word) {
  if (word.empty()) return false;
  const char *begin = line.data();
  const char *end = begin + line.size();
  for (const char *p = find(begin, end, word); p != nullptr; p = find(p + 1, end, word)) {
    if (p + word.size() < end && p[word.size()] == ' ') return true;
    if (p > begin && p[-1] == ' ') return true;
  }
  return line == word;
}

namespace {

// The same test, linear in the line's length: searches "W " and " W" once each.
bool passesWordTestLinear(std::string_view line, std::string_view word, std::string &scratch) {
  scratch.assign(word);
  scratch.push_back(' ');
  if (find(line.data(), line.data() + line.size(), scratch)) return true;
  scratch.assign(1, ' ');
  scratch.append(word);
  if (find(line.data(), line.data() + line.size(), scratch)) return true;
  return line == word;
}

}  // namespace

void appendFilteredLines(std::string_view text, std::string_view word, std::string &out) {
  if (word.empty() || word.find_first_of("\r\n") != std::string_view::npos) return;
  const char *begin = text.data();
  const char *end = begin + text.size();
  const std::size_t m = word.size();
  std::string scratch;
  const char *p = begin;
  const char *probedLine = nullptr;
  int probes = 0;
  while ((p = find(p, end, word)) != nullptr) {
    const char *start = lineStart(begin, p);
    const char *after = p + m;
    bool passes = (after < end && *after == ' ') || (p > start && p[-1] == ' ') ||
                  (p == start && (after == end || isBreak(*after)));
    if (!passes) {
      if (start != probedLine) {
        probedLine = start;
        probes = 0;
      }
      if (++probes < kProbesPerLine) {
        ++p;
        continue;
      }
    }
    const char *stop = lineEnd(after, end);
    if (passes || passesWordTestLinear(std::string_view(start, std::size_t(stop - start)), word, scratch)) {
      out.append(start, std::size_t(stop - start));
      out += "\r\n";
    }
    p = stop;
  }
}

std::string filterLines(std::string_view text, std::string_view word) {
  std::string out;
  appendFilteredLines(text, word, out);
  return out;
}
