#include "platform/memo.h"

#include <langinfo.h>
#include <QAccessible>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <algorithm>

#include "document/textformat.h"
#include "platform/fittext.h"

namespace {

// The editor's notices of changes that the pane listens to. QScintilla answers every
// insert and delete notice by counting the characters from the start of the text up to
// the change, for its accessibility bridge, which costs time in proportion to the text.
// So while an input event is handled the pane listens to the notices that come before a
// change instead, and raises OnChange once the event is over; changes made by code send
// no notices at all.
constexpr long kChangeNotices = QsciScintillaBase::SC_MOD_INSERTTEXT | QsciScintillaBase::SC_MOD_DELETETEXT;
constexpr long kBeforeChangeNotices = QsciScintillaBase::SC_MOD_BEFOREINSERT | QsciScintillaBase::SC_MOD_BEFOREDELETE;

// Sends a Scintilla message whose long parameter is a pointer or a length.
inline long send(const TMemo *memo, unsigned msg, unsigned long w = 0, long l = 0) {
  return memo->SendScintilla(msg, w, l);
}

}  // namespace

TextEncoding systemTextEncoding() {
  const char *codeset = ::nl_langinfo(CODESET);
  const QByteArray name = QByteArray(codeset ? codeset : "").toUpper().replace("-", "");
  return name == "UTF8" ? TextEncoding::Utf8 : TextEncoding::Windows1251;
}

TMemo::TMemo(QWidget *parent) : QsciScintillaBase(parent), Lines(&lines_), lines_(*this) {
  // A document without style bytes: plain text needs none, and it halves the memory.
  void *doc = newDocument();
  SendScintilla(SCI_SETDOCPOINTER, 0, doc);
  SendScintilla(SCI_RELEASEDOCUMENT, 0, doc);
  setUpDocument();

  SendScintilla(SCI_SETMODEVENTMASK, kChangeNotices);
  SendScintilla(SCI_SETWRAPMODE, SC_WRAP_NONE);
  SendScintilla(SCI_SETHSCROLLBAR, 1);
  SendScintilla(SCI_SETVSCROLLBAR, 1);
  SendScintilla(SCI_SETSCROLLWIDTH, 1);
  SendScintilla(SCI_SETSCROLLWIDTHTRACKING, 1);
  SendScintilla(SCI_SETPASTECONVERTENDINGS, 1);
  for (int margin = 0; margin < 5; ++margin) SendScintilla(SCI_SETMARGINWIDTHN, margin, 0L);
  SendScintilla(SCI_SETMARGINLEFT, 0, 2L);
  SendScintilla(SCI_SETMARGINRIGHT, 0, 2L);
  SendScintilla(SCI_USEPOPUP, SC_POPUP_TEXT);
  applyFont();

  connect(this, &QsciScintillaBase::SCN_MODIFIED, this,
          [this](int position, int type, const char *text, int length, int, int, int, int, int, int) {
            onModified(position, type, text, length);
          });
}

TMemo::~TMemo() = default;

void *TMemo::newDocument() {
  return reinterpret_cast<void *>(SendScintilla(SCI_CREATEDOCUMENT, 0, long(SC_DOCUMENTOPTION_STYLES_NONE)));
}

void TMemo::setUpDocument() {
  SendScintilla(SCI_SETCODEPAGE, SC_CP_UTF8);
  SendScintilla(SCI_SETEOLMODE, SC_EOL_CRLF);
  SendScintilla(SCI_SETUNDOCOLLECTION, 1);
}

void TMemo::codeChange(const std::function<void()> &change) {
  const bool wasChanging = codeChanging_;
  codeChanging_ = true;
  const long notices = send(this, SCI_GETMODEVENTMASK);
  SendScintilla(SCI_SETMODEVENTMASK, 0L);
  SendScintilla(SCI_SETUNDOCOLLECTION, 0);
  struct Restore {
    TMemo *memo;
    bool was;
    long notices;
    ~Restore() {
      memo->SendScintilla(SCI_EMPTYUNDOBUFFER);
      memo->SendScintilla(SCI_SETUNDOCOLLECTION, 1);
      memo->SendScintilla(SCI_SETMODEVENTMASK, notices);
      memo->codeChanging_ = was;
    }
  } restore{this, wasChanging, notices};
  change();
}

