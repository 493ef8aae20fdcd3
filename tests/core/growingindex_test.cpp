// The rest of a document kept on disk indexed on a thread of its own while the text's thread
// takes the parts it makes, edits the text and reads it meanwhile: the text it grows to is
// the whole text with the same edits; a stop ends the thread wherever it is, and a wait for
// it can be cancelled without stopping it.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/filesource.h"
#include "core/growingindex.h"
#include "core/textbuffer.h"
#include "core/textoriginal.h"
#include "testbytes.h"

namespace {

class GrowingIndexTest : public ::testing::Test {
 protected:
  void TearDown() override { GrowingIndex::holdForTesting(false); }
  QString write(const std::string &bytes) {
    const QString path = dir_.filePath(QStringLiteral("doc%1.txt").arg(++files_));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_EQ(file.write(bytes.data(), qint64(bytes.size())), qint64(bytes.size()));
    return path;
  }
  QTemporaryDir dir_;
  int files_ = 0;
};

// Lines of Cyrillic and Latin words with CR LF breaks, the bytes the text shows as they are.
std::string crlfLines(std::mt19937 &rng, int count) {
  static const char *words[] = {"кот", "скот", "котёл", "alpha", "β", "дом", "x"};
  std::string text;
  for (int i = 0; i < count; ++i) {
    for (unsigned w = rng() % 9; w > 0; --w) text += std::string(words[rng() % 7]) + " ";
    text += std::to_string(i) + "\r\n";
  }
  return text;
}

// The text's thread takes the parts as they come and edits what has grown between them; the
// thread reads the file (and the pages it scans) meanwhile. The thread is let through one part
// at a time, made while the text is edited and read, so that the text grows in as many steps
// as there are batches however the two threads are scheduled.
TEST_F(GrowingIndexTest, PartsMadeOnItsThreadGrowTheTextWhileItIsEdited) {
  std::mt19937 rng(8);
  const std::string bytes = crlfLines(rng, 20000);
  FileSource::Options options;
  options.pageSize = 4096;
  options.cacheBytes = 8 * 4096;
  auto source = std::make_shared<FileSource>(write(bytes), options);
  auto original = std::make_shared<FileOriginal>(source);
  TextBuffer whole, grown;
  whole.assign(std::string(bytes), TextEncoding::Utf8);
  grown.startGrowing(original, TextEncoding::Utf8);
  GrowingIndex::holdForTesting(true);
  GrowingIndex index(source, original, grown.prepareGrowth(), 3000);
  int parts = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (grown.growing()) {
    GrowingIndex::letPartsThroughForTesting(1);
    if (grown.size() > 0 && rng() % 2) {
      const TextPos at = TextPos(rng() % std::uint32_t(grown.size() + 1));
      const TextPos to = std::min(grown.size(), at + TextPos(rng() % 20));
      const std::string piece = rng() % 2 ? "ж\r\n" : "";
      grown.replace(at, to, piece);
      whole.replace(at, to, piece);
    }
    ASSERT_EQ(grown.bytes(0, grown.size()), whole.bytes(0, grown.size()));
    std::vector<TextBuffer::Growth> made = index.takeParts();
    while (made.empty() && !index.ended()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no part came";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      made = index.takeParts();
    }
    if (made.empty()) made = index.takeParts();  // the last, made as the end came
    ASSERT_FALSE(index.error()) << "the index failed";
    ASSERT_EQ(made.size(), 1u) << "one part let through, one made";
    ASSERT_TRUE(grown.grow(std::move(made.front())));
    ++parts;
    ASSERT_EQ(grown.growing(), !index.ended()) << "the last part and the end come together";
  }
  EXPECT_TRUE(index.ended());
  EXPECT_FALSE(index.error());
  EXPECT_GT(parts, 100);  // about 600 KB in batches of 3000 bytes
  EXPECT_EQ(grown.checkInvariants(), "");
  EXPECT_EQ(grown.bytes(0, grown.size()), whole.bytes(0, whole.size()));
  EXPECT_EQ(grown.lineCount(), whole.lineCount());
}

// Destroyed while held, or in the middle of its scan, the index stops and its thread is
// joined; a wait for it stopped by its control raises WorkCancelled, and the index goes on to
// its end.
TEST_F(GrowingIndexTest, AStopEndsItAndACancelledWaitLeavesItGoing) {
  std::mt19937 rng(9);
  const std::string bytes = crlfLines(rng, 20000);
  const QString file = write(bytes);
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "scanning");
    GrowingIndex::holdForTesting(held);
    auto source = std::make_shared<FileSource>(file);
    auto original = std::make_shared<FileOriginal>(source);
    TextBuffer text;
    text.startGrowing(original, TextEncoding::Utf8);
    { GrowingIndex index(source, original, text.prepareGrowth(), 1000); }
    EXPECT_FALSE(source->complete() && held);
  }
  GrowingIndex::holdForTesting(true);
  auto source = std::make_shared<FileSource>(file);
  auto original = std::make_shared<FileOriginal>(source);
  TextBuffer text;
  text.startGrowing(original, TextEncoding::Utf8);
  GrowingIndex index(source, original, text.prepareGrowth(), 1000);
  WorkControl stopped;
  stopped.requestStop();
  EXPECT_THROW(index.waitUntilEnded(stopped), WorkCancelled);
  EXPECT_FALSE(index.ended());
  GrowingIndex::holdForTesting(false);
  WorkControl control;
  index.waitUntilEnded(control);
  EXPECT_TRUE(index.ended());
  EXPECT_FALSE(index.error());
  EXPECT_EQ(control.share(), 1.0);
  for (TextBuffer::Growth &part : index.takeParts()) ASSERT_TRUE(text.grow(std::move(part)));
  EXPECT_FALSE(text.growing());
  EXPECT_TRUE(text == bytes);
}

}  // namespace
