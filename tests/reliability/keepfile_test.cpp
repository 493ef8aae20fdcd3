// A save changes nothing of the file but its text: owner, group, the whole mode, extended
// attributes and ACLs, every hard link; a file of another user that this user may write is
// saved, also in a sticky folder. What cannot be saved is refused with the system's reason
// and left as it was.
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/exceptions.h"
#include "core/textwriter.h"
#include "support/fixtures.h"
#include "support/unprivileged.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

QByteArray native(const QString &p) { return QFile::encodeName(p); }

struct stat statOf(const QString &p) {
  struct stat st {};
  if (::lstat(native(p).constData(), &st) != 0) st.st_mode = 0;
  return st;
}

std::string attribute(const QString &p, const char *name) {
  char value[1024];
  const ssize_t n = ::getxattr(native(p).constData(), name, value, sizeof value);
  return n < 0 ? std::string("<none: ") + std::strerror(errno) + ">" : std::string(value, std::size_t(n));
}

// An access ACL as the system keeps it in system.posix_acl_access: the owner, the group,
// the mask and the others from mode, and one more user with read and write.
std::string aclWithUser(mode_t mode, uid_t user) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const std::uint32_t none = 0xFFFFFFFF;
  const Entry entries[] = {{0x01, std::uint16_t((mode >> 6) & 7), none},
                           {0x02, 6, user},
                           {0x04, std::uint16_t((mode >> 3) & 7), none},
                           {0x10, 6, none},
                           {0x20, std::uint16_t(mode & 7), none}};
  const std::uint32_t version = 2;
  std::string blob(reinterpret_cast<const char *>(&version), sizeof version);
  blob.append(reinterpret_cast<const char *>(entries), sizeof entries);
  return blob;
}

QStringList entriesOf(const QString &folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

template <class F>
QString messageOf(F &&f) {
  try {
    f();
  } catch (const Exception &e) {
    return e.Message();
  }
  return QStringLiteral("no error");
}

class SaveKeeps : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  QString path(const QString &name) const { return dir.filePath(name); }
  QTemporaryDir dir;
};