void TMemo::onModified(int position, int type, const char *text, int length) {
  if (codeChanging_) return;
  if (type & kBeforeChangeNotices) {
    inputChanged_ = true;
  } else if (type & kChangeNotices) {
    // A change from outside the input events (an accessibility client, say) bypassed the
    // key and paste handlers; the document cannot change while it reports a change, so
    // the inserted text is fitted right after.
    if ((type & SC_MOD_INSERTTEXT) && !(type & (SC_PERFORMED_UNDO | SC_PERFORMED_REDO)) && needsFitting(text, length)) {
      const long start = position;
      const long end = long(position) + length;
      QMetaObject::invokeMethod(
          this, [this, start, end] { fitRange(start, end); }, Qt::QueuedConnection);
    }
    emit OnChange(this);
  }
}

bool TMemo::needsFitting(const char *text, int length) const {
  if (!text || length <= 0) return false;
  const std::string_view inserted(text, std::size_t(length));
  if (inserted.find_first_of("\r\n") != std::string_view::npos &&
      (inserted.front() == '\n' || inserted.back() == '\r' || !hasOnlyCrLfBreaks(inserted)))
    return true;
  return encoding_ == TextEncoding::Windows1251 && codec::hasNonAscii(inserted) &&
         codec::cp1251ToUtf8(codec::utf8ToCp1251(inserted)) != inserted;
}

void TMemo::fitRange(long start, long end) {
  const long length = send(this, SCI_GETLENGTH);
  start = std::clamp(start, 0L, length);
  end = std::clamp(end, start, length);
  // Whole lines, so that a CR LF at either edge is seen whole.
  start = send(this, SCI_POSITIONFROMLINE,
               static_cast<unsigned long>(send(this, SCI_LINEFROMPOSITION, static_cast<unsigned long>(start))));
  const long nextLine = send(this, SCI_LINEFROMPOSITION, static_cast<unsigned long>(end)) + 1;
  end = nextLine < send(this, SCI_GETLINECOUNT) ? send(this, SCI_POSITIONFROMLINE, static_cast<unsigned long>(nextLine))
                                                : length;
  const std::string_view text = EditorText().substr(std::size_t(start), std::size_t(end - start));
  std::string fitted = normalizeLineBreaks(text);
  if (encoding_ == TextEncoding::Windows1251) fitted = codec::cp1251ToUtf8(codec::utf8ToCp1251(fitted));
  if (fitted == text) return;
  SendScintilla(SCI_SETTARGETRANGE, static_cast<unsigned long>(start), end);
  SendScintilla(SCI_REPLACETARGET, fitted.size(), fitted.data());
}

void TMemo::beginInput() {
  // With an assistive technology listening, the editor's own notices must reach its
  // accessibility bridge, whatever they cost.
  if (inputDepth_++ == 0 && !QAccessible::isActive()) SendScintilla(SCI_SETMODEVENTMASK, kBeforeChangeNotices);
}

void TMemo::endInput() {
  if (--inputDepth_ != 0) return;
  SendScintilla(SCI_SETMODEVENTMASK, kChangeNotices);
  if (inputChanged_) {
    inputChanged_ = false;
    emit OnChange(this);
  }
}

template <class F>
bool TMemo::asInput(F &&handle) {
  beginInput();
  struct End {
    TMemo *memo;
    ~End() { memo->endInput(); }
  } end{this};
  return handle();
}

bool TMemo::event(QEvent *e) {
  return asInput([&] { return QsciScintillaBase::event(e); });
}

bool TMemo::viewportEvent(QEvent *e) {
  return asInput([&] { return QsciScintillaBase::viewportEvent(e); });
}

std::string_view TMemo::EditorText() const {
  const auto *p = static_cast<const char *>(SendScintillaPtrResult(SCI_GETCHARACTERPOINTER));
  const long n = send(this, SCI_GETLENGTH);
  return n > 0 && p ? std::string_view(p, std::size_t(n)) : std::string_view();
}

