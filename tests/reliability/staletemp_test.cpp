// What a killed save leaves beside its target: a marked temporary file that no live save
// locks. The next save of that target removes such files and nothing else.
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "core/textfile.h"

namespace {

struct Leftover {
  const char *name;
  const char *mark;  // nullptr: no mark
  bool locked;       // a live save holds it
  bool removed;
};

class StaleTemporaries : public ::testing::TestWithParam<Leftover> {};

TEST_P(StaleTemporaries, TheNextSaveRemovesOnlyAKilledSavesFile) {
  const Leftover &c = GetParam();
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString target = tmp.filePath("doc.txt");
  writeTextFile(target, "old");
  const QByteArray leftover = QFile::encodeName(tmp.filePath(c.name));
  const int fd = ::open(leftover.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "part", 4), 4);
  if (c.mark && ::fsetxattr(fd, "user.kvarnel.saving", c.mark, std::strlen(c.mark), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no user attributes: " << std::strerror(errno);
  }
  if (c.locked) {
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  }
  writeTextFile(target, "new");
  EXPECT_EQ(QFile::exists(QFile::decodeName(leftover)), !c.removed);
  QFile saved(target);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), "new");
  // The saved file carries no mark that a copy of it could be taken for.
  char value[64];
  EXPECT_LT(::getxattr(QFile::encodeName(target).constData(), "user.kvarnel.saving", value, sizeof value), 0);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, StaleTemporaries,
                         ::testing::Values(Leftover{"doc.txt.Ab3xY9", "doc.txt", false, true},
                                           // a live save's file
                                           Leftover{"doc.txt.Ab3xY9", "doc.txt", true, false},
                                           // the user's own file that looks like one
                                           Leftover{"doc.txt.backup", nullptr, false, false},
                                           // another target's temporary, or a mark for another name
                                           Leftover{"doc.txt.Ab3xY9", "other.txt", false, false},
                                           Leftover{"other.txt.Ab3xY9", "other.txt", false, false},
                                           // not QSaveFile's pattern
                                           Leftover{"doc.txt.Ab3xY", "doc.txt", false, false},
                                           Leftover{"doc.txt.Ab3-Y9", "doc.txt", false, false},
                                           Leftover{"doc.txt.Ab3xY9z", "doc.txt", false, false}));

}  // namespace
