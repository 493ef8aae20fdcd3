// Save, Save as and "сохранить результаты" onto a name that is no writable regular file:
// the system's reason in the box, the file as it was, FileChanged and the names kept.
// And a writable file in a folder this user may not write into, which is written in place.
#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cstdlib>
#include <functional>

#include "document/filechanged.h"
#include "support/fixtures.h"
#include "support/unprivileged.h"

namespace {

using Command = SaveCommand;
const Command kCommands[] = {Command::Save, Command::SaveAs, Command::SaveResult};

const char *nameOf(Command c) {
  switch (c) {
    case Command::Save:
      return "Save";
    case Command::SaveAs:
      return "Save as";
    case Command::SaveResult:
      return "save results";
  }
  return "?";
}

QString createError(const QString &target, const QString &reason) {
  return QStringLiteral("Cannot create file \"%1\". %2.").arg(QDir::toNativeSeparators(target), reason);
}

struct stat statOf(const QString &p) {
  struct stat st {};
  if (::lstat(QFile::encodeName(p).constData(), &st) != 0) st.st_mode = 0;
  return st;
}

class BadSave : public WindowTest {
 protected:
  // Runs the command onto target over changed panes; true when no box was shown.
  bool save(Command command, const QString &target) {
    form->MemoMain->SetText("new document");
    form->MemoRes->SetText("new result");
    FileChanged = true;
    form->OpenDialog->SetFileName(command == Command::Save ? target : path("current.txt"));
    dialogs.clear();
    runSave(command, target);
    return dialogs.messages().isEmpty();
  }
  // The command fails with message and changes neither the file system nor the state.
  void expectRefused(Command command, const QString &target, const QString &message) {
    SCOPED_TRACE(std::string(nameOf(command)) + " onto " + target.toStdString());
    const struct stat before = statOf(target);
    const QStringList entries = QDir(QFileInfo(target).absolutePath()).entryList(QDir::AllEntries | QDir::System);
    EXPECT_FALSE(save(command, target));
    EXPECT_EQ(dialogs.messages(), QStringList{message});
    const struct stat after = statOf(target);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(QDir(QFileInfo(target).absolutePath()).entryList(QDir::AllEntries | QDir::System), entries);
    EXPECT_TRUE(FileChanged);
    EXPECT_EQ(form->OpenDialog->FileName(), command == Command::Save ? target : path("current.txt"));
  }
};

TEST_F(BadSave, FifoDeviceAndSocketAreRefusedAsNotRegularAndStayAsTheyAre) {
  const QString fifo = path("fifo.txt");
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0666), 0);
  const QString link = path("link.txt");
  ASSERT_TRUE(QFile::link(fifo, link));

  const QString socketPath = path("socket.txt");
  const int s = bindSocket(socketPath);
  ASSERT_GE(s, 0);

  // A device of our own (the null device's numbers) where this user may make one; else
  // /dev/null itself, which only root could replace by mistake.
  QString device = path("null.txt");
  if (::mknod(QFile::encodeName(device).constData(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    device = ::geteuid() != 0 ? QStringLiteral("/dev/null") : QString();
  }

  QStringList targets = {fifo, socketPath};
  if (!device.isEmpty()) targets << device;
  for (Command command : kCommands)
    for (const QString &target : targets) expectRefused(command, target, createError(target, "Not a regular file"));
  // Through a symbolic link the error names the link.
  for (Command command : kCommands) expectRefused(command, link, createError(link, "Not a regular file"));
  ::close(s);
  if (device.isEmpty()) GTEST_SKIP() << "root may not make a device here; /dev/null is not risked";
}

TEST_F(BadSave, TheSystemsReasonIsGiven) {
  ASSERT_TRUE(QDir().mkpath(path("folder.txt")));
  const struct {
    QString target, reason;
  } cases[] = {
      {path("folder.txt"), "Is a directory"},
      {path("missing/doc.txt"), "No such file or directory"},
      {path("folder.txt/missing/doc.txt"), "No such file or directory"},
  };
  for (Command command : kCommands)
    for (const auto &c : cases) expectRefused(command, c.target, createError(c.target, c.reason));
}

// Run as a user who may write neither into the folder nor into ro.txt, but into rw.txt
// (the outer test below starts it so).
TEST_F(BadSave, ChildUnwritableFolderAsThisUser) {
  const char *folderName = std::getenv("KVARNEL_LOCKED_FOLDER");
  if (!folderName) GTEST_SKIP() << "started by BadSaveUnprivileged.UnwritableFolder as an unprivileged user";
  const QString folder = QFile::decodeName(folderName);
  ASSERT_NE(::access(folderName, W_OK), 0) << "this user may write into " << folderName;
  const QString rw = folder + "/rw.txt", ro = folder + "/ro.txt", fresh = folder + "/new.txt";
  const QStringList entries = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System);

  for (Command command : kCommands) {
    expectRefused(command, ro, createError(ro, "Permission denied"));
    expectRefused(command, fresh, createError(fresh, "Permission denied"));
    EXPECT_FALSE(QFileInfo::exists(fresh));

    // The writable file is written in place: the same file, nothing made beside it.
    SCOPED_TRACE(nameOf(command));
    const ino_t inode = statOf(rw).st_ino;
    EXPECT_TRUE(save(command, rw)) << dialogs.messages().join(' ').toStdString();
    EXPECT_EQ(readBytes(rw), command == Command::SaveResult ? "new result" : "new document");
    EXPECT_EQ(statOf(rw).st_ino, inode);
    EXPECT_EQ(statOf(rw).st_mode & 07777, mode_t(0666));
    EXPECT_EQ(FileChanged, command == Command::SaveResult);
    writeBytes(rw, "old");
  }
  EXPECT_EQ(readBytes(ro), "read only");
  EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System), entries);
}

TEST(BadSaveUnprivileged, UnwritableFolder) {
  QTemporaryDir outer(QDir::tempPath() + "/kvarnel-locked-XXXXXX");
  ASSERT_TRUE(outer.isValid());
  ASSERT_EQ(::chmod(QFile::encodeName(outer.path()).constData(), 0755), 0);
  const QString folder = outer.filePath("locked");
  ASSERT_TRUE(QDir().mkpath(folder));
  writeBytes(folder + "/rw.txt", "old");
  writeBytes(folder + "/ro.txt", "read only");
  ASSERT_EQ(::chmod(QFile::encodeName(folder + "/rw.txt").constData(), 0666), 0);
  // As root the files and folder are root's, so nobody may write only into rw.txt; as
  // another user the permission bits keep the owner out.
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(QFile::encodeName(folder + "/ro.txt").constData(), root ? 0644 : 0444), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), root ? 0755 : 0555), 0);

  const UnprivilegedRun run =
      runTestUnprivileged(outer.path(), "BadSave.ChildUnwritableFolderAsThisUser", {{"KVARNEL_LOCKED_FOLDER", folder}});
  ::chmod(QFile::encodeName(folder).constData(), 0755);
  EXPECT_TRUE(passedOneTest(run)) << run.output.toStdString();
}

}  // namespace
