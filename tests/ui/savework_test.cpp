// Save, Save as and "сохранить результаты" write on a worker thread behind the progress box.
// Отмена at any point of the write leaves the file, the changed flag, the names and the
// document's stamp as they were, and a Yes of the save question whose save is cancelled goes
// no further; errors in the worker reach the window as the same boxes as ever.
#include <QDir>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <new>
#include <thread>

#include "core/textwriter.h"
#include "document/filechanged.h"
#include "platform/longwork.h"
#include "support/fixtures.h"

using namespace std::chrono_literals;

namespace {

const QByteArray kOld = "old content\r\n";

// Three of the writer's pieces of 4 MiB and a little more, so that a save can be stopped
// between them.
QByteArray largeText() {
  QByteArray text;
  for (int i = 0; text.size() < 12 * 1024 * 1024 + 100; ++i)
    text += "line " + QByteArray::number(i) + " of the text\r\n";
  return text;
}

const char *nameOf(SaveCommand command) {
  switch (command) {
    case SaveCommand::Save:
      return "Save";
    case SaveCommand::SaveAs:
      return "Save as";
    case SaveCommand::SaveResult:
      return "save results";
  }
  return "?";
}

// Calls action at one point of every save while it lives, on the thread that saves, and
// notes whether the save ran on a thread other than the window's.
class AtSavePoint {
 public:
  AtSavePoint(SavePoint at, std::function<void(WorkControl *)> action) : window_(std::this_thread::get_id()) {
    setSavePointHookForTesting([this, at, action = std::move(action)](SavePoint point, WorkControl *control) {
      if (point == SavePoint::Begin) offWindowThread_ = std::this_thread::get_id() != window_;
      if (point != at) return;
      reached_ = true;
      action(control);
    });
  }
  ~AtSavePoint() { setSavePointHookForTesting({}); }
  AtSavePoint(const AtSavePoint &) = delete;
  AtSavePoint &operator=(const AtSavePoint &) = delete;

  bool reached() const { return reached_; }
  bool offWindowThread() const { return offWindowThread_; }

 private:
  const std::thread::id window_;
  std::atomic<bool> reached_{false}, offWindowThread_{false};
};

// A share that any byte written passes, however the pane's text lies in runs.
constexpr double kSomeDone = 1e-12;

// Holds the save at the point until the stop that the progress box asks for has come.
void waitForTheStop(WorkControl *control) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (control && !control->stopRequested() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
}

// A window whose progress box stands as soon as long work begins, with a document open
// from doc.txt and a second file, other.txt, beside it.
class SaveWork : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    setLongWorkBoxDelay(0ms);
    document = path("doc.txt");
    other = path("other.txt");
    writeBytes(document, kOld);
    writeBytes(other, kOld);
    dialogs.answerFileDialog(document);
    form->MOpen->trigger();
    ASSERT_EQ(form->MemoMain->Text(), kOld);
    ASSERT_FALSE(FileChanged);
  }
  void TearDown() override {
    setLongWorkBoxDelay(delay);
    WindowTest::TearDown();
  }
  // Both files as at the start, the document opened again and the result pane empty, so
  // that what a round sets changes them.
  void reopen() {
    writeBytes(document, kOld);
    writeBytes(other, kOld);
    form->MemoRes->SetText(QByteArray());
    FileChanged = false;
    dialogs.answerFileDialog(document);
    form->MOpen->trigger();
    ASSERT_FALSE(FileChanged);
  }
  // The file each command writes: Save the document's own, the others the second file.
  QString targetOf(SaveCommand command) const { return command == SaveCommand::Save ? document : other; }
  TMemo *paneOf(SaveCommand command) const {
    return command == SaveCommand::SaveResult ? form->MemoRes : form->MemoMain;
  }
  QString captionOf(SaveCommand command) const {
    return command == SaveCommand::SaveResult ? QStringLiteral("Сохранение результатов")
                                              : QStringLiteral("Сохранение файла");
  }
  QStringList progressCaptions() const {
    QStringList captions;
    for (const ShownProgress &b : dialogs.progressBoxes()) captions << b.caption;
    return captions;
  }
  QStringList folder() const {
    return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  }
  // The command again, with nothing in its way: it must write the text with no question
  // (so the document's stamp was kept) and nothing else shown.
  void repeatWrites(SaveCommand command, const QByteArray &text) {
    dialogs.clear();
    runSave(command, targetOf(command));
    EXPECT_EQ(readBytes(targetOf(command)), text);
    EXPECT_EQ(dialogs.count(ShownBox::Question), 0);
    EXPECT_EQ(dialogs.messages(), QStringList());
    EXPECT_EQ(FileChanged, command == SaveCommand::SaveResult);
  }

  const std::chrono::milliseconds delay = longWorkBoxDelay();
  QString document, other;
};

