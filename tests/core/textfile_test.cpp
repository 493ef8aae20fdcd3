// Reading and writing text files: bytes exactly, refusals before reading, and safe writes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/unnamedfiles.h"
#include "core/exceptions.h"
#include "core/textfile.h"
#include "core/textloader.h"
#include "core/textwriter.h"

using namespace std::string_literals;

namespace {

class TextFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  QString path(const QString &name) const { return dir.filePath(name); }
  static QByteArray native(const QString &p) { return QFile::encodeName(p); }

  static void put(const QString &p, const std::string &bytes) {
    const int fd = ::open(native(p).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fd);
  }
  static std::string get(const QString &p) {
    QFile f(p);
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    return f.readAll().toStdString();
  }
  QStringList entries() const {
    return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  }

  QTemporaryDir dir;
};

std::string allBytes() {
  std::string s;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) s += char(b);
  return s + "\r\n\n\r\xEF\xBB\xBF";
}

template <class E, class F>
QString messageOf(F &&f) {
  try {
    f();
  } catch (const E &e) {
    return e.Message();
  } catch (const std::exception &e) {
    return QStringLiteral("wrong exception: ") + QString::fromUtf8(e.what());
  }
  return QStringLiteral("no exception");
}

TEST_F(TextFileTest, ReadReturnsTheBytesExactly) {
  for (const std::string &bytes : {""s, "a"s, allBytes(),
                                   "\xEF\xBB\xBF"
                                   "кот\n"s,
                                   std::string(3 << 20, 'x') + "\r"}) {
    put(path("f.txt"), bytes);
    EXPECT_TRUE(readTextFile(path("f.txt")) == bytes) << bytes.size() << " bytes";
  }
}

TEST_F(TextFileTest, ReaderReadsInPieces) {
  const std::string bytes = allBytes();
  put(path("f.txt"), bytes);
  TextFileReader reader(path("f.txt"));
  EXPECT_EQ(reader.size(), std::int64_t(bytes.size()));
  std::string got;
  char buffer[100];
  while (std::size_t n = reader.read(buffer, sizeof buffer)) got.append(buffer, n);
  EXPECT_EQ(got, bytes);
}

TEST_F(TextFileTest, MissingFileNamesTheAbsolutePathAndTheReason) {
  const QString missing = path("missing.txt");
  const QString expected = QStringLiteral("Cannot open file \"%1\". No such file or directory").arg(missing);
  EXPECT_EQ(messageOf<EFOpenError>([&] { TextFileReader reader(missing); }), expected);
  EXPECT_EQ(messageOf<EFOpenError>([&] { readTextFile(missing); }), expected);

  // A relative name is reported as the absolute path.
  const QString relative = QStringLiteral("kvarnel-missing-%1.txt").arg(::getpid());
  ASSERT_FALSE(QFileInfo::exists(relative));
  EXPECT_EQ(messageOf<EFOpenError>([&] { readTextFile(relative); }),
            QStringLiteral("Cannot open file \"%1\". No such file or directory")
                .arg(QDir::current().absoluteFilePath(relative)));

  // A symbolic link that leads nowhere is missing too.
  ASSERT_EQ(::symlink("nowhere.txt", native(path("dangling")).constData()), 0);
  EXPECT_EQ(messageOf<EFOpenError>([&] { readTextFile(path("dangling")); }),
            QStringLiteral("Cannot open file \"%1\". No such file or directory").arg(path("dangling")));
}

// Files that are not regular are refused at once: reading a FIFO would wait for a writer,
// and /dev/zero never ends.
TEST_F(TextFileTest, NonRegularFilesAreRefusedAtOnce) {
  ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
  ASSERT_EQ(::mkfifo(native(path("fifo")).constData(), 0600), 0);
  ASSERT_EQ(::symlink(native(path("fifo")).constData(), native(path("link-to-fifo")).constData()), 0);
  for (const QString &p :
       {path("folder"), path("fifo"), path("link-to-fifo"), QStringLiteral("/dev/zero"), QStringLiteral("/dev/null")}) {
    SCOPED_TRACE(p.toStdString());
    const QString message = messageOf<EFOpenError>([&] { readTextFile(p); });
    EXPECT_TRUE(message.startsWith(QStringLiteral("Cannot open file \"%1\". ").arg(p))) << message.toStdString();
    EXPECT_TRUE(message.endsWith(QStringLiteral("Not a regular file"))) << message.toStdString();
  }
}

TEST_F(TextFileTest, FileOverCapacityIsRefusedBeforeReading) {
  put(path("f.txt"), "0123456789a");
  EXPECT_EQ(messageOf<EOutOfResources>([&] { TextFileReader reader(path("f.txt"), 10); }),
            QStringLiteral("Text exceeds memo capacity"));
  EXPECT_EQ(messageOf<EOutOfResources>([&] { readTextFile(path("f.txt"), 10); }),
            QStringLiteral("Text exceeds memo capacity"));
  EXPECT_EQ(readTextFile(path("f.txt"), 11), "0123456789a");
}

