// A document opened above the size that stays on disk (set low here) is the document Open
// copies into memory below it: the same text, lines, encoding, edits and undo, filter
// results and saved bytes; a file cut or rewritten under it is reported and never saved
// from; and saving onto the file it is read from works. Its index grows in the background
// after the first screen: edits meanwhile, the commands that wait for the whole text, a
// cancel of that wait, the encoding's verdict changed by a byte far on, and another Open.
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QProgressBar>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/filesource.h"
#include "core/growingindex.h"
#include "core/textwriter.h"
#include "document/filechanged.h"
#include "platform/longwork.h"
#include "platform/memoclipboard.h"
#include "processing/wordfilter.h"
#include "support/fixtures.h"
#include "support/modal.h"

namespace {

// Lines of Cyrillic and Latin words, some with the word the filter looks for; breaks as told.
QByteArray lines(int count, const char *lineBreak, bool windows1251) {
  static const char *words[] = {"кот", "скот", "котёл", "alpha", "β", "дом", "x", ""};
  QByteArray text;
  for (int i = 0; i < count; ++i) {
    QByteArray line;
    for (int w = 0; w < i % 9; ++w) line += QByteArray(words[(i * 7 + w * 3) % 8]) + " ";
    line += QByteArray::number(i);
    text += (windows1251 ? cp1251(line.constData()) : line) + lineBreak;
  }
  return text;
}

class DiskDocumentTest : public WindowTest {
 protected:
  void TearDown() override {
    setSavePointHookForTesting({});
    FileSource::setCacheBytesForTesting(0);
    setDiskThresholdForTesting(-1);
    WindowTest::TearDown();
  }
  void open(const QString &file) {
    dialogs.answerFileDialog(file);
    form->MOpen->trigger();
  }
  void saveAs(const QString &file) {
    dialogs.answerFileDialog(file);
    form->MSaveAs->trigger();
  }
  void filter(const QString &word) {
    form->EditMain->setText(word);
    form->ButtonOKClick(form->ButtonOK);
  }
  bool onDisk() const { return form->MemoMain->Buffer().readsByRanges(); }