TEST_F(SaveWork, CancelLeavesTheFileTheFlagTheNamesAndTheStamp) {
  // Where Отмена comes: before the write begins (the box answers as it appears), once the
  // first piece is written (the box answers once it shows some share done), and once all is
  // written and flushed, right before the new file replaces the old one (the stop asked for
  // there, as the box's Отмена asks for it: no share tells that point from the flush before).
  struct Point {
    SavePoint at;
    std::function<void(ScriptedDialogs &)> script;
    void (*hold)(WorkControl *);
  };
  const Point points[] = {
      {SavePoint::Begin, [](ScriptedDialogs &d) { d.cancelProgressAsShown(); }, waitForTheStop},
      {SavePoint::WritePiece, [](ScriptedDialogs &d) { d.cancelProgressAtShare(kSomeDone); }, waitForTheStop},
      {SavePoint::Commit, [](ScriptedDialogs &) {},
       [](WorkControl *control) {
         if (control) control->requestStop();
       }},
  };
  for (const SaveCommand command : {SaveCommand::Save, SaveCommand::SaveAs, SaveCommand::SaveResult}) {
    for (const Point &p : points) {
      SCOPED_TRACE(std::string(nameOf(command)) + ", point " + std::to_string(int(p.at)));
      reopen();
      paneOf(command)->SetText(largeText());
      // An edit in the middle, so that the text lies in runs, not in one piece.
      paneOf(command)->ReplaceAsUser(TextPos(5 << 20), TextPos(5 << 20), QStringLiteral("edited"));
      const QByteArray text = paneOf(command)->Text();
      ASSERT_GT(paneOf(command)->DocumentRuns().size(), std::size_t(1));
      ASSERT_TRUE(FileChanged);
      const QString saveName = form->SaveDialog->FileName();
      dialogs.clear();
      {
        p.script(dialogs);
        const AtSavePoint hold(p.at, p.hold);
        runSave(command, targetOf(command));
        EXPECT_TRUE(hold.reached());
        EXPECT_TRUE(hold.offWindowThread());
      }
      EXPECT_EQ(progressCaptions(), QStringList{captionOf(command)});
      EXPECT_EQ(dialogs.messages(), QStringList());
      EXPECT_EQ(readBytes(targetOf(command)), kOld);
      EXPECT_EQ(readBytes(command == SaveCommand::Save ? other : document), kOld);
      EXPECT_EQ(folder(), QStringList({"doc.txt", "other.txt"}));
      EXPECT_TRUE(FileChanged);
      EXPECT_EQ(form->OpenDialog->FileName(), document);
      EXPECT_EQ(form->SaveDialog->FileName(), command == SaveCommand::Save ? saveName : other);
      EXPECT_TRUE(paneOf(command)->Text() == text);
      repeatWrites(command, text);
    }
  }
}