// A sparse file of 5 GiB takes no disk space; reading it would take the time and memory
// of 5 GiB.
TEST_F(TextFileTest, SparseFileOverThePaneCapacity) {
  const QByteArray name = native(path("sparse.txt"));
  const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t(5) << 30), 0);
  ::close(fd);
  EXPECT_EQ(messageOf<EOutOfResources>([&] { readTextFile(path("sparse.txt")); }),
            QStringLiteral("Text exceeds memo capacity"));
  // Exactly the capacity is still taken, one byte more is not.
  ASSERT_EQ(::truncate(name.constData(), off_t(kPaneCapacity) + 1), 0);
  EXPECT_EQ(messageOf<EOutOfResources>([&] { TextFileReader reader(path("sparse.txt")); }),
            QStringLiteral("Text exceeds memo capacity"));
  ASSERT_EQ(::truncate(name.constData(), off_t(kPaneCapacity)), 0);
  TextFileReader reader(path("sparse.txt"));
  EXPECT_EQ(reader.size(), kPaneCapacity);
}

// Reads a reader to its end or its error, counting the bytes it gave.
std::int64_t drain(TextFileReader &reader, QString &error) {
  std::string buffer(std::size_t(256) << 10, '\0');
  std::int64_t total = 0;
  try {
    while (std::size_t n = reader.read(buffer.data(), buffer.size())) total += std::int64_t(n);
  } catch (const EOutOfResources &e) {
    error = e.Message();
  }
  return total;
}

// A document kept on disk is opened with that path's capacity and read through its own
// pages; the reader is held to the pane's capacity only where the text goes into memory.
TEST_F(TextFileTest, ADiskCapacityReaderTakesFilesAboveThePaneCapacityAndIsHeldToItOnRequest) {
  const QByteArray name = native(path("sparse.txt"));
  put(path("sparse.txt"), "");
  const auto asOpened = [](std::int64_t size) { return size + size / 16 + (std::int64_t(1) << 20); };
  struct Case {
    std::int64_t size;
    std::int64_t heldTo;  // what limitTo is given
    bool refused;
    std::int64_t limit;  // limit() once held, when not refused; -1: as opened
  };
  const std::int64_t small = std::int64_t(3) << 20;
  for (const Case c :
       {Case{kPaneCapacity + 1, kDiskCapacity, false, -1}, Case{kPaneCapacity + 1, kPaneCapacity, true, 0},
        Case{kPaneCapacity, kPaneCapacity, false, kPaneCapacity}, Case{std::int64_t(5) << 30, kDiskCapacity, false, -1},
        Case{small, small, false, small}, Case{small, small - 1, true, 0}}) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes held to " + std::to_string(c.heldTo));
    ASSERT_EQ(::truncate(name.constData(), off_t(c.size)), 0);
    TextFileReader reader(path("sparse.txt"), kDiskCapacity);
    EXPECT_EQ(reader.size(), c.size);
    EXPECT_EQ(reader.limit(), asOpened(c.size));
    if (c.refused) {
      EXPECT_EQ(messageOf<EOutOfResources>([&] { reader.limitTo(c.heldTo); }),
                QStringLiteral("Text exceeds memo capacity"));
      continue;
    }
    reader.limitTo(c.heldTo);
    EXPECT_EQ(reader.limit(), c.limit >= 0 ? c.limit : asOpened(c.size));
    if (c.size != small) continue;
    // Held to its own size, a file that grew by a byte meanwhile is refused at that byte.
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    QString error;
    EXPECT_LE(drain(reader, error), c.size + 4096);
    EXPECT_EQ(error, QStringLiteral("Text exceeds memo capacity"));
  }
}