  // What the user gets of file: the text as opened, its lines and encoding, the result of
  // the filter, the text after edits, undos and redos, and the bytes of a save.
  std::vector<QByteArray> observe(const QString &file, bool keptOnDisk, const QString &saveTo) {
    setDiskThresholdForTesting(keptOnDisk ? 0 : -1);
    std::vector<QByteArray> seen;
    FileChanged = false;
    form->MNew->trigger();
    form->MemoRes->SetText("");
    FileChanged = false;
    open(file);
    EXPECT_EQ(onDisk(), keptOnDisk && QFileInfo(file).size() > 0);
    TMemo &main = *form->MemoMain;
    seen.push_back(main.Text());
    seen.push_back(QByteArray::number(main.Lines->Count()) + " lines, encoding " +
                   QByteArray::number(int(main.Encoding())));
    for (int i : {0, 1, main.Lines->Count() / 2, main.Lines->Count() - 1}) seen.push_back(main.Lines->Strings(i));
    filter(QStringLiteral("кот"));
    seen.push_back(form->MemoRes->Text());
    // Edits at the start, in the middle, across many blocks and at the end; undone and redone.
    const TextPos size = main.Buffer().size();
    const struct {
      TextPos from, to;
      const char *text;
    } edits[] = {{0, 0, "начало\n"}, {size / 2, size / 2 + 5, "ж"}, {size / 5, size / 2, ""}, {size, size, "\rend"}};
    for (const auto &e : edits) {
      const TextPos end = main.Buffer().size();
      main.ReplaceAsUser(std::min(e.from, end), std::min(e.to, end), QString::fromUtf8(e.text));
      seen.push_back(main.Text());
      EXPECT_EQ(main.Buffer().checkInvariants(), "");
    }
    main.Undo();
    main.Undo();
    seen.push_back(main.Text());
    main.Redo();
    seen.push_back(main.Text());
    filter(QStringLiteral("кот"));
    seen.push_back(form->MemoRes->Text());
    saveAs(saveTo);
    seen.push_back(readBytes(saveTo));
    seen.push_back(main.Text());
    EXPECT_EQ(dialogs.messages(), QStringList());
    dialogs.clear();
    return seen;
  }
};

TEST_F(DiskDocumentTest, KeptOnDiskItIsWhatOpenCopiesIntoMemory) {
  const struct {
    const char *what;
    QByteArray bytes;
  } cases[] = {
      {"Windows-1251, CR LF", lines(40, "\r\n", true)},
      {"UTF-8, LF, pages of it", lines(9000, "\n", false)},
      {"UTF-8, lone CR", lines(300, "\r", false)},
      {"breaks of every kind", lines(50, "\n", false) + "a\r\rb\n\r\n\r" + lines(50, "\r\n", false)},
      {"UTF-8 but for one byte far on", lines(6000, "\r\n", false) + "\xff\r\n" + lines(10, "\n", false)},
      {"ASCII without a final break", "one\r\ntwo\nthree"},
      {"one line, no break", "кот"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const QString file = path("doc.txt");
    writeBytes(file, c.bytes);
    const std::vector<QByteArray> inMemory = observe(file, false, path("saved-memory.txt"));
    const std::vector<QByteArray> onDiskSeen = observe(file, true, path("saved-disk.txt"));
    ASSERT_EQ(inMemory.size(), onDiskSeen.size());
    for (std::size_t i = 0; i < inMemory.size(); ++i)
      EXPECT_TRUE(inMemory[i] == onDiskSeen[i]) << "observation " << i << " differs";
    EXPECT_EQ(readBytes(file), c.bytes);  // Save as wrote elsewhere
  }
}

// Another program cuts the file or writes it over while the document is read from it: the
// save says so and writes nothing, the target is not made, the file is left as the program
// left it.
TEST_F(DiskDocumentTest, AFileChangedUnderTheDocumentIsReportedAndNothingIsSaved) {
  const QByteArray original = lines(20000, "\r\n", false);
  const struct {
    const char *what;
    std::function<void(const QString &)> change;
  } cases[] = {
      {"cut short", [](const QString &f) { ASSERT_EQ(::truncate(QFile::encodeName(f).constData(), 1000), 0); }},
      {"written over in place with as many bytes",
       [&](const QString &f) {
         QFile out(f);
         ASSERT_TRUE(out.open(QIODevice::ReadWrite));
         ASSERT_TRUE(out.seek(original.size() / 2));
         ASSERT_EQ(out.write("XXXX"), 4);
       }},
  };
  setDiskThresholdForTesting(0);
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const QString file = path(QStringLiteral("doc%1.txt").arg(++round));
    writeBytes(file, original);
    open(file);
    ASSERT_TRUE(onDisk());
    form->MemoMain->ReplaceAsUser(10, 10, QStringLiteral("правка"));
    // The modification time must move for a write over as many bytes to be seen by it.
    usleep(20000);
    c.change(file);
    const QByteArray left = readBytes(file);
    const QString target = path(QStringLiteral("target%1.txt").arg(round));
    dialogs.clear();
    saveAs(target);
    ASSERT_EQ(dialogs.messages().size(), 1);
    EXPECT_TRUE(dialogs.messages().first().contains(QStringLiteral("изменён другой программой")))
        << dialogs.messages().first().toStdString();
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_EQ(readBytes(file), left);
    EXPECT_TRUE(FileChanged);
    // New sets the document aside all the same.
    dialogs.clear();
    dialogs.answerQuestion(mrNo);
    form->MNew->trigger();
    EXPECT_EQ(dialogs.messages(), QStringList());
    EXPECT_EQ(form->MemoMain->Text(), "");
    EXPECT_FALSE(FileChanged);
    dialogs.clear();
  }
}

// The pane shown over a file that another program cut: the message once, however often it
// paints, and once more for the next text that cannot be read.
TEST_F(DiskDocumentTest, APaneOverAChangedFileSaysSoOnceWhileItPaints) {
  setDiskThresholdForTesting(0);
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const QString file = path(QStringLiteral("shown%1.txt").arg(round));
    writeBytes(file, lines(20000, "\r\n", false));
    open(file);
    ASSERT_TRUE(onDisk());
    EXPECT_EQ(form->MemoMain->Text(), readBytes(file));
    QApplication::processEvents();
    EXPECT_EQ(dialogs.messages(), QStringList());
    dialogs.clear();
    ASSERT_EQ(::truncate(QFile::encodeName(file).constData(), 10), 0);
    for (int paint = 0; paint < 3; ++paint) {
      form->MemoMain->viewport()->repaint();
      QApplication::processEvents();
    }
    ASSERT_EQ(dialogs.messages().size(), 1) << dialogs.messages().join("|").toStdString();
    EXPECT_TRUE(dialogs.messages().first().contains(QStringLiteral("изменён другой программой")));
    dialogs.clear();
  }
}

// A copy and a cut long enough to be made on a worker read a document kept on disk through
// the pages they hold: the clipboard gets its bytes, and the cut and its undo are exact.
TEST_F(DiskDocumentTest, LongCopiesAndCutsReadTheDocumentKeptOnDisk) {
  setDiskThresholdForTesting(0);
  const QString file = path("long.txt");
  writeBytes(file, lines(int(kLongTransfer / 20), "\r\n", false));
  open(file);
  ASSERT_TRUE(onDisk());
  TMemo &main = *form->MemoMain;
  ASSERT_GT(main.Buffer().size(), kLongTransfer);
  main.ReplaceAsUser(main.Buffer().size() / 2, main.Buffer().size() / 2, QStringLiteral("ж"));
  const QByteArray text = main.Text();
  const auto clipped = [] { return QApplication::clipboard()->mimeData()->data(kPaneBytesMime).mid(1); };
  main.SelectAll();
  main.Copy();
  EXPECT_TRUE(clipped() == text);
  main.Cut();
  EXPECT_TRUE(clipped() == text);
  EXPECT_TRUE(main.Text().isEmpty());
  main.Undo();
  EXPECT_TRUE(main.Text() == text);
  EXPECT_EQ(main.Buffer().checkInvariants(), "");
}

