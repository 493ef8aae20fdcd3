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

  Saver(const QString &target, char variant, const std::string &stop, bool named) {
    const QByteArray t = QFile::encodeName(target);
    const std::string v(1, variant), size = std::to_string(kDocumentSize);
    char *argv[] = {const_cast<char *>(KILL_SAVER_PATH),
                    const_cast<char *>(t.constData()),
                    const_cast<char *>(v.c_str()),
                    const_cast<char *>(size.c_str()),
                    const_cast<char *>(stop.c_str()),
                    named ? const_cast<char *>("named") : nullptr,
                    nullptr};
    if (posix_spawn(&pid, KILL_SAVER_PATH, nullptr, nullptr, argv, environ) != 0) pid = -1;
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
// between; one byte short; after the save.
std::vector<KillPoint> killPoints() {
  std::vector<KillPoint> points{{"before", -1, false}};
  std::vector<qint64> sizes{0, 1};
  for (int i = 2; i < 32; ++i) sizes.push_back(qint64(kDocumentSize) * i / 32);
  sizes.push_back(qint64(kDocumentSize) - 1);
  for (const qint64 n : sizes) points.push_back({std::to_string(n), n, false});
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

INSTANTIATE_TEST_SUITE_P(Temporaries, KillWhileSaving, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "NamedTemporary" : "UnnamedTemporary");
                         });

}  // namespace
