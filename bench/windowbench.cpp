// One run of the window's commands on one document, as a person would run them, through
// the real handlers with the file dialogs answered by script. Every time runs from the
// action until the pane has been painted. Prints "name value" lines:
//   open_ms      Open: dialog confirmed, until the text is painted
//   rss_before_mb  resident memory before the open
//   rss_open_mb  peak resident memory after the open
//   filter_ms    OK pressed, until the result is painted
//   save_ms      Save of the changed document under its current name
//   saveres_ms   "сохранить результаты": dialog confirmed, until the file is written
//   rss_mb       peak resident memory after the open, the filter and both saves
//   caret_ms     the caret moved a line down in the middle of the document, until painted
//   key_first_ms, key_ms   one keystroke in the middle of the document, until painted:
//                the first one and the median of the following ones
//   a11y_count_ms, a11y_range_ms, a11y_line_ms, a11y_caret_ms   what a screen reader asks
//                most: the character count, 100 characters in the middle, the line at an
//                offset in the middle, the caret's offset
//   plain_ms     the same file read and shown by a QPlainTextEdit (with --plain)
//   jump_key_ms  the first keystroke after Ctrl+Home and the first after Ctrl+End, each
//                until painted, by turns: the median of them
//   pagedown_ms  Page Down 20 times from a third of the way into the document, each until
//                painted: all of them (lines no paint has shown before)
// With --keys instead of the filter and saves: key_ms only, and a11y_active (1 when an
// assistive technology's bridge is active, as scripts/a11y/listening.sh runs it).
// With --jumps instead of the filter and saves: jump_key_ms and pagedown_ms only.
// With --long-line (a document of one long line) instead of the filter and saves:
//   repaint_ms   a repaint of the pane showing the line
//   end_ms       Ctrl+End, until painted
//   key_ms       a keystroke at the end of the line, until painted
// With --box instead of the rest (no document is opened): long work that lasts until its
// progress box has been painted, four times: box_first_paint_ms, from when the first box of
// the process is due (the box's delay after the work began) until it is first painted, and
// box_next_paint_ms, the same for the later boxes (the best of them).
// With --long-work (a document of gigabytes) instead of the rest: Open, OK and Save
// (open_ms, filter_ms, save_ms) and, for each, the longest time the window's thread was busy
// while it ran (busy_open_ms, busy_filter_ms, busy_save_ms), as a timer on that thread finds
// it: the longest gap between two of its ticks. box_open, box_filter, box_save are 1 when the
// progress box was shown. Then, where the box is shown, each command again with the box's
// "Отмена" pressed once it is shown: cancel_open_ms, cancel_filter_ms, cancel_save_ms, from
// the press until the box is hidden, and cancel_..._kept, 1 when the command left everything
// as it was (cancel_..._missed 1: the command ended before its box could be pressed).
// Between Save and those cancels, all of the document selected and deleted (delete_ms,
// busy_delete_ms, box_delete), the delete undone (undo_delete_ms, busy_undo_delete_ms) and
// made again (redo_delete_ms, busy_redo_delete_ms) and undone, a letter typed over all of it
// (type_over_ms, busy_type_over_ms) and undone, rss_edit_mb the peak memory then; and the
// delete again with its box's "Отмена" pressed (cancel_delete_...). After the cancels of
// Save and OK, all of it deleted, then pasted in and the paste undone, and a letter typed,
// which drops that redo (busy_drop_redo_ms), and New over the history that holds the
// deleted document (busy_new_ms).
// With --huge (a document larger than memory) instead of the rest, each command watched as
// --long-work watches it:
//   open_ms, busy_open_ms     Open, until the first screen is painted
//   index_ms, busy_index_ms   from the start of Open until Ctrl+End, pressed once the first
//                screen is painted, has painted the end: the whole document indexed
//   mem_doc_mb   the private memory (RssAnon) grown by the opened, unedited document;
//                mem_file_mb the file's pages mapped in memory at that point (RssFile)
//   key_ms, busy_key_ms   a keystroke in the middle, until painted: the median and the longest
//   pagedown_ms, busy_pagedown_ms   Page Down 20 times from the middle, each until painted:
//                all of them, and the longest
//   filter_ms, busy_filter_ms   OK with WORD, until the result is painted; result_bytes
//   saveas_ms, busy_saveas_ms   Save as into OUTDIR after the keystrokes left one letter in
//                the middle, until the file is written
// With --cold the file's pages are dropped from the page cache before Open, OK and Save as,
// so that each reads the file from the disk; with --index-only only Open and the index.
// Every figure is printed as soon as it is measured, so that a run that ends early still
// gives those it had.
// With --repeat N, Open and OK run N times each (each Open after New, each OK after "Начать
// обработку" has emptied the result pane), and open_ms and filter_ms are the best of them.
// Every run is a fresh process, so the peak figures belong to this document alone.
//   window_bench FILE WORD OUTDIR [--plain] [--only-open-filter] [--long-line] [--keys] [--long-work]
//                [--repeat N] [--jumps] [--huge [--cold] [--index-only]] [--box]
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QScrollBar>
#include <QStringDecoder>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/textfile.h"
#include "document/filechanged.h"
#include "mainwindow/formmain.h"
#include "platform/application.h"
#include "platform/dialogs.h"
#include "platform/longwork.h"
#include "platform/memo.h"
#include "platform/memoclipboard.h"
#include "platform/qtdialogs.h"
#include "support/offscreenscreen.h"

