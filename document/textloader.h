#pragma once
// Turns a file's bytes into the editor's text in one streaming pass: the encoding is
// chosen (UTF-8 when the bytes are valid UTF-8 with a byte above 127, Windows-1251 when
// they are not valid UTF-8, asciiEncoding for pure ASCII), line breaks become CR LF, and
// the text goes to the editor piece by piece, so the whole file is never held twice.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "document/textfile.h"
#include "platform/codec.h"

struct EditorTextSink {
  // Takes the next piece of editor text (UTF-8, CR LF line breaks).
  std::function<void(std::string_view)> append;
  // Drops everything appended so far; the text is sent again from the start.
  std::function<void()> restart;
};

// Streams source into sink and returns the encoding the text was read in; pureAscii, when
// given, tells whether every byte was below 128.
TextEncoding streamToEditor(ByteSource &source, TextEncoding asciiEncoding, const EditorTextSink &sink,
                            bool *pureAscii = nullptr);

// The same, collected into one string: the editor text of bytes, and its encoding.
struct EditorText {
  std::string text;
  TextEncoding encoding;
};
EditorText decodeToEditor(std::string_view bytes, TextEncoding asciiEncoding);

// A document as a text pane keeps it: its own bytes, unconverted, with line breaks made CR
// LF, and the encoding they are shown in, chosen as streamToEditor chooses it. One pass,
// the source is never read again. sizeHint, when known (the file's size), sizes the string
// once, with some room to spare for line breaks that grow and for the first edits.
struct LoadedDocument {
  std::string bytes;
  TextEncoding encoding;
  bool pureAscii;  // every byte below 128
};
LoadedDocument loadDocument(ByteSource &source, TextEncoding asciiEncoding, std::int64_t sizeHint = -1);
