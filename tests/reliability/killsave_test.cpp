// A save killed at any point leaves the target as it was or as it was being saved, never
// a mix or a cut. The child (kill_saver) stops itself at a point chosen by how far its
// save has got: before it, once its temporary file holds a chosen number of bytes, or once
// it is through. Stopped, the folder is looked at; then the child is killed with SIGKILL
// and the folder looked at again.
//
// Nothing cleans up after a killed save. Where the system makes unnamed temporary files
// (O_TMPFILE), a killed save leaves nothing behind; where it refuses them, the save's
// temporary file is named "<name>.XXXXXX" from the start and a killed save leaves that one
// file, holding the bytes written before the kill.
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "core/textfile.h"
#include "core/textwriter.h"
#include "killcontent.h"

extern char **environ;

namespace {

constexpr std::size_t kDocumentSize = 20u * 1000 * 1000;

std::string readAll(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<unreadable>";
  const QByteArray b = f.readAll();
  return std::string(b.constData(), std::size_t(b.size()));
}

// The files in dir other than the target.
QStringList othersIn(const QDir &dir, const QString &target) {
  QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  names.removeAll(target);
  return names;
}

// The size of the file in folder, other than target, that process pid holds open (its
// temporary file, named or not), or -1 when it holds none.
qint64 openTemporarySize(pid_t pid, const QString &folder, const QString &target) {
  const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
  for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
    const QString link = QFileInfo(fds.filePath(fd)).symLinkTarget();
    if (!link.startsWith(folder + u'/') || link == target) continue;
    struct stat st {};
    if (::stat(QFile::encodeName(fds.filePath(fd)).constData(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_size;
  }
  return -1;
}

nlink_t statOfLinks(const QString &path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_nlink : 0;
}

bool systemMakesUnnamedFiles(const QString &folder) {
  const int fd = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A child that saves variant over target and stops itself at stop ("before", "after" or
// a byte count of its temporary file).
struct Saver {
  pid_t pid = -1;

  // The child is KILL_SAVER_PATH, or program run through the command before it (such as
  // setpriv with its options).
  Saver(const QString &target, char variant, const std::string &stop, bool named,
        const std::vector<std::string> &before = {}, const std::string &program = KILL_SAVER_PATH) {
    std::vector<std::string> args = before;
    args.push_back(program);
    args.push_back(QFile::encodeName(target).toStdString());
    args.push_back(std::string(1, variant));
    args.push_back(std::to_string(kDocumentSize));
    args.push_back(stop);
    if (named) args.push_back("named");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  // True once the child has stopped itself; false when it ended instead.
  bool waitStopped() const {
    int status = 0;
    return ::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
  }
  // Kills the stopped child; true when SIGKILL is what ended it.
  bool kill() const {
    ::kill(pid, SIGKILL);
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
};

// Where a save is stopped and killed.
struct KillPoint {
  std::string stop;  // "before", "after" or the bytes of its temporary file
  qint64 written;    // those bytes, or -1 when no temporary file is open
  bool committed;    // the target is the new content
};

// Before the save; at 0 and 1 bytes; at every sixteenth of the document and halfway
// between; one byte short; written and flushed, before the replace; after the save.
std::vector<KillPoint> killPoints() {
  std::vector<KillPoint> points{{"before", -1, false}};
  std::vector<qint64> sizes{0, 1};
  for (int i = 2; i < 32; ++i) sizes.push_back(qint64(kDocumentSize) * i / 32);
  sizes.push_back(qint64(kDocumentSize) - 1);
  for (const qint64 n : sizes) points.push_back({std::to_string(n), n, false});
  points.push_back({"commit", qint64(kDocumentSize), false});
  points.push_back({"after", -1, true});
  return points;
}

class KillWhileSaving : public ::testing::TestWithParam<bool> {};

TEST_P(KillWhileSaving, TargetIsOldOrNewAndOnlyANamedTemporaryIsLeft) {
  const bool named = GetParam();
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  QDir dir(tmp.path());
  const QString name = QStringLiteral("doc.txt");
  const QString target = dir.filePath(name);
  const std::string a = killTestContent('A', kDocumentSize);
  const std::string b = killTestContent('B', kDocumentSize);
  ASSERT_EQ(a.size(), kDocumentSize);
  ASSERT_EQ(b.size(), kDocumentSize);
  writeTextFile(target, a);
  // Without unnamed files a killed save leaves its named temporary; with them, nothing.
  const bool unnamed = !named && systemMakesUnnamedFiles(dir.path());
  static const QRegularExpression tempName(QStringLiteral("^doc\\.txt\\.[A-Za-z0-9]{6}$"));

  int kills = 0, old = 0, fresh = 0, corrupt = 0, leftovers = 0;
  char current = 'A';
  for (const KillPoint &point : killPoints()) {
    SCOPED_TRACE("stopped at " + point.stop);
    const char next = current == 'A' ? 'B' : 'A';
    const std::string &before = current == 'A' ? a : b;
    const std::string &saved = next == 'A' ? a : b;
    Saver saver(target, next, point.stop, named);
    ASSERT_GT(saver.pid, 0);
    ASSERT_TRUE(saver.waitStopped()) << "the child ended before its stop";

    // Stopped: the save is as far as chosen, the target not yet replaced (or replaced
    // once the save is through).
    EXPECT_EQ(openTemporarySize(saver.pid, dir.path(), target), point.written);
    EXPECT_TRUE(readAll(target) == (point.committed ? saved : before));

    ASSERT_TRUE(saver.kill());
    ++kills;
    const std::string now = readAll(target);
    if (now == before) {
      ++old;
    } else if (now == saved) {
      ++fresh;
      current = next;
    } else {
      ++corrupt;
      writeTextFile(target, a);  // the next round starts from a known content
      current = 'A';
    }
    EXPECT_EQ(now == saved, point.committed);

    // What the killed save left: its named temporary, with the bytes written before
    // the kill, when it had one; nothing otherwise.
    const QStringList others = othersIn(dir, name);
    leftovers += int(others.size());
    if (unnamed || point.written < 0) {
      EXPECT_TRUE(others.isEmpty()) << others.join(u' ').toStdString();
    } else {
      ASSERT_EQ(others.size(), 1) << others.join(u' ').toStdString();
      EXPECT_TRUE(tempName.match(others.first()).hasMatch()) << others.first().toStdString();
      const std::string partial = readAll(dir.filePath(others.first()));
      EXPECT_TRUE(partial == saved.substr(0, std::size_t(point.written))) << partial.size() << " bytes";
      // Nothing removes it but the user; here, the test.
      ASSERT_TRUE(dir.remove(others.first()));
    }
  }

  std::printf("%s temporaries: kills %d, old %d, new %d, corrupt %d, leftovers %d\n", unnamed ? "unnamed" : "named",
              kills, old, fresh, corrupt, leftovers);
  EXPECT_EQ(corrupt, 0);
  // Every kill before the commit leaves the old content, the one after it the new.
  EXPECT_EQ(old, kills - 1);
  EXPECT_EQ(fresh, 1);
  if (unnamed) {
    EXPECT_EQ(leftovers, 0);
  }
}

// The in-place path (here for a file with a second name): a kill before the copy of the old
// text is complete leaves the file as it was and, where unnamed files are made, nothing
// beside it (else the partial copy); a kill while the new text is written, or before the
// complete copy is removed, leaves that copy beside the file, "doc.txt~XXXXXX", holding the
// old text byte for byte, from which the file can be mended.
struct InPlacePoint {
  std::string stop;  // "before", "after", "commit", "backup:N" or "write:N"
  qint64 copied;     // the bytes of the copy of the old text, or -1 when there is none
  qint64 written;    // the bytes of the new text in the file so far
};

std::vector<InPlacePoint> inPlacePoints() {
  const qint64 size = qint64(kDocumentSize);
  std::vector<InPlacePoint> points{{"before", -1, 0}};
  std::vector<qint64> sizes{0, 1};
  for (int i = 1; i < 8; ++i) sizes.push_back(size * i / 8);
  sizes.push_back(size - 1);
  for (const qint64 n : sizes) points.push_back({"backup:" + std::to_string(n), n, 0});
  for (const qint64 n : sizes) points.push_back({"write:" + std::to_string(n), size, n});
  points.push_back({"commit", size, size});
  points.push_back({"after", -1, size});
  return points;
}

class KillWhileSavingInPlace : public ::testing::TestWithParam<bool> {};

TEST_P(KillWhileSavingInPlace, TargetIsOldOrNewOrTheOldTextIsBesideIt) {
  const bool named = GetParam();
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  QDir dir(tmp.path());
  const QString name = QStringLiteral("doc.txt");
  const QString target = dir.filePath(name);
  const QString second = dir.filePath(QStringLiteral("second-name.txt"));
  const std::string a = killTestContent('A', kDocumentSize);
  const std::string b = killTestContent('B', kDocumentSize);
  writeTextFile(target, a);
  ASSERT_EQ(::link(QFile::encodeName(target).constData(), QFile::encodeName(second).constData()), 0);
  const bool unnamed = !named && systemMakesUnnamedFiles(dir.path());
  static const QRegularExpression copyName(QStringLiteral("^doc\\.txt~[A-Za-z0-9]{6}$"));

  int kills = 0, old = 0, fresh = 0, mendable = 0, corrupt = 0, leftovers = 0;
  char current = 'A';
  for (const InPlacePoint &point : inPlacePoints()) {
    SCOPED_TRACE("stopped at " + point.stop);
    const char next = current == 'A' ? 'B' : 'A';
    const std::string &before = current == 'A' ? a : b;
    const std::string &saved = next == 'A' ? a : b;
    // The file while the new text is written over the old.
    const std::string partly = saved.substr(0, std::size_t(point.written)) + before.substr(std::size_t(point.written));
    Saver saver(target, next, point.stop, named);
    ASSERT_GT(saver.pid, 0);
    ASSERT_TRUE(saver.waitStopped()) << "the child ended before its stop";

    // Stopped: the copy is as far as chosen, the file written as far as chosen.
    const bool copying = point.stop.rfind("backup:", 0) == 0;
    if (copying) {
      EXPECT_EQ(openTemporarySize(saver.pid, dir.path(), target), point.copied);
    }
    EXPECT_TRUE(readAll(target) == partly);

    ASSERT_TRUE(saver.kill());
    ++kills;
    const std::string now = readAll(target);
    EXPECT_TRUE(readAll(second) == now);
    // What the killed save left beside the file: the copy of the old text, complete once
    // the writing had begun; while it was being made, only where it had a name.
    QStringList others = othersIn(dir, name);
    others.removeAll(QStringLiteral("second-name.txt"));
    leftovers += int(others.size());
    const bool copyLeft = (copying && !unnamed) || point.stop.rfind("write:", 0) == 0 || point.stop == "commit";
    std::string copy;
    if (copyLeft) {
      ASSERT_EQ(others.size(), 1) << others.join(u' ').toStdString();
      EXPECT_TRUE(copyName.match(others.first()).hasMatch()) << others.first().toStdString();
      copy = readAll(dir.filePath(others.first()));
      const std::size_t copied = copying ? std::size_t(point.copied) : before.size();
      EXPECT_TRUE(copy == before.substr(0, copied)) << copy.size() << " bytes";
      ASSERT_TRUE(dir.remove(others.first()));
    } else {
      EXPECT_TRUE(others.isEmpty()) << others.join(u' ').toStdString();
    }

    if (now == before) {
      ++old;
    } else if (now == saved) {
      ++fresh;
      current = next;
    } else if (copy == before) {
      ++mendable;
    } else {
      ++corrupt;
    }
    EXPECT_TRUE(now == partly);
    if (now != before && now != saved) {
      writeTextFile(target, a);  // mended, as the user would from the copy
      current = 'A';
    }
  }

  std::printf("in place, %s copies: kills %d, old %d, new %d, mendable from the copy %d, corrupt %d, leftovers %d\n",
              unnamed ? "unnamed" : "named", kills, old, fresh, mendable, corrupt, leftovers);
  EXPECT_EQ(corrupt, 0);
  // The kills at the commit and after it leave the new text; the file keeps both names.
  EXPECT_EQ(fresh, 2);
  EXPECT_EQ(statOfLinks(target), nlink_t(2));
}

// In a folder this user may not write into, the copy of the old text can only go, unnamed,
// to the temporary folder: a failed save is undone from it, but a save killed while it writes
// leaves the file as far as it was written. Nothing is ever left beside it. As root the child
// runs as nobody (through setpriv), since root may write into any folder.
TEST(KillWhileSavingInPlaceUnwritableFolder, TargetIsAsWrittenAndNothingIsLeftBesideIt) {
  QTemporaryDir tmp(QDir::tempPath() + "/kvarnel-kill-XXXXXX");
  ASSERT_TRUE(tmp.isValid());
  ASSERT_EQ(::chmod(QFile::encodeName(tmp.path()).constData(), 0755), 0);
  std::vector<std::string> runAs;
  std::string program = KILL_SAVER_PATH;
  if (::geteuid() == 0) {
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    if (setpriv.isEmpty()) GTEST_SKIP() << "setpriv (util-linux) is needed to run the child as nobody";
    runAs = {setpriv.toStdString(), "--reuid=65534", "--regid=65534", "--clear-groups"};
    // A copy that nobody may run wherever the build lies.
    const QString copy = tmp.filePath("kill_saver");
    ASSERT_TRUE(QFile::copy(KILL_SAVER_PATH, copy));
    ASSERT_EQ(::chmod(QFile::encodeName(copy).constData(), 0755), 0);
    program = copy.toStdString();
  }
  QDir dir(tmp.filePath("locked"));
  ASSERT_TRUE(dir.mkpath("."));
  const QString name = QStringLiteral("doc.txt");
  const QString target = dir.filePath(name);
  const std::string a = killTestContent('A', kDocumentSize);
  const std::string b = killTestContent('B', kDocumentSize);
  writeTextFile(target, a);
  ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0666), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0555), 0);

  const qint64 size = qint64(kDocumentSize);
  const std::vector<InPlacePoint> points{{"before", -1, 0},
                                         {"write:0", size, 0},
                                         {"write:1", size, 1},
                                         {"write:" + std::to_string(size / 2), size, size / 2},
                                         {"write:" + std::to_string(size - 1), size, size - 1},
                                         {"commit", size, size},
                                         {"after", -1, size}};
  int kills = 0, old = 0, fresh = 0, cut = 0, leftovers = 0;
  char current = 'A';
  for (const InPlacePoint &point : points) {
    SCOPED_TRACE("stopped at " + point.stop);
    const char next = current == 'A' ? 'B' : 'A';
    const std::string &before = current == 'A' ? a : b;
    const std::string &saved = next == 'A' ? a : b;
    const std::string partly = saved.substr(0, std::size_t(point.written)) + before.substr(std::size_t(point.written));
    Saver saver(target, next, point.stop, false, runAs, program);
    ASSERT_GT(saver.pid, 0);
    ASSERT_TRUE(saver.waitStopped()) << "the child ended before its stop";
    EXPECT_TRUE(readAll(target) == partly);
    ASSERT_TRUE(saver.kill());
    ++kills;
    const std::string now = readAll(target);
    EXPECT_TRUE(now == partly);
    const QStringList others = othersIn(dir, name);
    leftovers += int(others.size());
    EXPECT_TRUE(others.isEmpty()) << others.join(u' ').toStdString();
    if (now == before) {
      ++old;
    } else if (now == saved) {
      ++fresh;
      current = next;
    } else {
      ++cut;
      ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
      writeTextFile(target, a);
      ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0555), 0);
      current = 'A';
    }
  }
  ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
  std::printf("in place, folder not writable: kills %d, old %d, new %d, cut %d, leftovers %d\n", kills, old, fresh, cut,
              leftovers);
  EXPECT_EQ(leftovers, 0);
  EXPECT_EQ(fresh, 2);
}

INSTANTIATE_TEST_SUITE_P(Copies, KillWhileSavingInPlace, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "NamedCopy" : "UnnamedCopy");
                         });

INSTANTIATE_TEST_SUITE_P(Temporaries, KillWhileSaving, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "NamedTemporary" : "UnnamedTemporary");
                         });

}  // namespace
