// The pane's part in an index that grows in the background: the parts the index's thread
// makes are appended here, on the window's thread, a few at a time, never while long work
// reads the text or a modal box stands; a small bar tells how far the index is.
#include <QApplication>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QScrollBar>
#include <exception>
#include <utility>

#include "core/exceptions.h"
#include "core/growingindex.h"
#include "platform/longwork.h"
#include "platform/memo.h"

void TMemo::startGrowing(std::unique_ptr<GrowingIndex> index, TextEncoding asciiEncoding) {
  stopGrowing();
  growingIndex_ = std::move(index);
  growingAscii_ = asciiEncoding;
  if (!indexBar_) {
    indexBar_ = new QProgressBar(this);
    indexBar_->setAccessibleName(QStringLiteral("Индексирование"));
    indexBar_->setRange(0, 1000);
    indexBar_->setTextVisible(false);
    indexBar_->setFocusPolicy(Qt::NoFocus);
  }
  indexBar_->setValue(0);
  placeIndexBar();
  indexBar_->show();
  growTimer_.start(kGrowEveryMs, this);
  // The text as shown is up to twice the file (each lone CR or LF shown as CR LF): room for
  // all of it, untouched memory until the blocks come, so that the list of blocks is never
  // moved on the window's thread as the text grows.
  editor_.buffer().reserveGrowth(2 * growingIndex_->fileSize() - Buffer().grownTo());
}

void TMemo::stopGrowing() {
  growTimer_.stop();
  pendingParts_.clear();
  growingIndex_.reset();
  if (indexBar_) indexBar_->hide();
}

void TMemo::placeIndexBar() {
  if (!indexBar_) return;
  const QRect area = viewport()->geometry();
  const int height = std::max(6, fontMetrics().height() / 2);
  const int width = std::min(std::max(60, area.width() / 6), area.width());
  indexBar_->setGeometry(area.right() + 1 - width, area.bottom() + 1 - height, width, height);
}

void TMemo::restartGrowing() {
  pendingParts_.clear();
  GrowingIndex &old = *growingIndex_;
  auto source = old.source();
  auto original = old.original();
  const std::int64_t batch = old.batchBytes();
  // The old thread stops and is joined first: one scan of the source at a time.
  growingIndex_.reset();
  growingIndex_ =
      std::make_unique<GrowingIndex>(std::move(source), std::move(original), Buffer().prepareGrowth(), batch);
}

void TMemo::growStep(int budgetMs) {
  if (!growingIndex_) return;
  // While a command waits for the whole text behind its box, the parts are appended all the
  // same, a few at a time (that work reads nothing of the text), so that the wait does not
  // end with all of them to append at once; what would take a box of its own, or a new
  // thread in place of the one the wait watches, is left for after the wait.
  const bool inWait = budgetMs >= 0 && waitingForWholeText_;
  if (budgetMs >= 0 && !inWait && (longWorkRunning() || QApplication::activeModalWidget())) return;
  QElapsedTimer spent;
  spent.start();
  // The scan found the first byte that is not UTF-8: what has grown is read anew in the
  // encoding the whole file takes, on a worker behind the box of Open, the user's edits
  // kept as the bytes they are.
  const TextEncoding verdict = growingIndex_->encoding(growingAscii_);
  if (verdict != Buffer().encoding()) {
    if (inWait) return;
    const TextBuffer &text = Buffer();
    TextBuffer reread = RunLongWork(QStringLiteral("Открытие файла"),
                                    [&](WorkControl &control) { return text.reencoded(verdict, &control); });
    editor_.takeReencoded(std::move(reread));
    restartGrowing();
    return;
  }
  for (TextBuffer::Growth &part : growingIndex_->takeParts()) pendingParts_.push_back(std::move(part));
  while (!pendingParts_.empty() && (budgetMs < 0 || spent.elapsed() < budgetMs)) {
    TextBuffer::Growth part = std::move(pendingParts_.front());
    pendingParts_.pop_front();
    if (!editor_.grow(std::move(part))) {
      if (inWait) {
        // A part the text refuses is left as it was: it waits for the end of the wait.
        pendingParts_.push_front(std::move(part));  // NOLINT(bugprone-use-after-move)
        return;
      }
      restartGrowing();
      return;
    }
  }
  const GrowingIndex &index = *growingIndex_;
  if (indexBar_ && index.fileSize() > 0)
    indexBar_->setValue(int(1000 * double(index.scannedBytes()) / double(index.fileSize())));
  if (inWait) return;
  if (!Buffer().growing()) {
    stopGrowing();
    return;
  }
  if (pendingParts_.empty() && index.ended()) {
    // The last parts may have come after those taken above, with the end.
    for (TextBuffer::Growth &part : growingIndex_->takeParts()) pendingParts_.push_back(std::move(part));
    if (!pendingParts_.empty()) return;
    // The scan or the index failed: the text stays as far as it has grown, and the error is
    // shown as any error of a command is.
    // A command that waits for the whole text gets the error instead, now and from then on:
    // what has grown is not the whole document.
    std::exception_ptr error = index.error();
    if (!error) error = std::make_exception_ptr(EReadError(QStringLiteral("Stream read error")));
    editor_.buffer().stopGrowing();
    stopGrowing();
    growthError_ = error;
    if (budgetMs < 0) std::rethrow_exception(error);
    QMetaObject::invokeMethod(
        this, [error] { std::rethrow_exception(error); }, Qt::QueuedConnection);
  }
}

void TMemo::WaitForWholeText(const QString &caption) {
  if (growthError_) std::rethrow_exception(growthError_);
  if (!growingIndex_) return;
  const auto wait = [this, &caption] {
    GrowingIndex &index = *growingIndex_;
    waitingForWholeText_ = true;
    try {
      RunLongWork(caption, [&index](WorkControl &control) { index.waitUntilEnded(control); });
    } catch (...) {
      waitingForWholeText_ = false;
      throw;
    }
    waitingForWholeText_ = false;
    growStep(-1);
  };
  wait();
  // Parts refused (the encoding changed meanwhile) are made again by a new thread.
  while (growingIndex_) wait();
}
