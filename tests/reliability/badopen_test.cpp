// Open with a name that is no readable text file: each case ends in its box, without
// hanging, reading, or touching the panes, FileChanged or the save dialog's name; the
// current document name is the chosen one.
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "core/exceptions.h"
#include "core/textfile.h"
#include "core/textformat.h"
#include "document/filechanged.h"
#include "platform/memo.h"
#include "platform/strings.h"
#include "support/fixtures.h"
#include "support/unprivileged.h"

namespace {

const QString kNoSuchFile = QStringLiteral("Такого файла нет!");

QString openError(const QString &path, const QString &reason) {
  return QStringLiteral("Cannot open file \"%1\". %2.").arg(path, reason);
}

// Bytes this process has read so far, by any read call. (The address sanitizer build skips the
// tests that use it and the next helper.)
[[maybe_unused]] long long bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

class BadOpen : public WindowTest {
 protected:
  // Opens name over a changed document (answering No to the save question) and checks
  // that nothing changed but the name, which moves only to a name that does not exist (a
  // later Save makes that file); an Open that failed keeps the document's name and file.
  void openAndExpect(const QString &name, const QString &message) {
    const QString nameBefore = form->OpenDialog->FileName();
    const DocumentFileSeen fileBefore = DocumentFile;
    const bool missing = message == kNoSuchFile;
    form->MemoMain->SetText("kept\r\ntext");
    form->MemoRes->SetText("result");
    ASSERT_TRUE(FileChanged);
    dialogs.clear();
    dialogs.answerQuestion(mrNo);
    dialogs.answerFileDialog(name);
    form->MOpen->trigger();
    EXPECT_EQ(dialogs.messages(), QStringList{message});
    EXPECT_EQ(form->MemoMain->Text(), "kept\r\ntext");
    EXPECT_EQ(form->MemoRes->Text(), "result");
    EXPECT_TRUE(FileChanged);
    EXPECT_EQ(form->OpenDialog->FileName(), missing ? name : nameBefore);
    if (!missing) {
      EXPECT_EQ(DocumentFile.name, fileBefore.name);
      EXPECT_TRUE(DocumentFile.stamp == fileBefore.stamp);
    }
    EXPECT_EQ(form->SaveDialog->FileName(), QStringLiteral("new.txt"));
  }
};

TEST_F(BadOpen, MissingNameAndFolderAreNoSuchFile) {
  openAndExpect(path("missing.txt"), kNoSuchFile);
  ASSERT_TRUE(QDir().mkpath(path("folder.txt")));
  openAndExpect(path("folder.txt"), kNoSuchFile);
}

TEST_F(BadOpen, FifoDeviceAndSocketAreRefusedAsNotRegular) {
  const QString fifo = path("fifo.txt");
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  openAndExpect(fifo, openError(fifo, "Not a regular file"));
  // A writer waiting on the FIFO is not let in either.
  openAndExpect("/dev/zero", openError("/dev/zero", "Not a regular file"));
  openAndExpect("/dev/null", openError("/dev/null", "Not a regular file"));

  const QString socketPath = path("socket.txt");
  const int s = bindSocket(socketPath);
  ASSERT_GE(s, 0);
  ASSERT_EQ(::listen(s, 1), 0);
  openAndExpect(socketPath, openError(socketPath, "Not a regular file"));
  ::close(s);

  // Through a symbolic link the error names the link.
  const QString link = path("link.txt");
  ASSERT_TRUE(QFile::link(fifo, link));
  openAndExpect(link, openError(link, "Not a regular file"));
}

// Runs open with the address space of this process held to what it uses now and room more,
// which the memory a text may take follows; then gives the address space back.
[[maybe_unused]] void withAddressSpaceLeft(long long room, const std::function<void()> &open) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  std::ifstream status("/proc/self/status");
  std::string line;
  long long vmKb = 0;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) vmKb = std::atoll(line.c_str() + 7);
  ASSERT_GT(vmKb, 0);
  rlimit tight = saved;
  tight.rlim_cur = rlim_t(vmKb * 1024 + room);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
  open();
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
}

