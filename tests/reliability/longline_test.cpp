// A 100 MB file of one line without a line break: it opens, is shown and painted, filters
// and saves correctly, in bounded memory.
#include <QApplication>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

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

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in quarantine and pads every allocation.
constexpr long kPeakLimitMiB = 4096;
#else
constexpr long kPeakLimitMiB = 2048;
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

  // The word stands after a space: the one line passes. (The window is hidden first: the
  // result pane would lay out and draw its copy of the line as the document pane did, at
  // the same cost, which the figures above already show.)
  form->hide();
  form->MProcBegin->trigger();
  form->EditMain->setText("needle");
  form->ButtonOKClick(form->ButtonOK);
  EXPECT_EQ(form->MemoRes->Lines->Count(), 1);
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
      "100 MB line: open %.0f ms, show and paint %.0f ms, filter %.0f ms, save both %.0f ms, "
      "peak memory %ld MiB\n",
      ms(t1 - t0), ms(t2 - t1), ms(t3 - t2), ms(t4 - t3), peak);
  // The test's own copies, the two panes, the editor's layout of the drawn line (a
  // position for every character) and one copy on the way to each file: no more.
  EXPECT_LT(peak, kPeakLimitMiB);
}

}  // namespace
