/*
 * Moves pieces of a pane's text to and from Qt mime data in two forms: plain text with LF breaks,
 * and a private format holding the pane's own bytes behind a letter for their encoding. Copying
 * goes through paneClip and mimeDataOf. Pasting goes through paneSourceOf, which picks a form,
 * then paneBytesOf, which converts text only if the bytes can't be used. PrimarySelection instead
 * offers a range that is read from the editor when asked for, so it must hear of text changes to
 * keep that range on the same text.
 */
#include "platform/memoclipboard.h"

#include <QApplication>
#include <QClipboard>
#include <algorithm>
#include <cstring>

#include "core/panetext.h"
#include "platform/longwork.h"

const QString kPaneBytesMime = QStringLiteral("application/x-kvarnel-bytes");

namespace {

char encodingLetter(TextEncoding encoding) { return encoding == TextEncoding::Utf8 ? 'u' : 'w'; }

// How much of a document kept on disk a copy holds at once, beside the cache of its pages.
constexpr std::size_t kCopyWindow = std::size_t(1) << 20;

// The pane's format of bytes: the encoding's letter, then the bytes [from, to) of text, read
// a window at a time and copied a MiB at a time.
QByteArray exactBytes(const TextBuffer &text, TextPos from, TextPos to, TextEncoding encoding, WorkControl *control) {
  // Out-of-range positions shrink the copy: in a text of 100 bytes, 120 to 150 becomes 100 to 100,
  // and the result is the letter alone.
  from = std::clamp<TextPos>(from, 0, text.size());
  to = std::clamp<TextPos>(to, from, text.size());
  const auto size = std::size_t(to - from);
  // The array starts uninitialized, so the letter and the runs together must fill exactly size + 1
  // bytes.
  QByteArray exact(qsizetype(size) + 1, Qt::Uninitialized);
  exact[0] = encodingLetter(encoding);
  constexpr std::size_t kStep = std::size_t(1) << 20;
  addTotal(control, std::int64_t(size));
  char *out = exact.data() + 1;
  text.forEachRunWindow(from, to, kCopyWindow, [&](const std::vector<std::string_view> &runs) {
    for (const std::string_view run : runs) {
      // A run of 2.5 MiB goes in steps of 1, 1 and 0.5 MiB, with a checkpoint before each.
      for (std::size_t at = 0; at < run.size(); at += kStep) {
        checkpoint(control);
        const std::size_t n = std::min(kStep, run.size() - at);
        std::memcpy(out, run.data() + at, n);
        out += n;
        advance(control, std::int64_t(n));
      }
    }
  });
  return exact;
}

}  // namespace

PaneClip paneClip(const TextBuffer &text, TextPos from, TextPos to, WorkControl *control) {
  const TextEncoding encoding = text.encoding();
  PaneClip clip;
  clip.exact = exactBytes(text, from, to, encoding, control);
  // Decoded from the bytes just copied, past the letter, so both forms hold the same range.
  clip.text = textWithLfBreaks(std::string_view(clip.exact.constData() + 1, std::size_t(clip.exact.size() - 1)),
                               encoding, control);
  return clip;
}

QMimeData *mimeDataOf(PaneClip &&clip) {
  auto *mime = new QMimeData;
  mime->setText(clip.text);
  mime->setData(kPaneBytesMime, clip.exact);
  return mime;
}

QMimeData *paneMimeData(const TextBuffer &text, TextPos from, TextPos to) {
  return mimeDataOf(paneClip(text, from, to));
}

bool hasPaneText(const QMimeData *mime) { return mime && (mime->hasText() || mime->hasFormat(kPaneBytesMime)); }

std::optional<PaneSource> paneSourceOf(const QMimeData *mime, TextEncoding encoding) {
  if (!mime) return std::nullopt;
  PaneSource source;
  source.exact = mime->data(kPaneBytesMime);
  // Bytes count only when their letter matches the pane's encoding; otherwise the plain text is
  // used, if there is some. A lone letter, from an empty range, still counts as bytes.
  if (!source.exact.isEmpty() && source.exact.at(0) == encodingLetter(encoding)) return source;
  source.exact.clear();
  if (!mime->hasText()) return std::nullopt;
  source.text = mime->text();
  return source;
}

PaneBytes paneBytesOf(PaneSource &&source, TextEncoding encoding, WorkControl *control) {
  PaneBytes out;
  if (!source.exact.isEmpty()) {
    // The letter is still at index 0 here; the pane's bytes start at 1.
    out.exact = std::move(source.exact);
  } else {
    out.made = encodeForPane(QStringView(source.text), encoding, control);
  }
  return out;
}

std::optional<PaneBytes> paneBytesFrom(const QMimeData *mime, TextEncoding encoding, const QString &caption) {
  // Taking the content out of mime first means the worker below never touches it.
  std::optional<PaneSource> source = paneSourceOf(mime, encoding);
  if (!source) return std::nullopt;
  if (!source->exact.isEmpty() || source->text.size() < kLongTransfer) return paneBytesOf(std::move(*source), encoding);
  // The text is this call's own: nothing changes it while the worker reads it.
  return RunLongWork(caption, [&source, encoding](WorkControl &control) {
    return paneBytesOf(std::move(*source), encoding, &control);
  });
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
    // For a range 10 to 20, an insertion at 20 stays outside it and one at 10 pushes it along.
    // Replacing 4 bytes at 5 with 1 moves it to 7 to 17.
    if (change.from >= to_) return true;
    if (change.from + change.removed > from_) return false;
    from_ += change.inserted - change.removed;
    to_ += change.inserted - change.removed;
    return true;
  }

 protected:
  QVariant retrieveData(const QString &mime, QMetaType) const override {
    const TextBuffer &text = editor_.text();
    // Reads the text as it is at the time of the request, which is why follow must have kept the
    // range current.
    if (mime == QLatin1String("text/plain")) return textWithLfBreaks(text.bytes(from_, to_), text.encoding());
    if (mime != kPaneBytesMime) return {};
    return exactBytes(text, from_, to_, text.encoding(), nullptr);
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
  // An empty range leaves the earlier offer standing.
  if (from >= to) return;
  auto data = std::make_unique<Data>(editor_, from, to);
  data_ = data.get();
  QClipboard *clipboard = QApplication::clipboard();
  if (clipboard->supportsSelection()) {
    owned_.reset();
    clipboard->setMimeData(data.release(), QClipboard::Selection);
  } else {
    // Without a selection clipboard the data stays owned here, and offered() still finds it.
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
  // The object may just have been deleted, so the pointer must not outlive this call.
  data_ = nullptr;
}

const QMimeData *PrimarySelection::offered() const { return data_; }
