// Very large documents: a 100 MB file of one line without a line break, a document of the
// pane's whole capacity (4 GiB) and one above it, which stays on disk. Each opens, is shown and edited, filters and
// saves correctly, in bounded memory.
#include <QApplication>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "core/filesource.h"
#include "core/textfile.h"
#include "document/filechanged.h"
#include "support/fixtures.h"

namespace {

// The peak resident memory of this process so far, in MiB.
long peakMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}

// The memory the system still has for this process, in MiB.
[[maybe_unused]] long availableMiB() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line))
    if (line.rfind("MemAvailable:", 0) == 0) return std::stol(line.substr(13)) / 1024;
  return -1;
}

// The disk space free for this user in the folder at path, in bytes; -1 where the system
// cannot tell. (Asked of the folder itself: a mount table may not list the file system that
// holds it, as in some containers.)
[[maybe_unused]] std::int64_t freeDiskBytes(const QString &path) {
  struct statvfs fs {};
  if (::statvfs(QFile::encodeName(path).constData(), &fs) != 0) return -1;
  return std::int64_t(fs.f_bavail) * std::int64_t(fs.f_frsize);
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in quarantine and pads every allocation.
constexpr long kPeakLimitMiB = 2048;
#else
constexpr long kPeakLimitMiB = 1024;
#endif

class LongLine : public WindowTest {};

TEST_F(LongLine, OneHundredMegabyteLineOpensShowsFiltersAndSaves) {
  QByteArray line;
  line.reserve(100 * 1000 * 1000 + 64);
  for (int i = 0; line.size() < 100 * 1000 * 1000; ++i) line += "word" + QByteArray::number(i % 1000) + " ";
  line += "needle";
  const QString source = path("long.txt");
  writeBytes(source, line);
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();

  dialogs.answerFileDialog(source);
  form->MOpen->trigger();
  ASSERT_TRUE(dialogs.messages().isEmpty()) << dialogs.messages().join(u' ').toStdString();
  EXPECT_EQ(form->MemoMain->Lines->Count(), 1);
  const auto t1 = Clock::now();

  form->resize(800, 600);
  form->show();
  QApplication::processEvents();
  form->repaint();
  form->MemoMain->viewport()->repaint();
  QApplication::processEvents();
  const auto t2 = Clock::now();

  // The caret to the far end and a keystroke there, each painted; then taken back.
  form->MemoMain->setFocus();
  QTest::keyClick(form->MemoMain, Qt::Key_End, Qt::ControlModifier);
  form->MemoMain->viewport()->repaint();
  EXPECT_EQ(form->MemoMain->Caret(), line.size());
  QTest::keyClicks(form->MemoMain, "!");
  form->MemoMain->viewport()->repaint();
  EXPECT_EQ(form->MemoMain->Buffer().size(), line.size() + 1);
  QTest::keyClick(form->MemoMain, Qt::Key_Backspace);
  form->MemoMain->viewport()->repaint();
  const auto t3a = Clock::now();

  // The word stands after a space: the one line passes.
  form->MProcBegin->trigger();
  form->EditMain->setText("needle");
  form->ButtonOKClick(form->ButtonOK);
  EXPECT_EQ(form->MemoRes->Lines->Count(), 1);
  form->MemoRes->viewport()->repaint();
  const auto t3 = Clock::now();

  const QString saved = path("saved.txt"), result = path("result.txt");
  dialogs.answerFileDialog(saved);
  form->MSaveAs->trigger();
  dialogs.answerFileDialog(result);
  form->N1->trigger();
  EXPECT_TRUE(dialogs.messages().isEmpty()) << dialogs.messages().join(u' ').toStdString();
  const bool savedSame = readBytes(saved) == line;
  const bool resultSame = readBytes(result) == line + "\r\n";
  EXPECT_TRUE(savedSame);
  EXPECT_TRUE(resultSame);
  const auto t4 = Clock::now();

  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const long peak = peakMiB();
  std::printf(
      "100 MB line: open %.0f ms, show and paint %.1f ms, to the end and a keystroke there %.1f ms, "
      "filter %.0f ms, save both %.0f ms, peak memory %ld MiB\n",
      ms(t1 - t0), ms(t2 - t1), ms(t3a - t2), ms(t3 - t3a), ms(t4 - t3), peak);
  // The test's own copies of the line (three), the two panes and their indexes: no more.
  EXPECT_LT(peak, kPeakLimitMiB);
}

// A document of the pane's whole capacity: positions past 32 bits everywhere. Its file is
// sparse up to a few lines at its end, so making it costs no disk space; saving it writes
// the 4 GiB.
TEST_F(LongLine, ADocumentOfTheWholeCapacityOpensEditsFiltersAndSaves) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "4 GiB under AddressSanitizer takes too long";
#else
  const long needMiB = long(kPaneCapacity >> 20) * 2 + 2048;
  if (availableMiB() < needMiB) GTEST_SKIP() << "needs " << needMiB << " MiB of free memory";
  const std::int64_t freeDisk = freeDiskBytes(dir.path());
  if (freeDisk < 2 * kPaneCapacity)
    GTEST_SKIP() << "needs " << (2 * kPaneCapacity >> 30) << " GiB of free disk in " << dir.path().toStdString()
                 << ", has " << (freeDisk >> 20) << " MiB";
  const QByteArray tail = "\r\ncat sits\r\nend";
  const QString source = path("full.txt");
  {
    QFile f(source);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(kPaneCapacity - tail.size()));
    ASSERT_TRUE(f.seek(kPaneCapacity - tail.size()));
    ASSERT_EQ(f.write(tail), tail.size());
  }
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const auto t0 = Clock::now();
  dialogs.answerFileDialog(source);
  form->MOpen->trigger();
  ASSERT_TRUE(dialogs.messages().isEmpty()) << dialogs.messages().join(u' ').toStdString();
  TMemo *memo = form->MemoMain;
  // Kept on disk (when the memory free is short), Open shows the first screen and the rest of
  // the index grows in the background.
  QTRY_VERIFY_WITH_TIMEOUT(!memo->Growing(), 600000);
  ASSERT_EQ(memo->Buffer().size(), kPaneCapacity);
  EXPECT_EQ(memo->Lines->Count(), 3);
  EXPECT_EQ(memo->Lines->Strings(1), "cat sits");
  EXPECT_EQ(memo->Lines->Strings(2), "end");
  const auto t1 = Clock::now();

  form->resize(800, 600);
  form->show();
  memo->setFocus();
  QTest::keyClick(memo, Qt::Key_End, Qt::ControlModifier);
  QTest::keyClicks(memo, "!");
  memo->viewport()->repaint();
  EXPECT_EQ(memo->Lines->Strings(2), "end!");
  EXPECT_EQ(memo->Buffer().lineStart(2), kPaneCapacity - 3);
  const auto t2 = Clock::now();

  form->MProcBegin->trigger();
  form->EditMain->setText("cat");
  form->ButtonOKClick(form->ButtonOK);
  EXPECT_EQ(form->MemoRes->Text(), "cat sits\r\n");
  const auto t3 = Clock::now();

  const QString saved = path("saved.txt");
  dialogs.answerFileDialog(saved);
  form->MSaveAs->trigger();
  EXPECT_TRUE(dialogs.messages().isEmpty()) << dialogs.messages().join(u' ').toStdString();
  QFile written(saved);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(written.size(), kPaneCapacity + 1);
  ASSERT_TRUE(written.seek(kPaneCapacity + 1 - tail.size() - 1));
  EXPECT_EQ(written.readAll(), tail + "!");
  const auto t4 = Clock::now();
  std::printf(
      "4 GiB document: open %.0f ms, to the end and a keystroke %.0f ms, filter %.0f ms, save %.0f ms, "
      "peak memory %ld MiB\n",
      ms(t1 - t0), ms(t2 - t1), ms(t3 - t2), ms(t4 - t3), peakMiB());
  EXPECT_LT(peakMiB(), long(kPaneCapacity >> 20) + 1024);
