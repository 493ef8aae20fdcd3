#pragma once
// TMemo: a multi-line text pane holding 8-bit text, on a Scintilla editor.
//
// The editor keeps the text as UTF-8. The pane's bytes are that text in the pane's
// encoding: Windows-1251 (each byte one character and back, so any byte sequence passes
// through unchanged) or UTF-8. A character typed, pasted or dropped that the encoding
// cannot hold becomes "?" as it enters. Line breaks are CR LF on every path in.
//
// OnChange is raised after every change of the text, by the user or by code, except that
// setting the text it already holds raises nothing. Changes made by code are not undoable.

#include <Qsci/qsciscintillabase.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec.h"
#include "platform/strings.h"

class TMemo : public QsciScintillaBase {
  Q_OBJECT

 public:
  explicit TMemo(QWidget *parent = nullptr);
  ~TMemo() override;

  // The text as bytes in the pane's encoding.
  QByteArray Text() const;
  // Sets the text (line breaks made CR LF); raises OnChange unless it held that text.
  void SetText(const QByteArray &bytes);

  TextEncoding Encoding() const { return encoding_; }
  // The encoding for text that comes in from now on; the characters shown stay.
  void SetEncoding(TextEncoding encoding) { encoding_ = encoding; }

  // The editor's UTF-8 text in place: valid until the text next changes.
  std::string_view EditorText() const;
  // Replaces the whole text with editor UTF-8 (CR LF breaks) in encoding. Raises OnChange
  // when raiseChange is Always, or when the text differs and raiseChange is IfChanged.
  enum class RaiseChange { Never, IfChanged, Always };
  void ReplaceEditorText(std::string_view utf8, TextEncoding encoding, RaiseChange raiseChange);
  // The same for a text made of lines, each of which is followed by CR LF; totalBytes is
  // their size with the line breaks. The editor is sized once, and the text is never
  // held whole outside it.
  void ReplaceEditorTextWithLines(const std::vector<std::string_view> &lines, std::size_t totalBytes,
                                  TextEncoding encoding, RaiseChange raiseChange);
  // The text in the editor's UTF-8 that stands for the pane-encoded bytes.
  std::string ToEditor(std::string_view bytes) const { return codec::toEditorText(bytes, encoding_); }
  std::string FromEditor(std::string_view utf8) const { return codec::fromEditorText(utf8, encoding_); }
  // What a typed or pasted text becomes in this pane: characters the encoding cannot
  // hold turned into "?".
  QString Representable(const QString &text) const;

  TStrings *const Lines;

 signals:
  void OnChange(QObject *Sender);

 protected:
  bool focusNextPrevChild(bool next) override;
  void keyPressEvent(QKeyEvent *event) override;
  void inputMethodEvent(QInputMethodEvent *event) override;
  QByteArray fromMimeData(const QMimeData *source, bool &rectangular) const override;
  void changeEvent(QEvent *event) override;
  // Input reaches the editor through these two; a change it makes raises OnChange once the
  // event has been handled.
  bool event(QEvent *event) override;
  bool viewportEvent(QEvent *event) override;

 private:
  friend class TStrings;
  friend class EditorSwap;
  void onModified(int position, int modificationType, const char *text, int length);
  // Text inserted by a path that bypasses the key, input-method and paste handlers (an
  // accessibility client, say) may hold lone CR or LF or characters the encoding lacks;
  // such a range is fitted once the insertion is over.
  bool needsFitting(const char *text, int length) const;
  void fitRange(long start, long end);
  void applyFont();
  // Puts the caret at the start and shows it, cheaply also on a very long first line.
  void caretToStart();
  void setUpDocument();
  void *newDocument();
  // Runs a change made by code: not undoable, and its own change events held back.
  void codeChange(const std::function<void()> &change);

  void beginInput();
  void endInput();
  // Handles one input event between beginInput and endInput.
  template <class F>
  bool asInput(F &&handle);

  TextEncoding encoding_ = TextEncoding::Windows1251;
  bool codeChanging_ = false;
  int inputDepth_ = 0;
  bool inputChanged_ = false;
  TStrings lines_;
};

// The encoding a new or emptied document takes: UTF-8 when the locale's character set
// is UTF-8, Windows-1251 otherwise.
TextEncoding systemTextEncoding();