// A file above what a pane holds in memory stays on disk, but even then its index takes
// memory: where the memory left cannot hold it, the file is refused before it is read.
TEST_F(BadOpen, AHugeSparseFileWhoseIndexTheMemoryCannotHoldIsRefusedWithoutBeingRead) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps its own address space";
#else
  const QString huge = path("huge.txt");
  {
    QFile f(huge);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(5LL * 1024 * 1024 * 1024));
  }
  const long long readBefore = bytesRead();
  const auto start = std::chrono::steady_clock::now();
  // Room for the test's own work, not for the index of 5 GiB (a sixteenth of it and 256 MiB).
  withAddressSpaceLeft(256LL << 20, [&] { openAndExpect(huge, QStringLiteral("Text exceeds memo capacity.")); });
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const long long read = bytesRead() - readBefore;
  std::printf("5 GiB sparse file refused in %.1f ms, %lld bytes read meanwhile\n", ms, read);
  // Far less than a page of the file: it was looked at, not read.
  EXPECT_LT(read, 64 * 1024);
#endif
}

// A file within the capacity that the memory left cannot hold is refused before it is
// read, instead of filling the memory until the system kills the program.
TEST_F(BadOpen, AFileLargerThanTheMemoryLeftIsRefusedBeforeBeingRead) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps its own address space";
#else
  const QString big = path("big.txt");
  {
    QFile f(big);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(256LL * 1024 * 1024));
  }
  const long long readBefore = bytesRead();
  // Room for the test's own work, not for the file.
  withAddressSpaceLeft(128LL << 20, [&] { openAndExpect(big, QStringLiteral("Text exceeds memo capacity.")); });
  const long long read = bytesRead() - readBefore;
  EXPECT_LT(read, 64 * 1024);
#endif
}

// Bytes that stand for every kind of content a file may hold.
QByteArray everyByte() {
  QByteArray b;
  for (int round = 0; round < 4; ++round)
    for (int c = 0; c < 256; ++c) b += char(c);
  return b;
}
QByteArray randomBytes() {
  QByteArray b;
  unsigned x = 12345;
  for (int i = 0; i < 256 * 1024; ++i) {
    x = x * 1103515245u + 12345u;
    b += char(x >> 16);
  }
  return b;
}

// File readers opened while it lives fail once they have given bytes bytes, as a disk that
// stops reading does (no ordinary file can be made to).
struct ReadFailure {
  explicit ReadFailure(std::int64_t bytes) { setReadFailureForTesting(bytes); }
  ~ReadFailure() { setReadFailureForTesting(-1); }
};

// A read that fails in the middle of the file leaves the pane as it was: its text, its
// encoding, and no change event; the error is EReadError with the platform's message, and
// Open shows it.
TEST_F(BadOpen, AReadThatFailsMidwayLeavesThePaneAsItWas) {
  // UTF-8 past the loader's first 4 MiB piece, opened over a Windows-1251 pane: a read
  // that went through would change both the text and the encoding.
  QByteArray bytes;
  while (bytes.size() < (qsizetype(6) << 20)) bytes += "строка\n";
  const QString file = path("doc.txt");
  writeBytes(file, bytes);
  TMemo *pane = form->MemoMain;
  for (const std::int64_t failAfter :
       {std::int64_t(0), std::int64_t(1), std::int64_t(1) << 20, std::int64_t(5) << 20, std::int64_t(bytes.size())}) {
    SCOPED_TRACE(std::to_string(failAfter) + " bytes read before the failure");
    pane->SetEncoding(TextEncoding::Windows1251);
    pane->SetText(cp1251("старый\r\nтекст"));
    int changes = 0;
    const QMetaObject::Connection counting = QObject::connect(pane, &TMemo::OnChange, [&] { ++changes; });
    const ReadFailure failure(failAfter);
    QString message = QStringLiteral("no exception");
    try {
      pane->Lines->LoadFromFile(file);
    } catch (const EReadError &e) {
      message = e.Message();
    } catch (const std::exception &e) {
      message = QStringLiteral("wrong exception: ") + QString::fromUtf8(e.what());
    }
    QObject::disconnect(counting);
    EXPECT_EQ(message, QStringLiteral("Stream read error"));
    EXPECT_EQ(pane->Text(), cp1251("старый\r\nтекст"));
    EXPECT_EQ(pane->Encoding(), TextEncoding::Windows1251);
    EXPECT_EQ(changes, 0);

    openAndExpect(file, QStringLiteral("Stream read error."));
  }
}

