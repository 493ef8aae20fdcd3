// A text written into an unnamed temporary file reads back as written, its line breaks made
// CR LF across the pieces it came in; the file is never seen in its folder and goes with the
// last reader of it; a file that cannot take the text says why, as a save does.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <QDir>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/spilledfiles.h"
#include "common/unnamedfiles.h"
#include "core/exceptions.h"
#include "core/filesource.h"
#include "core/spillfile.h"
#include "core/textformat.h"

namespace {

std::string bytesOf(const TextOriginal &original) {
  std::string out(std::size_t(original.size()), '\0');
  original.read(0, out.size(), out.data());
  EXPECT_EQ(std::string(original.data(), out.size()), out);
  return out;
}

class SpillFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    setSpillFolderForTesting(dir_.path());
  }
  void TearDown() override {
    setSpillFolderForTesting(QString());
    setSpillWriteFailureForTesting(0);
    setDiskThresholdForTesting(-1);
  }
  QTemporaryDir dir_;
};

TEST_F(SpillFileTest, ReadsBackWhatWasWrittenWithItsBreaksMadeCrLf) {
  const std::string big(3 << 20, 'x');  // more than the writer gathers before it writes
  const struct {
    const char *what;
    std::vector<std::string> pieces;
    bool normalized;
  } cases[] = {
      {"nothing", {}, true},
      {"as it is, a lone LF kept", {"a\nb", "\r"}, false},
      {"CR LF across two pieces", {"one\r", "\ntwo\r\n"}, true},
      {"a lone CR at a piece's end, then text", {"one\r", "two"}, true},
      {"a lone CR at the very end", {"a", "b\r"}, true},
      {"LF alone, CR alone, CR CR LF", {"\n", "\r", "\r\r\n", "\n\n"}, true},
      {"pieces larger than the writer's buffer", {big + "\n" + big, "\r", "\n" + big}, true},
      {"empty pieces between a CR and its LF", {"x\r", "", "", "\ny"}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SpillFile spill;
    std::string whole;
    for (const std::string &piece : c.pieces) {
      c.normalized ? spill.appendNormalized(piece) : spill.append(piece);
      whole += piece;
    }
    const std::shared_ptr<const TextOriginal> original = spill.finish();
    const std::string expected = c.normalized ? normalizeLineBreaks(whole) : whole;
    EXPECT_EQ(original->size(), std::int64_t(expected.size()));
    EXPECT_TRUE(bytesOf(*original) == expected) << "bytes differ";
    EXPECT_TRUE(original->keptOnDisk());
    // A piece from the middle, as a block reads it.
    if (expected.size() > 10) {
      const TextOriginal::View view = original->view(3, 5);
      EXPECT_EQ(std::string(view.data, 5), expected.substr(3, 5));
    }
  }
}

TEST_F(SpillFileTest, TheFileIsNeverInItsFolderAndGoesWithItsLastReader) {
  std::shared_ptr<const TextOriginal> original;
  {
    SpillFile spill;
    spill.append(std::string(100000, 'a'));
    EXPECT_EQ(namesIn(dir_.path()), QStringList());
    EXPECT_EQ(filesHeldIn(dir_.path()), 1);  // the descriptor being written
    original = spill.finish();
  }
  EXPECT_EQ(namesIn(dir_.path()), QStringList());
  EXPECT_EQ(filesHeldIn(dir_.path()), 1);  // the mapping alone
  std::shared_ptr<const TextOriginal> second = original;
  original.reset();
  EXPECT_EQ(filesHeldIn(dir_.path()), 1);
  EXPECT_EQ(second->data()[99999], 'a');
  second.reset();
  EXPECT_EQ(filesHeldIn(dir_.path()), 0);
  // A writer given up before its end leaves nothing either.
  { SpillFile(dir_.path()).append("gone"); }
  EXPECT_EQ(filesHeldIn(dir_.path()), 0);
  EXPECT_EQ(namesIn(dir_.path()), QStringList());
}

TEST_F(SpillFileTest, WhereUnnamedFilesAreRefusedANamedOneIsRemovedAtOnce) {
  const QString folder = dir_.path();
  // The child starts afresh, rather than as a fork of a process with the pool's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!refuseUnnamedFiles()) std::_Exit(2);
        SpillFile spill;
        spill.append("text\r\n");
        const bool nothingNamed = namesIn(folder).isEmpty() && filesHeldIn(folder) == 1;
        const std::shared_ptr<const TextOriginal> original = spill.finish();
        std::_Exit(nothingNamed && bytesOf(*original) == "text\r\n" && namesIn(folder).isEmpty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SpillFileTest, AFolderThatCannotTakeItGivesTheSystemsReason) {
  // A missing folder given first: the system's temporary folder is tried next; with the one
  // for testing missing too, that one names the error.
  setSpillFolderForTesting(dir_.filePath("missing"));
  {
    SpillFile spill(dir_.filePath("missing too"));
    spill.append("a");
    EXPECT_EQ(bytesOf(*spill.finish()), "a");
  }
  // A write that fails as on a full disk, in the middle of the text and at its end.
  setSpillFolderForTesting(dir_.path());
  for (const std::size_t bytes : {std::size_t(5), std::size_t(3) << 20}) {
    SCOPED_TRACE(bytes);
    SpillFile spill;
    setSpillWriteFailureForTesting(ENOSPC);
    try {
      spill.append(std::string(bytes, 'z'));
      spill.finish();
      ADD_FAILURE() << "no error";
    } catch (const EFCreateError &e) {
      EXPECT_EQ(e.Message(), QStringLiteral("Cannot create file \"%1\". No space left on device")
                                 .arg(QDir::toNativeSeparators(dir_.path())));
    }
    setSpillWriteFailureForTesting(0);
  }
  EXPECT_EQ(filesHeldIn(dir_.path()), 0);
}

TEST_F(SpillFileTest, AFullFileSystemGivesTheSystemsReason) {
  const QString folder = dir_.filePath("small");
  ASSERT_TRUE(QDir().mkpath(folder));
  if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  setSpillFolderForTesting(folder);
  try {
    SpillFile spill;
    spill.append(std::string(std::size_t(2) << 20, 'z'));
    spill.finish();
    ADD_FAILURE() << "no error";
  } catch (const EFCreateError &e) {
    EXPECT_TRUE(e.Message().endsWith(QStringLiteral("No space left on device"))) << e.what();
  }
  EXPECT_EQ(filesHeldIn(folder), 0);
  ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
}

TEST_F(SpillFileTest, ALargeTextSpillsByTheRuleOfADocumentKeptOnDisk) {
  setDiskThresholdForTesting(1000);
  EXPECT_FALSE(textSpillsToDisk(0));
  EXPECT_FALSE(textSpillsToDisk(1000));
  EXPECT_TRUE(textSpillsToDisk(1001));
  setDiskThresholdForTesting(-1);
  EXPECT_FALSE(textSpillsToDisk(std::int64_t(4) << 20));
  EXPECT_TRUE(textSpillsToDisk(std::int64_t(5) << 30));  // beyond what a pane holds in memory
}

}  // namespace
