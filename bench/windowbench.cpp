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
// With --keys instead of the filter and saves: key_ms only, and a11y_active (1 when an
// assistive technology's bridge is active, as scripts/a11y/listening.sh runs it).
// With --long-line (a document of one long line) instead of the filter and saves:
//   repaint_ms   a repaint of the pane showing the line
//   end_ms       Ctrl+End, until painted
//   key_ms       a keystroke at the end of the line, until painted
// Every run is a fresh process, so the peak figures belong to this document alone.
//   window_bench FILE WORD OUTDIR [--plain] [--only-open-filter] [--long-line] [--keys]
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStringDecoder>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/textfile.h"
#include "document/filechanged.h"
#include "mainwindow/formmain.h"
#include "platform/application.h"
#include "platform/dialogs.h"
#include "platform/memo.h"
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

void print(const char *name, double value) { std::printf("%s %.3f\n", name, value); }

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

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FILE WORD OUTDIR [--plain] [--only-open-filter] [--long-line]\n", argv[0]);
    return 2;
  }
  bool plain = false, onlyOpenFilter = false, longLine = false, keysOnly = false;
  for (int i = 4; i < argc; ++i) {
    plain |= std::string(argv[i]) == "--plain";
    onlyOpenFilter |= std::string(argv[i]) == "--only-open-filter";
    longLine |= std::string(argv[i]) == "--long-line";
    keysOnly |= std::string(argv[i]) == "--keys";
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

  // Open.
  answers.nextFile = file;
  timer.start();
  FormMain->MOpenClick(FormMain->MOpen);
  showNow(memo);
  print("open_ms", ms(timer));
  require(memo->DocumentBytes().size() >= std::size_t(fileSize), "the document was not opened");
  print("rss_open_mb", peakResidentMb());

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

  // OK on the processing panel.
  FormMain->MProcBeginClick(FormMain->MProcBegin);
  FormMain->EditMain->setText(word);
  QCoreApplication::processEvents();
  timer.start();
  FormMain->ButtonOKClick(FormMain->ButtonOK);
  showNow(FormMain->MemoRes);
  print("filter_ms", ms(timer));
  print("result_bytes", double(FormMain->MemoRes->DocumentBytes().size()));
  require(FileChanged, "the filter did not set FileChanged");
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