// Yes to the save question runs Save; once that is cancelled, New, Open and closing the
// window go no further.
TEST_F(SaveWork, YesWhoseSaveIsCancelledGoesNoFurther) {
  const QByteArray text = largeText();
  struct Case {
    const char *what;
    std::function<bool(TFormMain *)> run;  // true when the command went on
  };
  const Case cases[] = {
      {"New",
       [](TFormMain *f) {
         f->MNew->trigger();
         return f->MemoMain->Text().isEmpty();
       }},
      {"Open",
       [this](TFormMain *f) {
         f->MOpen->trigger();
         return dialogs.count(ShownBox::FileDialog) > 0;
       }},
      {"closing", [](TFormMain *f) { return f->close(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    form->MemoMain->SetText(text);
    dialogs.clear();
    dialogs.answerQuestion(mrYes);
    dialogs.cancelProgressAtShare(kSomeDone);
    bool wentOn = true;
    {
      const AtSavePoint hold(SavePoint::WritePiece, waitForTheStop);
      wentOn = c.run(form);
      EXPECT_TRUE(hold.reached());
    }
    EXPECT_FALSE(wentOn);
    EXPECT_EQ(dialogs.count(ShownBox::Question), 1);
    EXPECT_EQ(dialogs.messages(), QStringList());
    EXPECT_EQ(readBytes(document), kOld);
    EXPECT_EQ(folder(), QStringList({"doc.txt", "other.txt"}));
    EXPECT_TRUE(FileChanged);
    EXPECT_TRUE(form->MemoMain->Text() == text);
  }
}

// A save stopped in place (the document's file has a second name) puts the old text back
// behind the box; when that fails, the error box says so and names the copy that holds the
// old text, which stays beside the file: as soon as the restore fails, or before the next
// command does anything, whichever comes first.
TEST_F(SaveWork, AnOldTextThatCannotBePutBackIsReported) {
  const QByteArray text = largeText();
  ASSERT_EQ(::link(QFile::encodeName(document).constData(), QFile::encodeName(path("second.txt")).constData()), 0);
  enum class Until { Watched, NextCommand };
  for (const Until until : {Until::Watched, Until::NextCommand}) {
    SCOPED_TRACE(until == Until::Watched ? "watched" : "next command");
    reopen();
    form->MemoMain->SetText(text);
    dialogs.clear();
    setRestoreFailureForTesting(ENOSPC);
    {
      // Stopped once the first piece of the new text is written (the box's Отмена could come
      // while the old text is copied aside, which is then only dropped).
      const AtSavePoint hold(SavePoint::WritePiece, [](WorkControl *control) {
        if (control) control->requestStop();
      });
      runSave(SaveCommand::Save, document);
      EXPECT_TRUE(hold.reached());
    }
    EXPECT_EQ(dialogs.messages(), QStringList());
    if (until == Until::Watched) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return !dialogs.messages().isEmpty(); }, 10000));
    } else {
      // The restore has failed, and the window has not yet looked: New shows the error
      // before its save question.
      waitForSavesBehind(nullptr, true);
      dialogs.answerQuestion(mrCancel);
      form->MNew->trigger();
      ASSERT_EQ(dialogs.shown().size(), std::size_t(2));
      EXPECT_EQ(dialogs.shown()[0].kind, ShownBox::Error);
      EXPECT_EQ(dialogs.shown()[1].kind, ShownBox::Question);
    }
    setRestoreFailureForTesting(0);
    QStringList copies = folder().filter(QRegularExpression("^doc\\.txt~[A-Za-z0-9]{6}$"));
    ASSERT_EQ(copies.size(), 1) << folder().join(' ').toStdString();
    const QString copy = path(copies[0]);
    EXPECT_EQ(readBytes(copy), kOld);
    EXPECT_EQ(dialogs.messages(),
              QStringList{QStringLiteral("Cannot restore file \"%1\". No space left on device. Its old text is kept "
                                         "in \"%2\"")
                              .arg(QDir::toNativeSeparators(document), QDir::toNativeSeparators(copy))})
        << dialogs.messages().join(u'|').toStdString();
    // Once only; the document is still unsaved, and the next save writes it without asking
    // whether another program has changed the file (this one left it so).
    QTest::qWait(100);
    EXPECT_EQ(dialogs.count(ShownBox::Error), 1);
    EXPECT_TRUE(FileChanged);
    EXPECT_TRUE(form->MemoMain->Text() == text);
    ASSERT_TRUE(QFile::remove(copy));
    EXPECT_EQ(folder(), QStringList({"doc.txt", "other.txt", "second.txt"}));
    repeatWrites(SaveCommand::Save, text);
    EXPECT_EQ(readBytes(path("second.txt")), text);
  }
}