// Save and Save as onto the file the document is read from: on the atomic path and in place
// (a file with a second name), twice over, with the text read from the new file after each.
// A document larger than what a save holds at once, with a cache smaller than that, is read
// while its own file is written: in place, from the copy of its old text.
TEST_F(DiskDocumentTest, SavingOntoTheFileItIsReadFromWorks) {
  setDiskThresholdForTesting(0);
  FileSource::setCacheBytesForTesting(256 << 10);
  for (const auto &[inPlace, count] :
       {std::pair(false, 5000), std::pair(true, 5000), std::pair(false, 300000), std::pair(true, 300000)}) {
    SCOPED_TRACE((inPlace ? "in place, " : "atomic, ") + std::to_string(count) + " lines");
    const QString file = path(QStringLiteral("%1-%2.txt").arg(inPlace ? "linked" : "plain").arg(count));
    writeBytes(file, lines(count, "\n", false));
    const QString secondName = path(QStringLiteral("second name-%1.txt").arg(count));
    if (inPlace) {
      ASSERT_EQ(::link(QFile::encodeName(file).constData(), QFile::encodeName(secondName).constData()), 0);
    }
    open(file);
    ASSERT_TRUE(onDisk());
    TMemo &main = *form->MemoMain;
    for (int round = 0; round < 2; ++round) {
      const TextPos at = main.Buffer().size() / 3 + round;
      main.ReplaceAsUser(at, at + 1, QStringLiteral("ЖЖ"));
      const QByteArray text = main.Text();
      if (round == 0)
        form->MSave->trigger();
      else
        saveAs(file);
      EXPECT_EQ(dialogs.messages(), QStringList());
      EXPECT_EQ(readBytes(file), text);
      EXPECT_FALSE(FileChanged);
      // The document now reads the file it wrote: its text stands, and so does the next edit.
      EXPECT_TRUE(onDisk());
      EXPECT_EQ(main.Text(), text);
      EXPECT_EQ(main.Buffer().checkInvariants(), "");
      main.Undo();
      main.Redo();
      EXPECT_EQ(main.Text(), text);
    }
    if (inPlace) {
      EXPECT_EQ(readBytes(secondName), readBytes(file));
    }
    if (FileChanged) dialogs.answerQuestion(mrNo);
    form->MNew->trigger();
  }
}

// The index of a document kept on disk that grows in the background, held while it lives
// (the thread makes no part after the first) until it is let go of.
class HeldIndex {
 public:
  HeldIndex() { GrowingIndex::holdForTesting(true); }
  ~HeldIndex() { release(); }
  void release() { GrowingIndex::holdForTesting(false); }
};

class GrowingDocumentTest : public DiskDocumentTest {
 protected:
  void SetUp() override {
    DiskDocumentTest::SetUp();
    setDiskThresholdForTesting(0);
    // The first screen and each part after it: a few KiB of the file.
    setDiskBatchForTesting(4096);
  }
  void TearDown() override {
    GrowingIndex::holdForTesting(false);
    GrowingIndex::setPartDelayForTesting(std::chrono::milliseconds(0));
    setDiskBatchForTesting(-1);
    DiskDocumentTest::TearDown();
  }
  void waitUntilWhole() { QTRY_VERIFY_WITH_TIMEOUT(!form->MemoMain->Growing(), 20000); }
  QProgressBar *indexBar() const {
    for (QProgressBar *bar : form->MemoMain->findChildren<QProgressBar *>())
      if (bar->accessibleName() == QStringLiteral("Индексирование")) return bar;
    return nullptr;
  }
  bool progressShown(const QString &caption) const {
    for (const ShownProgress &box : dialogs.progressBoxes())
      if (box.caption == caption) return true;
    return false;
  }
  void pressCtrlEnd() { QTest::keyClick(form->MemoMain, Qt::Key_End, Qt::ControlModifier); }
};

// Open shows the first screen while the rest of the index is still to come: the pane holds
// the file's first bytes, paints them, shows the bar; the scroll bar grows as the index does,
// and once it has ended the pane holds the whole file and the bar has gone.
TEST_F(GrowingDocumentTest, TheFirstScreenIsShownBeforeTheIndexEnds) {
  const QByteArray bytes = lines(20000, "\r\n", false);
  const QString file = path("doc.txt");
  writeBytes(file, bytes);
  TMemo &main = *form->MemoMain;
  HeldIndex held;
  open(file);
  ASSERT_TRUE(main.Growing());
  EXPECT_GT(main.Buffer().size(), 0);
  EXPECT_LT(main.Buffer().size(), bytes.size());
  EXPECT_TRUE(bytes.startsWith(main.Text()));
  QProgressBar *bar = indexBar();
  ASSERT_NE(bar, nullptr);
  EXPECT_FALSE(bar->isHidden());
  EXPECT_FALSE(main.grab().isNull());
  const int barRange = main.verticalScrollBar()->maximum();
  held.release();
  waitUntilWhole();
  EXPECT_TRUE(main.Text() == bytes);
  EXPECT_GT(main.verticalScrollBar()->maximum(), barRange);
  EXPECT_TRUE(bar->isHidden());
  EXPECT_EQ(main.Buffer().checkInvariants(), "");
  EXPECT_EQ(main.Lines->Count(), 20000);
  EXPECT_FALSE(FileChanged);
  EXPECT_EQ(dialogs.messages(), QStringList());
}

