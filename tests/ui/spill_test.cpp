// A paste or drop larger than memory should hold (the bound set low here) is held in an
// unnamed temporary file that the pane's blocks and its history read: the text, its undo
// and redo, its copy and its save are those of the same edit held in memory; nothing of the
// file is seen in its folder, and it goes once nothing reads it; a file that cannot take the
// text (a full disk) is said, and nothing changes.
#include <sys/mount.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QKeyEvent>
#include <QMimeData>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/spilledfiles.h"
#include "core/filesource.h"
#include "core/spillfile.h"
#include "core/textbuffer.h"
#include "document/filechanged.h"
#include "platform/longwork.h"
#include "platform/memo.h"
#include "platform/memoclipboard.h"
#include "processing/filterresult.h"
#include "support/fixtures.h"

namespace {

using namespace std::chrono_literals;

// Text from another program past size units: LF breaks, a CR alone, Cyrillic, a character
// the code page lacks.
QString longText(qsizetype size, const QString &mark) {
  const QString line = QStringLiteral("кот %1\n中 €\r").arg(mark);
  QString text;
  while (text.size() < size) text += line;
  return text;
}

const qsizetype kLong = qsizetype(kLongTransfer) + 4096;

class PaneSpill : public ::testing::Test {
 protected:
  PaneSpill() {
    setLongWorkBoxDelay(0ms);
    memo.resize(400, 300);  // not shown: see PaneWork
    folder = dir.filePath(QStringLiteral("spill"));
    QDir().mkpath(folder);
    setSpillFolderForTesting(folder);
  }
  ~PaneSpill() override {
    setLongWorkBoxDelay(savedDelay);
    setSpillFolderForTesting(QString());
    setSpillWriteFailureForTesting(0);
    setDiskThresholdForTesting(-1);
  }
  // Ctrl+V as the window system gives it: an error is the application's to report.
  void paste() {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, QStringLiteral("\x16"));
    QApplication::sendEvent(&memo, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_V, Qt::ControlModifier, QStringLiteral("\x16"));
    QApplication::sendEvent(&memo, &release);
  }
  void drop(const QString &text, TextPos pos) { dropText(memo, text, pos); }

  std::chrono::milliseconds savedDelay = longWorkBoxDelay();
  QTemporaryDir dir;
  QString folder;
  ScriptedDialogs dialogs;
  TMemo memo;
};

TEST_F(PaneSpill, APasteOrDropHeldOnDiskIsTheOneHeldInMemory) {
  const QString pasted = longText(kLong, QStringLiteral("вставка"));
  const QString dropped = longText(kLong, QStringLiteral("бросок"));
  for (const TextEncoding encoding : {TextEncoding::Windows1251, TextEncoding::Utf8}) {
    // What the user gets: the text after each step, the caret, the copy of all and the save.
    const auto observe = [&](bool spilled) {
      SCOPED_TRACE(spilled ? "held on disk" : "held in memory");
      setDiskThresholdForTesting(spilled ? 0 : -1);
      std::vector<QByteArray> seen;
      const auto look = [&] {
        seen.push_back(memo.Text());
        seen.push_back(QByteArray::number(memo.Caret()));
        EXPECT_EQ(memo.Buffer().checkInvariants(), "");
        EXPECT_EQ(namesIn(folder), QStringList());
      };
      memo.SetEncoding(encoding);
      memo.SetText("начало\r\nсередина\r\nконец");
      memo.SetSelection(3, 12);  // a selection across a line break, replaced
      QApplication::clipboard()->setText(pasted);
      paste();
      look();
      // Held: the paste's text and the selection it replaced.
      EXPECT_EQ(filesHeldIn(folder) > 0, spilled);
      memo.SetSelection(5, 5);  // the view shows where the drop goes
      drop(dropped, 5);
      look();
      memo.Undo();
      look();
      memo.Undo();
      look();
      memo.Redo();
      look();
      memo.Redo();
      look();
      memo.SelectAll();
      memo.Copy();
      seen.push_back(QApplication::clipboard()->mimeData()->data(kPaneBytesMime));
      // The filter over it (held on disk too, where the result is large).
      {
        const std::shared_ptr<const TextOriginal> filtered =
            filteredLines(memo.Buffer(), encodeForPane(QStringLiteral("вставка"), encoding));
        seen.emplace_back(filtered->data(), qsizetype(filtered->size()));
      }
      const QString saved = dir.filePath(QStringLiteral("saved.txt"));
      memo.Lines->SaveToFile(saved);
      seen.push_back(readBytes(saved));
      // Typed into the middle of the paste and undone: the same bytes again.
      memo.SetSelection(kLong, kLong);
      typeText(&memo, QStringLiteral("ж"));
      look();
      memo.Undo();
      look();
      EXPECT_EQ(dialogs.messages(), QStringList());
      // A new text, and with it a new history: nothing reads the files any more.
      memo.SetText("");
      EXPECT_EQ(filesHeldIn(folder), 0);
      return seen;
    };
    const std::vector<QByteArray> inMemory = observe(false);
    const std::vector<QByteArray> onDisk = observe(true);
    ASSERT_EQ(inMemory.size(), onDisk.size());
    for (std::size_t i = 0; i < inMemory.size(); ++i) EXPECT_TRUE(inMemory[i] == onDisk[i]) << "differ at " << i;
  }
}

