// A save that runs out of room (a file-size limit, a full file system) shows the write
// error, leaves the target as it was and no temporary file beside it, keeps FileChanged
// and the names, and the program goes on: the same command works once there is room.
#include <QDir>
#include <QTemporaryDir>

#include <sys/mount.h>
#include <sys/resource.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>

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

// The command, and whether the room runs out on a full tmpfs (true) or under a file-size
// limit (false).
class SaveFault : public WindowTest, public ::testing::WithParamInterface<std::tuple<Command, bool>> {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    folder = dir.filePath("target");
    ASSERT_TRUE(QDir().mkpath(folder));
    if (std::get<1>(GetParam())) {
      // A small file system of its own, where the machine allows mounting one.
      if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
      }
      mounted = true;
    }
    target = QDir(folder).filePath("doc.txt");
    writeBytes(target, kOld);
  }
  void TearDown() override {
    if (mounted) ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
    WindowTest::TearDown();
  }
  // Runs f under the fault: a file-size limit below the text (the signal ignored), or
  // the full tmpfs, which needs nothing more.
  void underFault(const std::function<void()> &f) {
    if (mounted) return f();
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
    return names;
  }

  QString folder, target;
  bool mounted = false;
};

TEST_P(SaveFault, ShowsTheWriteErrorAndKeepsTargetFlagAndNames) {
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

  EXPECT_EQ(dialogs.messages(), QStringList{QStringLiteral("Stream write error.")});
  EXPECT_EQ(dialogs.count(ShownBox::Error), 1);
  EXPECT_EQ(readBytes(target), kOld);
  EXPECT_TRUE(othersInFolder().isEmpty()) << othersInFolder().join(u' ').toStdString();
  EXPECT_TRUE(FileChanged);
  EXPECT_EQ(form->OpenDialog->FileName(), openName);
  EXPECT_EQ(form->MemoMain->Text(), command == Command::SaveResult ? QByteArray() : text);

  // The program goes on: with room again the same command writes the text.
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
  EXPECT_TRUE(othersInFolder().isEmpty());
  EXPECT_EQ(FileChanged, command == Command::SaveResult);
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<Command, bool>> &info) {
  const char *names[] = {"Save", "SaveAs", "SaveResult"};
  return std::string(names[int(std::get<0>(info.param))]) +
         (std::get<1>(info.param) ? "OnFullTmpfs" : "OverFileSizeLimit");
}

INSTANTIATE_TEST_SUITE_P(Faults, SaveFault,
                         ::testing::Combine(::testing::Values(Command::Save, Command::SaveAs, Command::SaveResult),
                                            ::testing::Bool()),
                         caseName);

}  // namespace
