// The changed flag and the commands of the menu "Файл".
#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <cstdio>
#include <functional>

#include "document/filechanged.h"
#include "support/fixtures.h"

namespace {

// Drives the window's New, Open, Save and Save as actions and checks what each leaves in the
// panes, in the files on disk and in the shared FileChanged flag. A test queues the answers for
// the boxes it expects, triggers an action, then compares bytes, text, flag and the record of
// shown boxes. The answers must be queued first, because the boxes come up before trigger()
// returns. The three texts here are compared exactly with what the save, missing-file and
// overwrite boxes show.
const QString kQuestion = QStringLiteral("Файл изменен! Хотите сохранить?");
const QString kNoSuchFile = QStringLiteral("Такого файла нет!");
const QString kChangedOnDisk = QStringLiteral("Файл изменён другой программой. Перезаписать?");

class DocumentTest : public WindowTest {
 protected:
  // Opens path through the open dialog, answering no question.
  void open(const QString &file) {
    // When FileChanged is set, the save question comes before the file dialog, so the caller must
    // have queued its answer before calling open.
    dialogs.answerFileDialog(file);
    form->MOpen->trigger();
  }
  // The open dialog's file name doubles as the name of the current document: Save writes to it,
  // and a successful Save as stores its own name there.
  QString currentName() const { return form->OpenDialog->FileName(); }
};

TEST_F(DocumentTest, AnyChangeOfEitherPaneSetsTheFlag) {
  EXPECT_FALSE(FileChanged);
  form->MemoMain->SetText("typed");
  EXPECT_TRUE(FileChanged);
  // Cleared by hand, or the next check would pass on what the previous step left behind.
  FileChanged = false;
  form->MemoRes->SetText("result");
  EXPECT_TRUE(FileChanged);
  FileChanged = false;
  // Real key events need a shown window and the focus in the pane; the steps above cover only
  // SetText.
  form->show();
  form->MemoRes->setFocus();
  QTest::keyClicks(form->MemoRes, "x");
  EXPECT_TRUE(FileChanged);
}

TEST_F(DocumentTest, NewEmptiesTheDocumentAndKeepsResultAndNames) {
  const QString file = path("doc.txt");
  writeBytes(file, "text");
  open(file);
  form->MemoRes->SetText("result");
  // Filling the result pane raised the flag too. Clearing it leaves the edit of the document as
  // the one change that brings up the question.
  FileChanged = false;
  form->MemoMain->SetText("changed");
  dialogs.answerQuestion(mrNo);
  form->MNew->trigger();
  EXPECT_EQ(form->MemoMain->Text(), "");
  EXPECT_FALSE(FileChanged);
  EXPECT_EQ(form->MemoRes->Text(), "result");
  EXPECT_EQ(currentName(), file);
  // The two dialogs hold separate names: the save dialog offers new.txt while the current name is
  // still doc.txt.
  EXPECT_EQ(form->SaveDialog->FileName(), QStringLiteral("new.txt"));
  // New keeps the name: typing and saving writes over that file without a dialog.
  form->MemoMain->SetText("fresh");
  form->MSave->trigger();
  EXPECT_EQ(readBytes(file), "fresh");
  // The one file dialog is that of open() at the start, so Save showed none.
  EXPECT_EQ(dialogs.count(ShownBox::FileDialog), 1);
}

TEST_F(DocumentTest, TheSaveQuestionBranches) {
  const QString file = path("doc.txt");
  writeBytes(file, "on disk");
  open(file);
  struct Case {
    QAction *command;
    int answer;
    bool goesOn;
  } cases[] = {
      {form->MNew, mrCancel, false},  {form->MNew, mrNo, true},  {form->MNew, mrYes, true},
      {form->MOpen, mrCancel, false}, {form->MOpen, mrNo, true}, {form->MOpen, mrYes, true},
  };
  // Numbers the text of each round, "edited 1" to "edited 6", so that a check of the file cannot
  // pass on bytes saved in an earlier round.
  int round = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command->text().toStdString() + " answer " + std::to_string(c.answer));
    const QByteArray edited = "edited " + QByteArray::number(++round);
    form->MemoMain->SetText(edited);
    ASSERT_TRUE(FileChanged);
    // Drops the boxes of earlier rounds, so the count and front() below speak of this round alone.
    dialogs.clear();
    dialogs.answerQuestion(c.answer);
    // Open reaches its file dialog only when the answer lets it go on; after Cancel a queued file
    // would be left unused.
    if (c.goesOn && c.command == form->MOpen) dialogs.answerFileDialog(file);
    c.command->trigger();
    ASSERT_EQ(dialogs.count(ShownBox::Question), 1);
    EXPECT_EQ(dialogs.shown().front().text, kQuestion);
    // Yes needs no save dialog here, since the name from the first open is still current, even
    // after New.
    if (c.answer == mrYes) {
      EXPECT_EQ(readBytes(file), edited);  // saved, then the command went on
    }
    if (!c.goesOn) {
      EXPECT_TRUE(FileChanged);
      EXPECT_EQ(form->MemoMain->Text(), edited);
    } else {
      EXPECT_FALSE(FileChanged);
      // Open shows what the file holds. In round 5 (Open, No) that is "edited 3", written by Yes
      // in round 3, and the pane's "edited 5" is dropped.
      EXPECT_EQ(form->MemoMain->Text(), c.command == form->MNew ? QByteArray() : readBytes(file));
    }
  }
}