// Edits made while the index grows (at the start, in what has grown, across its end, half
// a character cut at its end) are those edits of the whole text: the same text once the
// index has ended, the same undo and redo.
TEST_F(GrowingDocumentTest, EditsWhileTheIndexGrowsAreTheEditsOfTheWholeText) {
  const QByteArray bytes = lines(20000, "\n", false);
  const QString file = path("doc.txt");
  writeBytes(file, bytes);
  TMemo &main = *form->MemoMain;
  struct Edit {
    TextPos from, to;
    QString text;
  };
  std::vector<Edit> edits;
  std::vector<QByteArray> seen;
  {
    HeldIndex held;
    open(file);
    ASSERT_TRUE(main.Growing());
    const TextPos end = main.Buffer().size();
    edits = {{0, 0, QStringLiteral("начало\n")},
             {end / 2, end / 2 + 7, QStringLiteral("ж")},
             {end - 1, end, QString()},
             {end - 30, end - 20, QStringLiteral("\rконец")}};
    for (const Edit &e : edits) {
      main.ReplaceAsUser(e.from, e.to, e.text);
      ASSERT_EQ(main.Buffer().checkInvariants(), "");
    }
    ASSERT_TRUE(main.Growing());
  }
  waitUntilWhole();
  ASSERT_EQ(main.Buffer().checkInvariants(), "");
  seen.push_back(main.Text());
  main.Undo();
  seen.push_back(main.Text());
  main.Redo();
  seen.push_back(main.Text());

  setDiskThresholdForTesting(-1);
  FileChanged = false;
  form->MNew->trigger();
  open(file);
  ASSERT_FALSE(main.Growing());
  for (const Edit &e : edits) main.ReplaceAsUser(e.from, e.to, e.text);
  std::vector<QByteArray> inMemory{main.Text()};
  main.Undo();
  inMemory.push_back(main.Text());
  main.Redo();
  inMemory.push_back(main.Text());
  ASSERT_EQ(seen.size(), inMemory.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i] == inMemory[i]) << "observation " << i;
  EXPECT_EQ(dialogs.messages(), QStringList());
}

// Ctrl+End, OK and Save as, given while the index grows, wait for it behind the box of
// their work, and give what they give for the whole text.
TEST_F(GrowingDocumentTest, CommandsThatNeedTheWholeTextWaitForIt) {
  const QByteArray bytes = lines(20000, "\r\n", false);
  const QString file = path("doc.txt");
  writeBytes(file, bytes);
  TMemo &main = *form->MemoMain;
  setDiskThresholdForTesting(-1);
  open(file);
  filter(QStringLiteral("кот"));
  const QByteArray filtered = form->MemoRes->Text();
  ASSERT_FALSE(filtered.isEmpty());
  setDiskThresholdForTesting(0);
  const struct {
    const char *what;
    QString caption;
    std::function<void()> command;
    std::function<void()> check;
  } cases[] = {
      {"Ctrl+End", QStringLiteral("Индексирование"), [&] { pressCtrlEnd(); },
       [&] { EXPECT_EQ(main.Caret(), TextPos(bytes.size())); }},
      {"OK", QStringLiteral("Отбор строк"), [&] { filter(QStringLiteral("кот")); },
       [&] { EXPECT_TRUE(form->MemoRes->Text() == filtered); }},
      {"Save as", QStringLiteral("Сохранение файла"), [&] { saveAs(path("saved.txt")); },
       [&] { EXPECT_TRUE(readBytes(path("saved.txt")) == bytes); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    FileChanged = false;
    form->MNew->trigger();
    form->MemoRes->SetText("");
    FileChanged = false;
    dialogs.clear();
    HeldIndex held;
    open(file);
    ASSERT_TRUE(main.Growing());
    // Held until the command's box stands (after the usual delay): the command waits.
    dialogs.whenProgressShown([&] { held.release(); });
    c.command();
    EXPECT_FALSE(main.Growing());
    EXPECT_TRUE(main.Text() == bytes);
    EXPECT_TRUE(progressShown(c.caption));
    c.check();
    EXPECT_EQ(dialogs.messages(), QStringList());
  }
}

// A command that waits for the whole text does not leave all of it to be appended once the
// wait is over: the parts made while its box stands are appended meanwhile, a few at a time,
// so the window's thread is never held up by more than a few of them. A verdict on the
// encoding that changes meanwhile is taken after the wait, and the text is the whole file's.
TEST_F(GrowingDocumentTest, ThePartsMadeWhileACommandWaitsAreAppendedDuringTheWait) {
  const QByteArray text = lines(20000, "\r\n", false);
  const struct {
    const char *what;
    QByteArray bytes;
    TextEncoding encoding;
  } cases[] = {
      {"UTF-8 throughout", text, TextEncoding::Utf8},
      {"a byte that is not UTF-8 near the end", text + "\xff\r\n" + lines(10, "\r\n", false),
       TextEncoding::Windows1251},
  };
  GrowingIndex::setPartDelayForTesting(std::chrono::milliseconds(15));
  const BoxDelay boxAtOnce(std::chrono::milliseconds(0));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    FileChanged = false;
    form->MNew->trigger();
    const QString file = path("doc.txt");
    writeBytes(file, c.bytes);
    TMemo &main = *form->MemoMain;
    // The index is held until Ctrl+End's box stands, so that every part after the first
    // screen is made during the wait, however long the window's thread took to begin it.
    HeldIndex held;
    open(file);
    ASSERT_TRUE(main.Growing());
    dialogs.whenProgressShown([&] { held.release(); });
    const TextPos opened = main.Buffer().size();
    TextPos grownInWait = 0;
    QTimer watch;
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (longWorkRunning()) grownInWait = std::max(grownInWait, main.Buffer().size());
    });
    watch.start();
    pressCtrlEnd();
    watch.stop();
    EXPECT_GT(grownInWait, opened) << "nothing was appended while the box stood";
    EXPECT_FALSE(main.Growing());
    EXPECT_EQ(main.Encoding(), c.encoding);
    EXPECT_TRUE(main.Text() == c.bytes);
    EXPECT_EQ(main.Caret(), TextPos(c.bytes.size()));
    EXPECT_EQ(main.Buffer().checkInvariants(), "");
    EXPECT_TRUE(progressShown(QStringLiteral("Индексирование")));
    EXPECT_EQ(dialogs.messages(), QStringList());
  }
  GrowingIndex::setPartDelayForTesting(std::chrono::milliseconds(0));
}

