#include "platform/memoclipboard.h"

#include <QApplication>
#include <QClipboard>
#include <cstring>

#include "core/panetext.h"

const QString kPaneBytesMime = QStringLiteral("application/x-kvarnel-bytes");

namespace {

char encodingLetter(TextEncoding encoding) { return encoding == TextEncoding::Utf8 ? 'u' : 'w'; }

// The pane's format of bytes: the encoding's letter, then the bytes, copied a MiB at a time.
QByteArray exactBytes(std::string_view bytes, TextEncoding encoding, WorkControl *control) {
  QByteArray exact(qsizetype(bytes.size()) + 1, Qt::Uninitialized);
  exact[0] = encodingLetter(encoding);
  constexpr std::size_t kStep = std::size_t(1) << 20;
  addTotal(control, std::int64_t(bytes.size()));
  for (std::size_t at = 0; at < bytes.size(); at += kStep) {
    checkpoint(control);
    const std::size_t n = std::min(kStep, bytes.size() - at);
    std::memcpy(exact.data() + 1 + at, bytes.data() + at, n);
    advance(control, std::int64_t(n));
  }
  return exact;
}

}  // namespace

PaneClip paneClip(std::string_view bytes, TextEncoding encoding, WorkControl *control) {
  PaneClip clip;
  clip.text = textWithLfBreaks(bytes, encoding, control);
  clip.exact = exactBytes(bytes, encoding, control);
  return clip;
}

QMimeData *mimeDataOf(PaneClip &&clip) {
  auto *mime = new QMimeData;
  mime->setText(std::move(clip.text));
  mime->setData(kPaneBytesMime, std::move(clip.exact));
  return mime;
}

QMimeData *paneMimeData(const TextBuffer &text, TextPos from, TextPos to) {
  return mimeDataOf(paneClip(text.bytes(from, to), text.encoding()));
}

bool hasPaneText(const QMimeData *mime) { return mime && (mime->hasText() || mime->hasFormat(kPaneBytesMime)); }

std::optional<std::string> paneBytesFrom(const QMimeData *mime, TextEncoding encoding) {
  if (!mime) return std::nullopt;
  const QByteArray exact = mime->data(kPaneBytesMime);
  if (!exact.isEmpty() && exact.at(0) == encodingLetter(encoding))
    return std::string(exact.constData() + 1, std::size_t(exact.size() - 1));
  if (!mime->hasText()) return std::nullopt;
  return encodeForPane(mime->text(), encoding);
}

// --- The primary selection -------------------------------------------------------------------

class PrimarySelection::Data : public QMimeData {
 public:
  Data(const MemoEditor &editor, TextPos from, TextPos to) : editor_(editor), from_(from), to_(to) {}
  QStringList formats() const override { return {QStringLiteral("text/plain"), kPaneBytesMime}; }
  bool hasFormat(const QString &mime) const override { return formats().contains(mime); }

  // Keeps the range on the same text; false when the change reached into it.
  bool follow(const TextChange &change) {
    if (change.kind != TextChange::Kind::Edit) return false;
    if (change.from >= to_) return true;
    if (change.from + change.removed > from_) return false;
    from_ += change.inserted - change.removed;
    to_ += change.inserted - change.removed;
    return true;
  }

 protected:
  QVariant retrieveData(const QString &mime, QMetaType) const override {
    const TextBuffer &text = editor_.text();
    if (mime == QLatin1String("text/plain")) return textWithLfBreaks(text.bytes(from_, to_), text.encoding());
    if (mime != kPaneBytesMime) return {};
    return exactBytes(text.bytes(from_, to_), text.encoding(), nullptr);
  }

 private:
  const MemoEditor &editor_;
  TextPos from_;
  TextPos to_;
};

PrimarySelection::PrimarySelection(const MemoEditor &editor) : editor_(editor) {}

PrimarySelection::~PrimarySelection() {
  // The clipboard must not ask a pane that is gone.
  if (data_ && !owned_ && QCoreApplication::instance()) QApplication::clipboard()->clear(QClipboard::Selection);
}

void PrimarySelection::offer(TextPos from, TextPos to) {
  if (from >= to) return;
  auto data = std::make_unique<Data>(editor_, from, to);
  data_ = data.get();
  QClipboard *clipboard = QApplication::clipboard();
  if (clipboard->supportsSelection()) {
    owned_.reset();
    clipboard->setMimeData(data.release(), QClipboard::Selection);
  } else {
    owned_ = std::move(data);
  }
}

void PrimarySelection::textChanged(const TextChange &change) {
  if (!data_ || data_->follow(change)) return;
  if (owned_) {
    owned_.reset();
  } else {
    QApplication::clipboard()->clear(QClipboard::Selection);
  }
  data_ = nullptr;
}

const QMimeData *PrimarySelection::offered() const { return data_; }