namespace {

// Answers every file dialog with the next scripted name; any box that reports a failure
// ends the run.
class ScriptedAnswers : public DialogBackend {
 public:
  QString nextFile;
  int messageDlg(const QString &message, TMsgDlgType, TMsgDlgButtons, int) override { fail(message); }
  void showMessage(const QString &message) override { fail(message); }
  void showError(const QString &message) override { fail(message); }
  int messageBox(const QString &, const QString &, unsigned) override { return mrOk; }
  bool executeFileDialog(FileDialogRequest &request) override {
    request.fileName = nextFile;
    return true;
  }
  // The program's own progress box, which the runs of long work find and may cancel.
  std::unique_ptr<ProgressBox> showProgress(const QString &caption, WorkControl &control) override {
    return QtDialogBackend().showProgress(caption, control);
  }

 private:
  [[noreturn]] static void fail(const QString &message) {
    std::fprintf(stderr, "window_bench: unexpected box: %s\n", message.toUtf8().constData());
    std::exit(1);
  }
};

// A figure of /proc/self/status in MiB: VmHWM the peak resident set so far, VmRSS now.
double statusMb(const char *field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024.0;
  return 0;
}
double peakResidentMb() { return statusMb("VmHWM"); }
double residentMb() { return statusMb("VmRSS"); }

// Runs what the handler left queued and paints the pane now, so the figure includes
// what the person waits for.
void showNow(QWidget *pane) {
  QCoreApplication::processEvents();
  pane->repaint();
  if (auto *area = qobject_cast<QAbstractScrollArea *>(pane)) area->viewport()->repaint();
  QCoreApplication::processEvents();
}

double ms(const QElapsedTimer &timer) { return double(timer.nsecsElapsed()) / 1e6; }

void print(const char *name, double value) {
  std::printf("%s %.3f\n", name, value);
  std::fflush(stdout);
}

void require(bool ok, const char *what) {
  if (ok) return;
  std::fprintf(stderr, "window_bench: %s\n", what);
  std::exit(1);
}

void keystroke(QWidget *target, int key, const QString &text, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
  QCoreApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
  QCoreApplication::sendEvent(target, &release);
}

// A key pressed on the pane, until the pane is painted; in ms.
double keyUntilPainted(TMemo *memo, int key, const QString &text, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QElapsedTimer timer;
  timer.start();
  keystroke(memo, key, text, modifiers);
  showNow(memo);
  return ms(timer);
}

double medianOf(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Keystrokes in the middle of the document, typing and deleting by turns, each until the
// pane is painted: all of them, the first one first.
std::vector<double> keysInTheMiddle(TMemo *memo, int count) {
  memo->setFocus();
  const TextBuffer &text = memo->Buffer();
  const TextPos middle = text.lineStart(text.lineCount() / 2);
  memo->SetSelection(middle, middle);
  showNow(memo);
  std::vector<double> keys;
  for (int i = 0; i < count; ++i) {
    FileChanged = false;
    keys.push_back(i % 2 == 0 ? keyUntilPainted(memo, Qt::Key_X, QStringLiteral("x"))
                              : keyUntilPainted(memo, Qt::Key_Backspace, QString()));
    require(FileChanged, "a keystroke did not set FileChanged");
  }
  return keys;
}

// The first keystroke after a jump to the start (Ctrl+Home) and the first after a jump to
// the end (Ctrl+End), by turns, each until painted: the median of them. Each types at a
// place far from where the keystroke before it was.
double keysAfterJumps(TMemo *memo) {
  memo->setFocus();
  std::vector<double> keys;
  for (int i = 0; i < 10; ++i) {
    keystroke(memo, i % 2 == 0 ? Qt::Key_Home : Qt::Key_End, QString(), Qt::ControlModifier);
    showNow(memo);
    FileChanged = false;
    keys.push_back(keyUntilPainted(memo, Qt::Key_X, QStringLiteral("x")));
    require(FileChanged, "a keystroke after a jump did not set FileChanged");
  }
  return medianOf(keys);
}

// Page Down 20 times from the start of line, each until painted: all of them, in ms.
double pagesDownFrom(TMemo *memo, std::int64_t line) {
  memo->setFocus();
  const TextPos from = memo->Buffer().lineStart(line);
  memo->SetSelection(from, from);
  showNow(memo);
  double pages = 0;
  for (int i = 0; i < 20; ++i) pages += keyUntilPainted(memo, Qt::Key_PageDown, QString());
  require(memo->Caret() > from, "Page Down did not move the caret");
  return pages;
}

// A screen reader's query, timed; the median of a few.
template <class F>
double queryMs(F &&query) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    QElapsedTimer timer;
    timer.start();
    query();
    times.push_back(ms(timer));
  }
  return medianOf(times);
}