QByteArray TMemo::Text() const {
  const std::string bytes = FromEditor(EditorText());
  return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

void TMemo::SetText(const QByteArray &bytes) {
  const std::string_view view(bytes.constData(), std::size_t(bytes.size()));
  ReplaceEditorText(ToEditor(normalizeLineBreaks(view)), encoding_, RaiseChange::IfChanged);
}

void TMemo::caretToStart() {
  // Not SCI_GOTOPOS: scrolling the caret into view lays out its whole line first, which
  // takes a minute for a 100 MB line.
  SendScintilla(SCI_SETEMPTYSELECTION, 0UL);
  SendScintilla(SCI_SETFIRSTVISIBLELINE, 0UL);
  SendScintilla(SCI_SETXOFFSET, 0UL);
}

void TMemo::ReplaceEditorText(std::string_view utf8, TextEncoding encoding, RaiseChange raiseChange) {
  const bool same = EditorText() == utf8;
  encoding_ = encoding;
  if (same && raiseChange != RaiseChange::Always) return;
  if (!same) {
    codeChange([&] {
      SendScintilla(SCI_CLEARALL);
      if (!utf8.empty()) SendScintilla(SCI_APPENDTEXT, utf8.size(), utf8.data());
      caretToStart();
    });
  }
  if (raiseChange != RaiseChange::Never) emit OnChange(this);
}

void TMemo::ReplaceEditorTextWithLines(const std::vector<std::string_view> &lines, std::size_t totalBytes,
                                       TextEncoding encoding, RaiseChange raiseChange) {
  encoding_ = encoding;
  codeChange([&] {
    SendScintilla(SCI_CLEARALL);
    SendScintilla(SCI_ALLOCATE, static_cast<unsigned long>(totalBytes + 1));
    std::string batch;
    constexpr std::size_t kBatch = std::size_t(1) << 20;
    batch.reserve(kBatch + 2);
    auto flush = [&] {
      if (!batch.empty()) SendScintilla(SCI_APPENDTEXT, batch.size(), batch.data());
      batch.clear();
    };
    for (const std::string_view line : lines) {
      if (line.size() >= kBatch) {
        flush();
        SendScintilla(SCI_APPENDTEXT, line.size(), line.data());
      } else {
        if (batch.size() + line.size() > kBatch) flush();
        batch.append(line);
      }
      batch += "\r\n";
    }
    flush();
    caretToStart();
  });
  if (raiseChange != RaiseChange::Never) emit OnChange(this);
}

QString TMemo::Representable(const QString &text) const { return fitToEncoding(text, encoding_); }

bool TMemo::focusNextPrevChild(bool next) {
  // Tab moves the focus on, as in the other controls, instead of typing a tab.
  return QWidget::focusNextPrevChild(next);
}

void TMemo::keyPressEvent(QKeyEvent *event) {
  const QString text = event->text();
  if (!text.isEmpty()) {
    const QString fitted = Representable(text);
    if (fitted != text) {
      QKeyEvent replaced(event->type(), event->key(), event->modifiers(), event->nativeScanCode(),
                         event->nativeVirtualKey(), event->nativeModifiers(), fitted, event->isAutoRepeat(),
                         quint16(event->count()));
      QsciScintillaBase::keyPressEvent(&replaced);
      event->setAccepted(replaced.isAccepted());
      return;
    }
  }
  QsciScintillaBase::keyPressEvent(event);
}

void TMemo::inputMethodEvent(QInputMethodEvent *event) {
  const QString commit = event->commitString();
  const QString fitted = Representable(commit);
  if (fitted == commit) {
    QsciScintillaBase::inputMethodEvent(event);
    return;
  }
  QInputMethodEvent replaced(event->preeditString(), event->attributes());
  replaced.setCommitString(fitted, event->replacementStart(), event->replacementLength());
  QsciScintillaBase::inputMethodEvent(&replaced);
}

QByteArray TMemo::fromMimeData(const QMimeData *source, bool &rectangular) const {
  const QByteArray utf8 = QsciScintillaBase::fromMimeData(source, rectangular);
  const QString fitted = Representable(QString::fromUtf8(utf8));
  const QByteArray fittedUtf8 = fitted.toUtf8();
  const std::string normalized =
      normalizeLineBreaks(std::string_view(fittedUtf8.constData(), std::size_t(fittedUtf8.size())));
  return QByteArray(normalized.data(), qsizetype(normalized.size()));
}

void TMemo::changeEvent(QEvent *event) {
  QsciScintillaBase::changeEvent(event);
  if (event->type() == QEvent::FontChange) applyFont();
}

void TMemo::applyFont() {
  const QFont f = font();
  const QByteArray family = f.family().toUtf8();
  SendScintilla(SCI_STYLESETFONT, STYLE_DEFAULT, family.constData());
  SendScintilla(SCI_STYLESETSIZEFRACTIONAL, STYLE_DEFAULT, long(f.pointSizeF() > 0 ? f.pointSizeF() * 100 : 1000));
  SendScintilla(SCI_STYLESETBOLD, STYLE_DEFAULT, long(f.bold()));
  SendScintilla(SCI_STYLESETITALIC, STYLE_DEFAULT, long(f.italic()));
  SendScintilla(SCI_STYLECLEARALL);
}