TEST_F(DocumentTest, YesWhoseSaveIsCancelledEndsTheCommandAndKeepsTheText) {
  // No file was opened, so the document has no name and Yes has to go through the save dialog.
  form->MemoMain->SetText("unsaved");
  dialogs.answerQuestion(mrYes);
  dialogs.answerFileDialog(std::nullopt);  // the save dialog of Save as
  form->MNew->trigger();
  EXPECT_EQ(form->MemoMain->Text(), "unsaved");
  EXPECT_TRUE(FileChanged);
  // So a following New asks again instead of dropping the text.
  dialogs.answerQuestion(mrCancel);
  form->MNew->trigger();
  EXPECT_EQ(form->MemoMain->Text(), "unsaved");
  // The record was not cleared in between, so this counts one question for each New.
  EXPECT_EQ(dialogs.count(ShownBox::Question), 2);
}

TEST_F(DocumentTest, YesAfterAFilterRunWritesTheDocumentNotTheResult) {
  const QString file = path("doc.txt");
  writeBytes(file, "cat dog\r\nbird");
  open(file);
  form->EditMain->setText(QStringLiteral("cat"));
  // The run fills only the result pane, with "cat dog", and that alone raises the flag. The
  // document still has both lines, and those are what Yes has to write.
  form->ButtonOKClick();
  EXPECT_TRUE(FileChanged);
  dialogs.answerQuestion(mrYes);
  form->MNew->trigger();
  EXPECT_EQ(readBytes(file), "cat dog\r\nbird");
  EXPECT_EQ(form->MemoMain->Text(), "");
}

TEST_F(DocumentTest, OpenLoadsTheFileAndClearsTheFlag) {
  const QString file = path("lf.txt");
  // The lone LF, the lone CR and the CR LF each load as one CR LF, while the byte order mark in
  // mid-text and the NUL stay. A plain char pointer would end at the NUL, hence bytesOf.
  writeBytes(file, bytesOf("one\ntwo\rthree\r\n\xef\xbb\xbf\0end"));
  form->MemoRes->SetText("result stays");
  FileChanged = false;
  open(file);
  EXPECT_EQ(form->MemoMain->Text(), bytesOf("one\r\ntwo\r\nthree\r\n\xef\xbb\xbf\0end"));
  EXPECT_FALSE(FileChanged);
  EXPECT_EQ(currentName(), file);
  EXPECT_EQ(form->MemoRes->Text(), "result stays");
  // Written back with CR LF, byte for byte, nothing added.
  form->MemoMain->SetText(form->MemoMain->Text() + "!");
  // The added "!" is needed to raise the flag, as Save writes nothing while it is clear.
  form->MSave->trigger();
  EXPECT_EQ(readBytes(file), bytesOf("one\r\ntwo\r\nthree\r\n\xef\xbb\xbf\0end!"));
}

TEST_F(DocumentTest, OpeningTheTextThePaneHoldsChangesNothing) {
  const QString file = path("same.txt");
  writeBytes(file, "a\nb");
  form->MemoMain->SetText("a\r\nb");
  ASSERT_TRUE(FileChanged);
  // Attached after SetText, so it counts only what Open does. The file's "a\nb" loads as "a\r\nb",
  // which the pane already holds, so no change is signalled, yet the flag is cleared.
  QSignalSpy changes(form->MemoMain, &TMemo::OnChange);
  dialogs.answerQuestion(mrNo);
  open(file);
  EXPECT_EQ(changes.count(), 0);
  EXPECT_FALSE(FileChanged);
}

