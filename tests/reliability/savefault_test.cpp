// A save that fails (a file-size limit, a full file system, a flush that the disk fails)
// shows the system's reason, leaves the target as it was and nothing beside it, keeps
// FileChanged and the names, and the program goes on: the same command works once the fault
// is gone. Each on both paths: a new file that replaces the target, and the target written
// in place (a file with a second name).
#include <QDir>
#include <QTemporaryDir>

#include <sys/mount.h>
#include <sys/resource.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>

#include "core/textwriter.h"
#include "document/filechanged.h"
#include "support/fixtures.h"

namespace {

const QByteArray kOld = "old content\r\n";
// Larger than the room a fault leaves.
QByteArray bigText() {
  QByteArray text;
  for (int i = 0; text.size() < 3 * 1024 * 1024; ++i) text += "line " + QByteArray::number(i) + " of the new text\r\n";
  return text;
}

using Command = SaveCommand;

// How the save fails: a file-size limit below the text, a full tmpfs, a flush of the new
// text that the disk fails, a flush of the folder once the new file is in place.
enum class Fault { FileSizeLimit, FullTmpfs, FailedFlush, FailedFolderFlush };

// The reason each fault gives.
QString reasonOf(Fault fault) {
  switch (fault) {
    case Fault::FileSizeLimit:
      return QStringLiteral("File too large");
    case Fault::FullTmpfs:
      return QStringLiteral("No space left on device");
    case Fault::FailedFlush:
    case Fault::FailedFolderFlush:
      break;
  }
  return QStringLiteral("Input/output error");
}

// The command, the fault, and whether the target has a second name (so it is written in
// place).
class SaveFault : public WindowTest, public ::testing::WithParamInterface<std::tuple<Command, Fault, bool>> {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    folder = dir.filePath("target");
    ASSERT_TRUE(QDir().mkpath(folder));
    if (fault() == Fault::FullTmpfs) {
      // A small file system of its own, where the machine allows mounting one.
      if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
      }
      mounted = true;
    }
    target = QDir(folder).filePath("doc.txt");
    writeBytes(target, kOld);
    if (linked()) {
      ASSERT_EQ(::link(QFile::encodeName(target).constData(), QFile::encodeName(otherName()).constData()), 0);
    }
  }
  void TearDown() override {
    if (mounted) ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
    WindowTest::TearDown();
  }
  Fault fault() const { return std::get<1>(GetParam()); }
  bool linked() const { return std::get<2>(GetParam()); }
  QString otherName() const { return QDir(folder).filePath("other-name.txt"); }

  // Runs f under the fault: a file-size limit below the text (the signal ignored), the
  // full tmpfs, which needs nothing more, or a failing flush.
  void underFault(const std::function<void()> &f) {
    switch (fault()) {
      case Fault::FullTmpfs:
        return f();
      case Fault::FailedFlush:
      case Fault::FailedFolderFlush: {
        const FlushPoint point = fault() == Fault::FailedFlush ? FlushPoint::Text : FlushPoint::Folder;
        setFlushFailureForTesting(point, EIO);
        f();
        setFlushFailureForTesting(point, 0);
        return;
      }
      case Fault::FileSizeLimit:
        break;
    }
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 1024 * 1024;
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    f();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
  }
  QStringList othersInFolder() const {
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.removeAll("doc.txt");
    names.removeAll("other-name.txt");
    return names;
  }

  QString folder, target;
  bool mounted = false;
};

TEST_P(SaveFault, ShowsTheReasonAndKeepsTargetFlagAndNames) {
  const Command command = std::get<0>(GetParam());
  const QByteArray text = bigText();
  if (command == Command::Save) {
    // Save writes to the current document's file without a dialog.
    dialogs.answerFileDialog(target);
    form->MOpen->trigger();
    ASSERT_EQ(form->MemoMain->Text(), kOld);
  }
  const QString openName = form->OpenDialog->FileName();
  if (command == Command::SaveResult) {
    form->MemoRes->SetText(text);
  } else {
    form->MemoMain->SetText(text);
  }
  ASSERT_TRUE(FileChanged);
  dialogs.clear();

  underFault([&] { runSave(command, target); });

  EXPECT_EQ(dialogs.messages(),
            QStringList{QStringLiteral("Cannot create file \"%1\". %2.").arg(target, reasonOf(fault()))});
  EXPECT_EQ(dialogs.count(ShownBox::Error), 1);
  // A failed flush of the folder comes once the new file has replaced the old: the save
  // is not known to last, so it counts as failed, but the new text is there.
  EXPECT_EQ(readBytes(target), fault() == Fault::FailedFolderFlush ? text : kOld);
  if (linked()) {
    EXPECT_EQ(readBytes(otherName()), kOld);
  }
  EXPECT_TRUE(othersInFolder().isEmpty()) << othersInFolder().join(u' ').toStdString();
  EXPECT_TRUE(FileChanged);
  EXPECT_EQ(form->OpenDialog->FileName(), openName);
  EXPECT_EQ(form->MemoMain->Text(), command == Command::SaveResult ? QByteArray() : text);

  // The program goes on: without the fault the same command writes the text.
  if (mounted) {
    ASSERT_EQ(
        ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=16m"),
        0)
        << std::strerror(errno);
  }
  dialogs.clear();
  runSave(command, target);
  EXPECT_TRUE(dialogs.messages().isEmpty()) << dialogs.messages().join(u' ').toStdString();
  EXPECT_EQ(readBytes(target), text);
  if (linked()) {
    EXPECT_EQ(readBytes(otherName()), text);
  }
  EXPECT_TRUE(othersInFolder().isEmpty());
  EXPECT_EQ(FileChanged, command == Command::SaveResult);
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<Command, Fault, bool>> &info) {
  const char *commands[] = {"Save", "SaveAs", "SaveResult"};
  const char *faults[] = {"OverFileSizeLimit", "OnFullTmpfs", "WithFailedFlush", "WithFailedFolderFlush"};
  return std::string(commands[int(std::get<0>(info.param))]) + faults[int(std::get<1>(info.param))] +
         (std::get<2>(info.param) ? "InPlace" : "");
}

const auto kCommands = ::testing::Values(Command::Save, Command::SaveAs, Command::SaveResult);

INSTANTIATE_TEST_SUITE_P(Faults, SaveFault,
                         ::testing::Combine(kCommands,
                                            ::testing::Values(Fault::FileSizeLimit, Fault::FullTmpfs,
                                                              Fault::FailedFlush, Fault::FailedFolderFlush),
                                            ::testing::Values(false)),
                         caseName);
// The in-place path replaces nothing, so it has no folder flush that could fail after it.
INSTANTIATE_TEST_SUITE_P(
    FaultsInPlace, SaveFault,
    ::testing::Combine(kCommands, ::testing::Values(Fault::FileSizeLimit, Fault::FullTmpfs, Fault::FailedFlush),
                       ::testing::Values(true)),
    caseName);

}  // namespace
