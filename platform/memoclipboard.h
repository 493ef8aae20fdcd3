#pragma once
// What a text pane hands to the clipboard, the primary selection and a drag, and takes
// back from them. Other programs get text/plain with LF line breaks; the pane's own
// format keeps the exact bytes (CR LF, malformed UTF-8 and all) for pastes between panes.

#include <QMimeData>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>

#include "core/textbuffer.h"
#include "core/workcontrol.h"
#include "platform/memoeditor.h"

// The pane's own format: the encoding's letter ('u' or 'w') and the bytes.
extern const QString kPaneBytesMime;

// A pane's bytes in both formats, made where they may take long (control as for the
// conversions of core/panetext.h); the clipboard's data is made of them on the window's
// thread.
struct PaneClip {
  QString text;      // text/plain, LF breaks
  QByteArray exact;  // kPaneBytesMime
};
PaneClip paneClip(std::string_view bytes, TextEncoding encoding, WorkControl *control = nullptr);
QMimeData *mimeDataOf(PaneClip &&clip);
// [from, to) of text, in both formats.
QMimeData *paneMimeData(const TextBuffer &text, TextPos from, TextPos to);
// Whether the data holds text a pane can take.
bool hasPaneText(const QMimeData *mime);
// The bytes that pasting the data into a pane of encoding puts there: the exact bytes when
// they come from a pane of the same encoding, else the text fitted to it; none when the
// data holds no text.
std::optional<std::string> paneBytesFrom(const QMimeData *mime, TextEncoding encoding);

// The primary selection a pane offers: read only when another program asks for it, so
// selecting a hundred megabytes copies nothing. A change of the text before it moves the
// range along; a change inside it gives the selection up (nothing stale is ever served).
class PrimarySelection {
 public:
  explicit PrimarySelection(const MemoEditor &editor);
  ~PrimarySelection();
  // Offers [from, to) (the system's primary selection where there is one).
  void offer(TextPos from, TextPos to);
  void textChanged(const TextChange &change);
  // What is offered now, or null: for the tests, where the platform may have no primary
  // selection.
  const QMimeData *offered() const;

 private:
  class Data;
  const MemoEditor &editor_;
  QPointer<Data> data_;  // held by the clipboard, or by owned_ where there is no primary selection
  std::unique_ptr<Data> owned_;
};
