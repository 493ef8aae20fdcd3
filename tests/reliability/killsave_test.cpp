// A save killed at any moment leaves the target as it was or as it was being saved,
// never a mix or a cut, and the temporary files a killed save leaves are removed by the
// next save.
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/textfile.h"
#include "killcontent.h"

extern char **environ;

namespace {

constexpr std::size_t kDocumentSize = 50u * 1000 * 1000;
constexpr int kKills = 240;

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

// A running child that saves variant over target.
struct Saver {
  pid_t pid = -1;
  int readyPipe = -1;

  Saver(const QString &target, char variant, bool named = false) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const QByteArray t = QFile::encodeName(target);
    const std::string v(1, variant), size = std::to_string(kDocumentSize);
    char *argv[] = {const_cast<char *>(KILL_SAVER_PATH),
                    const_cast<char *>(t.constData()),
                    const_cast<char *>(v.c_str()),
                    const_cast<char *>(size.c_str()),
                    named ? const_cast<char *>("named") : nullptr,
                    nullptr};
    if (posix_spawn(&pid, KILL_SAVER_PATH, &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    readyPipe = fds[0];
  }
  ~Saver() {
    if (readyPipe >= 0) ::close(readyPipe);
  }
  // Waits until the child is about to save.
  bool waitReady() const {
    char c;
    return ::read(readyPipe, &c, 1) == 1;
  }
  // The exit status, or -1 when killed.
  int wait() const {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(KillWhileSaving, TargetIsOldOrNewAndTheNextSaveRemovesTemporaries) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QDir dir(tmp.path());
  const QString name = QStringLiteral("doc.txt");
  const QString target = dir.filePath(name);
  const std::string a = killTestContent('A', kDocumentSize);
  const std::string b = killTestContent('B', kDocumentSize);
  writeTextFile(target, a);

  // How long an undisturbed save takes, from the child's signal to its end.
  using Clock = std::chrono::steady_clock;
  Clock::duration saveTime{};
  char current = 'A';
  for (int i = 0; i < 2; ++i) {
    const char next = current == 'A' ? 'B' : 'A';
    Saver saver(target, next);
    ASSERT_GT(saver.pid, 0);
    ASSERT_TRUE(saver.waitReady());
    const auto start = Clock::now();
    ASSERT_EQ(saver.wait(), 0);
    saveTime = std::max(saveTime, Clock::now() - start);
    current = next;
    ASSERT_EQ(readAll(target), current == 'A' ? a : b);
  }

  // Kills spread evenly from the save's first moment to a quarter past its usual end.
  int old = 0, fresh = 0, corrupt = 0, finished = 0, leftByKill = 0;
  QStringList strangeNames;
  for (int k = 0; k < kKills; ++k) {
    const char next = current == 'A' ? 'B' : 'A';
    const auto delay = saveTime * 5 / 4 * k / (kKills - 1);
    Saver saver(target, next);
    ASSERT_GT(saver.pid, 0);
    ASSERT_TRUE(saver.waitReady());
    std::this_thread::sleep_for(delay);
    ::kill(saver.pid, SIGKILL);
    if (saver.wait() == 0) ++finished;
    const std::string now = readAll(target);
    if (now == (current == 'A' ? a : b)) {
      ++old;
    } else if (now == (next == 'A' ? a : b)) {
      ++fresh;
      current = next;
    } else {
      ++corrupt;
      // Start the next round from a known content.
      writeTextFile(target, a);
      current = 'A';
    }
    const QStringList others = othersIn(dir, name);
    for (const QString &other : others) {
      static const QRegularExpression tempName(QStringLiteral("^doc\\.txt\\.[A-Za-z0-9]{6}$"));
      if (!tempName.match(other).hasMatch()) strangeNames << other;
    }
    leftByKill += int(others.size());
  }

  // An undisturbed save removes what the killed ones left.
  const QStringList beforeLast = othersIn(dir, name);
  writeTextFile(target, a);
  const QStringList leftovers = othersIn(dir, name);
  std::printf(
      "kills %d, old %d, new %d, corrupt %d, leftovers %d "
      "(save time %.0f ms, %d saves done before the kill, %d temporaries seen after kills, %d removed "
      "by the next save)\n",
      kKills, old, fresh, corrupt, int(leftovers.size()), std::chrono::duration<double, std::milli>(saveTime).count(),
      finished, leftByKill, int(beforeLast.size() - leftovers.size()));
  EXPECT_EQ(old + fresh, kKills);
  EXPECT_EQ(corrupt, 0);
  EXPECT_TRUE(leftovers.isEmpty()) << leftovers.join(u' ').toStdString();
  EXPECT_TRUE(strangeNames.isEmpty()) << "not a temporary file's name: " << strangeNames.join(u' ').toStdString();
  // The kills covered the save: some came before it replaced the target, some after.
  EXPECT_GT(old, 0);
  EXPECT_GT(fresh, 0);
  EXPECT_EQ(readAll(target), a);
}

// Where the file system has no unnamed temporary files the save's temporary has a name
// from its first moment, and a killed save leaves it behind. A live save's temporary is
// kept; a killed one's goes with the next save.
TEST(KillWhileSaving, NamedTemporaryOfAKilledSaveGoesWithTheNextSaveAndALiveOneStays) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QDir dir(tmp.path());
  const QString name = QStringLiteral("doc.txt");
  const QString target = dir.filePath(name);
  const std::string a = killTestContent('A', kDocumentSize);
  static const QRegularExpression tempName(QStringLiteral("^doc\\.txt\\.[A-Za-z0-9]{6}$"));

  // Stop a save while its temporary file is being written.
  QString temporary;
  pid_t stopped = -1;
  for (int attempt = 0; attempt < 20 && stopped < 0; ++attempt) {
    writeTextFile(target, a);
    Saver saver(target, 'B', true);
    ASSERT_GT(saver.pid, 0);
    ASSERT_TRUE(saver.waitReady());
    for (;;) {
      const QStringList others = othersIn(dir, name);
      if (!others.isEmpty() && QFileInfo(dir.filePath(others.first())).size() > 0) {
        ::kill(saver.pid, SIGSTOP);
        // Still there once stopped: the save had not committed.
        if (othersIn(dir, name) == others) {
          temporary = others.first();
          stopped = saver.pid;
        } else {
          ::kill(saver.pid, SIGCONT);
          saver.wait();
        }
        break;
      }
      int status = 0;
      if (::waitpid(saver.pid, &status, WNOHANG) == saver.pid) break;  // done before it was seen
    }
  }
  ASSERT_GT(stopped, 0) << "no save was caught while writing its temporary file";
  EXPECT_TRUE(tempName.match(temporary).hasMatch()) << temporary.toStdString();

  // A live (stopped) save's temporary stays.
  writeTextFile(target, a);
  EXPECT_EQ(othersIn(dir, name), QStringList{temporary});

  // Killed, it is left behind, and the next save removes it.
  ::kill(stopped, SIGKILL);
  ::waitpid(stopped, nullptr, 0);
  EXPECT_EQ(othersIn(dir, name), QStringList{temporary});
  EXPECT_EQ(readAll(target), a);
  writeTextFile(target, a);
  EXPECT_TRUE(othersIn(dir, name).isEmpty()) << othersIn(dir, name).join(u' ').toStdString();
  EXPECT_EQ(readAll(target), a);
  std::printf("killed save left %s; the next save removed it\n", qPrintable(temporary));
}

}  // namespace