TEST_F(DocumentTest, MissingNamesAndFoldersAreReportedAndTheTypedNameStays) {
  struct Case {
    QString name;
  } cases[] = {{path("missing.txt")}, {dir.path()}};
  // The first name does not exist and the second is a folder; both get the same notice.
  for (const Case &c : cases) {
    dialogs.clear();
    form->MemoMain->SetText("kept " + c.name.toUtf8());
    dialogs.answerQuestion(mrNo);
    open(c.name);
    EXPECT_EQ(dialogs.count(ShownBox::Question), 1);
    EXPECT_EQ(dialogs.messages(), QStringList{kNoSuchFile}) << c.name.toStdString();
    EXPECT_EQ(form->MemoMain->Text(), "kept " + c.name.toUtf8());
    // No lets Open go on but gives up nothing by itself: as no file was loaded, the text is still
    // unsaved.
    EXPECT_TRUE(FileChanged);
    EXPECT_EQ(currentName(), c.name);
  }
  dialogs.clear();
  // A later Save writes the document to the typed name.
  form->OpenDialog->SetFileName(path("typed.txt"));
  form->MemoMain->SetText("new file");
  // The name is set although no such file exists yet, so Save creates it without a dialog.
  form->MSave->trigger();
  EXPECT_EQ(readBytes(path("typed.txt")), "new file");
  EXPECT_EQ(dialogs.count(ShownBox::FileDialog), 0);
}

TEST_F(DocumentTest, APathThroughAFileCountsAsMissing) {
  // A path through a regular file cannot be opened, whoever runs the test.
  writeBytes(path("plain"), "x");
  const QString bad = path("plain/inner.txt");
  form->MemoMain->SetText("kept");
  dialogs.answerQuestion(mrNo);
  dialogs.answerFileDialog(bad);
  form->MOpen->trigger();
  // FileExists says no for such a name, so the notice comes first.
  EXPECT_EQ(dialogs.messages(), QStringList{kNoSuchFile});
  EXPECT_EQ(form->MemoMain->Text(), "kept");
}

TEST_F(DocumentTest, SaveWithoutChangesDoesNothing) {
  // The new document has no name either, so the clear flag must be looked at before the name;
  // otherwise the save dialog would appear.
  form->MSave->trigger();
  EXPECT_TRUE(dialogs.shown().empty());
  EXPECT_FALSE(FileChanged);
}

TEST_F(DocumentTest, SaveWithoutANameShowsTheSaveDialogOnce) {
  const QString file = path("first.txt");
  form->MemoMain->SetText("body");
  dialogs.answerFileDialog(file);
  form->MSave->trigger();
  EXPECT_EQ(dialogs.count(ShownBox::FileDialog), 1);
  // For a file dialog the recorded text is the name it started from.
  EXPECT_EQ(dialogs.shown().front().text, QStringLiteral("new.txt"));
  EXPECT_EQ(dialogs.shown().front().fileKind, FileDialogRequest::Save);
  EXPECT_EQ(dialogs.shown().front().filter, QStringLiteral("Текстовые файлы|*.txt"));
  EXPECT_EQ(readBytes(file), "body");
  EXPECT_FALSE(FileChanged);
  EXPECT_EQ(currentName(), file);
  // After a successful save both dialogs hold the new name, so a later Save as starts from it.
  EXPECT_EQ(form->SaveDialog->FileName(), file);
}

TEST_F(DocumentTest, CancelledSaveKeepsTheFlag) {
  form->MemoMain->SetText("body");
  dialogs.answerFileDialog(std::nullopt);
  form->MSave->trigger();
  EXPECT_TRUE(FileChanged);
  // With no name taken over, the document stays nameless after the cancelled dialog.
  EXPECT_TRUE(currentName().isEmpty());
}

TEST_F(DocumentTest, SaveAsWritesMakesTheNameCurrentAndClearsTheFlag) {
  const QString first = path("a.txt");
  const QString second = path("b");  // typed without an extension, used as typed
  form->MemoMain->SetText("text");
  dialogs.answerFileDialog(first);
  form->MSaveAs->trigger();
  EXPECT_EQ(readBytes(first), "text");
  dialogs.answerFileDialog(second);
  form->MSaveAs->trigger();
  // Index 0 is the first Save as and index 1 the second, as the record is not cleared between
  // them.
  EXPECT_EQ(dialogs.shown().at(1).text, first);  // the dialog starts from the last name
  EXPECT_EQ(readBytes(second), "text");
  EXPECT_EQ(currentName(), second);
  EXPECT_FALSE(FileChanged);
  // Save as onto the open file simply overwrites it.
  form->MemoMain->SetText("again");
  dialogs.answerFileDialog(second);
  form->MSaveAs->trigger();
  EXPECT_EQ(readBytes(second), "again");
}