// A cancel of the box a command waits behind drops that command alone: the index goes on,
// and the same command once it has ended does what it would have.
TEST_F(GrowingDocumentTest, ACancelledWaitCancelsOnlyTheCommand) {
  const QByteArray bytes = lines(20000, "\r\n", false);
  const QString file = path("doc.txt");
  writeBytes(file, bytes);
  TMemo &main = *form->MemoMain;
  HeldIndex held;
  open(file);
  ASSERT_TRUE(main.Growing());
  dialogs.cancelProgressAsShown();
  pressCtrlEnd();
  EXPECT_EQ(main.Caret(), 0);
  EXPECT_TRUE(main.Growing());
  dialogs.cancelProgressAsShown();
  saveAs(path("saved.txt"));
  EXPECT_FALSE(QFileInfo::exists(path("saved.txt")));
  EXPECT_TRUE(main.Growing());
  EXPECT_TRUE(dialogs.scriptUsed());
  held.release();
  waitUntilWhole();
  pressCtrlEnd();
  EXPECT_EQ(main.Caret(), TextPos(bytes.size()));
  EXPECT_TRUE(main.Text() == bytes);
  EXPECT_EQ(dialogs.messages(), QStringList());
}

// A file whose first byte that is not UTF-8 lies far on is shown as UTF-8 until the scan
// gets there, then read anew as Windows-1251, once: an edit made before keeps its bytes
// (the UTF-8 of what was typed, now read in the other encoding), and the caret its place.
TEST_F(GrowingDocumentTest, TheEncodingChangesOnceWhenTheScanFindsAByteThatIsNotUtf8) {
  const QByteArray bytes = lines(20000, "\r\n", false) + "\xff\r\n" + lines(10, "\r\n", false);
  const QString file = path("doc.txt");
  writeBytes(file, bytes);
  TMemo &main = *form->MemoMain;
  {
    HeldIndex held;
    open(file);
    ASSERT_TRUE(main.Growing());
    EXPECT_EQ(main.Encoding(), TextEncoding::Utf8);
    main.ReplaceAsUser(0, 0, QStringLiteral("ж"));
    EXPECT_EQ(main.Caret(), 2);
  }
  waitUntilWhole();
  EXPECT_EQ(main.Encoding(), TextEncoding::Windows1251);
  EXPECT_TRUE(main.Text() == "\xd0\xb6" + bytes);
  EXPECT_EQ(main.Caret(), 2);
  EXPECT_EQ(main.Buffer().utf16Size(), std::int64_t(bytes.size()) + 2);
  EXPECT_EQ(main.Buffer().checkInvariants(), "");
  main.Undo();
  EXPECT_TRUE(main.Text() == bytes);
  EXPECT_EQ(dialogs.messages(), QStringList());
}

// Opening another file, or New, while the index grows stops it: the pane holds the new
// text alone, and nothing of the old file comes after.
TEST_F(GrowingDocumentTest, AnotherOpenOrNewStopsTheIndex) {
  const QString file = path("doc.txt"), other = path("other.txt");
  writeBytes(file, lines(20000, "\r\n", false));
  writeBytes(other, "другой\r\n");
  TMemo &main = *form->MemoMain;
  for (const bool byNew : {false, true}) {
    SCOPED_TRACE(byNew ? "New" : "Open");
    HeldIndex held;
    open(file);
    ASSERT_TRUE(main.Growing());
    if (byNew)
      form->MNew->trigger();
    else
      open(other);
    EXPECT_FALSE(main.Growing());
    EXPECT_TRUE(indexBar()->isHidden());
    held.release();
    QTest::qWait(50);
    EXPECT_TRUE(main.Text() == (byNew ? QByteArray() : QByteArray("другой\r\n")));
    EXPECT_EQ(main.Buffer().checkInvariants(), "");
  }
  EXPECT_EQ(dialogs.messages(), QStringList());
}

}  // namespace