// The offscreen platform's notice that windows cannot be sized by hints is not a figure.
void quietHandler(QtMsgType type, const QMessageLogContext &, const QString &message) {
  if (message.contains(QStringLiteral("propagateSizeHints"))) return;
  std::fprintf(stderr, "%s%s\n", type == QtWarningMsg ? "warning: " : "", message.toUtf8().constData());
}

// The modal box of long work, where one is shown: a visible top-level window with a progress
// bar and an "Отмена" button.
QAbstractButton *shownProgressBoxCancel() {
  for (QWidget *top : QApplication::topLevelWidgets()) {
    if (top == FormMain || !top->isVisible() || !top->findChild<QProgressBar *>()) continue;
    for (QAbstractButton *button : top->findChildren<QAbstractButton *>())
      if (button->isVisible() && button->text().remove(QLatin1Char('&')) == QStringLiteral("Отмена")) return button;
  }
  return nullptr;
}

// Notes when a widget is hidden or destroyed.
class GoneWatch : public QObject {
 public:
  QElapsedTimer *clock = nullptr;
  qint64 goneAt = -1;
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::Hide && goneAt < 0) goneAt = clock->nsecsElapsed();
    return QObject::eventFilter(watched, event);
  }
};

// A timer on the window's thread that ticks every millisecond while a command runs and notes
// the longest gap between two ticks: the longest time the thread was kept from its events.
// Each tick also looks for the progress box; with cancelling on, it presses the box's
// "Отмена" as soon as the box is shown and notes when the box is hidden.
class CommandWatch {
 public:
  struct Figures {
    double ms = 0;      // from the start until the pane is painted
    double busyMs = 0;  // the longest gap between ticks
    bool boxShown = false;
    double cancelMs = -1;  // from the press until the box was hidden; -1: not pressed
  };

  CommandWatch() {
    ticker_.setTimerType(Qt::PreciseTimer);
    ticker_.setInterval(1);
    QObject::connect(&ticker_, &QTimer::timeout, [this] { tick(); });
    gone_.clock = &clock_;
  }

  // Runs command, then paints pane, and gives its figures.
  Figures run(const std::function<void()> &command, QWidget *pane, bool cancel) {
    figures_ = {};
    cancel_ = cancel;
    pressedAt_ = -1;
    gone_.goneAt = -1;
    clock_.start();
    ticker_.start();
    // A first tick, so that the gaps run from the last one before the command.
    const int before = ticks_;
    while (ticks_ == before) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    longestGap_ = 0;
    const qint64 start = clock_.nsecsElapsed();
    command();
    showNow(pane);
    figures_.ms = double(clock_.nsecsElapsed() - start) / 1e6;
    // The first tick after it closes the last gap.
    const int after = ticks_;
    while (ticks_ == after) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    ticker_.stop();
    if (box_) box_->removeEventFilter(&gone_);
    box_ = nullptr;
    figures_.busyMs = double(longestGap_) / 1e6;
    if (pressedAt_ >= 0 && gone_.goneAt >= 0) figures_.cancelMs = double(gone_.goneAt - pressedAt_) / 1e6;
    return figures_;
  }

 private:
  void tick() {
    const qint64 now = clock_.nsecsElapsed();
    if (ticks_ > 0) longestGap_ = std::max(longestGap_, now - lastTick_);
    lastTick_ = now;
    ++ticks_;
    if (pressedAt_ >= 0) return;
    QAbstractButton *button = shownProgressBoxCancel();
    if (!button) return;
    figures_.boxShown = true;
    if (!cancel_) return;
    box_ = button->window();
    box_->installEventFilter(&gone_);
    QObject::connect(box_, &QObject::destroyed, &gone_, [this] {
      if (gone_.goneAt < 0) gone_.goneAt = clock_.nsecsElapsed();
    });
    pressedAt_ = clock_.nsecsElapsed();
    button->click();
  }