TEST_F(DocumentTest, FailedSavesReportTheErrorAndKeepFlagAndNames) {
  const QString good = path("good.txt");
  writeBytes(good, "old");
  open(good);
  form->MemoMain->SetText("new");
  // The folders do not exist, so the file cannot be created.
  const QString bad = path("no/such/folder/x.txt");

  dialogs.answerFileDialog(bad);
  form->MSaveAs->trigger();
  // Stops the test here if no message came, since first() below must not be called on an empty
  // list.
  ASSERT_EQ(dialogs.messages().size(), 1);
  EXPECT_TRUE(dialogs.messages().first().startsWith(
      QStringLiteral("Cannot create file \"%1\". ").arg(QDir::toNativeSeparators(bad))))
      << dialogs.messages().first().toStdString();
  EXPECT_TRUE(dialogs.messages().first().endsWith(QLatin1Char('.')));
  EXPECT_EQ(dialogs.count(ShownBox::Error), 1);
  EXPECT_TRUE(FileChanged);
  // A failed Save as must not take over the name, or the next Save would go to the bad path.
  EXPECT_EQ(currentName(), good);

  // Makes the bad path current, so that the plain Save fails as well, without a file dialog.
  form->OpenDialog->SetFileName(bad);
  dialogs.clear();
  form->MSave->trigger();
  EXPECT_EQ(dialogs.count(ShownBox::Error), 1);
  EXPECT_TRUE(FileChanged);
  EXPECT_EQ(readBytes(good), "old");
}

TEST_F(DocumentTest, EmptyDocumentIsWrittenAsZeroBytes) {
  const QString file = path("empty.txt");
  // The nine bytes already there show that saving truncates the file and does not merely write
  // nothing to it.
  writeBytes(file, "something");
  form->MemoMain->SetText("x");
  form->MemoMain->SetText("");
  dialogs.answerFileDialog(file);
  form->MSaveAs->trigger();
  EXPECT_EQ(QFileInfo(file).size(), 0);
}

// Moves the file's modification time by seconds, as a program that sets it would.
void shiftModificationTime(const QString &file, int seconds) {
  struct stat st {};
  // A failed ASSERT returns from this helper only, which is why it is void; the calling test runs
  // on with the failure recorded.
  ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
  // utimensat sets both times in one call, access time first. It is passed back as read, and the
  // nanoseconds of the modification time are kept.
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0), 0);
}

// A file changed by another program after Open is not written over without a question: No
// leaves the file, the text and the flag as they were; Yes writes; after that the program's
// own write is what it knows, and the next Save asks nothing.
TEST_F(DocumentTest, SaveAsksBeforeWritingOverAFileChangedByAnotherProgram) {
  const struct Case {
    const char *what;
    std::function<void(const QString &)> change;
    // True when the file is absent while Open runs, so that its mere appearance is the change.
    bool missingAtOpen;
  } cases[] = {
      {"a line appended", [](const QString &f) { writeBytes(f, readBytes(f) + "appended\r\n"); }, false},
      {"rewritten with as many bytes",
       [](const QString &f) {
         // Ten bytes, as many as "old text\r\n", so the size gives nothing away. The shift below
         // makes the times differ even if both writes fall within one tick of the file system's
         // clock.
         writeBytes(f, "OLD TEXT\r\n");
         shiftModificationTime(f, 10);
       },
       false},
      {"replaced by another file of the same size and time",
       [](const QString &f) {
         // Here size, modification time and even the bytes match the file Open read. Save can
         // notice the swap only by something else, such as the inode number or the status change
         // time.
         struct stat st {};
         ASSERT_EQ(::stat(QFile::encodeName(f).constData(), &st), 0);
         writeBytes(f + ".other", "old text\r\n");
         const timespec times[2] = {st.st_atim, st.st_mtim};
         // Set after the write, which would move the times, and before the rename, which carries
         // them along with the file.
         ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(f + ".other").constData(), times, 0), 0);
         ASSERT_EQ(std::rename(QFile::encodeName(f + ".other").constData(), QFile::encodeName(f).constData()), 0);
       },
       false},
      {"made where Open found none", [](const QString &f) { writeBytes(f, "theirs\r\n"); }, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const QString file = path("doc.txt");
    // Every round uses the same name, so the file of the round before has to go.
    QFile::remove(file);
    if (!c.missingAtOpen) writeBytes(file, "old text\r\n");
    open(file);
    form->MemoMain->SetText("mine");
    c.change(file);
    const QByteArray theirs = readBytes(file);
    // Also drops the missing-file notice of the last case, which would break the check for no
    // messages below.
    dialogs.clear();

    dialogs.answerQuestion(mrNo);
    form->MSave->trigger();
    ASSERT_EQ(dialogs.count(ShownBox::Question), 1);
    EXPECT_EQ(dialogs.shown().back().text, kChangedOnDisk);
    EXPECT_EQ(dialogs.shown().back().type, mtWarning);
    EXPECT_EQ(dialogs.shown().back().buttons, mbYes | mbNo);
    EXPECT_TRUE(dialogs.messages().isEmpty());
    EXPECT_EQ(readBytes(file), theirs);
    EXPECT_TRUE(FileChanged);
    EXPECT_EQ(form->MemoMain->Text(), "mine");

    // After No the file still differs from what Open saw, so the same Save asks again.
    dialogs.answerQuestion(mrYes);
    form->MSave->trigger();
    EXPECT_EQ(readBytes(file), "mine");
    EXPECT_FALSE(FileChanged);

    dialogs.clear();
    form->MemoMain->SetText("mine again");
    form->MSave->trigger();
    EXPECT_EQ(dialogs.count(ShownBox::Question), 0);
    EXPECT_EQ(readBytes(file), "mine again");
  }
}