#endif
}

// Whether the file at path holds zeros up to its last tail.size() bytes and then tail,
// read a MiB at a time. (The address sanitizer build skips the test that uses it.)
[[maybe_unused]] bool zerosThen(const QString &path, const QByteArray &tail) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly) || f.size() < tail.size()) return false;
  const std::int64_t zeros = f.size() - tail.size();
  const QByteArray none(1 << 20, '\0');
  for (std::int64_t at = 0; at < zeros;) {
    const QByteArray chunk = f.read(std::min<std::int64_t>(none.size(), zeros - at));
    if (chunk.isEmpty() || std::memcmp(chunk.constData(), none.constData(), std::size_t(chunk.size())) != 0)
      return false;
    at += chunk.size();
  }
  return f.readAll() == tail;
}

// A file above what a pane holds in memory is no longer refused: it stays on disk, and is
// shown, edited and saved as any other. Its first line of zero bytes is longer than any
// pixel count an int holds, its end lies past 32 bits, and the last line is where Ctrl+End
// puts it. The file is sparse but for its last lines; saving it writes the whole of it.
TEST_F(LongLine, AFileAboveThePaneCapacityStaysOnDiskAndIsShownEditedAndSavedByteForByte) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "4 GiB under AddressSanitizer takes too long";
#else
  const std::int64_t size = kPaneCapacity + (std::int64_t(1) << 20);
  // The save still reads the whole document into memory first.
  const long needMiB = long(size >> 20) + 4096;
  if (availableMiB() < needMiB) GTEST_SKIP() << "needs " << needMiB << " MiB of free memory";
  const std::int64_t freeDisk = freeDiskBytes(dir.path());
  if (freeDisk < size + (std::int64_t(4) << 30))
    GTEST_SKIP() << "needs " << ((size >> 30) + 4) << " GiB of free disk in " << dir.path().toStdString() << ", has "
                 << (freeDisk >> 20) << " MiB";
  const QByteArray tail = "\r\ncat sits\r\nend";
  const QString source = path("above.txt");
  {
    QFile f(source);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(size - tail.size()));
    ASSERT_TRUE(f.seek(size - tail.size()));
    ASSERT_EQ(f.write(tail), tail.size());
  }
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const auto t0 = Clock::now();
  dialogs.answerFileDialog(source);
  form->MOpen->trigger();
  ASSERT_TRUE(dialogs.messages().isEmpty()) << dialogs.messages().join(u' ').toStdString();
  TMemo *memo = form->MemoMain;
  // Open shows the first screen; the rest of the index grows in the background.
  QTRY_VERIFY_WITH_TIMEOUT(!memo->Growing(), 600000);
  QApplication::processEvents();
  ASSERT_TRUE(dialogs.messages().isEmpty()) << dialogs.messages().join(u' ').toStdString();
  EXPECT_TRUE(memo->Buffer().readsByRanges());
  ASSERT_EQ(memo->Buffer().size(), size);
  EXPECT_EQ(memo->Lines->Count(), 3);
  EXPECT_EQ(memo->Lines->Strings(1), "cat sits");
  EXPECT_EQ(memo->Lines->Strings(2), "end");
  const auto t1 = Clock::now();

  form->resize(800, 600);
  form->show();
  memo->setFocus();
  QApplication::processEvents();
  QScrollBar *vertical = memo->verticalScrollBar();
  QScrollBar *horizontal = memo->horizontalScrollBar();
  // The end of the first line lies some billions of pixels to the right: the bar is scaled,
  // and the caret is drawn in view.
  const int margin = memo->CharacterRect(0).left();
  QTest::keyClick(memo, Qt::Key_End);
  memo->viewport()->repaint();
  EXPECT_EQ(memo->Caret(), size - TextPos(tail.size()));
  EXPECT_GT(memo->Buffer().x(memo->Caret()) / 64, std::int64_t(INT_MAX));
  EXPECT_EQ(horizontal->value(), horizontal->maximum());
  EXPECT_GT(horizontal->maximum(), 0);
  const QRect atLineEnd = memo->CharacterRect(memo->Caret());
  EXPECT_FALSE(atLineEnd.isNull());
  EXPECT_TRUE(memo->viewport()->rect().intersects(atLineEnd)) << atLineEnd.x() << ", " << atLineEnd.y();
  // The bar dragged to its start and back to its end, as the user would: at its end the line's
  // end stands where the widest line ends, whatever the bar's scale leaves over.
  horizontal->setValue(0);
  EXPECT_EQ(memo->CharacterRect(0).left(), margin);
  horizontal->setValue(horizontal->maximum());
  EXPECT_EQ(memo->CharacterRect(memo->Caret()).left(), memo->viewport()->width() - margin - 2);

  QTest::keyClick(memo, Qt::Key_End, Qt::ControlModifier);
  memo->viewport()->repaint();
  EXPECT_EQ(memo->Caret(), size);
  EXPECT_EQ(memo->Buffer().lineOf(memo->Caret()), 2);
  EXPECT_EQ(vertical->value(), vertical->maximum());
  EXPECT_EQ(horizontal->value(), 0);
  const QRect atEnd = memo->CharacterRect(memo->Caret());
  ASSERT_FALSE(atEnd.isNull());
  // The three lines fit the view: the last one is its third row, a line high.
  EXPECT_EQ(atEnd.top(), 2 * atEnd.height());
  EXPECT_TRUE(memo->viewport()->rect().contains(atEnd.topLeft())) << atEnd.x() << ", " << atEnd.y();
  EXPECT_EQ(memo->PositionAt(atEnd.center()), size);
  QTest::keyClicks(memo, "!");
  memo->viewport()->repaint();
  EXPECT_EQ(memo->Lines->Strings(2), "end!");
  EXPECT_EQ(memo->Buffer().lineStart(2), size - 3);
  // An edit at the far end of the first line, undone.
  QTest::keyClick(memo, Qt::Key_Home, Qt::ControlModifier);
  QTest::keyClick(memo, Qt::Key_End);
  QTest::keyClicks(memo, "?");
  EXPECT_EQ(memo->Buffer().size(), size + 2);
  EXPECT_EQ(memo->Buffer().byteAt(size - TextPos(tail.size())), '?');
  QTest::keyClick(memo, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(memo->Buffer().size(), size + 1);
  EXPECT_EQ(memo->Buffer().byteAt(size - TextPos(tail.size())), '\r');
  const auto t2 = Clock::now();

  form->MProcBegin->trigger();
  form->EditMain->setText("cat");
  form->ButtonOKClick(form->ButtonOK);
  EXPECT_EQ(form->MemoRes->Text(), "cat sits\r\n");
  const auto t3 = Clock::now();

  const QString saved = path("saved.txt");
  dialogs.answerFileDialog(saved);
  form->MSaveAs->trigger();
  EXPECT_TRUE(dialogs.messages().isEmpty()) << dialogs.messages().join(u' ').toStdString();
  EXPECT_TRUE(zerosThen(saved, tail + "!"));
  const auto t4 = Clock::now();
  std::printf(
      "%lld MiB document kept on disk: open %.0f ms, to both ends and edits there %.0f ms, filter %.0f ms, "
      "save and check %.0f ms, peak memory %ld MiB\n",
      static_cast<long long>(size >> 20), ms(t1 - t0), ms(t2 - t1), ms(t3 - t2), ms(t4 - t3), peakMiB());
#endif
}