// Once saved elsewhere, the document reads the file it wrote, not the one it was opened from:
// another program may cut the old file, and the document reads on unharmed.
TEST_F(DiskDocumentTest, AfterSaveAsTheDocumentReadsTheFileItWrote) {
  setDiskThresholdForTesting(0);
  FileSource::setCacheBytesForTesting(64 << 10);
  const QString file = path("first.txt");
  writeBytes(file, lines(20000, "\r\n", false));
  open(file);
  ASSERT_TRUE(onDisk());
  TMemo &main = *form->MemoMain;
  main.ReplaceAsUser(main.Buffer().size() / 2, main.Buffer().size() / 2, QStringLiteral("ж"));
  const QByteArray text = main.Text();
  saveAs(path("second.txt"));
  EXPECT_EQ(dialogs.messages(), QStringList());
  EXPECT_EQ(readBytes(path("second.txt")), text);
  EXPECT_FALSE(FileChanged);
  ASSERT_EQ(::truncate(QFile::encodeName(file).constData(), 10), 0);
  EXPECT_TRUE(onDisk());
  EXPECT_EQ(main.Text(), text);
  filter(QStringLiteral("кот"));
  EXPECT_EQ(form->MemoRes->Text(), QByteArray::fromStdString(filterLines(text.toStdString(), "кот")));
  EXPECT_EQ(dialogs.messages(), QStringList());
}

namespace {

// Lines enough for a document many times larger than the cache and than what a save, a
// filter or a copy holds of it at once.
const QByteArray &largeDocument() {
  static const QByteArray text = lines(700000, "\r\n", false);
  return text;
}

}  // namespace

namespace {

// The bytes this process has read so far, from any file (/proc/self/io), or -1.
std::int64_t bytesReadSoFar() {
  QFile io(QStringLiteral("/proc/self/io"));
  if (!io.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray &line : io.readAll().split('\n'))
    if (line.startsWith("rchar:")) return line.mid(6).trimmed().toLongLong();
  return -1;
}

}  // namespace

// A document whose save windows (4 MiB of the text each, each mapped apart from the others)
// meet inside a CR LF and inside UTF-8 sequences of two and three bytes, in turn.
QByteArray seamDocument() {
  constexpr int kWindow = 4 << 20;
  const char *const seams[] = {"\r\n", "\xD0\xBA", "\xE2\x82\xAC", "\xE2\x82\xAC"};
  QByteArray text;
  for (int k = 0; k < 4; ++k) {
    const QByteArray seam(seams[k]);
    // The seam's first byte (or, for the last, two) before the window's end.
    const int cut = k == 3 ? 2 : 1;
    const QByteArray line = "кот и котёл\r\n";
    while (text.size() + line.size() + 2 < (k + 1) * kWindow - cut) text += line;
    while (text.size() + 2 < (k + 1) * kWindow - cut) text += 'x';
    text += "\r\n" + seam;
  }
  return text + "\r\nконец\r\n";
}

// A save of a document kept on disk reads the document once at most, and maps the file it
// wrote from what it wrote instead of reading that file back; the document then reads the
// new file.
TEST_F(DiskDocumentTest, ASaveReadsTheDocumentOnceAndNotTheFileItWrote) {
  setDiskThresholdForTesting(0);
  FileSource::setCacheBytesForTesting(1 << 20);
  const struct {
    const char *what;
    QByteArray bytes;
    bool editAtTheEnd;  // rather than in the middle, which would move the seams
  } documents[] = {
      {"lines", largeDocument(), false},
      {"windows that meet inside a CR LF and inside UTF-8 sequences", seamDocument(), true},
  };
  for (const auto &d : documents) {
    SCOPED_TRACE(d.what);
    const QString file = path("large.txt");
    writeBytes(file, d.bytes);
    open(file);
    ASSERT_TRUE(onDisk());
    TMemo &main = *form->MemoMain;
    const TextPos at = d.editAtTheEnd ? main.Buffer().size() : main.Buffer().size() / 2;
    main.ReplaceAsUser(at, at, QStringLiteral("кот посередине\n"));
    const QByteArray text = main.Text();
    const std::int64_t before = bytesReadSoFar();
    if (before < 0) GTEST_SKIP() << "the system does not count what a process reads";
    saveAs(path("saved.txt"));
    const std::int64_t read = bytesReadSoFar() - before;
    EXPECT_EQ(dialogs.messages(), QStringList());
    EXPECT_TRUE(readBytes(path("saved.txt")) == text);
    EXPECT_LT(double(read), 1.5 * double(d.bytes.size())) << read << " bytes read";
    ASSERT_EQ(::truncate(QFile::encodeName(file).constData(), 10), 0);
    EXPECT_TRUE(main.Text() == text);
    EXPECT_EQ(dialogs.messages(), QStringList());
    dialogs.clear();
  }
}