  QTimer ticker_;
  QElapsedTimer clock_;
  GoneWatch gone_;
  QPointer<QWidget> box_;
  Figures figures_;
  bool cancel_ = false;
  int ticks_ = 0;
  qint64 lastTick_ = 0, longestGap_ = 0, pressedAt_ = -1;
};

// What a cancelled command gave: cancel_NAME_ms (from the press until the box was hidden)
// and cancel_NAME_kept (1 when everything was left as it was), or cancel_NAME_missed when the
// command ended before its box could be pressed.
void printCancel(const std::string &name, const CommandWatch::Figures &figures, bool kept) {
  if (figures.cancelMs < 0) {
    print(("cancel_" + name + "_missed").c_str(), 1);
    return;
  }
  print(("cancel_" + name + "_ms").c_str(), figures.cancelMs);
  print(("cancel_" + name + "_kept").c_str(), kept);
}

// The names in a folder, to see that a cancelled save left nothing beside its target.
QStringList folderNames(const QString &folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The file's pages dropped from the page cache (written back first), so that the next read of
// it comes from the disk.
void dropFromPageCache(const QString &file) {
  const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
  require(fd >= 0, "cannot open the document to drop it from the page cache");
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Notes when the progress box of long work is first painted.
class BoxPainted : public QObject {
 public:
  explicit BoxPainted(const QElapsedTimer &clock) : clock_(clock) {}
  std::atomic<qint64> at{-1};
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::Paint && at < 0 && watched->isWidgetType()) {
      QWidget *top = static_cast<QWidget *>(watched)->window();
      if (top != FormMain && top->findChild<QProgressBar *>()) at = clock_.nsecsElapsed();
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  const QElapsedTimer &clock_;
};

// Long work that lasts until its box has been painted: from when the box was due until then,
// in ms.
double boxFirstPaint() {
  QElapsedTimer clock;
  BoxPainted painted(clock);
  qApp->installEventFilter(&painted);
  clock.start();
  RunLongWork(QStringLiteral("Открытие файла"), [&](WorkControl &) {
    while (painted.at < 0 && clock.elapsed() < 5000) std::this_thread::sleep_for(std::chrono::microseconds(200));
  });
  qApp->removeEventFilter(&painted);
  require(painted.at >= 0, "the progress box was not painted");
  return double(painted.at - std::chrono::nanoseconds(longWorkBoxDelay()).count()) / 1e6;
}

// Open of a document larger than memory, its whole index, and then typing, paging, the filter
// and Save as on it (see the figures at the top).
void huge(CommandWatch &watch, ScriptedAnswers &answers, const QString &file, const QString &word,
          const QString &outDir, bool cold, bool indexOnly) {
  TMemo *memo = FormMain->MemoMain;
  const double anonBefore = statusMb("RssAnon");
  if (cold) dropFromPageCache(file);
  const auto open = watch.run([] { FormMain->MOpenClick(FormMain->MOpen); }, memo, false);
  require(!memo->Buffer().empty(), "the document was not opened");
  print("open_ms", open.ms);
  print("busy_open_ms", open.busyMs);
  memo->setFocus();
  const auto end = watch.run([memo] { keystroke(memo, Qt::Key_End, QString(), Qt::ControlModifier); }, memo, false);
  require(memo->Buffer().size() >= QFileInfo(file).size() && memo->Caret() == memo->Buffer().size(),
          "Ctrl+End did not reach the end of the whole document");
  print("index_ms", open.ms + end.ms);
  print("busy_index_ms", std::max(open.busyMs, end.busyMs));
  print("mem_doc_mb", statusMb("RssAnon") - anonBefore);
  print("mem_file_mb", statusMb("RssFile"));
  if (indexOnly) return;

  const std::vector<double> keys = keysInTheMiddle(memo, 21);
  print("key_ms", medianOf(std::vector<double>(keys.begin() + 1, keys.end())));
  print("busy_key_ms", *std::max_element(keys.begin(), keys.end()));
  // The keystrokes typed and deleted by turns, an odd count: one letter stays in the middle.
  require(FileChanged, "the keystrokes left the document unchanged");

  const TextPos before = memo->Caret();
  double pages = 0, longest = 0;
  for (int i = 0; i < 20; ++i) {
    const double page = keyUntilPainted(memo, Qt::Key_PageDown, QString());
    pages += page;
    longest = std::max(longest, page);
  }
  require(memo->Caret() > before, "Page Down did not move the caret");
  print("pagedown_ms", pages);
  print("busy_pagedown_ms", longest);

  FormMain->MProcBeginClick(FormMain->MProcBegin);
  FormMain->EditMain->setText(word);
  QCoreApplication::processEvents();
  if (cold) dropFromPageCache(file);
  const auto filter = watch.run([] { FormMain->ButtonOKClick(FormMain->ButtonOK); }, FormMain->MemoRes, false);
  require(!FormMain->MemoRes->Buffer().empty(), "OK gave no result");
  print("filter_ms", filter.ms);
  print("busy_filter_ms", filter.busyMs);
  print("result_bytes", double(FormMain->MemoRes->Buffer().size()));

  // Save as of the document, with the letter the keystrokes left in its middle.
  memo->setFocus();
  QCoreApplication::processEvents();
  const QString saved = outDir + QStringLiteral("/saved-huge.txt");
  QFile::remove(saved);
  if (cold) dropFromPageCache(file);
  answers.nextFile = saved;
  const auto saveAs = watch.run([] { FormMain->MSaveAsClick(FormMain->MSaveAs); }, memo, false);
  require(!FileChanged && QFile(saved).size() == qint64(memo->Buffer().size()), "Save as did not write the document");
  print("saveas_ms", saveAs.ms);
  print("busy_saveas_ms", saveAs.busyMs);
  print("saved_bytes", double(QFile(saved).size()));
}

// Pastes all of file at the caret as the pane's own bytes from the clipboard, watched: the
// clipboard's bytes are the file's pages mapped after the encoding's letter, so that the
// paste is the only copy of them in memory; the clipboard is emptied after it.
void pasteAllOf(const QString &file, TMemo *memo, CommandWatch &watch) {
  const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
  require(fd >= 0, "cannot open the document to paste it");
  const auto size = std::size_t(QFileInfo(file).size());
  const long page = ::sysconf(_SC_PAGESIZE);
  void *area = ::mmap(nullptr, size + std::size_t(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  require(area != MAP_FAILED, "no room to map the document");
  char *bytes = static_cast<char *>(area) + page;
  require(::mmap(bytes, size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) != MAP_FAILED, "cannot map the document");
  ::close(fd);
  bytes[-1] = memo->Encoding() == TextEncoding::Utf8 ? 'u' : 'w';
  auto *mime = new QMimeData;
  mime->setData(kPaneBytesMime, QByteArray::fromRawData(bytes - 1, qsizetype(size) + 1));
  QApplication::clipboard()->setMimeData(mime);
  watch.run([memo] { keystroke(memo, Qt::Key_V, QString(), Qt::ControlModifier); }, memo, false);
  QApplication::clipboard()->clear();
  QCoreApplication::processEvents();
  ::munmap(area, size + std::size_t(page));
}

// Open, OK and Save of a large document, each watched, and then each with its progress box
// cancelled. The document is opened by then (open_ms already printed).
void longWork(CommandWatch &watch, const CommandWatch::Figures &open, const QString &word, const QString &outDir) {
  TMemo *memo = FormMain->MemoMain;
  print("busy_open_ms", open.busyMs);
  print("box_open", open.boxShown);

  FormMain->MProcBeginClick(FormMain->MProcBegin);
  FormMain->EditMain->setText(word);
  QCoreApplication::processEvents();
  const auto filter = watch.run([] { FormMain->ButtonOKClick(FormMain->ButtonOK); }, FormMain->MemoRes, false);
  require(FileChanged && !FormMain->MemoRes->Buffer().empty(), "OK gave no result");
  print("filter_ms", filter.ms);
  print("busy_filter_ms", filter.busyMs);
  print("box_filter", filter.boxShown);

  const QString saved = outDir + QStringLiteral("/saved.txt");
  FormMain->OpenDialog->SetFileName(saved);
  const auto save = watch.run([] { FormMain->MSaveClick(FormMain->MSave); }, memo, false);
  require(!FileChanged && QFile(saved).size() == qint64(memo->Buffer().size()), "Save did not write the document");
  print("save_ms", save.ms);
  print("busy_save_ms", save.busyMs);
  print("box_save", save.boxShown);
  print("rss_mb", peakResidentMb());

  // All of it selected and deleted, the delete undone and made again, and undone once more
  // (so that the commands below have the document again): each watched.
  memo->setFocus();
  const TextPos size = memo->Buffer().size();
  const auto selectAllAnd = [memo](int key, const QString &text) {
    return [memo, key, text] {
      keystroke(memo, Qt::Key_A, QString(), Qt::ControlModifier);
      keystroke(memo, key, text);
    };
  };
  const auto edit = [memo](int key) { return [memo, key] { keystroke(memo, key, QString(), Qt::ControlModifier); }; };
  const auto removed = watch.run(selectAllAnd(Qt::Key_Delete, QString()), memo, false);
  require(memo->Buffer().empty(), "Delete did not remove the selected document");
  print("delete_ms", removed.ms);
  print("busy_delete_ms", removed.busyMs);
  print("box_delete", removed.boxShown);
  const auto undone = watch.run(edit(Qt::Key_Z), memo, false);
  require(memo->Buffer().size() == size, "Undo did not put the document back");
  print("undo_delete_ms", undone.ms);
  print("busy_undo_delete_ms", undone.busyMs);
  const auto redone = watch.run(edit(Qt::Key_Y), memo, false);
  require(memo->Buffer().empty(), "Redo did not remove the document again");
  print("redo_delete_ms", redone.ms);
  print("busy_redo_delete_ms", redone.busyMs);
  watch.run(edit(Qt::Key_Z), memo, false);
  require(memo->Buffer().size() == size, "Undo did not put the document back");
  // A letter typed over all of it, undone.
  const auto typed = watch.run(selectAllAnd(Qt::Key_X, QStringLiteral("x")), memo, false);
  require(memo->Buffer().size() == 1, "the letter did not replace the selected document");
  print("type_over_ms", typed.ms);
  print("busy_type_over_ms", typed.busyMs);
  watch.run(edit(Qt::Key_Z), memo, false);
  require(memo->Buffer().size() == size, "Undo did not put the document back");
  print("rss_edit_mb", peakResidentMb());
  if (removed.boxShown) {
    // Cancelled: the document, its selection and its history as they were.
    const auto cancelled = watch.run(selectAllAnd(Qt::Key_Delete, QString()), memo, true);
    printCancel("delete", cancelled,
                memo->Buffer().size() == size && memo->Anchor() == 0 && memo->Caret() == size && memo->CanRedo());
  }
  if (!open.boxShown && !filter.boxShown && !save.boxShown) return;

  // Save again over the file just written, cancelled: the file stays as it is, nothing is
  // left beside it and the document is still changed.
  FileChanged = true;
  const QStringList names = folderNames(outDir);
  const QDateTime modified = QFileInfo(saved).lastModified();
  const auto saveCancelled = watch.run([] { FormMain->MSaveClick(FormMain->MSave); }, memo, true);
  printCancel("save", saveCancelled,
              FileChanged && folderNames(outDir) == names && QFileInfo(saved).lastModified() == modified);
  FileChanged = false;

  // OK again on an emptied result pane (so that two results are never held at once): the
  // pane stays empty and unchanged.
  FormMain->MProcBeginClick(FormMain->MProcBegin);
  FormMain->EditMain->setText(word);
  QCoreApplication::processEvents();
  FileChanged = false;
  const auto filterCancelled = watch.run([] { FormMain->ButtonOKClick(FormMain->ButtonOK); }, FormMain->MemoRes, true);
  printCancel("filter", filterCancelled, !FileChanged && FormMain->MemoRes->Buffer().empty());
  FileChanged = false;

  // A new edit that drops a redo of all of the document (a paste of it, undone), and New
  // over a history that holds all of it (the delete before the paste): each watched.
  memo->setFocus();
  watch.run(selectAllAnd(Qt::Key_Delete, QString()), memo, false);
  require(memo->Buffer().empty(), "Delete did not remove the selected document");
  pasteAllOf(saved, memo, watch);
  require(memo->Buffer().size() == size, "the paste did not put the document in");
  watch.run(edit(Qt::Key_Z), memo, false);
  require(memo->Buffer().empty() && memo->CanRedo(), "Undo did not take the paste back");
  const auto dropped = watch.run([memo] { keystroke(memo, Qt::Key_X, QStringLiteral("x")); }, memo, false);
  require(memo->Buffer().size() == 1 && !memo->CanRedo(), "the letter did not drop the redo");
  print("busy_drop_redo_ms", dropped.busyMs);
  FileChanged = false;
  const auto renewed = watch.run([] { FormMain->MNewClick(FormMain->MNew); }, memo, false);
  require(memo->Buffer().empty() && !memo->CanUndo(), "New did not empty the document and its history");
  print("busy_new_ms", renewed.busyMs);

  // Open again on an empty document (so that two documents are never held at once): the
  // document stays empty, unchanged and under its name.
  const QString name = FormMain->OpenDialog->FileName();
  const auto openCancelled = watch.run([] { FormMain->MOpenClick(FormMain->MOpen); }, memo, true);
  printCancel("open", openCancelled,
              !FileChanged && memo->Buffer().empty() && FormMain->OpenDialog->FileName() == name);
  FileChanged = false;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s FILE WORD OUTDIR [--plain] [--only-open-filter] [--long-line] [--keys] [--long-work]"
                 " [--repeat N] [--jumps] [--huge [--cold] [--index-only]] [--box]\n",
                 argv[0]);
    return 2;
  }
  bool plain = false, onlyOpenFilter = false, longLine = false, keysOnly = false, longWorkOnly = false,
       jumpsOnly = false, hugeOnly = false, cold = false, indexOnly = false;
  int repeat = 1;
  for (int i = 4; i < argc; ++i) {
    if (std::string(argv[i]) == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
    plain |= std::string(argv[i]) == "--plain";
    onlyOpenFilter |= std::string(argv[i]) == "--only-open-filter";
    longLine |= std::string(argv[i]) == "--long-line";
    keysOnly |= std::string(argv[i]) == "--keys";
    longWorkOnly |= std::string(argv[i]) == "--long-work";
    jumpsOnly |= std::string(argv[i]) == "--jumps";
    hugeOnly |= std::string(argv[i]) == "--huge";
    cold |= std::string(argv[i]) == "--cold";
    indexOnly |= std::string(argv[i]) == "--index-only";
  }
  // The window at its designed size, on a screen as large as a usual desktop's.
  const std::string screenFile = useOffscreenScreen(1920, 1080);
  qInstallMessageHandler(quietHandler);
  const QString file = QString::fromLocal8Bit(argv[1]);
  const QString word = QString::fromUtf8(argv[2]);
  const QString outDir = QString::fromLocal8Bit(argv[3]);
  const qint64 fileSize = QFile(file).size();

  int qtArgc = 1;
  char *qtArgv[] = {argv[0], nullptr};
  TApplication app(qtArgc, qtArgv);
  // The platform has read the screen's description.
  if (!screenFile.empty()) ::unlink(screenFile.c_str());
  ScriptedAnswers answers;
  setDialogBackend(&answers);

  FileChanged = false;
  app.CreateForm(FormMain);
  FormMain->show();
  QCoreApplication::processEvents();
  showNow(FormMain->MemoMain);
  print("rss_before_mb", residentMb());
  QElapsedTimer timer;
  TMemo *memo = FormMain->MemoMain;

  if (std::find(argv + 4, argv + argc, std::string("--box")) != argv + argc) {
    // As the program does once its window is shown.
    prepareProgressBox();
    print("box_first_paint_ms", boxFirstPaint());
    double next = INFINITY;
    for (int i = 0; i < 3; ++i) next = std::min(next, boxFirstPaint());
    print("box_next_paint_ms", next);
    return 0;
  }

  // Open.
  answers.nextFile = file;
  if (hugeOnly) {
    CommandWatch watch;
    huge(watch, answers, file, word, outDir, cold, indexOnly);
    FileChanged = false;
    return 0;
  }
  if (longWorkOnly) {
    CommandWatch watch;
    const auto open = watch.run([] { FormMain->MOpenClick(FormMain->MOpen); }, memo, false);
    print("open_ms", open.ms);
    // A document kept on disk is shown once its first part is indexed, and indexed on behind
    // it: the commands below take all of it.
    if (memo->Growing()) memo->WaitForWholeText(QStringLiteral("Индексирование"));
    require(memo->Buffer().size() >= fileSize, "the document was not opened");
    longWork(watch, open, word, outDir);
    return 0;
  }
  double openMs = INFINITY;
  for (int i = 0; i < repeat; ++i) {
    // Each Open from the same start: an empty document.
    if (i > 0) FormMain->MNewClick(FormMain->MNew);
    timer.start();
    FormMain->MOpenClick(FormMain->MOpen);
    showNow(memo);
    openMs = std::min(openMs, ms(timer));
    require(memo->Buffer().size() >= fileSize, "the document was not opened");
  }
  print("open_ms", openMs);
  print("rss_open_mb", peakResidentMb());

  if (jumpsOnly) {
    print("jump_key_ms", keysAfterJumps(memo));
    print("pagedown_ms", pagesDownFrom(memo, memo->Buffer().lineCount() / 3));
    FileChanged = false;
    return 0;
  }

  if (keysOnly) {
    // A real window is painted once it is exposed.
    QElapsedTimer exposed;
    exposed.start();
    while (!(FormMain->windowHandle() && FormMain->windowHandle()->isExposed()) && exposed.elapsed() < 5000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const std::vector<double> keys = keysInTheMiddle(memo, 41);
    print("key_ms", medianOf(std::vector<double>(keys.begin() + 1, keys.end())));
    print("a11y_active", QAccessible::isActive() ? 1 : 0);
    FileChanged = false;
    return 0;
  }

  if (longLine) {
    memo->setFocus();
    print("repaint_ms", queryMs([&] { memo->viewport()->repaint(); }));
    print("end_ms", keyUntilPainted(memo, Qt::Key_End, QString(), Qt::ControlModifier));
    std::vector<double> keys;
    for (int i = 0; i < 11; ++i)
      keys.push_back(i % 2 == 0 ? keyUntilPainted(memo, Qt::Key_X, QStringLiteral("x"))
                                : keyUntilPainted(memo, Qt::Key_Backspace, QString()));
    print("key_ms", medianOf(keys));
    print("rss_mb", peakResidentMb());
    FileChanged = false;
    return 0;
  }

  // OK on the processing panel, each time from the same start: an empty result pane.
  double filterMs = INFINITY;
  for (int i = 0; i < repeat; ++i) {
    FormMain->MProcBeginClick(FormMain->MProcBegin);
    FormMain->EditMain->setText(word);
    QCoreApplication::processEvents();
    FileChanged = false;
    timer.start();
    FormMain->ButtonOKClick(FormMain->ButtonOK);
    showNow(FormMain->MemoRes);
    filterMs = std::min(filterMs, ms(timer));
    require(FileChanged, "the filter did not set FileChanged");
  }
  print("filter_ms", filterMs);
  print("result_bytes", double(FormMain->MemoRes->Buffer().size()));
  if (onlyOpenFilter) {
    print("rss_mb", peakResidentMb());
    return 0;
  }

  // Save under the current name (in the output folder, not over the corpus).
  const QString saved = outDir + QStringLiteral("/saved.txt");
  FormMain->OpenDialog->SetFileName(saved);
  timer.start();
  FormMain->MSaveClick(FormMain->MSave);
  QCoreApplication::processEvents();
  print("save_ms", ms(timer));
  require(!FileChanged && QFile(saved).size() == fileSize, "Save did not write the document");

  // Save the result.
  answers.nextFile = outDir + QStringLiteral("/result.txt");
  timer.start();
  FormMain->N1Click(FormMain->N1);
  QCoreApplication::processEvents();
  print("saveres_ms", ms(timer));
  print("saved_result_bytes", double(QFile(answers.nextFile).size()));
  print("rss_mb", peakResidentMb());

  // The caret and keystrokes in the middle of the document.
  memo->setFocus();
  const TextBuffer &text = memo->Buffer();
  const TextPos middle = text.lineStart(text.lineCount() / 2);
  memo->SetSelection(middle, middle);
  showNow(memo);
  std::vector<double> carets;
  for (int i = 0; i < 20; ++i)
    carets.push_back(keyUntilPainted(memo, i % 2 == 0 ? Qt::Key_Down : Qt::Key_Up, QString()));
  print("caret_ms", medianOf(carets));
  const std::vector<double> keys = keysInTheMiddle(memo, 21);
  print("key_first_ms", keys.front());
  print("key_ms", medianOf(std::vector<double>(keys.begin() + 1, keys.end())));
  print("jump_key_ms", keysAfterJumps(memo));
  print("pagedown_ms", pagesDownFrom(memo, memo->Buffer().lineCount() / 3));

  // What a screen reader asks.
  QAccessibleInterface *pane = QAccessible::queryAccessibleInterface(memo);
  QAccessibleTextInterface *access = pane ? pane->textInterface() : nullptr;
  require(access, "the pane has no accessible text");
  const int count = access->characterCount();
  const int mid = count / 2;
  volatile int sink = 0;
  print("a11y_count_ms", queryMs([&] { sink = access->characterCount(); }));
  print("a11y_range_ms", queryMs([&] { sink = int(access->text(mid, mid + 100).size()); }));
  print("a11y_line_ms", queryMs([&] {
          int s = 0, e = 0;
          sink = int(access->textAtOffset(mid, QAccessible::LineBoundary, &s, &e).size());
        }));
  print("a11y_caret_ms", queryMs([&] { sink = access->cursorPosition(); }));
  (void)sink;

  if (plain) {
    // A plain Qt editor's load of the same file: read, decode, set, paint.
    QPlainTextEdit editor;
    editor.resize(FormMain->MemoMain->size());
    editor.show();
    QCoreApplication::processEvents();
    timer.start();
    QFile in(file);
    require(in.open(QIODevice::ReadOnly), "cannot read the file");
    const QByteArray bytes = in.readAll();
    // Qt decodes Windows-1251 through ICU, which Debian's Qt is built with.
    QStringDecoder decoder("windows-1251");
    require(decoder.isValid(), "this Qt cannot decode Windows-1251");
    const QString decoded = decoder.decode(bytes);
    editor.setPlainText(decoded);
    showNow(&editor);
    print("plain_ms", ms(timer));
  }
  FileChanged = false;
  return 0;
}
