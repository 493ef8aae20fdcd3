// Line-break normalisation: CR LF stays, every other CR and every LF becomes CR LF.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/textformat.h"
#include "testbytes.h"

using namespace std::string_literals;

namespace {

std::string referenceNormalize(const std::string &s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += "\r\n";
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (s[i] == '\n') {
      out += "\r\n";
    } else {
      out += s[i];
    }
  }
  return out;
}

struct BreakCase {
  std::string in;
  std::string out;
};

const std::vector<BreakCase> &breakCases() {
  static const std::vector<BreakCase> cases = {
      {"", ""},
      {"a", "a"},
      {"\r\n", "\r\n"},
      {"\r", "\r\n"},
      {"\n", "\r\n"},
      {"\r\r\n", "\r\n\r\n"},
      {"\n\r", "\r\n\r\n"},
      {"\r\r", "\r\n\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"\r\n\n", "\r\n\r\n"},
      {"\r\n\r", "\r\n\r\n"},
      {"\r\n\r\n", "\r\n\r\n"},
      {"a\r", "a\r\n"},
      {"a\n", "a\r\n"},
      {"\ra", "\r\na"},
      {"a\rb\nc\r\nd", "a\r\nb\r\nc\r\nd"},
      {"line one\r\nline two\nline three\rend", "line one\r\nline two\r\nline three\r\nend"},
      {"\xEF\xBB\xBF"
       "a\n",
       "\xEF\xBB\xBF"
       "a\r\n"},
      {"\xFF\xFE"
       "a\0\n\0"s,
       "\xFF\xFE"
       "a\0\r\n\0"s},
      {"a\0\nb\0"s, "a\0\r\nb\0"s},
      {"\0\r\0"s, "\0\r\n\0"s},
      {"кот\nпёс\r", "кот\r\nпёс\r\n"},
  };
  return cases;
}

TEST(TextFormat, NormalizeTable) {
  for (const BreakCase &c : breakCases()) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(normalizeLineBreaks(c.in), c.out);
    EXPECT_EQ(referenceNormalize(c.in), c.out);
    EXPECT_EQ(normalizeLineBreaks(c.out), c.out) << "normalising twice changes nothing";
    EXPECT_TRUE(hasOnlyCrLfBreaks(c.out));
  }
}

TEST(TextFormat, NormalizeLongRunsWithoutBreaks) {
  const std::string run(100000, 'x');
  EXPECT_EQ(normalizeLineBreaks(run), run);
  EXPECT_EQ(normalizeLineBreaks(run + "\n" + run + "\r"), run + "\r\n" + run + "\r\n");
}

TEST(TextFormat, NormalizeMatchesTheReferenceOnRandomText) {
  std::mt19937 rng(13);
  std::uniform_int_distribution<int> length(0, 30);
  for (int round = 0; round < 20000; ++round) {
    const std::string s = testbytes::randomString(rng, std::size_t(length(rng)), "a\r\n\0"s);
    ASSERT_EQ(normalizeLineBreaks(s), referenceNormalize(s)) << ::testing::PrintToString(s);
  }
}

// Long texts of every density of breaks, from a break now and then to breaks alone, so
// that runs of sixteen bytes of each kind (no break, CR LF pairs inside, all LF, pairs cut
// at their edge, mixed) meet at every alignment, next to the ends and to the seams of the
// pieces the normaliser works in.
TEST(TextFormat, NormalizeMatchesTheReferenceAtEveryDensityOfBreaks) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> length(0, 400);
  std::uniform_int_distribution<int> percent(0, 100);
  for (int round = 0; round < 20000; ++round) {
    const int breaks = percent(rng);
    std::string s(std::size_t(length(rng)), 'x');
    for (char &c : s)
      if (percent(rng) < breaks) c = "\r\n\n"[rng() % (round % 2 ? 3 : 2)];
    ASSERT_EQ(normalizeLineBreaks(s), referenceNormalize(s)) << ::testing::PrintToString(s);
  }
  // Runs of one break at every offset, and texts that cross the normaliser's 64 KiB pieces.
  for (const char *run : {"\n", "\r", "\r\n", "\n\r"})
    for (std::size_t before = 0; before < 40; ++before)
      for (const std::size_t count : {15, 16, 17, 33, 100}) {
        std::string s(before, 'a');
        for (std::size_t i = 0; i < count; ++i) s += run;
        s += "tail";
        ASSERT_EQ(normalizeLineBreaks(s), referenceNormalize(s)) << ::testing::PrintToString(s);
      }
  for (std::size_t seam = (std::size_t(64) << 10) - 40; seam < (std::size_t(64) << 10) + 40; ++seam) {
    std::string s(std::size_t(70) << 10, 'a');
    for (std::size_t i = seam - 20; i < seam + 20; i += 3) s.replace(i, 2, i % 2 ? "\r\r" : "\n\r");
    ASSERT_EQ(normalizeLineBreaks(s), referenceNormalize(s)) << "seam " << seam;
  }
  const std::string lfs(std::size_t(1) << 20, '\n');
  EXPECT_EQ(normalizeLineBreaks(lfs), referenceNormalize(lfs));
}