// The results saved onto the document's own file are this program's write, not another
// program's change: the next Save asks nothing. A change by another program after that
// still asks.
TEST_F(DocumentTest, ResultsSavedOntoTheDocumentsFileAreNoChangeByAnotherProgram) {
  const QString file = path("f.txt");
  form->MemoMain->SetText("document");
  dialogs.answerFileDialog(file);
  form->MSaveAs->trigger();
  ASSERT_EQ(readBytes(file), "document");
  form->MemoRes->SetText("results");
  dialogs.answerFileDialog(file);
  // N1 saves the result pane. The file now holds "results" while the document's pane still holds
  // "document".
  form->N1->trigger();
  ASSERT_EQ(readBytes(file), "results");

  form->MemoMain->SetText("document, edited");
  form->MSave->trigger();
  EXPECT_EQ(dialogs.count(ShownBox::Question), 0);
  EXPECT_EQ(readBytes(file), "document, edited");
  EXPECT_FALSE(FileChanged);

  form->MemoRes->SetText("results again");
  dialogs.answerFileDialog(file);
  form->N1->trigger();
  // The added text changes the size, so the change can be seen even when it falls within the same
  // clock tick as the write before it.
  writeBytes(file, readBytes(file) + " and theirs");
  form->MemoMain->SetText("document, edited again");
  dialogs.answerQuestion(mrNo);
  form->MSave->trigger();
  // Nothing was cleared since the start, so the one question belongs to this last Save.
  ASSERT_EQ(dialogs.count(ShownBox::Question), 1);
  EXPECT_EQ(dialogs.shown().back().text, kChangedOnDisk);
  EXPECT_EQ(readBytes(file), "results again and theirs");
}

// A file as Open left it, or gone since, is written without the question; No to it after
// Yes to the save question does not go on with New.
TEST_F(DocumentTest, SaveAsksNothingOfAnUnchangedOrRemovedFile) {
  const QString file = path("doc.txt");
  writeBytes(file, "old text");
  open(file);
  form->MemoMain->SetText("mine");
  form->MSave->trigger();
  EXPECT_EQ(readBytes(file), "mine");
  form->MemoMain->SetText("mine again");
  ASSERT_TRUE(QFile::remove(file));
  form->MSave->trigger();
  EXPECT_EQ(readBytes(file), "mine again");
  // Covers both saves above: over the file as Open left it, and after its removal.
  EXPECT_EQ(dialogs.count(ShownBox::Question), 0);

  form->MemoMain->SetText("unsaved");
  writeBytes(file, "theirs, longer");
  // Answers are used in the order they are queued. The other way round, No would go to the save
  // question and New would drop the text.
  dialogs.answerQuestion(mrYes);  // the save question of New
  dialogs.answerQuestion(mrNo);   // do not write over theirs
  form->MNew->trigger();
  EXPECT_EQ(form->MemoMain->Text(), "unsaved");
  EXPECT_TRUE(FileChanged);
  EXPECT_EQ(readBytes(file), "theirs, longer");
}

}  // namespace
