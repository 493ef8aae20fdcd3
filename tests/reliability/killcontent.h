#pragma once
// The two documents of the kill test: lines of text, different in every line and in
// length, so that any mix or cut of the two is told apart from both; both of size bytes.

#include <cstddef>
#include <string>

inline std::string killTestContent(char variant, std::size_t size) {
  std::string text;
  text.reserve(size + 128);
  const std::string head = variant == 'A' ? "old line " : "new text, line ";
  for (std::size_t line = 0; text.size() < size; ++line) {
    text += head;
    text += std::to_string(line);
    text += variant == 'A' ? " of the document that is there\r\n" : " of the document being saved\r\n";
  }
  text.resize(size);
  return text;
}