// The size the rule gives, alone, at every density of breaks and after a CR or not: what
// the rule makes of the text, which after a CR is what it makes of the CR and the text, less
// the CR LF of that CR.
TEST(TextFormat, RuleSizeIsTheSizeOfWhatTheRuleMakes) {
  std::mt19937 rng(19);
  std::uniform_int_distribution<int> length(0, 200);
  std::uniform_int_distribution<int> percent(0, 100);
  for (int round = 0; round < 20000; ++round) {
    const int breaks = percent(rng);
    std::string s(std::size_t(length(rng)), 'x');
    for (char &c : s)
      if (percent(rng) < breaks) c = "\r\n\n"[rng() % (round % 3 ? 2 : 3)];
    ASSERT_EQ(crLfRuleSize(s, false), referenceNormalize(s).size()) << ::testing::PrintToString(s);
    ASSERT_EQ(crLfRuleSize(s, true), referenceNormalize("\r" + s).size() - 2) << ::testing::PrintToString(s);
  }
}

std::string feedPieces(const std::vector<std::string> &pieces) {
  LineBreakNormalizer normalizer;
  std::string out;
  for (const std::string &piece : pieces) normalizer.feed(piece, out);
  normalizer.finish(out);
  return out;
}

TEST(LineBreakNormalizer, CrLfSplitBetweenPieces) {
  EXPECT_EQ(feedPieces({"a\r", "\nb"}), "a\r\nb");
  EXPECT_EQ(feedPieces({"a\r", "", "\nb"}), "a\r\nb");
  EXPECT_EQ(feedPieces({"a\r", "b"}), "a\r\nb");
  EXPECT_EQ(feedPieces({"a\r", "\rb"}), "a\r\n\r\nb");
  EXPECT_EQ(feedPieces({"a\r", "\r", "\n"}), "a\r\n\r\n");
  EXPECT_EQ(feedPieces({"a\r", "\n\n"}), "a\r\n\r\n");
  EXPECT_EQ(feedPieces({"a\r"}), "a\r\n");
  EXPECT_EQ(feedPieces({"a\r", ""}), "a\r\n");
  EXPECT_EQ(feedPieces({"\r"}), "\r\n");
  EXPECT_EQ(feedPieces({"\n", "\r"}), "\r\n\r\n");
  EXPECT_EQ(feedPieces({}), "");
  EXPECT_EQ(feedPieces({"", ""}), "");
}

TEST(LineBreakNormalizer, PendingCrIsHeldUntilTheNextPiece) {
  LineBreakNormalizer normalizer;
  std::string out;
  normalizer.feed("a\r", out);
  EXPECT_EQ(out, "a") << "the CR may be the first half of a CR LF";
  normalizer.feed("\nb", out);
  EXPECT_EQ(out, "a\r\nb");
  normalizer.finish(out);
  EXPECT_EQ(out, "a\r\nb");
}

TEST(LineBreakNormalizer, FinishEndsTheText) {
  LineBreakNormalizer normalizer;
  std::string out;
  normalizer.feed("a\r", out);
  normalizer.finish(out);
  EXPECT_EQ(out, "a\r\n");
  // A text begun after finish does not see the old CR.
  out.clear();
  normalizer.feed("\nb", out);
  normalizer.finish(out);
  EXPECT_EQ(out, "\r\nb");
}

// Any cut of a text into pieces gives the same result as the text in one piece.
TEST(LineBreakNormalizer, EveryCutGivesTheWholeTextsResult) {
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> length(0, 16);
  for (int round = 0; round < 3000; ++round) {
    const std::string s = testbytes::randomString(rng, std::size_t(length(rng)), "a\r\n");
    const std::string whole = normalizeLineBreaks(s);
    for (std::size_t cut = 0; cut <= s.size(); ++cut) {
      ASSERT_EQ(feedPieces({s.substr(0, cut), s.substr(cut)}), whole) << ::testing::PrintToString(s) << " cut " << cut;
    }
    std::vector<std::string> single;
    for (char c : s) single.push_back(std::string(1, c));
    ASSERT_EQ(feedPieces(single), whole) << ::testing::PrintToString(s);
  }
}

TEST(TextFormat, HasOnlyCrLfBreaks) {
  EXPECT_TRUE(hasOnlyCrLfBreaks(""));
  EXPECT_TRUE(hasOnlyCrLfBreaks("abc"));
  EXPECT_TRUE(hasOnlyCrLfBreaks("a\r\nb\r\n"));
  EXPECT_TRUE(hasOnlyCrLfBreaks("\r\n\r\n"));
  EXPECT_FALSE(hasOnlyCrLfBreaks("\r"));
  EXPECT_FALSE(hasOnlyCrLfBreaks("\n"));
  EXPECT_FALSE(hasOnlyCrLfBreaks("a\r\nb\r"));
  EXPECT_FALSE(hasOnlyCrLfBreaks("a\n\r"));
  EXPECT_FALSE(hasOnlyCrLfBreaks("\r\r\n"));
  EXPECT_FALSE(hasOnlyCrLfBreaks("\r\n\n"));
  std::mt19937 rng(3);
  for (int round = 0; round < 5000; ++round) {
    const std::string s = testbytes::randomString(rng, std::size_t(round % 12), "a\r\n");
    ASSERT_EQ(hasOnlyCrLfBreaks(s), normalizeLineBreaks(s) == s) << ::testing::PrintToString(s);
  }
}

}  // namespace