struct BinaryCase {
  const char *name;
  QByteArray (*bytes)();
};

class BinaryOpen : public WindowTest, public ::testing::WithParamInterface<BinaryCase> {};

TEST_P(BinaryOpen, SurvivesOpenAndSaveByteForByteAfterLineBreaks) {
  const QByteArray input = GetParam().bytes();
  const std::string normalized = normalizeLineBreaks(std::string_view(input.constData(), std::size_t(input.size())));
  const QByteArray expected(normalized.data(), qsizetype(normalized.size()));
  const QString source = path("in.txt"), copy = path("out.txt");
  writeBytes(source, input);
  dialogs.answerFileDialog(source);
  form->MOpen->trigger();
  ASSERT_TRUE(dialogs.messages().isEmpty()) << dialogs.messages().join(u' ').toStdString();
  EXPECT_EQ(form->MemoMain->Text(), expected);
  EXPECT_FALSE(FileChanged);
  form->MemoMain->SetText(form->MemoMain->Text() + "x");
  form->MemoMain->SetText(expected);
  dialogs.answerFileDialog(copy);
  form->MSaveAs->trigger();
  EXPECT_EQ(readBytes(copy), expected);
  // Opened again, the saved file is what was shown.
  dialogs.answerFileDialog(copy);
  form->MOpen->trigger();
  EXPECT_EQ(form->MemoMain->Text(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, BinaryOpen,
    ::testing::Values(BinaryCase{"EveryByteValue", everyByte}, BinaryCase{"RandomBytes", randomBytes},
                      BinaryCase{"NulBytesOnly", [] { return QByteArray(5000, '\0'); }},
                      BinaryCase{"Utf8WithNulAndLoneBreaks",
                                 [] { return bytesOf("\xd0\x9a\xd0\xbe\xd1\x82\0\r\0\n\r\r\n\n\xe2\x82\xac\0"); }},
                      BinaryCase{"LoneCrAndLfAtTheEnds", [] { return QByteArray("\n\rmid\r\r\n\n\r"); }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Run as a user who may not read the file (the outer test below starts it so).
TEST_F(BadOpen, ChildUnreadableFileAsThisUser) {
  const char *file = std::getenv("KVARNEL_UNREADABLE_FILE");
  if (!file) GTEST_SKIP() << "started by BadOpen.UnreadableFileIsRefused with a file this user may not read";
  ASSERT_NE(::access(file, R_OK), 0) << "this user may read " << file;
  const QString name = QFile::decodeName(file);
  openAndExpect(name, openError(name, "Permission denied"));
}

TEST(BadOpenUnprivileged, UnreadableFileIsRefused) {
  char pattern[] = "/tmp/kvarnel-unreadable-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const QString folder = QString::fromLocal8Bit(pattern);
  const QString file = folder + "/secret.txt";
  ASSERT_EQ(::chmod(pattern, 0755), 0);
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not for everyone\r\n");
  }
  // Not root: the owner's own permission bits keep this user out. Root reads anything: the
  // inner test runs as nobody, who may enter the folder but not read the file (0600, root's).
  ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), ::geteuid() != 0 ? 0 : 0600), 0);
  const UnprivilegedRun run =
      runTestUnprivileged(folder, "BadOpen.ChildUnreadableFileAsThisUser", {{"KVARNEL_UNREADABLE_FILE", file}});
  QFile::remove(file);
  ::rmdir(pattern);
  EXPECT_TRUE(passedOneTest(run)) << run.output.toStdString();
}

}  // namespace
