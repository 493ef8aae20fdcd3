#include "platform/strings.h"

#include <climits>

#include "document/textfile.h"
#include "document/textloader.h"
#include "platform/memo.h"

int TStrings::Count() const {
  const TextBuffer &text = memo_.text_;
  if (text.empty()) return 0;
  // The empty line after a final line break is not a line of its own.
  const bool endsWithBreak = text.byteAt(text.size() - 1) == '\n';
  return int(std::min<std::int64_t>(text.lineCount() - (endsWithBreak ? 1 : 0), INT_MAX));
}

QByteArray TStrings::Strings(int i) const {
  if (i < 0 || i >= Count()) return QByteArray();
  const TextBuffer &text = memo_.text_;
  const std::string bytes = text.bytes(text.lineStart(i), text.lineEnd(i));
  return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

void TStrings::Delete(int i) {
  if (i < 0 || i >= Count()) return;
  const TextBuffer &text = memo_.text_;
  const TextPos next = i + 1 < text.lineCount() ? text.lineStart(i + 1) : text.size();
  memo_.codeEdit(text.lineStart(i), next, {});
  emit memo_.OnChange(&memo_);
}

TStrings &TStrings::operator=(const TStrings &source) {
  if (&source == this) return *this;
  const TextEncoding encoding = source.memo_.Encoding();
  if (source.Count() == 0) {
    if (!memo_.text_.empty() || memo_.Encoding() != encoding) memo_.replaceAllByCode(std::string(), encoding);
    return *this;
  }
  // Every line followed by CR LF: the text itself, with a final line break if it lacks one.
  const std::string_view text = source.memo_.DocumentBytes();
  std::string copy;
  copy.reserve(text.size() + 2);
  copy.append(text);
  if (!(copy.size() >= 2 && copy.compare(copy.size() - 2, 2, "\r\n") == 0)) copy += "\r\n";
  memo_.replaceAllByCode(std::move(copy), encoding);
  emit memo_.OnChange(&memo_);
  return *this;
}

// The file is read whole before the pane changes, so the pane keeps its text when
// reading fails; the two texts are compared only once the file is read.
void TStrings::LoadFromFile(const QString &fileName) {
  TextFileReader reader(fileName);
  LoadedDocument loaded = loadDocument(reader, systemTextEncoding(), reader.size());
  const bool sameEncoding = loaded.pureAscii || loaded.encoding == memo_.Encoding();
  if (sameEncoding && memo_.text_ == loaded.bytes) return;
  memo_.replaceAllByCode(std::move(loaded.bytes), loaded.encoding);
  emit memo_.OnChange(&memo_);
}

void TStrings::SaveToFile(const QString &fileName) const { writeTextFile(fileName, memo_.DocumentBytes()); }