// Save as, OK and a long copy of a document kept on disk walk it a window at a time: they
// hold of its pages a few windows beside the cache, not the document, and give what the text
// holds.
TEST_F(DiskDocumentTest, ASaveAFilterAndACopyHoldAFewWindowsOfTheDocument) {
  setDiskThresholdForTesting(0);
  const std::size_t cache = 1 << 20;
  FileSource::setCacheBytesForTesting(cache);
  const QString file = path("large.txt");
  writeBytes(file, largeDocument());
  open(file);
  ASSERT_TRUE(onDisk());
  TMemo &main = *form->MemoMain;
  main.ReplaceAsUser(main.Buffer().size() / 2, main.Buffer().size() / 2, QStringLiteral("кот посередине\n"));
  const QByteArray text = main.Text();
  ASSERT_GT(std::size_t(text.size()), 16 * cache);
  // A window of 4 MiB and a page on either side of it: a save holds four (the one written
  // and three read ahead, none sharing a page with the cache or another, each read with the
  // bytes around it, in up to two pages more on either side), OK and a copy one on each of
  // two threads, at most.
  const std::size_t window = (std::size_t(4) << 20) + (std::size_t(128) << 10);
  const std::size_t saveWindow = window + (std::size_t(256) << 10);
  const struct {
    const char *what;
    std::function<void()> run;
    std::function<QByteArray()> result;
    QByteArray expected;
    std::size_t bound;
  } cases[] = {
      {"Save as", [&] { saveAs(path("saved.txt")); }, [&] { return readBytes(path("saved.txt")); }, text,
       cache + 4 * saveWindow},
      {"OK", [&] { filter(QStringLiteral("кот")); }, [&] { return form->MemoRes->Text(); },
       QByteArray::fromStdString(filterLines(text.toStdString(), "кот")), cache + 2 * window},
      {"a long copy",
       [&] {
         main.SelectAll();
         main.Copy();
       },
       [] { return QApplication::clipboard()->mimeData()->data(kPaneBytesMime).mid(1); }, text, cache + 2 * window},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    FileSource::resetPeakHeldBytesForTesting();
    c.run();
    EXPECT_EQ(dialogs.messages(), QStringList());
    dialogs.clear();
    EXPECT_LE(FileSource::peakHeldBytesForTesting(), c.bound);
    EXPECT_TRUE(c.result() == c.expected);
  }
}

