#pragma once
// The word test and the word line filter. Both compare bytes exactly: case matters, and
// only the space (code 32) separates words.

#include <string>
#include <string_view>

// True when line passes the word test for a non-empty word: word followed by a space
// occurs in line, or a space followed by word occurs, or line equals word.
bool passesWordTest(std::string_view line, std::string_view word);

// The lines of text that pass the word test, in order, each followed by CR LF. A line ends
// at CR LF, CR or LF; the empty line after a final line break is not a line. Lines are
// tested whole, whatever their length. Time is linear in the size of text and word.
std::string filterLines(std::string_view text, std::string_view word);

// The same, appended to out.
void appendFilteredLines(std::string_view text, std::string_view word, std::string &out);
