#include "platform/strings.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "document/textfile.h"
#include "document/textloader.h"
#include "platform/memo.h"

namespace {

long lineStart(const TMemo &memo, int line) {
  return memo.SendScintilla(QsciScintillaBase::SCI_POSITIONFROMLINE, static_cast<unsigned long>(line));
}

long lineEnd(const TMemo &memo, int line) {
  return memo.SendScintilla(QsciScintillaBase::SCI_GETLINEENDPOSITION, static_cast<unsigned long>(line));
}

// Passes a file's bytes on and counts them, so the text's final size can be estimated
// from the part read so far.
class CountingSource : public ByteSource {
 public:
  explicit CountingSource(ByteSource &source) : source_(source) {}
  std::size_t read(char *buffer, std::size_t max) override {
    const std::size_t n = source_.read(buffer, max);
    consumed_ += std::int64_t(n);
    return n;
  }
  void rewind() override {
    source_.rewind();
    consumed_ = 0;
  }
  std::int64_t consumed() const { return consumed_; }

 private:
  ByteSource &source_;
  std::int64_t consumed_ = 0;
};

}  // namespace

int TStrings::Count() const {
  const long lines = memo_.SendScintilla(QsciScintillaBase::SCI_GETLINECOUNT);
  const long length = memo_.SendScintilla(QsciScintillaBase::SCI_GETLENGTH);
  // The editor counts the empty line after a final line break (and the one line of an
  // empty text); the pane does not.
  const bool lastEmpty = lineStart(memo_, int(lines - 1)) == length;
  return int(lastEmpty ? lines - 1 : lines);
}

