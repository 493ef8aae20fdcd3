// The filter's result held in an unnamed temporary file, as a result larger than memory
// should hold is, holds what the filter gives in memory, whatever the windows the document
// is read in; a file that cannot take it, or a stop, leaves nothing behind.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cerrno>
#include <memory>
#include <string>

#include "common/spilledfiles.h"
#include "core/exceptions.h"
#include "core/filesource.h"
#include "core/spillfile.h"
#include "core/textbuffer.h"
#include "core/workcontrol.h"
#include "processing/filterresult.h"
#include "processing/wordfilter.h"

namespace {

std::string bytesOf(const TextOriginal &original) { return std::string(original.data(), std::size_t(original.size())); }

class FilterResultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    setSpillFolderForTesting(dir_.path());
  }
  void TearDown() override {
    setSpillFolderForTesting(QString());
    setSpillWriteFailureForTesting(0);
    setDiskThresholdForTesting(-1);
    setFilterWindowForTesting(0);
  }
  QTemporaryDir dir_;
};

// Lines with and without the word, of many lengths.
std::string document(int lines) {
  static const char *words[] = {"кот", "скот", "котёл", "a", "кот,", ""};
  std::string text;
  for (int i = 0; i < lines; ++i) {
    for (int w = 0; w < i % 7; ++w) text += std::string(words[(i * 5 + w) % 6]) + " ";
    text += std::to_string(i) + (i % 11 == 3 ? std::string(300, 'y') : "") + "\r\n";
  }
  return text;
}

TEST_F(FilterResultTest, HeldOnDiskItIsWhatTheFilterGivesInMemory) {
  const std::string plain = document(3000);
  const struct {
    const char *what;
    std::string text;
    TextPos window;
  } cases[] = {
      {"windows of a few lines", plain, 200},
      {"windows of a byte: a line each", plain, 1},
      {"one window", plain, TextPos(plain.size()) * 2},
      {"no final break, the last line passes", plain + "кот", 4096},
      {"one long line", std::string(100000, 'z') + " кот", 10},
      {"nothing passes", document(40).substr(0, 0) + "x\r\ny\r\n", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TextBuffer text(TextEncoding::Utf8);
    text.assign(std::string(c.text), TextEncoding::Utf8);
    // Edited at a few places, so that the text is many runs.
    for (const TextPos at : {TextPos(5), text.size() / 2, text.size() - 1}) text.replace(at, at, "кот ");
    const std::string reference = filterLines(text.bytes(0, text.size()), "кот");
    setDiskThresholdForTesting(-1);
    const std::shared_ptr<const TextOriginal> inMemory = filteredLines(text, "кот");
    EXPECT_FALSE(inMemory->keptOnDisk());
    EXPECT_TRUE(bytesOf(*inMemory) == reference) << "bytes differ";
    setDiskThresholdForTesting(0);
    setFilterWindowForTesting(c.window);
    WorkControl control;
    std::shared_ptr<const TextOriginal> onDisk = filteredLines(text, "кот", &control);
    EXPECT_TRUE(bytesOf(*onDisk) == reference) << "bytes differ";
    EXPECT_EQ(onDisk->keptOnDisk(), !reference.empty());
    EXPECT_EQ(filesHeldIn(dir_.path()), reference.empty() ? 0 : 1);
    EXPECT_EQ(namesIn(dir_.path()), QStringList());
    EXPECT_DOUBLE_EQ(control.share(), 1.0);
    // A pane's text read from it.
    TextBuffer result(TextEncoding::Utf8);
    result.assign(std::move(onDisk), TextEncoding::Utf8);
    EXPECT_TRUE(result == reference) << "bytes differ";
    EXPECT_EQ(result.checkInvariants(), "");
    result = TextBuffer();
    EXPECT_EQ(filesHeldIn(dir_.path()), 0);
  }
}

TEST_F(FilterResultTest, AFullDiskOrAStopLeavesNothingBehind) {
  TextBuffer text(TextEncoding::Utf8);
  text.assign(document(2000), TextEncoding::Utf8);
  setDiskThresholdForTesting(0);
  setFilterWindowForTesting(1000);
  setSpillWriteFailureForTesting(ENOSPC);
  EXPECT_THROW(filteredLines(text, "кот"), EFCreateError);
  setSpillWriteFailureForTesting(0);
  EXPECT_EQ(filesHeldIn(dir_.path()), 0);
  WorkControl stopped;
  stopped.requestStop();
  EXPECT_THROW(filteredLines(text, "кот", &stopped), WorkCancelled);
  EXPECT_EQ(filesHeldIn(dir_.path()), 0);
}

}  // namespace