// An Open of a file whose old text is still going back behind a stopped save waits for it
// apart from the window, behind "Открытие файла": the window's thread goes on (here it is
// what lets the restore go on), the file opens with its old text, and Отмена while it waits
// leaves the document as it was.
TEST_F(SaveWork, AnOpenWaitsForTheOldTextPutBackApartFromTheWindow) {
  const QByteArray text = largeText();
  ASSERT_EQ(::link(QFile::encodeName(document).constData(), QFile::encodeName(path("second.txt")).constData()), 0);
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "waited");
    reopen();
    form->MemoMain->SetText(text);
    std::atomic<bool> restoring{false}, release{false}, timedOut{false};
    setSavePointHookForTesting([&](SavePoint point, WorkControl *control) {
      if (point == SavePoint::WritePiece && control) control->requestStop();
      if (point != SavePoint::Restore) return;
      restoring = true;
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (!release && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
      timedOut = !release;
    });
    // Whatever happens below, the restore goes on and the hook goes before the flags do.
    const std::shared_ptr<void> unhook(nullptr, [&](void *) {
      release = true;
      waitForSavesBehind(nullptr, true);
      setSavePointHookForTesting({});
    });
    runSave(SaveCommand::Save, document);
    for (int i = 0; i < 10000 && !restoring; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(restoring);
    dialogs.clear();
    dialogs.answerQuestion(mrNo);
    dialogs.answerFileDialog(document);
    if (cancelled) {
      dialogs.cancelProgressAsShown();
    } else {
      QTimer::singleShot(200ms, [&] { release = true; });
    }
    form->MOpen->trigger();
    release = true;
    waitForSavesBehind(nullptr, true);
    EXPECT_FALSE(timedOut);
    // The wait's box; once it is over, the read's and the others of Open (every box stands
    // at once here).
    QStringList captions = progressCaptions();
    EXPECT_EQ(captions.size() > 1, !cancelled) << captions.join(u'|').toStdString();
    captions.removeDuplicates();
    EXPECT_EQ(captions, QStringList{QStringLiteral("Открытие файла")});
    EXPECT_EQ(dialogs.messages(), QStringList());
    EXPECT_EQ(readBytes(document), kOld);
    EXPECT_TRUE(form->MemoMain->Text() == (cancelled ? text : kOld));
    EXPECT_EQ(FileChanged, cancelled);
    EXPECT_EQ(folder(), QStringList({"doc.txt", "other.txt", "second.txt"}));
  }
}

// Errors in the worker: a file-size limit below the text, a flush of the text or of the folder
// that the disk fails, and memory running out while the text is written. Each shows the box it
// always did; only the failed flush of the folder, which comes once the new file has replaced
// the old one, leaves the new text in place (and Save takes its stamp as the document's).
TEST_F(SaveWork, ErrorsInTheWorkerShowTheSameBoxes) {
  const QByteArray text = largeText();
  enum class Fault { FileSizeLimit, FailedFlush, FailedFolderFlush, OutOfMemory };
  struct Case {
    const char *what;
    Fault fault;
    const char *reason;  // after "Cannot create file "…". ", or the whole message
  };
  const Case cases[] = {
      {"file-size limit", Fault::FileSizeLimit, "File too large."},
      {"failed flush", Fault::FailedFlush, "Input/output error."},
      {"failed flush of the folder", Fault::FailedFolderFlush, "Input/output error."},
      {"out of memory", Fault::OutOfMemory, "Out of memory."},
  };
  for (const SaveCommand command : {SaveCommand::Save, SaveCommand::SaveAs, SaveCommand::SaveResult}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(nameOf(command)) + ", " + c.what);
      reopen();
      paneOf(command)->SetText(text);
      dialogs.clear();
      {
        const AtSavePoint hold(SavePoint::WritePiece, [&](WorkControl *) {
          if (c.fault == Fault::OutOfMemory) throw std::bad_alloc();
        });
        rlimit old{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        if (c.fault == Fault::FileSizeLimit) {
          rlimit low = old;
          low.rlim_cur = 1024 * 1024;
          ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
        }
        if (c.fault == Fault::FailedFlush) setFlushFailureForTesting(FlushPoint::Text, EIO);
        if (c.fault == Fault::FailedFolderFlush) setFlushFailureForTesting(FlushPoint::Folder, EIO);
        runSave(command, targetOf(command));
        setFlushFailureForTesting(FlushPoint::Text, 0);
        setFlushFailureForTesting(FlushPoint::Folder, 0);
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_TRUE(hold.offWindowThread());
      }
      const QString message = c.fault == Fault::OutOfMemory
                                  ? QString::fromUtf8(c.reason)
                                  : QStringLiteral("Cannot create file \"%1\". %2")
                                        .arg(QDir::toNativeSeparators(targetOf(command)), c.reason);
      EXPECT_EQ(dialogs.messages(), QStringList{message});
      EXPECT_EQ(dialogs.count(ShownBox::Error), 1);
      EXPECT_EQ(progressCaptions(), QStringList{captionOf(command)});
      EXPECT_EQ(readBytes(targetOf(command)), c.fault == Fault::FailedFolderFlush ? text : kOld);
      EXPECT_EQ(folder(), QStringList({"doc.txt", "other.txt"}));
      EXPECT_TRUE(FileChanged);
      EXPECT_EQ(form->OpenDialog->FileName(), document);
      repeatWrites(command, text);
    }
  }
}

}  // namespace