QByteArray TStrings::Strings(int i) const {
  if (i < 0 || i >= Count()) return QByteArray();
  const std::string_view text = memo_.EditorText();
  const long start = lineStart(memo_, i);
  const long end = lineEnd(memo_, i);
  const std::string bytes = memo_.FromEditor(text.substr(std::size_t(start), std::size_t(end - start)));
  return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

void TStrings::Delete(int i) {
  const int count = Count();
  if (i < 0 || i >= count) return;
  const long start = lineStart(memo_, i);
  const long next = i + 1 < int(memo_.SendScintilla(QsciScintillaBase::SCI_GETLINECOUNT))
                        ? lineStart(memo_, i + 1)
                        : memo_.SendScintilla(QsciScintillaBase::SCI_GETLENGTH);
  memo_.codeChange([&] {
    memo_.SendScintilla(QsciScintillaBase::SCI_DELETERANGE, static_cast<unsigned long>(start), next - start);
  });
  emit memo_.OnChange(&memo_);
}

TStrings &TStrings::operator=(const TStrings &source) {
  if (&source == this) return *this;
  const std::string_view text = source.memo_.EditorText();
  if (source.Count() == 0) {
    memo_.ReplaceEditorText({}, source.memo_.Encoding(), TMemo::RaiseChange::Never);
    return *this;
  }
  // Every line followed by CR LF: the text itself, with a final line break if it lacks one.
  std::string copy;
  const bool needsBreak = !(text.size() >= 2 && text.substr(text.size() - 2) == "\r\n");
  copy.reserve(text.size() + 2);
  copy.append(text);
  if (needsBreak) copy += "\r\n";
  memo_.ReplaceEditorText(copy, source.memo_.Encoding(), TMemo::RaiseChange::Always);
  return *this;
}

// Loads into a new editor document, so the pane keeps its text when reading fails, and
// compares the two texts only once the file is read.
void TStrings::LoadFromFile(const QString &fileName) {
  TextFileReader reader(fileName);
  TMemo &m = memo_;
  using B = QsciScintillaBase;

  const std::string_view oldText = m.EditorText();
  void *oldDoc = m.SendScintillaPtrResult(B::SCI_GETDOCPOINTER);
  m.SendScintilla(B::SCI_ADDREFDOCUMENT, 0, oldDoc);
  const long anchor = m.SendScintilla(B::SCI_GETANCHOR);
  const long caret = m.SendScintilla(B::SCI_GETCURRENTPOS);
  const long firstLine = m.SendScintilla(B::SCI_GETFIRSTVISIBLELINE);
  const long xOffset = m.SendScintilla(B::SCI_GETXOFFSET);

  const bool wasChanging = m.codeChanging_;
  m.codeChanging_ = true;
  const long notices = m.SendScintilla(B::SCI_GETMODEVENTMASK);
  m.SendScintilla(B::SCI_SETMODEVENTMASK, 0L);
  void *newDoc = m.newDocument();
  m.SendScintilla(B::SCI_SETDOCPOINTER, 0, newDoc);
  m.SendScintilla(B::SCI_RELEASEDOCUMENT, 0, newDoc);
  m.setUpDocument();
  m.SendScintilla(B::SCI_SETUNDOCOLLECTION, 0);

  auto backToOld = [&] {
    m.SendScintilla(B::SCI_SETDOCPOINTER, 0, oldDoc);
    m.SendScintilla(B::SCI_RELEASEDOCUMENT, 0, oldDoc);
    m.SendScintilla(B::SCI_SETSEL, static_cast<unsigned long>(anchor), caret);
    m.SendScintilla(B::SCI_SETFIRSTVISIBLELINE, static_cast<unsigned long>(firstLine));
    m.SendScintilla(B::SCI_SETXOFFSET, static_cast<unsigned long>(xOffset));
    m.SendScintilla(B::SCI_SETMODEVENTMASK, notices);
    m.codeChanging_ = wasChanging;
  };

  TextEncoding encoding;
  bool pureAscii = false;
  try {
    // The editor's buffer is sized once, from the text's growth so far (Windows-1251 text
    // grows as UTF-8, line breaks may grow), so that it is not copied as it fills.
    CountingSource source(reader);
    std::size_t appended = 0;
    std::size_t allocated = 0;
    EditorTextSink sink{[&](std::string_view piece) {
                          if (piece.empty()) return;
                          const std::size_t needed = appended + piece.size();
                          if (needed > allocated || allocated == 0) {
                            const double growth = double(needed) / double(std::max<std::int64_t>(source.consumed(), 1));
                            const auto estimate =
                                std::size_t(double(std::max(reader.size(), source.consumed())) * growth);
                            allocated = std::max(needed, estimate + estimate / 64) + 4096;
                            m.SendScintilla(B::SCI_ALLOCATE, static_cast<unsigned long>(allocated));
                          }
                          m.SendScintilla(B::SCI_APPENDTEXT, piece.size(), piece.data());
                          appended = needed;
                        },
                        [&] {
                          m.SendScintilla(B::SCI_CLEARALL);
                          appended = 0;
                        }};
    encoding = streamToEditor(source, systemTextEncoding(), sink, &pureAscii);
  } catch (...) {
    backToOld();
    throw;
  }

  const std::string_view newText = m.EditorText();
  const bool sameEncoding = pureAscii || encoding == m.Encoding();
  if (sameEncoding && newText == oldText) {
    backToOld();
    return;
  }
  m.SendScintilla(B::SCI_EMPTYUNDOBUFFER);
  m.SendScintilla(B::SCI_SETUNDOCOLLECTION, 1);
  m.SendScintilla(B::SCI_RELEASEDOCUMENT, 0, oldDoc);
  m.SendScintilla(B::SCI_SETMODEVENTMASK, notices);
  m.codeChanging_ = wasChanging;
  m.encoding_ = encoding;
  emit m.OnChange(&m);
}

void TStrings::SaveToFile(const QString &fileName) const {
  const std::string_view text = memo_.EditorText();
  if (memo_.Encoding() == TextEncoding::Utf8) {
    writeTextFile(fileName, text);  // the editor holds the very bytes
    return;
  }
  // A large text is turned back into Windows-1251 on several threads at once.
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  const std::vector<std::string> pieces =
      codec::utf8ToCp1251InPieces(text, text.size() < (std::size_t(8) << 20) ? 1 : threads);
  writeTextFile(fileName, std::vector<std::string_view>(pieces.begin(), pieces.end()));
}