// A save of a document kept on disk that fails on the way (a file-size limit below the text,
// a full file system where one can be mounted here, a flush that the disk fails) says why and
// leaves the target as it was (none, or its old text on both paths) with nothing beside it,
// while the document stays as it was, unsaved; once the fault is gone the same save writes
// it.
TEST_F(DiskDocumentTest, AFailedSaveOfADocumentKeptOnDiskLeavesTheTargetAsItWas) {
  setDiskThresholdForTesting(0);
  FileSource::setCacheBytesForTesting(1 << 20);
  const QString file = path("large.txt");
  writeBytes(file, largeDocument());
  enum class Fault { FileSizeLimit, FullFileSystem, FailedFlush };
  enum class Target { None, Atomic, InPlace };
  const QByteArray before = "the target's own text\r\n";
  int round = 0;
  for (const Fault fault : {Fault::FileSizeLimit, Fault::FullFileSystem, Fault::FailedFlush}) {
    for (const Target kind : {Target::None, Target::Atomic, Target::InPlace}) {
      SCOPED_TRACE(std::string(fault == Fault::FileSizeLimit    ? "a file-size limit"
                               : fault == Fault::FullFileSystem ? "a full file system"
                                                                : "a failed flush") +
                   (kind == Target::None     ? ", new target"
                    : kind == Target::Atomic ? ", atomic"
                                             : ", in place"));
      const QString folder = path(QStringLiteral("folder%1").arg(++round));
      ASSERT_TRUE(QDir().mkpath(folder));
      const QByteArray folderName = QFile::encodeName(folder);
      if (fault == Fault::FullFileSystem &&
          ::mount("tmpfs", folderName.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
        std::printf("no file system mounted here (%s): the full one is not tried\n", std::strerror(errno));
        continue;
      }
      const QString target = QDir(folder).filePath(QStringLiteral("target.txt"));
      const QString second = QDir(folder).filePath(QStringLiteral("second.txt"));
      if (kind != Target::None) writeBytes(target, before);
      if (kind == Target::InPlace) {
        ASSERT_EQ(::link(QFile::encodeName(target).constData(), QFile::encodeName(second).constData()), 0);
      }
      const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
      open(file);
      ASSERT_TRUE(onDisk());
      TMemo &main = *form->MemoMain;
      main.ReplaceAsUser(main.Buffer().size() / 2, main.Buffer().size() / 2, QStringLiteral("кот посередине\n"));
      const QByteArray text = main.Text();
      ASSERT_GT(text.size(), 3 << 20);
      dialogs.clear();
      QString reason = QStringLiteral("Input/output error");
      if (fault == Fault::FileSizeLimit) {
        reason = QStringLiteral("File too large");
        rlimit old{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit low = old;
        low.rlim_cur = 1 << 20;
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
        saveAs(target);
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
      } else if (fault == Fault::FullFileSystem) {
        reason = QStringLiteral("No space left on device");
        saveAs(target);
      } else {
        setFlushFailureForTesting(FlushPoint::Text, EIO);
        saveAs(target);
        setFlushFailureForTesting(FlushPoint::Text, 0);
      }
      waitForSavesBehind();
      EXPECT_EQ(dialogs.messages(), QStringList{QStringLiteral("Cannot create file \"%1\". %2.").arg(target, reason)});
      if (kind == Target::None) {
        EXPECT_FALSE(QFileInfo::exists(target));
      } else {
        EXPECT_EQ(readBytes(target), before);
      }
      if (kind == Target::InPlace) {
        EXPECT_EQ(readBytes(second), before);
      }
      EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), names) << "nothing left beside the target";
      EXPECT_TRUE(FileChanged);
      EXPECT_TRUE(main.Text() == text);

      if (fault == Fault::FullFileSystem) {
        ASSERT_EQ(::mount("tmpfs", folderName.constData(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=64m"), 0)
            << std::strerror(errno);
      }
      dialogs.clear();
      saveAs(target);
      EXPECT_EQ(dialogs.messages(), QStringList());
      EXPECT_TRUE(readBytes(target) == text);
      if (kind == Target::InPlace) {
        EXPECT_TRUE(readBytes(second) == text);
      }
      EXPECT_FALSE(FileChanged);
      dialogs.clear();
      form->MNew->trigger();
      if (fault == Fault::FullFileSystem) ::umount2(folderName.constData(), MNT_DETACH);
    }
  }
}

// Another program cuts the file or writes it over while a save of the document kept on disk
// is under way, past what the save has read: the save says so and leaves its target as it
// was (none, or the old text of a file saved atomically or in place); no byte the document
// did not hold is written anywhere.
TEST_F(DiskDocumentTest, AFileChangedDuringASaveLeavesTheTargetAsItWas) {
  setDiskThresholdForTesting(0);
  FileSource::setCacheBytesForTesting(1 << 20);
  const QByteArray &original = largeDocument();
  const struct {
    const char *what;
    std::function<void(const QString &)> change;
  } changes[] = {
      {"cut short", [](const QString &f) { ASSERT_EQ(::truncate(QFile::encodeName(f).constData(), 1000), 0); }},
      {"written over in place with as many bytes",
       [&](const QString &f) {
         QFile out(f);
         ASSERT_TRUE(out.open(QIODevice::ReadWrite));
         ASSERT_TRUE(out.seek(original.size() - original.size() / 8));
         ASSERT_EQ(out.write("XXXX"), 4);
       }},
  };
  enum class Target { None, Atomic, InPlace };
  int round = 0;
  for (const auto &c : changes) {
    for (const Target kind : {Target::None, Target::Atomic, Target::InPlace}) {
      SCOPED_TRACE(std::string(c.what) + (kind == Target::None     ? ", new target"
                                          : kind == Target::Atomic ? ", atomic"
                                                                   : ", in place"));
      const QString file = path(QStringLiteral("changing%1.txt").arg(++round));
      writeBytes(file, original);
      const QString target = path(QStringLiteral("target%1.txt").arg(round));
      const QByteArray before = "the target's own text\r\n";
      if (kind != Target::None) writeBytes(target, before);
      if (kind == Target::InPlace) {
        const QString second = path(QStringLiteral("second%1.txt").arg(round));
        ASSERT_EQ(::link(QFile::encodeName(target).constData(), QFile::encodeName(second).constData()), 0);
      }
      open(file);
      ASSERT_TRUE(onDisk());
      form->MemoMain->ReplaceAsUser(10, 10, QStringLiteral("правка"));
      // The modification time must move for a write over as many bytes to be seen by it.
      usleep(20000);
      std::atomic<bool> changed{false};
      setSavePointHookForTesting([&](SavePoint point, WorkControl *) {
        if (point == SavePoint::WritePiece && !changed.exchange(true)) c.change(file);
      });
      dialogs.clear();
      saveAs(target);
      setSavePointHookForTesting({});
      EXPECT_TRUE(changed);
      ASSERT_EQ(dialogs.messages().size(), 1);
      EXPECT_TRUE(dialogs.messages().first().contains(QStringLiteral("изменён другой программой")))
          << dialogs.messages().first().toStdString();
      if (kind == Target::None)
        EXPECT_FALSE(QFileInfo::exists(target));
      else
        EXPECT_EQ(readBytes(target), before);
      EXPECT_EQ(
          QDir(path("")).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral("target%1.txt").arg(round)).size(),
          kind == Target::None ? 0 : 1)
          << "nothing left beside the target";
      dialogs.clear();
      dialogs.answerQuestion(mrNo);
      form->MNew->trigger();
      dialogs.clear();
    }
  }
}
