#pragma once
// The 8-bit code page of the text panes (Windows-1251) and UTF-8, converted by table.
// A pane keeps its text as UTF-8 inside the editor; a document's bytes are either
// Windows-1251 (every byte maps to one character and back) or UTF-8 (kept as is).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class TextEncoding { Windows1251, Utf8 };

namespace codec {

// The character that Windows-1251 byte b stands for. 0x98, undefined in the code page,
// stands for U+0098, so every byte has a character and the mapping is one to one.
char32_t cp1251ToUnicode(unsigned char b);

// The Windows-1251 byte of character c, or -1 when the code page cannot hold it.
int unicodeToCp1251(char32_t c);

// Windows-1251 bytes as UTF-8, appended to out.
void appendCp1251AsUtf8(std::string_view cp1251, std::string &out);
std::string cp1251ToUtf8(std::string_view cp1251);

// UTF-8 back to Windows-1251; a character the code page cannot hold, or a malformed
// sequence, becomes replacement.
std::string utf8ToCp1251(std::string_view utf8, char replacement = '?');

// The same as utf8ToCp1251, in pieces converted side by side on several threads: the
// pieces joined are utf8ToCp1251(utf8). Pieces are cut only before a byte that starts a
// character, so each converts as it would within the whole.
std::vector<std::string> utf8ToCp1251InPieces(std::string_view utf8, std::size_t pieces, char replacement = '?');

// True when bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// True when some byte is above 127.
bool hasNonAscii(std::string_view bytes);

// How a file's bytes are shown: UTF-8 when they are valid UTF-8 with at least one byte
// above 127, Windows-1251 when they are not valid UTF-8, and asciiEncoding for pure ASCII.
TextEncoding detectEncoding(std::string_view bytes, TextEncoding asciiEncoding);

// A document's bytes in encoding as the editor's UTF-8.
std::string toEditorText(std::string_view bytes, TextEncoding encoding);
// The editor's UTF-8 as a document's bytes in encoding.
std::string fromEditorText(std::string_view editorUtf8, TextEncoding encoding);

}  // namespace codec
