// One run of the window's commands on one document, as a person would run them, through
// the real handlers with the file dialogs answered by script. Prints "name value" lines:
//   open_ms      Open: dialog confirmed, until the text is painted
//   rss_open_mb  peak resident memory after the open
//   filter_ms    OK pressed, until the result is painted
//   rss_mb       peak resident memory after the open and the filter
//   save_ms      Save of the changed document under its current name
//   saveres_ms   "сохранить результаты": dialog confirmed, until the file is written
//   key_first_ms, key_ms   one keystroke in the document (change event, FileChanged set),
//                the first one and the median of the following ones
//   plain_ms     the same file read and shown by a QPlainTextEdit (with --plain)
// Every run is a fresh process, so the peak figures belong to this document alone.
//   window_bench FILE WORD OUTDIR [--plain] [--only-open-filter]
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStringDecoder>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "document/filechanged.h"
#include "document/textfile.h"
#include "mainwindow/formmain.h"
#include "platform/application.h"
#include "platform/codec.h"
#include "platform/dialogs.h"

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

// The peak resident set of this process so far, in MiB.
double peakResidentMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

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

void keystroke(QWidget *target, int key, const QString &text) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(target, &release);
}

// The offscreen platform's notice that windows cannot be sized by hints is not a figure.
void quietHandler(QtMsgType type, const QMessageLogContext &, const QString &message) {
  if (message.contains(QStringLiteral("propagateSizeHints"))) return;
  std::fprintf(stderr, "%s%s\n", type == QtWarningMsg ? "warning: " : "", message.toUtf8().constData());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FILE WORD OUTDIR [--plain] [--only-open-filter]\n", argv[0]);
    return 2;
  }
  bool plain = false, onlyOpenFilter = false;
  for (int i = 4; i < argc; ++i) {
    plain |= std::string(argv[i]) == "--plain";
    onlyOpenFilter |= std::string(argv[i]) == "--only-open-filter";
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qInstallMessageHandler(quietHandler);
  const QString file = QString::fromLocal8Bit(argv[1]);
  const QString word = QString::fromUtf8(argv[2]);
  const QString outDir = QString::fromLocal8Bit(argv[3]);
  const qint64 fileSize = QFile(file).size();

  int qtArgc = 1;
  char *qtArgv[] = {argv[0], nullptr};
  TApplication app(qtArgc, qtArgv);
  ScriptedAnswers answers;
  setDialogBackend(&answers);

  FileChanged = false;
  app.CreateForm(FormMain);
  FormMain->show();
  QCoreApplication::processEvents();
  showNow(FormMain->MemoMain);
  print("rss_start_mb", peakResidentMb());
  QElapsedTimer timer;

  // Open.
  answers.nextFile = file;
  timer.start();
  FormMain->MOpenClick(FormMain->MOpen);
  showNow(FormMain->MemoMain);
  print("open_ms", ms(timer));
  require(FormMain->MemoMain->EditorText().size() >= std::size_t(fileSize), "the document was not opened");
  print("rss_open_mb", peakResidentMb());

  // OK on the processing panel.
  FormMain->MProcBeginClick(FormMain->MProcBegin);
  FormMain->EditMain->setText(word);
  QCoreApplication::processEvents();
  timer.start();
  FormMain->ButtonOKClick(FormMain->ButtonOK);
  showNow(FormMain->MemoRes);
  print("filter_ms", ms(timer));
  print("rss_mb", peakResidentMb());
  print("result_bytes", double(FormMain->MemoRes->EditorText().size()));
  require(FileChanged, "the filter did not set FileChanged");
  if (onlyOpenFilter) return 0;

  // Save under the current name (in the output folder, not over the corpus).
  const QString saved = outDir + QStringLiteral("/saved.txt");
  FormMain->OpenDialog->SetFileName(saved);
  timer.start();
  FormMain->MSaveClick(FormMain->MSave);
  QCoreApplication::processEvents();
  print("save_ms", ms(timer));
  require(!FileChanged && QFile(saved).size() == fileSize, "Save did not write the document");

  // What writing alone takes, for the bytes just saved: the floor under Save.
  {
    const QByteArray bytes = FormMain->MemoMain->Text();
    timer.start();
    writeTextFile(outDir + QStringLiteral("/floor.txt"),
                  std::string_view(bytes.constData(), std::size_t(bytes.size())));
    print("save_write_ms", ms(timer));
    timer.start();
    const std::string converted = FormMain->MemoMain->FromEditor(FormMain->MemoMain->EditorText());
    print("save_convert_ms", ms(timer));
  }

  // Save the result.
  answers.nextFile = outDir + QStringLiteral("/result.txt");
  timer.start();
  FormMain->N1Click(FormMain->N1);
  QCoreApplication::processEvents();
  print("saveres_ms", ms(timer));
  print("saved_result_bytes", double(QFile(answers.nextFile).size()));
  {
    const QByteArray bytes = FormMain->MemoRes->Text();
    timer.start();
    writeTextFile(outDir + QStringLiteral("/floor.txt"),
                  std::string_view(bytes.constData(), std::size_t(bytes.size())));
    print("saveres_write_ms", ms(timer));
  }

  // Keystrokes in the middle of the document.
  TMemo *memo = FormMain->MemoMain;
  memo->setFocus();
  const long middle = memo->SendScintilla(QsciScintillaBase::SCI_POSITIONFROMLINE,
                                          memo->SendScintilla(QsciScintillaBase::SCI_GETLINECOUNT) / 2);
  memo->SendScintilla(QsciScintillaBase::SCI_GOTOPOS, static_cast<unsigned long>(middle));
  showNow(memo);
  std::vector<double> keys;
  for (int i = 0; i < 21; ++i) {
    FileChanged = false;
    timer.start();
    if (i % 2 == 0)
      keystroke(memo, Qt::Key_X, QStringLiteral("x"));
    else
      keystroke(memo, Qt::Key_Backspace, QString());
    keys.push_back(ms(timer));
    require(FileChanged, "a keystroke did not set FileChanged");
  }
  print("key_first_ms", keys.front());
  std::vector<double> rest(keys.begin() + 1, keys.end());
  std::nth_element(rest.begin(), rest.begin() + long(rest.size() / 2), rest.end());
  print("key_ms", rest[rest.size() / 2]);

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
    QStringDecoder decoder("windows-1251");
    const QString text = decoder.isValid() ? decoder.decode(bytes)
                                           : QString::fromStdString(codec::cp1251ToUtf8(
                                                 std::string_view(bytes.constData(), std::size_t(bytes.size()))));
    editor.setPlainText(text);
    showNow(&editor);
    print("plain_ms", ms(timer));
  }
  FileChanged = false;
  return 0;
}
