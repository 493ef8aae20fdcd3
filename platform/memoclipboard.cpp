#include "platform/memoclipboard.h"

#include <QApplication>
#include <QClipboard>

const QString kPaneBytesMime = QStringLiteral("application/x-kvarnel-bytes");

namespace {

char encodingLetter(TextEncoding encoding) { return encoding == TextEncoding::Utf8 ? 'u' : 'w'; }

QString withLfBreaks(QString text) { return text.replace(QLatin1String("\r\n"), QLatin1String("\n")); }

}  // namespace

QMimeData *paneMimeData(const TextBuffer &text, TextPos from, TextPos to) {
  auto *mime = new QMimeData;
  mime->setText(withLfBreaks(text.utf16Text(from, to)));
  QByteArray exact(1, encodingLetter(text.encoding()));
  const std::string bytes = text.bytes(from, to);
  exact.append(bytes.data(), qsizetype(bytes.size()));
  mime->setData(kPaneBytesMime, exact);
  return mime;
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
    if (mime == QLatin1String("text/plain")) return withLfBreaks(text.utf16Text(from_, to_));
    if (mime != kPaneBytesMime) return {};
    QByteArray exact(1, encodingLetter(text.encoding()));
    const std::string bytes = text.bytes(from_, to_);
    exact.append(bytes.data(), qsizetype(bytes.size()));
    return exact;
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