TEST_F(PaneSpill, AFileThatCannotTakeThePasteChangesNothing) {
  setDiskThresholdForTesting(0);
  const QString text = longText(kLong, QStringLiteral("x"));
  // A write that fails as on a full disk; a full file system where one can be mounted.
  const bool mounted =
      ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") == 0;
  for (const bool failing : {true, false}) {
    if (!failing && !mounted) {
      std::printf("no tmpfs mounted here (%s): only the failing write is tried\n", std::strerror(errno));
      continue;
    }
    SCOPED_TRACE(failing ? "a write that fails" : "a full file system");
    setSpillWriteFailureForTesting(failing ? ENOSPC : 0);
    dialogs.clear();
    memo.SetText("abc\r\ndef");
    memo.SetSelection(1, 2);
    typeText(&memo, QStringLiteral("q"));
    memo.SetSelection(2, 5);
    QApplication::clipboard()->setText(text);
    paste();
    drop(text, 1);
    ASSERT_EQ(dialogs.messages().size(), 2);
    for (const QString &message : dialogs.messages())
      EXPECT_TRUE(message.contains(QStringLiteral("No space left on device"))) << message.toStdString();
    EXPECT_EQ(memo.Text(), "aqc\r\ndef");
    EXPECT_EQ(memo.Anchor(), 2);
    EXPECT_EQ(memo.Caret(), 5);
    EXPECT_TRUE(QApplication::clipboard()->text() == text);
    memo.Undo();
    EXPECT_EQ(memo.Text(), "abc\r\ndef");
    EXPECT_FALSE(memo.CanUndo());
    EXPECT_EQ(filesHeldIn(folder), 0);
    EXPECT_EQ(namesIn(folder), QStringList());
  }
  setSpillWriteFailureForTesting(0);
  if (mounted) ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
}

// "ОК" whose result is held on disk gives the pane what it gives held in memory, and
// "сохранить результаты" saves those bytes; a file that cannot take the result is said, and
// the result pane and the changed flag stay as they were.
class ResultOnDisk : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    folder = path(QStringLiteral("spill"));
    QDir().mkpath(folder);
    setSpillFolderForTesting(folder);
  }
  void TearDown() override {
    setSpillFolderForTesting(QString());
    setSpillWriteFailureForTesting(0);
    setDiskThresholdForTesting(-1);
    setFilterWindowForTesting(0);
    WindowTest::TearDown();
  }
  void filter(const QString &word) {
    form->EditMain->setText(word);
    form->ButtonOKClick(form->ButtonOK);
  }
  QString folder;
};

TEST_F(ResultOnDisk, ItIsTheResultHeldInMemoryAndAFullDiskChangesNothing) {
  QByteArray document;
  for (int i = 0; i < 3000; ++i) document += QByteArray(i % 3 ? "кот " : "пёс ") + QByteArray::number(i) + "\r\n";
  form->MemoMain->SetEncoding(TextEncoding::Utf8);
  form->MemoMain->SetText(document);
  filter(QStringLiteral("кот"));
  const QByteArray inMemory = form->MemoRes->Text();
  ASSERT_FALSE(inMemory.isEmpty());
  EXPECT_EQ(filesHeldIn(folder), 0);

  setDiskThresholdForTesting(0);
  setFilterWindowForTesting(1000);
  form->MemoRes->SetText("old\r\n");
  FileChanged = false;
  setSpillWriteFailureForTesting(ENOSPC);
  filter(QStringLiteral("кот"));
  ASSERT_EQ(dialogs.messages().size(), 1);
  EXPECT_TRUE(dialogs.messages()[0].contains(QStringLiteral("No space left on device")))
      << dialogs.messages()[0].toStdString();
  EXPECT_EQ(form->MemoRes->Text(), "old\r\n");
  EXPECT_FALSE(FileChanged);
  EXPECT_EQ(filesHeldIn(folder), 0);

  setSpillWriteFailureForTesting(0);
  dialogs.clear();
  filter(QStringLiteral("кот"));
  EXPECT_EQ(dialogs.messages(), QStringList());
  EXPECT_TRUE(form->MemoRes->Text() == inMemory);
  EXPECT_EQ(form->MemoRes->Buffer().checkInvariants(), "");
  EXPECT_EQ(filesHeldIn(folder), 1);
  EXPECT_EQ(namesIn(folder), QStringList());
  runSave(SaveCommand::SaveResult, path(QStringLiteral("result.txt")));
  EXPECT_TRUE(readBytes(path(QStringLiteral("result.txt"))) == inMemory);
  form->MemoRes->SetText("");
  EXPECT_EQ(filesHeldIn(folder), 0);
}

}  // namespace
