#pragma once
// TStrings: a text pane's text seen as lines. Lines are separated by CR LF; Count does not
// count the empty line after a final line break, so an empty text has no lines. Lines are
// bytes in the pane's encoding and are read whole.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/codec.h"
#include "core/textoriginal.h"
#include "core/textwriter.h"
#include "core/workcontrol.h"

class TMemo;
class TextBuffer;

// The file bytes Open of a document kept on disk indexes before the first screen is shown,
// and each batch of the index that grows in the background after it; a test sets it small
// (a value not above 0 brings back the program's own).
void setDiskBatchForTesting(std::int64_t bytes);

class TStrings {
 public:
  explicit TStrings(TMemo &memo) : memo_(memo) {}

  int Count() const;
  // Line i (0 <= i < Count()), without its line break.
  QByteArray Strings(int i) const;
  QByteArray operator[](int i) const { return Strings(i); }
  // Removes line i together with its line break; raises the pane's change event.
  void Delete(int i);
  // Empties the pane, without a change event, then appends each line of source followed
  // by CR LF; the appended lines raise the change event. The pane takes source's encoding.
  TStrings &operator=(const TStrings &source);
  void Assign(const TStrings &source) { *this = source; }
  // The same with the lines given: text holds lines each followed by CR LF, in encoding,
  // taken from a source of sourceLines lines (the filter passes the document's count, as
  // its result is what is left of a copy of every line). The change event is raised when
  // sourceLines is not 0, whether or not any line is left.
  void ReplaceLines(std::string &&text, TextEncoding encoding, int sourceLines);
  // The same with lines that makeLines(control) gives on a worker thread, as long work named
  // caption (RunLongWork: the window keeps painting, and a progress box with "Отмена" stands
  // when it lasts); they are compared with the pane's text and indexed there too, and taken
  // in one step. makeLines must read nothing the window's thread may change. A cancel throws
  // WorkCancelled and an error is thrown here, the pane left as it was.
  // The lines lie in an original held in memory or mapped (data() not null): a result too
  // large for memory lies in an unnamed temporary file.
  void ReplaceLinesFrom(const QString &caption,
                        const std::function<std::shared_ptr<const TextOriginal>(WorkControl &)> &makeLines,
                        TextEncoding encoding, int sourceLines);

  // Reads the file into the pane: bytes as they are, line breaks made CR LF, the encoding
  // chosen from the bytes. When that equals the pane's text nothing changes; otherwise it
  // becomes the pane's text and the change event is raised. Raises EFOpenError,
  // EOutOfResources or EReadError, leaving the pane as it was.
  void LoadFromFile(const QString &fileName);
  // Writes the pane's text byte for byte, safely (see writeTextFile), on a worker thread as
  // long work named caption (RunLongWork: the window keeps painting, and a progress box with
  // "Отмена" stands when it lasts); returns the stamp of the file written. The text is the
  // pane's as it stands when the call begins. A cancel throws WorkCancelled, the file left
  // as it was; an error of the write is thrown here.
  FileStamp SaveToFile(const QString &fileName, const QString &caption = QStringLiteral("Сохранение файла")) const;

 private:
  // text, made on a worker with the pane's widths, becomes the pane's text in one step; the
  // text it replaces is freed on a worker, still as the work named caption.
  void takeText(TextBuffer &&text, bool raisesChange, const QString &caption);

  TMemo &memo_;
};
