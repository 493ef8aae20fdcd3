#pragma once
// The two encodings a document's bytes are shown in: Windows-1251, in which every byte
// stands for one character and back, and UTF-8. A pane keeps the document's own bytes in
// either; these are the code page's table and the checks that choose between the two.

#include <cstdint>
#include <string>
#include <string_view>

enum class TextEncoding { Windows1251, Utf8 };

namespace codec {

// The character that Windows-1251 byte b stands for. 0x98, undefined in the code page,
// stands for U+0098, so every byte has a character and the mapping is one to one.
char32_t cp1251ToUnicode(unsigned char b);

// The Windows-1251 byte of character c, or -1 when the code page cannot hold it.
int unicodeToCp1251(char32_t c);

// UTF-8 as Windows-1251; a character the code page cannot hold, or a malformed
// sequence, becomes replacement.
std::string utf8ToCp1251(std::string_view utf8, char replacement = '?');

// True when bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// True when some byte is above 127.
bool hasNonAscii(std::string_view bytes);

}  // namespace codec
