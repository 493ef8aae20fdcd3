#pragma once
// A file's bytes as a text pane keeps them: unconverted, with line breaks made CR LF, read
// in one streaming pass, with the encoding they are shown in chosen on the way (UTF-8 when
// the bytes are valid UTF-8 with a byte above 127, Windows-1251 when they are not valid
// UTF-8, asciiEncoding for pure ASCII).

#include <cstdint>
#include <string>
#include <vector>

#include "core/bytesource.h"
#include "core/codec.h"
#include "core/textbytes.h"
#include "core/workcontrol.h"

// The document: its bytes and the encoding they are shown in. The source is read once and
// never rewound. sizeHint, when known (the file's size), sizes the bytes once, with some
// room to spare for line breaks that grow and for the first edits, and the read buffer; a
// wrong one costs time, never bytes. control, when given, learns the bytes to do and done,
// and is asked every few MiB whether to stop: a stop throws WorkCancelled, and nothing is
// returned.
struct LoadedDocument {
  TextBytes bytes;
  TextEncoding encoding;
  bool pureAscii;  // every byte below 128
};
LoadedDocument loadDocument(ByteSource &source, TextEncoding asciiEncoding, std::int64_t sizeHint = -1,
                            WorkControl *control = nullptr);

// The same from a source that can be read at any place: one of a few MiB and more is read
// and scanned in pieces at once, one thread each, and joined in order. The result is
// loadDocument's, byte for byte.
LoadedDocument loadDocumentAtOnce(PositionalByteSource &source, TextEncoding asciiEncoding,
                                  WorkControl *control = nullptr);

// The same in pieces cut at the given offsets, which may fall anywhere (inside a CR LF or a
// UTF-8 sequence); for the tests of the seams.
LoadedDocument loadDocumentCutAt(PositionalByteSource &source, TextEncoding asciiEncoding,
                                 const std::vector<std::size_t> &cuts, WorkControl *control = nullptr);