// Every check of room is made on the size at open, so a file that gives more than it said
// is read no further than the size at open and a margin, and refused there.
TEST_F(TextFileTest, AFileThatGrowsWhileReadIsReadUpToItsSizeAndAMargin) {
  const std::string bytes(std::size_t(3) << 20, 'x');
  put(path("f.txt"), bytes);
  struct Case {
    std::size_t grown;
    bool refused;
  };
  for (const Case c : {Case{0, false}, Case{100, false}, Case{std::size_t(1) << 20, false},
                       Case{std::size_t(2) << 20, true}, Case{std::size_t(64) << 20, true}}) {
    SCOPED_TRACE(std::to_string(c.grown) + " bytes appended after open");
    put(path("f.txt"), bytes);
    TextFileReader reader(path("f.txt"));
    EXPECT_EQ(reader.size(), std::int64_t(bytes.size()));
    EXPECT_GE(reader.limit(), reader.size() + c.grown * !c.refused);
    const int fd = ::open(native(path("f.txt")).constData(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string more(c.grown, 'y');
    ASSERT_EQ(::write(fd, more.data(), more.size()), ssize_t(more.size()));
    ::close(fd);
    QString error;
    const std::int64_t given = drain(reader, error);
    EXPECT_EQ(error, c.refused ? QStringLiteral("Text exceeds memo capacity") : QString());
    if (c.refused)
      EXPECT_LE(given, reader.limit() + 4096);
    else
      EXPECT_EQ(given, std::int64_t(bytes.size() + c.grown));
  }
}

// A system file whose size says nothing of what it gives (0 here, and each of its reads
// gives 8 bytes per page of the address space) is refused after the margin, not read for
// gigabytes; a small one of size 0 is read whole.
TEST_F(TextFileTest, ASystemFileLargerThanItsSizeIsRefusedAfterTheMargin) {
  if (::access("/proc/self/pagemap", R_OK) != 0) GTEST_SKIP() << "/proc/self/pagemap cannot be read here";
  TextFileReader pagemap(QStringLiteral("/proc/self/pagemap"));
  QString error;
  const std::int64_t given = drain(pagemap, error);
  EXPECT_EQ(error, QStringLiteral("Text exceeds memo capacity"));
  EXPECT_LE(given, pagemap.limit() + 4096);
  EXPECT_LE(pagemap.limit(), std::int64_t(4) << 20);
  EXPECT_EQ(messageOf<EOutOfResources>([] {
              TextFileReader reader(QStringLiteral("/proc/self/pagemap"));
              loadDocument(reader, TextEncoding::Windows1251, reader.size());
            }),
            QStringLiteral("Text exceeds memo capacity"));

  TextFileReader status(QStringLiteral("/proc/self/status"));
  EXPECT_EQ(status.size(), 0);
  error.clear();
  EXPECT_GT(drain(status, error), 0);
  EXPECT_EQ(error, QString());
}

// A source that gives its bytes and then fails as a disk that stops reading does.
class FailingSource : public ByteSource {
 public:
  FailingSource(std::string_view bytes, std::size_t failAfter) : bytes_(bytes.substr(0, failAfter)) {}
  std::size_t read(char *buffer, std::size_t max) override {
    const std::size_t n = bytes_.read(buffer, max);
    if (n == 0) throw EReadError(QStringLiteral("Stream read error"));
    return n;
  }

 private:
  MemoryByteSource bytes_;
};

// File readers opened while it lives fail once they have given bytes bytes.
struct ReadFailure {
  explicit ReadFailure(std::int64_t bytes) { setReadFailureForTesting(bytes); }
  ~ReadFailure() { setReadFailureForTesting(-1); }
};

// A read that fails in the middle of a file raises EReadError from every reader, instead
// of giving the bytes read so far as if they were the file. No ordinary file fails so; the
// file reader is made to with setReadFailureForTesting.
TEST_F(TextFileTest, AReadThatFailsMidwayRaisesReadError) {
  // Past the loader's first 4 MiB piece, in UTF-8, with line breaks to normalise.
  std::string bytes;
  while (bytes.size() < (std::size_t(6) << 20)) bytes += "строка\n";
  put(path("f.txt"), bytes);
  const QString error = QStringLiteral("Stream read error");
  for (const std::int64_t failAfter :
       {std::int64_t(0), std::int64_t(1), std::int64_t(65535), std::int64_t(5) << 20, std::int64_t(bytes.size())}) {
    SCOPED_TRACE(std::to_string(failAfter) + " bytes read before the failure");
    FailingSource source(bytes, std::size_t(failAfter));
    EXPECT_EQ(messageOf<EReadError>([&] { loadDocument(source, TextEncoding::Windows1251, -1); }), error);

    const ReadFailure failure(failAfter);
    EXPECT_EQ(messageOf<EReadError>([&] { readTextFile(path("f.txt")); }), error);
    EXPECT_EQ(messageOf<EReadError>([&] {
                TextFileReader reader(path("f.txt"));
                loadDocument(reader, TextEncoding::Windows1251, reader.size());
              }),
              error);
    // The failure comes from the reads, not before them: the bytes up to it are given.
    {
      TextFileReader reader(path("f.txt"));
      std::string got(bytes.size(), '\0');
      std::size_t filled = 0;
      EXPECT_EQ(messageOf<EReadError>([&] {
                  while (std::size_t n = reader.read(got.data() + filled, got.size() - filled)) filled += n;
                }),
                error);
      EXPECT_EQ(filled, std::size_t(failAfter));
      EXPECT_TRUE(got.compare(0, filled, bytes, 0, filled) == 0);
    }
  }
  EXPECT_TRUE(readTextFile(path("f.txt")) == bytes);
}

// A file cut short while it is read ends where it was cut: the reader gives no bytes
// past the end and raises nothing.
TEST_F(TextFileTest, ReaderOfAFileCutWhileReadEndsAtTheCut) {
  const std::string bytes = allBytes();
  put(path("f.txt"), bytes);
  TextFileReader reader(path("f.txt"));
  char buffer[100];
  ASSERT_EQ(reader.read(buffer, sizeof buffer), sizeof buffer);
  ASSERT_EQ(::truncate(native(path("f.txt")).constData(), 150), 0);
  std::string got(buffer, sizeof buffer);
  while (std::size_t n = reader.read(buffer, sizeof buffer)) got.append(buffer, n);
  EXPECT_EQ(got, bytes.substr(0, 150));
}

// The reader's mapping holds the file's bytes as they are, and keeps them when it is moved
// and after the reader is gone; an empty file maps to no bytes, and a read failure set for
// tests inside the file makes the mapping fail as a read would.
TEST_F(TextFileTest, TheReadersMappingHoldsTheFilesBytes) {
  for (const std::string &bytes : {""s, "a"s, allBytes(), std::string(3 << 20, 'y') + "\r\n"}) {
    SCOPED_TRACE(bytes.size());
    put(path("f.txt"), bytes);
    FileMapping kept;
    {
      const FileReader reader(native(path("f.txt")).constData());
      FileMapping mapped = reader.map();
      EXPECT_TRUE(mapped.view() == bytes);
      kept = std::move(mapped);
      EXPECT_TRUE(mapped.view().empty());
    }
    EXPECT_TRUE(kept.view() == bytes);
  }
  put(path("f.txt"), "abc");
  for (const std::int64_t failAfter : {0, 2}) {
    const ReadFailure failure(failAfter);
    const FileReader reader(native(path("f.txt")).constData());
    try {
      (void)reader.map();
      ADD_FAILURE() << "mapped despite a failure after " << failAfter << " bytes";
    } catch (const FileReader::Error &error) {
      EXPECT_EQ(error.failure, FileReader::Failure::Read);
      EXPECT_EQ(error.error, EIO);
    }
  }
  const ReadFailure pastTheEnd(3);
  EXPECT_TRUE(FileReader(native(path("f.txt")).constData()).map().view() == "abc");
}

TEST_F(TextFileTest, WriteWritesTheBytesExactly) {
  for (const std::string &bytes : {"a\nb"s, allBytes(), "no final break"s, std::string(3 << 20, 'y') + "\n"}) {
    writeTextFile(path("out.txt"), bytes);
    EXPECT_TRUE(get(path("out.txt")) == bytes) << bytes.size() << " bytes";
  }
  // An empty text is a file of 0 bytes, also over a longer file.
  writeTextFile(path("out.txt"), "");
  EXPECT_TRUE(QFileInfo::exists(path("out.txt")));
  EXPECT_EQ(QFileInfo(path("out.txt")).size(), 0);
  writeTextFile(path("new-empty.txt"), "");
  EXPECT_TRUE(QFileInfo::exists(path("new-empty.txt")));
  EXPECT_EQ(QFileInfo(path("new-empty.txt")).size(), 0);
  writeTextFile(path("документ.txt"), "кот");
  EXPECT_EQ(get(path("документ.txt")), "кот");
  EXPECT_EQ(entries(), QStringList({"new-empty.txt", "out.txt", "документ.txt"}));
}

// Where no file can be made the message names the path and gives the system's reason,
// and nothing is made or changed.
TEST_F(TextFileTest, WriteWhereNoFileCanBeMadeGivesTheReason) {
  ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
  put(path("folder/inside.txt"), "kept");
  struct Case {
    const char *name;
    const char *reason;
  };
  for (const Case c : {Case{"no-such-folder/out.txt", "No such file or directory"}, Case{"folder", "Is a directory"},
                       Case{"folder/", "Is a directory"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messageOf<EFCreateError>([&] { writeTextFile(path(c.name), "x"); }),
              QStringLiteral("Cannot create file \"%1\". %2").arg(fileErrorPath(path(c.name)), c.reason));
    EXPECT_EQ(entries(), QStringList({"folder"}));
    EXPECT_EQ(QDir(path("folder")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({"inside.txt"}));
  }
}

TEST_F(TextFileTest, WriteKeepsThePermissionBits) {
  for (mode_t mode : {mode_t(0640), mode_t(0600), mode_t(0755), mode_t(0604)}) {
    SCOPED_TRACE(mode);
    put(path("f.txt"), "old");
    ASSERT_EQ(::chmod(native(path("f.txt")).constData(), mode), 0);
    writeTextFile(path("f.txt"), "new text");
    struct stat st {};
    ASSERT_EQ(::stat(native(path("f.txt")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(get(path("f.txt")), "new text");
  }
}

TEST_F(TextFileTest, NewFileGetsTheUsualPermissions) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  writeTextFile(path("new.txt"), "x");
  struct stat st {};
  ASSERT_EQ(::stat(native(path("new.txt")).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
}

TEST_F(TextFileTest, WriteThroughASymbolicLinkUpdatesItsTarget) {
  ASSERT_TRUE(QDir(dir.path()).mkdir("real"));
  put(path("real/target.txt"), "old");
  ASSERT_EQ(::chmod(native(path("real/target.txt")).constData(), 0640), 0);
  ASSERT_EQ(::symlink("real/target.txt", native(path("link.txt")).constData()), 0);
  writeTextFile(path("link.txt"), "new");
  EXPECT_TRUE(QFileInfo(path("link.txt")).isSymLink());
  char buffer[256] = {};
  ASSERT_GT(::readlink(native(path("link.txt")).constData(), buffer, sizeof buffer - 1), 0);
  EXPECT_STREQ(buffer, "real/target.txt");
  EXPECT_EQ(get(path("real/target.txt")), "new");
  struct stat st {};
  ASSERT_EQ(::stat(native(path("real/target.txt")).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, mode_t(0640));
  EXPECT_EQ(QDir(path("real")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList({"target.txt"}));
  EXPECT_EQ(entries(), QStringList({"link.txt", "real"}));
}

// Exit codes of the child that writes under a file size limit.
enum ChildResult { kWriteErrorRaised = 0, kOtherError = 2, kNoError = 3 };

// A write that stops short (the file size limit is hit) gives the system's reason, leaves
// the old file as it was and no temporary file behind. It runs in a child process, which the limit binds.
TEST_F(TextFileTest, WriteThatStopsShortLeavesTheOldFile) {
  const std::string old = "the old text\r\nkept byte for byte\r\n";
  struct Limit {
    rlim_t limit;
    std::size_t size;
  };
  // Writes that fail at once and writes that fail only when the last bytes are flushed.
  for (const Limit l : {Limit{0, 10}, Limit{10, 100}, Limit{1000, 100000}, Limit{100000, std::size_t(20) << 20}}) {
    SCOPED_TRACE(std::to_string(l.limit) + " byte limit, " + std::to_string(l.size) + " bytes");
    put(path("f.txt"), old);
    const std::string bytes(l.size, 'n');
    fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit rl{l.limit, l.limit};
      if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(4);
      int result = kNoError;
      try {
        writeTextFile(path("f.txt"), bytes);
      } catch (const EFCreateError &e) {
        result = e.Message() == QStringLiteral("Cannot create file \"%1\". File too large").arg(path("f.txt"))
                     ? kWriteErrorRaised
                     : kOtherError;
      } catch (...) {
        result = kOtherError;
      }
      ::_exit(result);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), kWriteErrorRaised);
    EXPECT_EQ(get(path("f.txt")), old);
    EXPECT_EQ(entries(), QStringList({"f.txt"}));
  }
}

const char *nameOf(SavePoint point) {
  switch (point) {
    case SavePoint::Begin:
      return "before it begins";
    case SavePoint::Backup:
      return "backup begins";
    case SavePoint::BackupPiece:
      return "first piece of the backup";
    case SavePoint::Write:
      return "write begins";
    case SavePoint::WritePiece:
      return "first piece written";
    case SavePoint::Commit:
      return "commit: written and flushed";
    case SavePoint::Flush:
      return "flush";
    case SavePoint::Restore:
      return "old text put back";
  }
  return "?";
}

// Notes the share done as each stage of a save begins.
class Shares : public SaveObserver {
 public:
  explicit Shares(const WorkControl &control) : control_(control) {}
  void stageBegins(SaveStage) override { shares.push_back(control_.share()); }
  std::vector<double> shares;

 private:
  const WorkControl &control_;
};

// Texts of three pieces of 4 MiB, so that a save can be stopped between them.
std::string piecesOfText(char fill) {
  std::string text;
  while (text.size() < (std::size_t(9) << 20)) text += std::string(70, fill) + "\r\n";
  return text;
}

// Holds a thread until flag is set, for at most 20 s; false when the time ran out first.
bool holdUntil(const std::atomic<bool> &flag) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!flag && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag;
}

// A save stopped anywhere leaves the target as it was (bytes, mode, owner, modification
// time, and on the in-place path the same file under both its names) and nothing beside it,
// with unnamed temporary files and with files named from the start. A stop during a flush
// returns while the flush is still held, and one that comes once the in-place path has begun
// to write returns while the old text is still held from going back; the target is as it
// was once that is done. Each save runs in a child process, which can be made to refuse
// unnamed files.
TEST_F(TextFileTest, AStoppedSaveLeavesTheTargetAndNothingBesideIt) {
  const std::string old = piecesOfText('o'), text = piecesOfText('n') + "the end";
  struct Case {
    bool inPlace;  // the target has a second name
    SavePoint at;
    int nth = 1;  // the stop at the nth time the save reaches the point
  };
  const Case cases[] = {
      {false, SavePoint::Begin}, {false, SavePoint::Write},      {false, SavePoint::WritePiece},
      {false, SavePoint::Flush}, {false, SavePoint::Commit},     {true, SavePoint::Begin},
      {true, SavePoint::Backup}, {true, SavePoint::BackupPiece}, {true, SavePoint::Flush, 1},
      {true, SavePoint::Write},  {true, SavePoint::WritePiece},  {true, SavePoint::Flush, 2},
      {true, SavePoint::Commit},
  };
  enum { kCancelled = 0, kOtherError = 1, kWritten = 2, kNotReached = 3, kNoFilter = 4, kWaited = 5 };
  for (const bool named : {false, true}) {
    for (const Case c : cases) {
      SCOPED_TRACE(std::string(c.inPlace ? "in place, " : "atomic, ") + (named ? "named, " : "unnamed, ") +
                   nameOf(c.at) + " " + std::to_string(c.nth));
      for (const QString &name : entries()) ASSERT_TRUE(QFile::remove(path(name)));
      put(path("f.txt"), old);
      ASSERT_EQ(::chmod(native(path("f.txt")).constData(), 0640), 0);
      const timespec times[2] = {{1000000000, 0}, {1000000000, 123456789}};
      ASSERT_EQ(::utimensat(AT_FDCWD, native(path("f.txt")).constData(), times, 0), 0);
      QStringList names{"f.txt"};
      if (c.inPlace) {
        ASSERT_EQ(::link(native(path("f.txt")).constData(), native(path("second.txt")).constData()), 0);
        names << "second.txt";
      }
      struct stat before {};
      ASSERT_EQ(::stat(native(path("f.txt")).constData(), &before), 0);

      fflush(nullptr);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (named && !refuseUnnamedFiles()) ::_exit(kNoFilter);
        WorkControl control;
        std::atomic<bool> stopped{false}, returned{false}, waited{false};
        std::atomic<int> reached{0};
        setSavePointHookForTesting([&](SavePoint point, WorkControl *saving) {
          if (point == c.at && !stopped && ++reached == c.nth) {
            stopped = saving == &control;
            control.requestStop();
            if (point == SavePoint::Flush && !holdUntil(returned)) waited = true;
          }
          if (point == SavePoint::Restore && !holdUntil(returned)) waited = true;
        });
        int result = kWritten;
        try {
          writeTextFile(path("f.txt"), text, nullptr, &control);
        } catch (const WorkCancelled &) {
          result = kCancelled;
        } catch (...) {
          result = kOtherError;
        }
        returned = true;
        waitForSavesBehind(nullptr, true);
        ::_exit(!stopped ? kNotReached : waited ? kWaited : result);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
      EXPECT_EQ(WEXITSTATUS(status), kCancelled);

      EXPECT_TRUE(get(path("f.txt")) == old);
      struct stat after {};
      ASSERT_EQ(::stat(native(path("f.txt")).constData(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_gid, before.st_gid);
      EXPECT_EQ(after.st_nlink, before.st_nlink);
      EXPECT_EQ(after.st_size, before.st_size);
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      EXPECT_EQ(entries(), names);
    }
  }
}

// While the old text goes back behind a save stopped in place, the next save of the file
// and an open of it wait for it: the save's text is what stays, the open reads the old text
// whole.
TEST_F(TextFileTest, ASaveAndAnOpenWaitForTheOldTextPutBack) {
  const std::string old = piecesOfText('o'), text = piecesOfText('n'), next = "the next save\r\n";
  for (const bool opens : {false, true}) {
    SCOPED_TRACE(opens ? "an open" : "a save");
    for (const QString &name : entries()) ASSERT_TRUE(QFile::remove(path(name)));
    put(path("f.txt"), old);
    ASSERT_EQ(::link(native(path("f.txt")).constData(), native(path("second.txt")).constData()), 0);
    WorkControl control;
    std::atomic<bool> release{false}, restoring{false};
    setSavePointHookForTesting([&](SavePoint point, WorkControl *saving) {
      if (point == SavePoint::WritePiece && saving == &control) control.requestStop();
      if (point == SavePoint::Restore) {
        restoring = true;
        holdUntil(release);
      }
    });
    EXPECT_THROW(writeTextFile(path("f.txt"), text, nullptr, &control), WorkCancelled);
    ASSERT_TRUE(holdUntil(restoring));
    std::string read;
    std::thread after([&] {
      if (opens) {
        TextFileReader reader(path("f.txt"));
        char buffer[1 << 16];
        while (const std::size_t n = reader.read(buffer, sizeof buffer)) read.append(buffer, n);
      } else {
        writeTextFile(path("f.txt"), next);
      }
    });
    // Long enough for the other thread to get far without waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release = true;
    after.join();
    setSavePointHookForTesting({});
    waitForSavesBehind(nullptr, true);
    EXPECT_TRUE(get(path("f.txt")) == (opens ? old : next));
    if (opens) {
      EXPECT_TRUE(read == old);
    }
    EXPECT_EQ(entries(), QStringList({"f.txt", "second.txt"}));
  }
}

// An old text that cannot be put back, behind a save stopped in place or after one that
// failed there, is not lost in silence: the copy stays beside the file, holding the old text
// byte for byte, and the error names the file, the reason and the copy (told by
// takeRestoreFailures for the stopped save, in the failed save's own error otherwise). The
// file itself holds what the write had got to.
TEST_F(TextFileTest, AnOldTextThatCannotBePutBackIsKeptAndTold) {
  const std::string old = piecesOfText('o'), text = piecesOfText('n');
  // Stopped once a piece is written; a write that fails; a text that cannot be had to the end.
  enum class Way { Stopped, Failed, Unreadable };
  for (const Way way : {Way::Stopped, Way::Failed, Way::Unreadable}) {
    SCOPED_TRACE(way == Way::Stopped ? "stopped" : way == Way::Failed ? "failed" : "unreadable");
    for (const QString &name : entries()) ASSERT_TRUE(QFile::remove(path(name)));
    put(path("f.txt"), old);
    ASSERT_EQ(::link(native(path("f.txt")).constData(), native(path("second.txt")).constData()), 0);
    WorkControl control;
    setSavePointHookForTesting([&](SavePoint point, WorkControl *saving) {
      if (way == Way::Stopped && point == SavePoint::WritePiece && saving == &control) control.requestStop();
    });
    setRestoreFailureForTesting(ENOSPC);
    if (way == Way::Failed) setFlushFailureForTesting(FlushPoint::Text, EIO);
    // The unreadable text gives its first piece, then fails as memory running out.
    const TextPieces unreadable{std::int64_t(text.size()), [&](const auto &visit) {
                                  visit(std::vector<std::string_view>{std::string_view(text).substr(0, 4 << 20)});
                                  throw std::bad_alloc();
                                }};
    QString error;
    try {
      if (way == Way::Unreadable)
        writeTextFile(path("f.txt"), unreadable, nullptr, &control);
      else
        writeTextFile(path("f.txt"), text, nullptr, &control);
      error = "written";
    } catch (const WorkCancelled &) {
      error = "cancelled";
    } catch (const EFCreateError &e) {
      error = e.Message();
    } catch (const std::bad_alloc &) {
      error = "out of memory";
    }
    waitForSavesBehind(nullptr, true);
    setSavePointHookForTesting({});
    setRestoreFailureForTesting(0);
    setFlushFailureForTesting(FlushPoint::Text, 0);

    const QStringList names = entries();
    ASSERT_EQ(names.size(), 3) << names.join(' ').toStdString();
    const QString copy = names[1];
    EXPECT_TRUE(QRegularExpression("^f\\.txt~[A-Za-z0-9]{6}$").match(copy).hasMatch()) << copy.toStdString();
    EXPECT_TRUE(get(path(copy)) == old);
    EXPECT_TRUE(get(path("f.txt")) != old);
    const QString restore = QStringLiteral(
                                "Cannot restore file \"%1\". No space left on device. Its old text is kept "
                                "in \"%2\"")
                                .arg(path("f.txt"), path(copy));
    if (way != Way::Failed) {
      EXPECT_EQ(error, way == Way::Stopped ? "cancelled" : "out of memory");
      EXPECT_TRUE(restoresBehindPending());
      EXPECT_EQ(takeRestoreFailures(), std::vector<QString>{restore});
    } else {
      EXPECT_EQ(error, QStringLiteral("Cannot create file \"%1\". Input/output error. ").arg(path("f.txt")) + restore);
      EXPECT_EQ(takeRestoreFailures(), std::vector<QString>{});
    }
    EXPECT_FALSE(restoresBehindPending());
    EXPECT_EQ(takeRestoreFailures(), std::vector<QString>{});
  }
}

namespace {

// How many bytes of the file at p the page cache holds, or -1 where that cannot be told.
std::int64_t cachedBytesOf(const QString &p) {
  const int fd = ::open(QFile::encodeName(p).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  std::int64_t cached = -1;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    void *map = ::mmap(nullptr, std::size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      const long page = ::sysconf(_SC_PAGESIZE);
      std::vector<unsigned char> resident(std::size_t((st.st_size + page - 1) / page));
      if (::mincore(map, std::size_t(st.st_size), resident.data()) == 0)
        cached =
            std::int64_t(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; })) * page;
      ::munmap(map, std::size_t(st.st_size));
    }
  }
  ::close(fd);
  return cached;
}

}  // namespace

// A large save leaves little of the file it wrote in the page cache, on either path, so that
// it does not push out of memory what the system keeps there: what it writes ahead of the
// disk (16 MiB) and a piece, and on a busy machine a few pieces the cache could not let go
// of at once, but not half of the file.
TEST_F(TextFileTest, ALargeSaveLeavesLittleOfItsFileInThePageCache) {
  // Where the page cache cannot be told to let go of what is on the disk (a file system in
  // memory), there is nothing to check.
  const QString probe = path("probe.txt");
  put(probe, std::string(1 << 20, 'p'));
  {
    const int fd = ::open(QFile::encodeName(probe).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  const std::int64_t probed = cachedBytesOf(probe);
  if (probed != 0) GTEST_SKIP() << "the page cache here keeps what is on the disk (" << probed << " bytes)";
  QFile::remove(probe);

  const std::string text(std::size_t(96) << 20, 'x');
  const auto bound = std::int64_t(text.size() / 2);
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place (a file with two names)" : "a new file");
    const QString target = path("large.txt");
    if (inPlace) {
      put(target, "old");
      ASSERT_EQ(::link(native(target).constData(), native(path("other name.txt")).constData()), 0);
    }
    writeTextFile(target, text);
    EXPECT_EQ(QFileInfo(target).size(), qint64(text.size()));
    EXPECT_LE(cachedBytesOf(target), bound);
    EXPECT_TRUE(get(target) == text);
    QFile::remove(target);
    QFile::remove(path("other name.txt"));
  }
}

// A save with a control that is never stopped writes the text, and its share done runs from
// 0 to 1 over everything it writes: the new text, and on the in-place path the copy of the
// old text first.
TEST_F(TextFileTest, ASaveTellsItsShareDone) {
  const std::string old = piecesOfText('o'), text = piecesOfText('n') + piecesOfText('m');
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "atomic");
    for (const QString &name : entries()) ASSERT_TRUE(QFile::remove(path(name)));
    put(path("f.txt"), old);
    if (inPlace) {
      ASSERT_EQ(::link(native(path("f.txt")).constData(), native(path("second.txt")).constData()), 0);
    }
    WorkControl control;
    Shares stages(control);
    writeTextFile(path("f.txt"), text, &stages, &control);
    EXPECT_TRUE(get(path("f.txt")) == text);
    const double copied = double(old.size()) / double(old.size() + text.size());
    const std::vector<double> expected = inPlace ? std::vector<double>{0, copied, 1} : std::vector<double>{0, 1};
    EXPECT_EQ(stages.shares, expected);
    EXPECT_EQ(control.share(), 1);
  }
}

// The tests of a text read ahead on threads of its own, which run under ThreadSanitizer too.
class ReadAheadTest : public TextFileTest {};

// A text read ahead of its write: the windows are written in order, each taken once a walk
// on as many threads as asked at most, none of them the writer's (in order, on one), from the
// first again at each walk, with no more than ahead + 1 alive at once and more than one
// whenever there are more (the reading runs ahead of the write). What the taking raises fails the save once the windows
// before are written, and a save stopped by its control takes no more than it may hold: either way the target is as it
// was, with nothing beside it, on both paths, and no window is left alive.
TEST_F(ReadAheadTest, ATextReadAheadIsWrittenInOrderHoldingAFewWindows) {
  const std::string old = "the old text\r\n";
  // Window k: a few pieces of its own bytes.
  const auto windowBytes = [](std::size_t k) {
    return std::string(3000 + 41 * k, char('a' + k % 26)) + "\r\n" + std::to_string(k) + "\r\n";
  };
  enum class End { Whole, FetchFails, Stopped };
  const struct {
    std::size_t count, ahead, threads;
    End end;
    std::size_t at;  // the window whose taking fails, or after whose write the save is stopped
    bool inPlace;
  } cases[] = {
      {1, 2, 2, End::Whole, 0, false},       {12, 2, 2, End::Whole, 0, false},
      {12, 1, 1, End::Whole, 0, true},       {12, 5, 3, End::Whole, 0, false},
      {12, 2, 1, End::Whole, 0, false},      {12, 2, 2, End::FetchFails, 0, false},
      {12, 2, 2, End::FetchFails, 7, false}, {12, 3, 3, End::FetchFails, 11, true},
      {12, 2, 1, End::FetchFails, 6, false}, {12, 2, 2, End::Stopped, 0, false},
      {12, 2, 2, End::Stopped, 5, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " windows, " + std::to_string(c.ahead) + " ahead on " +
                 std::to_string(c.threads) + " threads, " +
                 (c.end == End::Whole        ? "whole"
                  : c.end == End::FetchFails ? "taking fails at "
                                             : "stopped after ") +
                 (c.end == End::Whole ? "" : std::to_string(c.at)) + (c.inPlace ? ", in place" : ""));
    for (const QString &name : entries()) ASSERT_TRUE(QFile::remove(path(name)));
    put(path("f.txt"), old);
    if (c.inPlace) {
      ASSERT_EQ(::link(native(path("f.txt")).constData(), native(path("second.txt")).constData()), 0);
    }
    std::string text;
    for (std::size_t k = 0; k < c.count; ++k) text += windowBytes(k);
    std::mutex mutex;
    std::vector<std::size_t> taken;
    std::set<std::thread::id> takers;
    std::atomic<int> alive{0}, mostAlive{0};
    const auto fetch = [&](std::size_t k) {
      {
        const std::lock_guard lock(mutex);
        taken.push_back(k);
        takers.insert(std::this_thread::get_id());
      }
      if (c.end == End::FetchFails && k == c.at) throw std::runtime_error("the document's file changed");
      const int now = ++alive;
      for (int most = mostAlive; now > most && !mostAlive.compare_exchange_weak(most, now);) {
      }
      auto bytes = std::shared_ptr<const std::string>(new std::string(windowBytes(k)), [&alive](const std::string *b) {
        --alive;
        delete b;
      });
      const std::string_view all(*bytes);
      return TextWindow{{all.substr(0, 1000), all.substr(1000, 1), all.substr(1001)}, {bytes}};
    };
    const TextPieces pieces = readAhead(std::int64_t(text.size()), c.count, fetch, c.ahead, c.threads);
    // Each window is written in one piece, slowly enough for the reading to run ahead as far
    // as it may; where it is to run ahead at all, the write waits (for a while) until it has,
    // however late a busy machine lets its thread run.
    const bool runsAhead = c.count > 1 && (c.end == End::Whole || c.at > 2);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    WorkControl control;
    std::size_t written = 0;
    setSavePointHookForTesting([&](SavePoint point, WorkControl *) {
      if (point != SavePoint::WritePiece) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      while (runsAhead && mostAlive < 2 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (c.end == End::Stopped && written++ == c.at) control.requestStop();
    });
    std::string failure;
    try {
      writeTextFile(path("f.txt"), pieces, nullptr, &control);
    } catch (const WorkCancelled &) {
      failure = "stopped";
    } catch (const std::runtime_error &e) {
      failure = e.what();
    }
    setSavePointHookForTesting({});
    waitForSavesBehind();
    EXPECT_EQ(alive, 0) << "every window let go of";
    EXPECT_LE(mostAlive, int(c.ahead + 1));
    if (runsAhead) {
      EXPECT_GE(mostAlive, 2) << "the reading runs ahead of the write";
    }
    EXPECT_LE(takers.size(), c.threads);
    EXPECT_EQ(takers.count(std::this_thread::get_id()), 0u);
    // Each taken once; on one thread, in order.
    if (c.threads == 1) {
      for (std::size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(taken[i], i) << "taken in order";
    }
    std::vector<std::size_t> sorted = taken;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a window taken twice";
    switch (c.end) {
      case End::Whole:
        EXPECT_EQ(failure, "");
        EXPECT_TRUE(get(path("f.txt")) == text);
        EXPECT_EQ(sorted.size(), c.count);
        EXPECT_TRUE(sorted.empty() || sorted.back() == c.count - 1);
        break;
      case End::FetchFails:
        EXPECT_EQ(failure, "the document's file changed");
        // Every window before the one that failed, and no more than it may hold after it.
        EXPECT_GE(sorted.size(), c.at + 1);
        EXPECT_LE(sorted.size(), c.at + 1 + c.ahead);
        for (std::size_t i = 0; i <= c.at && i < sorted.size(); ++i) EXPECT_EQ(sorted[i], i);
        break;
      case End::Stopped:
        EXPECT_EQ(failure, "stopped");
        EXPECT_LE(taken.size(), c.at + 1 + c.ahead + 1);
        break;
    }
    if (c.end != End::Whole) {
      EXPECT_EQ(get(path("f.txt")), old);
      if (c.inPlace) {
        EXPECT_EQ(get(path("second.txt")), old);
      }
    }
    EXPECT_EQ(entries(), c.inPlace ? QStringList({"f.txt", "second.txt"}) : QStringList({"f.txt"}));

    // A second walk takes the windows from the first again.
    if (c.end == End::Whole) {
      taken.clear();
      std::string walked;
      pieces.walk([&](const std::vector<std::string_view> &batch) {
        for (const std::string_view piece : batch) walked.append(piece);
      });
      EXPECT_TRUE(walked == text);
      std::sort(taken.begin(), taken.end());
      ASSERT_EQ(taken.size(), c.count);
      for (std::size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(taken[i], i);
    }
  }
}

}  // namespace