// More lines than a scroll bar's range counts (2^30): the bar is scaled, and at its end it
// shows the last line, whatever its scale leaves over. The file is a GiB of LF alone, kept
// on disk (each LF shown as CR LF).
TEST_F(LongLine, ADocumentOfMoreLinesThanTheBarCountsShowsItsLastLineAtTheBarsEnd) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a GiB of lines under AddressSanitizer takes too long";
#else
  const std::int64_t freeDisk = freeDiskBytes(dir.path());
  if (freeDisk < (std::int64_t(4) << 30))
    GTEST_SKIP() << "needs 4 GiB of free disk in " << dir.path().toStdString() << ", has " << (freeDisk >> 20)
                 << " MiB";
  form->resize(800, 600);
  form->show();
  QApplication::processEvents();
  TMemo *memo = form->MemoMain;
  const int rowHeight = memo->CharacterRect(0).height();
  ASSERT_GT(rowHeight, 0);
  const std::int64_t shown = std::max(1, memo->viewport()->height() / rowHeight);
  // The lines past the first screen: the bar's range at twice its scale and one more, so
  // that a bar at its end that stood for a multiple of its scale would stop a line short.
  std::int64_t breaks = (std::int64_t(1) << 30) + (std::int64_t(1) << 20);
  if ((breaks + 1 - shown) % 2 == 0) ++breaks;
  const QString source = path("lines.txt");
  {
    QFile f(source);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    const QByteArray chunk(1 << 20, '\n');
    for (std::int64_t left = breaks; left > 0; left -= chunk.size())
      ASSERT_EQ(f.write(chunk.constData(), std::min<std::int64_t>(left, chunk.size())),
                std::min<std::int64_t>(left, chunk.size()));
  }
  setDiskThresholdForTesting(0);
  dialogs.answerFileDialog(source);
  form->MOpen->trigger();
  setDiskThresholdForTesting(-1);
  ASSERT_TRUE(dialogs.messages().isEmpty()) << dialogs.messages().join(u' ').toStdString();
  // Open shows the first screen; the rest of the index grows in the background.
  QTRY_VERIFY_WITH_TIMEOUT(!memo->Growing(), 600000);
  EXPECT_TRUE(memo->Buffer().readsByRanges());
  ASSERT_EQ(memo->Buffer().lineCount(), breaks + 1);
  QApplication::processEvents();
  QScrollBar *vertical = memo->verticalScrollBar();
  ASSERT_GT(vertical->maximum(), 0);
  EXPECT_LT(std::int64_t(vertical->maximum()), breaks + 1 - shown);
  const TextPos end = memo->Buffer().size();
  EXPECT_TRUE(memo->CharacterRect(end).isNull());
  vertical->setValue(vertical->maximum());
  const QRect last = memo->CharacterRect(end);
  ASSERT_FALSE(last.isNull());
  EXPECT_TRUE(memo->viewport()->rect().contains(last)) << last.y() << " in " << memo->viewport()->height();
  EXPECT_EQ(last.top(), int(shown - 1) * rowHeight);
  // Back to the start, and Ctrl+End puts the last line at the same place.
  vertical->setValue(0);
  EXPECT_EQ(memo->CharacterRect(0).top(), 0);
  memo->setFocus();
  QTest::keyClick(memo, Qt::Key_End, Qt::ControlModifier);
  EXPECT_EQ(memo->Caret(), end);
  EXPECT_EQ(vertical->value(), vertical->maximum());
  EXPECT_EQ(memo->CharacterRect(end).top(), int(shown - 1) * rowHeight);
#endif
}

}  // namespace