// As root, files of any owner and mode: the new file that replaces each takes all of it.
TEST_F(SaveKeeps, OwnerGroupModeAttributesAndAcls) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users and set-user bits";
  const struct Case {
    const char *what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool attributes;
  } cases[] = {
      {"nobody's 0660 file", kNobody, kNogroup, 0660, false},
      {"set-group and sticky bits, another group", 0, 50, 03664, false},
      {"set-user and set-group bits", kNobody, kNogroup, 06755, false},
      {"a user attribute and an ACL with one more user", kNobody, 0, 0660, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const QString file = path("doc.txt");
    writeBytes(file, "old text");
    ASSERT_EQ(::chown(native(file).constData(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(native(file).constData(), c.mode), 0);
    std::string acl, comment;
    if (c.attributes) {
      const std::string blob = aclWithUser(c.mode, 1234);
      ASSERT_EQ(::setxattr(native(file).constData(), "system.posix_acl_access", blob.data(), blob.size(), 0), 0)
          << std::strerror(errno);
      ASSERT_EQ(::setxattr(native(file).constData(), "user.comment", "kept", 4, 0), 0) << std::strerror(errno);
      acl = attribute(file, "system.posix_acl_access");
      comment = attribute(file, "user.comment");
    }
    const struct stat before = statOf(file);

    writeTextFile(file, "new text");

    EXPECT_EQ(readBytes(file), "new text");
    const struct stat after = statOf(file);
    EXPECT_EQ(after.st_uid, c.owner);
    EXPECT_EQ(after.st_gid, c.group);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    if (c.attributes) {
      EXPECT_EQ(attribute(file, "system.posix_acl_access"), acl);
      EXPECT_EQ(attribute(file, "user.comment"), comment);
    }
    EXPECT_EQ(entriesOf(dir.path()), QStringList{"doc.txt"});
    ASSERT_TRUE(QFile::remove(file));
  }
}

// Every name of a file with hard links, in this folder and in another, shows the new text;
// the file stays one file.
TEST_F(SaveKeeps, EveryHardLink) {
  ASSERT_TRUE(QDir(dir.path()).mkdir("other"));
  const QString file = path("doc.txt"), second = path("second.txt"), third = path("other/third.txt");
  writeBytes(file, "old text, longer than the new one");
  ASSERT_EQ(::link(native(file).constData(), native(second).constData()), 0);
  ASSERT_EQ(::link(native(file).constData(), native(third).constData()), 0);
  const struct stat before = statOf(file);

  writeTextFile(second, "new text");

  for (const QString &name : {file, second, third}) {
    SCOPED_TRACE(name.toStdString());
    EXPECT_EQ(readBytes(name), "new text");
    EXPECT_EQ(statOf(name).st_ino, before.st_ino);
    EXPECT_EQ(statOf(name).st_nlink, nlink_t(3));
  }
  EXPECT_EQ(entriesOf(dir.path()), QStringList({"doc.txt", "other", "second.txt"}));
  EXPECT_EQ(entriesOf(path("other")), QStringList{"third.txt"});
}

// A name as long as the file system takes is saved on both paths, though the save's own
// files beside it could not be named after it.
TEST_F(SaveKeeps, ALongestNameIsSavedOnBothPaths) {
  const QString file = path(QString(251, u'a') + ".txt");
  writeTextFile(file, "new file");
  writeTextFile(file, "replaced");
  EXPECT_EQ(readBytes(file), "replaced");
  ASSERT_EQ(::link(native(file).constData(), native(path("second.txt")).constData()), 0);
  writeTextFile(file, "in place");
  EXPECT_EQ(readBytes(path("second.txt")), "in place");
  EXPECT_EQ(entriesOf(dir.path()), QStringList({QFileInfo(file).fileName(), "second.txt"}));
}

// A loop of symbolic links, a name too long for the file system and an append-only file
// are refused with the system's reason, and nothing is made or changed.
TEST_F(SaveKeeps, WhatCannotBeSavedIsRefusedWithTheReason) {
  ASSERT_EQ(::symlink("loop2.txt", native(path("loop1.txt")).constData()), 0);
  ASSERT_EQ(::symlink("loop1.txt", native(path("loop2.txt")).constData()), 0);
  ASSERT_EQ(::symlink("self.txt", native(path("self.txt")).constData()), 0);
  ASSERT_EQ(::symlink("loop1.txt/doc.txt", native(path("through-loop.txt")).constData()), 0);
  const QString tooLong = path(QString(300, u'я') + ".txt");
  const QString appendOnly = path("append-only.txt");
  writeBytes(appendOnly, "old text");
  bool appendOnlySet = false;
  if (::geteuid() == 0) {
    const int fd = ::open(native(appendOnly).constData(), O_RDONLY);
    int flags = 0;
    appendOnlySet = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                    (flags |= FS_APPEND_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0) ::close(fd);
  }
  const struct {
    QString target, reason;
  } cases[] = {
      {path("loop1.txt"), "Too many levels of symbolic links"},
      {path("self.txt"), "Too many levels of symbolic links"},
      {path("through-loop.txt"), "Too many levels of symbolic links"},
      {path("loop1.txt/doc.txt"), "Too many levels of symbolic links"},
      {tooLong, "File name too long"},
      {appendOnly, "Operation not permitted"},
  };
  const QStringList entries = entriesOf(dir.path());
  for (const auto &c : cases) {
    if (c.target == appendOnly && !appendOnlySet) continue;
    SCOPED_TRACE(c.target.toStdString());
    EXPECT_EQ(messageOf([&] { writeTextFile(c.target, "new text"); }),
              QStringLiteral("Cannot create file \"%1\". %2").arg(c.target, c.reason));
    EXPECT_EQ(entriesOf(dir.path()), entries);
    EXPECT_TRUE(S_ISLNK(statOf(path("loop1.txt")).st_mode));
    EXPECT_TRUE(S_ISLNK(statOf(path("self.txt")).st_mode));
  }
  EXPECT_EQ(readBytes(appendOnly), "old text");
  if (appendOnlySet) {
    const int fd = ::open(native(appendOnly).constData(), O_RDONLY);
    int flags = 0;
    ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    flags &= ~FS_APPEND_FL;
    ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    ::close(fd);
  } else {
    GTEST_SKIP() << "an append-only file needs root and a file system that has the flag";
  }
}

// Run as an unprivileged user by the test below: root's files that this user may write, one
// in a sticky folder (as /tmp), one through its group. A new file could be given neither
// owner, and in the sticky folder not even replace the old one, so both are written in place.
TEST(SaveKeepsForeignFile, ChildAsThisUser) {
  const char *folderName = std::getenv("KVARNEL_FOREIGN_FOLDER");
  if (!folderName) GTEST_SKIP() << "started by SaveKeepsUnprivileged.ForeignFiles as an unprivileged user";
  const QString folder = QFile::decodeName(folderName);
  ASSERT_NE(::geteuid(), uid_t(0));
  const struct {
    QString file;
    gid_t group;
    mode_t mode;
  } cases[] = {{folder + "/sticky/theirs.txt", 0, 0666}, {folder + "/shared/group.txt", kNogroup, 0664}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file.toStdString());
    const QString parent = QFileInfo(c.file).absolutePath();
    const ino_t inode = statOf(c.file).st_ino;
    EXPECT_EQ(messageOf([&] { writeTextFile(c.file, "new text"); }), "no error");
    EXPECT_EQ(readBytes(c.file), "new text");
    const struct stat after = statOf(c.file);
    EXPECT_EQ(after.st_ino, inode);
    EXPECT_EQ(after.st_uid, uid_t(0));
    EXPECT_EQ(after.st_gid, c.group);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(entriesOf(parent), QStringList{QFileInfo(c.file).fileName()});
  }
}

TEST(SaveKeepsUnprivileged, ForeignFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  QTemporaryDir outer(QDir::tempPath() + "/kvarnel-foreign-XXXXXX");
  ASSERT_TRUE(outer.isValid());
  ASSERT_EQ(::chmod(native(outer.path()).constData(), 0755), 0);
  ASSERT_TRUE(QDir(outer.path()).mkdir("sticky"));
  ASSERT_TRUE(QDir(outer.path()).mkdir("shared"));
  ASSERT_EQ(::chmod(native(outer.filePath("sticky")).constData(), 01777), 0);
  ASSERT_EQ(::chmod(native(outer.filePath("shared")).constData(), 0777), 0);
  const QString theirs = outer.filePath("sticky/theirs.txt"), group = outer.filePath("shared/group.txt");
  writeBytes(theirs, "old text");
  writeBytes(group, "old text");
  ASSERT_EQ(::chmod(native(theirs).constData(), 0666), 0);
  ASSERT_EQ(::chown(native(group).constData(), 0, kNogroup), 0);
  ASSERT_EQ(::chmod(native(group).constData(), 0664), 0);

  const UnprivilegedRun run = runTestUnprivileged(outer.path(), "SaveKeepsForeignFile.ChildAsThisUser",
                                                  {{"KVARNEL_FOREIGN_FOLDER", outer.path()}});
  EXPECT_TRUE(passedOneTest(run)) << run.output.toStdString();
}

}  // namespace
