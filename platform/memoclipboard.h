#pragma once
// What a text pane hands to the clipboard, the primary selection and a drag, and takes
// back from them. Other programs get text/plain with LF line breaks; the pane's own
// format keeps the exact bytes (CR LF, malformed UTF-8 and all) for pastes between panes.

#include <QMimeData>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/textbuffer.h"
#include "core/workcontrol.h"
#include "platform/memoeditor.h"

// The pane's own format: the encoding's letter ('u' or 'w') and the bytes.
extern const QString kPaneBytesMime;

// The bytes [from, to) of a pane's text in both formats: made where they may take long
// (control as for the conversions of core/panetext.h; any thread may read the text while
// nothing changes it), reading a document kept on disk a window of its pages at a time; the
// clipboard's data is made of them on the window's thread.
struct PaneClip {
  QString text;      // text/plain, LF breaks
  QByteArray exact;  // kPaneBytesMime
};
PaneClip paneClip(const TextBuffer &text, TextPos from, TextPos to, WorkControl *control = nullptr);
QMimeData *mimeDataOf(PaneClip &&clip);
// [from, to) of text, in both formats.
QMimeData *paneMimeData(const TextBuffer &text, TextPos from, TextPos to);
// Whether the data holds text a pane can take.
bool hasPaneText(const QMimeData *mime);

// From this many bytes on (or UTF-16 units of text from outside), a copy of a pane's text
// or the making of pasted text into a pane's bytes runs on a worker behind a progress box;
// below it, at once.
inline constexpr std::int64_t kLongTransfer = std::int64_t(4) << 20;

// The bytes a paste or a drop puts into a pane: the pane format's own, or text made bytes.
struct PaneBytes {
  QByteArray exact;  // the pane's format, its letter first; or empty
  std::string made;  // else the text made bytes
  std::string_view bytes() const {
    return exact.isEmpty() ? std::string_view(made)
                           : std::string_view(exact.constData() + 1, std::size_t(exact.size() - 1));
  }
};
// What a paste or a drop takes from the data, before anything is converted: the pane
// format's bytes when they come from a pane of the same encoding, or else the text.
struct PaneSource {
  QByteArray exact;  // the pane's format, its letter first; or empty
  QString text;      // else the text
  // How much there is: bytes, or UTF-16 units of text.
  std::int64_t size() const { return exact.isEmpty() ? text.size() : exact.size() - 1; }
};
std::optional<PaneSource> paneSourceOf(const QMimeData *mime, TextEncoding encoding);
// The bytes it puts into a pane of encoding (control as for encodeForPane).
PaneBytes paneBytesOf(PaneSource &&source, TextEncoding encoding, WorkControl *control = nullptr);

// The bytes that pasting the data into a pane of encoding puts there: the exact bytes when
// they come from a pane of the same encoding, else the text fitted to it; none when the
// data holds no text. A long text is made bytes behind a progress box titled caption;
// WorkCancelled when the user cancelled that.
std::optional<PaneBytes> paneBytesFrom(const QMimeData *mime, TextEncoding encoding, const QString &caption);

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
