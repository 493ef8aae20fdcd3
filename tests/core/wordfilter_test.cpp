// The word test and the word line filter, checked against a literal reference: copy every
// line, then delete the lines that fail the word test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/failingallocation.h"
#include "common/referencefilter.h"
#include "core/parallel.h"
#include "core/workcontrol.h"
#include "processing/wordfilter.h"
#include "testbytes.h"

using namespace std::string_literals;

namespace {

std::string referenceFilter(std::string_view text, const std::string &word) { return reference::filter(text, word); }
bool referenceWordTest(const std::string &line, const std::string &word) { return reference::wordTest(line, word); }

struct FilterCase {
  const char *name;
  std::string document;  // UTF-8
  std::string word;      // UTF-8
  std::string result;    // UTF-8
};

void PrintTo(const FilterCase &c, std::ostream *os) { *os << c.name; }

const std::vector<FilterCase> &filterCases() {
  static const std::vector<FilterCase> cases = {
      {"the cat example", "кот сидит\r\nскот\r\nна котёл\r\nКот\r\n\r\nкот", "кот", "кот сидит\r\nна котёл\r\nкот\r\n"},
      {"tail of a longer word before a space", "скот бежит", "кот", "скот бежит\r\n"},
      {"head of a longer word after a space", "на котёл", "кот", "на котёл\r\n"},
      {"no space on either side", "кот.\r\n кот.\r\nкот \r\nкотик\r\nскот", "кот", " кот.\r\nкот \r\n"},
      {"upper case word, lower case line", "кот\r\nкот сидит\r\nКот", "Кот", "Кот\r\n"},
      {"lower case word, upper case line", "Кот\r\nКот сидит\r\nКОТ", "кот", ""},
      {"inner space", "a b\r\nxa b\r\na bx\r\nxa b \r\n xa bx\r\n a bx\r\na  b\r\nab", "a b",
       "a b\r\nxa b \r\n a bx\r\n"},
      {"one-space word", " \r\n  \r\na  b\r\na b\r\na b c\r\n a\r\na \r\n\t\t\r\nx   y", " ",
       " \r\n  \r\na  b\r\nx   y\r\n"},
      {"consecutive failing lines", "x\r\ny\r\nz\r\nкот\r\nw\r\nv\r\nu", "кот", "кот\r\n"},
      {"failing lines at the start and the end", "a\r\nb\r\nкот и пёс\r\nc\r\nd", "пёс", "кот и пёс\r\n"},
      {"every line fails", "a\r\nb\r\nc\r\n", "кот", ""},
      {"every line passes", "кот\r\nкот \r\n кот", "кот", "кот\r\nкот \r\n кот\r\n"},
      {"empty document", "", "кот", ""},
      {"empty lines never pass", "\r\n\r\n\n\r\r\r\n", " ", ""},
      {"empty lines among passing ones", "кот\r\n\r\nкот\r\n\r\n", "кот", "кот\r\nкот\r\n"},
      {"trailing spaces", "кот   \r\nкот\t\r\nкот,", "кот", "кот   \r\n"},
      {"leading spaces", "   кот\r\n\tкот\r\n,кот", "кот", "   кот\r\n"},
      {"spaces on both sides", "  кот  ", "кот", "  кот  \r\n"},
      {"word with a CR", "a\rb\r\na\rb", "a\rb", ""},
      {"word with an LF", "a\nb\r\na \nb", "a\n", ""},
      {"word that is a line break", "\r\n\r\n", "\r\n", ""},
      {"word ending in a space", "a  \r\na \r\na\r\n a", "a ", "a  \r\na \r\n"},
      {"line breaks of three kinds", "a x\rb\nc x\r\nd x", "x", "a x\r\nc x\r\nd x\r\n"},
      {"LF CR is two breaks", "a x\n\rb x", "x", "a x\r\nb x\r\n"},
      {"CR CR LF is two breaks", "a x\r\r\nb x", "x", "a x\r\nb x\r\n"},
      {"a final break adds no line", "кот\r\n", "кот", "кот\r\n"},
      {"a final LF pair adds one empty line", "кот\n\n", "кот", "кот\r\n"},
      {"the word at the very end of the text", "сидит на кот", "кот", "сидит на кот\r\n"},
      {"overlapping occurrences", "aaa \r\naaa\r\n aaa\r\naa", "aa", "aaa \r\n aaa\r\naa\r\n"},
      {"word longer than the line", "ко\r\nк", "кот", ""},
      {"word longer than the text", "к", "кот", ""},
      {"NUL bytes are ordinary", "x\0 кот\r\n\0кот\r\n\0"s, "кот", "x\0 кот\r\n"s},
      {"NUL in the word", "a\0 b\r\na\0b"s, "a\0"s, "a\0 b\r\n"s},
      {"tab is not a separator", "кот\tсидит\r\nсидит\tкот", "кот", ""},
      {"the line equals the word among other lines", "x\r\nкот\r\ny", "кот", "кот\r\n"},
  };
  return cases;
}

class WordFilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(WordFilterTable, Utf8Bytes) {
  const FilterCase &c = GetParam();
  EXPECT_EQ(filterLines(c.document, c.word), c.result);
  EXPECT_EQ(referenceFilter(c.document, c.word), c.result);
}

TEST_P(WordFilterTable, Windows1251Bytes) {
  const FilterCase &c = GetParam();
  const std::string document = testbytes::cp1251(c.document);
  const std::string word = testbytes::cp1251(c.word);
  EXPECT_EQ(filterLines(document, word), testbytes::cp1251(c.result));
}

std::string caseName(const ::testing::TestParamInfo<FilterCase> &info) {
  std::string name;
  for (const char *p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, WordFilterTable, ::testing::ValuesIn(filterCases()), caseName);

TEST(WordFilter, EmptyWordLetsNoLinePass) {
  EXPECT_EQ(filterLines("a\r\n\r\nb", ""), "");
  EXPECT_FALSE(passesWordTest("", ""));
  EXPECT_FALSE(passesWordTest("a b", ""));
}

TEST(WordFilter, AppendKeepsWhatOutHeld) {
  std::string out = "before\r\n";
  appendFilteredLines("кот\r\nпёс", "кот", out);
  EXPECT_EQ(out, "before\r\nкот\r\n");
  appendFilteredLines("", "кот", out);
  EXPECT_EQ(out, "before\r\nкот\r\n");
  // The same into room not set first, taken over from a string or taken anew.
  for (const bool fromString : {true, false}) {
    TextBytes bytes = fromString ? TextBytes(std::string("before\r\n")) : TextBytes::withRoom(8);
    const std::string held(bytes.view());
    appendFilteredLines("кот\r\nпёс", "кот", bytes);
    EXPECT_EQ(bytes.view(), held + "кот\r\n");
    appendFilteredLines("", "кот", bytes);
    EXPECT_EQ(bytes.view(), held + "кот\r\n");
  }
}

// The result takes room for what it holds, not for the document: a filter that finds
// nothing, or little, in a large text asks for little memory, and one whose result is
// spread over the text for a little more than that result.
TEST(WordFilter, TheResultTakesRoomForWhatItHolds) {
  const std::string line = "one two three four five six seven eight nine\r\n";
  const std::string passing = "cat two three four five six seven eight nine\r\n";
  const std::size_t lines = (std::size_t(32) << 20) / line.size();
  struct Case {
    const char *name;
    std::size_t every;  // one line in every this many holds the word; 0: none
    bool atStartOnly;
  };
  for (const Case c :
       {Case{"nothing", 0, false}, Case{"the first line", 1, true}, Case{"one line in 1000", 1000, false},
        Case{"one line in 3", 3, false}, Case{"every line", 1, false}}) {
    SCOPED_TRACE(c.name);
    std::string document, expected;
    for (std::size_t i = 0; i < lines; ++i) {
      const bool passes = c.every != 0 && i % c.every == 0 && (i == 0 || !c.atStartOnly);
      document += passes ? passing : line;
      if (passes) expected += passing;
    }
    // On one thread the result grows as it comes; in pieces it is sized from their count.
    std::string grown, counted;
    appendFilteredLinesOnOneThread(document, "cat", grown);
    appendFilteredLines(document, "cat", counted);
    ASSERT_TRUE(grown == expected);
    ASSERT_TRUE(counted == expected);
    EXPECT_LE(grown.capacity(), std::min(document.size() + 2, 2 * grown.size() + (std::size_t(1) << 20)))
        << "result of " << grown.size() << " bytes";
    EXPECT_LE(counted.capacity(), std::max<std::size_t>(counted.size(), 15));
  }
}

// The filter in pieces gives exactly what it gives in one: cut at every offset of small
// texts (inside a CR LF, inside a UTF-8 sequence, inside the word), cut at random places
// into several pieces, and on texts large enough to be cut by the filter itself.
TEST(WordFilterInPieces, EveryCutGivesTheOneThreadResult) {
  std::mt19937 rng(20);
  const std::vector<std::string> alphabet = {"кот", "кот", " ", "\r", "\n", "\r\n", "a", "к", "\xD0", "т "};
  const std::vector<std::string> words = {"кот", "к", "a", "т", "\xD0", "\xBE\xD1", "кот кот"};
  std::uniform_int_distribution<int> length(0, 24);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    for (int i = length(rng); i > 0; --i) text += alphabet[pick(rng)];
    const std::string &word = words[std::size_t(round) % words.size()];
    std::string one = "held\r\n";
    appendFilteredLinesOnOneThread(text, word, one);
    ASSERT_EQ(one.substr(6), reference::filter(text, word)) << ::testing::PrintToString(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      std::string cutOnce = "held\r\n";
      appendFilteredLinesCutAt(text, word, cutOnce, {cut});
      ASSERT_EQ(cutOnce, one) << ::testing::PrintToString(text) << " cut at " << cut;
    }
    std::uniform_int_distribution<std::size_t> at(0, text.size());
    std::vector<std::size_t> cuts(std::size_t(round % 5));
    for (std::size_t &c : cuts) c = at(rng);
    std::sort(cuts.begin(), cuts.end());
    std::string cutMany = "held\r\n";
    appendFilteredLinesCutAt(text, word, cutMany, cuts);
    ASSERT_EQ(cutMany, one) << ::testing::PrintToString(text);
  }
  // Texts the filter cuts itself, one piece per processor, with each kind of break, and
  // with a passing last line that has none.
  for (const std::string ending : {"", "кот"}) {
    for (const char *breaks : {"\r\n", "\n", "\r"}) {
      SCOPED_TRACE(ending);
      std::string text;
      const std::string cat = "кот";
      while (text.size() < (std::size_t(12) << 20))
        text += (rng() % 7 == 0 ? "x " + cat + " y" : rng() % 5 == 0 ? cat : "скотина кот-кот") + breaks;
      text += ending;
      std::string one, many;
      appendFilteredLinesOnOneThread(text, cat, one);
      appendFilteredLines(text, cat, many);
      ASSERT_FALSE(one.empty());
      EXPECT_TRUE(many == one) << "line breaks " << ::testing::PrintToString(std::string(breaks));
      // Into room not set first, after bytes it held; and into room for every line the text
      // could give, where each piece's lines go into place as soon as those before it are read.
      TextBytes bytes(std::string("held\r\n"));
      appendFilteredLines(text, cat, bytes);
      EXPECT_TRUE(bytes == "held\r\n" + one) << "line breaks " << ::testing::PrintToString(std::string(breaks));
      TextBytes room = TextBytes::withRoom(6 + text.size() + text.size() / 2 + 2);
      room.append("held\r\n");
      appendFilteredLines(text, cat, room);
      EXPECT_TRUE(room == "held\r\n" + one) << "line breaks " << ::testing::PrintToString(std::string(breaks));
    }
  }
}

// The result is copied into place in parts of its room that run across the pieces' seams
// and fall anywhere in a line: inside the text of a line, between the CR and the LF written
// after a line that ended otherwise, or right after them. Lines of every length up to a few
// more than the word, each kind of break, and results held after bytes of every length.
TEST(WordFilterInPieces, TheResultsPartsFallAnywhereInALine) {
  for (std::size_t pad = 0; pad < 6; ++pad) {
    for (const char *breaks : {"\r\n", "\n", "\r"}) {
      std::string text;
      for (std::size_t i = 0; text.size() < (std::size_t(256) << 10); ++i)
        text += (i % 3 == 2 ? std::string("скот") : "кот " + std::string(i % (pad + 2), 'x')) + breaks;
      std::string one;
      appendFilteredLinesOnOneThread(text, "кот", one);
      for (std::size_t held = 0; held < 3; ++held) {
        SCOPED_TRACE(::testing::PrintToString(std::string(breaks)) + " pad " + std::to_string(pad) + " held " +
                     std::to_string(held));
        std::string cut(held, 'h');
        appendFilteredLinesCutAt(text, "кот", cut, parallel::evenCuts(text.size(), 7));
        ASSERT_TRUE(cut == std::string(held, 'h') + one);
      }
    }
  }
}

// Pieces whose lines are short and pass one in two, or pass all but end in a lone CR or LF,
// keep more stretches than the room set aside for them holds (a stretch each line or two):
// the rest go on where the first left off, and the result is the one-thread filter's.
TEST(WordFilterInPieces, PiecesOfManyShortStretchesGiveTheOneThreadResult) {
  for (const char *breaks : {"\r\n", "\n", "\r"}) {
    for (const bool everyOther : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(std::string(breaks)) + (everyOther ? " every other line" : ""));
      std::string text;
      while (text.size() < (std::size_t(3) << 20))
        text += std::string("a") + breaks + (everyOther ? "b" : "a") + breaks;
      std::string one, many;
      appendFilteredLinesOnOneThread(text, "a", one);
      ASSERT_FALSE(one.empty());
      appendFilteredLines(text, "a", many);
      EXPECT_TRUE(many == one);
      TextBytes bytes;
      appendFilteredLines(text, "a", bytes);
      EXPECT_TRUE(bytes == one);
      // Into room for every line the text could give, which lines of one byte with lone
      // breaks fill to the last byte.
      TextBytes room = TextBytes::withRoom(text.size() + text.size() / 2 + 2);
      appendFilteredLines(text, "a", room);
      EXPECT_TRUE(room == one);
    }
  }
}

// The filter tells of the result's first bytes as they are written, in order, up to the
// whole result: a writer that follows it may take them while the rest is written. Each told
// stretch is taken at once; joined, they must be the result, in pieces and on one thread.
TEST(WordFilterInPieces, TellsOfTheResultsFirstBytesOnceTheyAreWritten) {
  std::string large;
  std::mt19937 rng(22);
  while (large.size() < (std::size_t(12) << 20)) large += rng() % 3 == 0 ? "кот и пёс\r\n" : "скот\r\nпёс кот\r\n";
  const std::string small = "кот\r\nскот\r\nпёс кот\r\n";
  for (const std::string *text : {&small, static_cast<const std::string *>(&large)}) {
    SCOPED_TRACE(text->size());
    std::string expected;
    appendFilteredLinesOnOneThread(*text, "кот", expected);
    // Into room taken once the result's size is known, and into room for every line the
    // text could give, where the pieces' lines are placed as they are read.
    for (const bool roomForAll : {false, true}) {
      SCOPED_TRACE(roomForAll);
      TextBytes out = roomForAll ? TextBytes::withRoom(6 + text->size() * 3 / 2 + 2) : TextBytes(std::string());
      out.append("held\r\n");
      std::vector<std::size_t> told;
      std::string taken;
      appendFilteredLines(*text, "кот", out, nullptr, [&](std::size_t n) {
        const std::size_t before = told.empty() ? 0 : told.back();
        told.push_back(n);
        if (n > before) taken.append(out.data() + 6 + before, n - before);
      });
      ASSERT_FALSE(told.empty());
      EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
      EXPECT_EQ(told.back(), expected.size());
      EXPECT_TRUE(taken == expected);
      EXPECT_TRUE(out == "held\r\n" + expected);
      if (text == &large) {
        // The first piece is read and placed before the others are handed out, so the first
        // bytes are told before the rest is written, however the threads come.
        EXPECT_GT(told.size(), 1u);
        EXPECT_LT(told.front(), expected.size());
      }
    }
  }
}

// A line is tested and copied whole, however long: a word far past the 4096th character
// still lets the line pass, and the result holds the full line.
// A text in runs (as a pane's text is read) gives what the runs joined give: lines that
// lie across one seam or several, a seam between CR and LF, empty runs, a last line without
// a break in the last run or before it.
TEST(WordFilterInRuns, EveryCutGivesWhatTheWholeTextGives) {
  std::mt19937 rng(21);
  const std::vector<std::string> alphabet = {"кот", "кот", " ", "\r", "\n", "\r\n", "a", "к", "\xD0", "т "};
  const std::vector<std::string> words = {"кот", "к", "a", "т", "\xD0", "\xBE\xD1", "кот кот"};
  std::uniform_int_distribution<int> length(0, 24);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  const auto inRuns = [](std::string_view text, const std::vector<std::size_t> &cuts, const std::string &word) {
    std::vector<std::string_view> runs;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
      runs.push_back(text.substr(from, cut - from));
      from = cut;
    }
    runs.push_back(text.substr(from));
    std::string out = "held\r\n";
    appendFilteredRuns(runs, word, out);
    return out;
  };
  for (int round = 0; round < 400; ++round) {
    std::string text;
    for (int i = length(rng); i > 0; --i) text += alphabet[pick(rng)];
    const std::string &word = words[std::size_t(round) % words.size()];
    const std::string want = "held\r\n" + reference::filter(text, word);
    for (std::size_t a = 0; a <= text.size(); ++a) {
      ASSERT_EQ(inRuns(text, {a}, word), want) << ::testing::PrintToString(text) << " cut at " << a;
      for (std::size_t b = a; b <= text.size() && round % 4 == 0; ++b)
        ASSERT_EQ(inRuns(text, {a, b}, word), want) << ::testing::PrintToString(text) << " cut at " << a << ", " << b;
    }
    std::vector<std::size_t> cuts(std::size_t(round % 9));
    std::uniform_int_distribution<std::size_t> at(0, text.size());
    for (std::size_t &c : cuts) c = at(rng);
    std::sort(cuts.begin(), cuts.end());
    ASSERT_EQ(inRuns(text, cuts, word), want) << ::testing::PrintToString(text);
  }
  // Runs short and long: all of the work is done once they are through, and a stop leaves
  // the result as it was.
  std::string text;
  while (text.size() < (std::size_t(9) << 20)) text += "кот сидит\r\nскот\r\n";
  const std::vector<std::string_view> runs = {std::string_view(text).substr(0, 1000),
                                              std::string_view(text).substr(1000, 5 << 20),
                                              std::string_view(text).substr(1000 + (5 << 20))};
  WorkControl control;
  std::string out = "held\r\n";
  appendFilteredRuns(runs, "кот", out, &control);
  std::string whole = "held\r\n";
  appendFilteredLinesOnOneThread(text, "кот", whole);
  EXPECT_EQ(out, whole);
  EXPECT_EQ(control.share(), 1.0);
  WorkControl stopped;
  stopped.requestStop();
  out = "held\r\n";
  EXPECT_THROW(appendFilteredRuns(runs, "кот", out, &stopped), WorkCancelled);
  EXPECT_EQ(out, "held\r\n");
  // The same into room not set first.
  TextBytes bytes(std::string("held\r\n"));
  appendFilteredRuns(runs, "кот", bytes);
  EXPECT_TRUE(bytes == whole);
  EXPECT_THROW(appendFilteredRuns(runs, "кот", bytes, &stopped), WorkCancelled);
  EXPECT_TRUE(bytes == whole);
}

// A text in pieces of whole lines, each given in batches of runs that live only while they
// are visited (as a document kept on disk is read a window at a time), gives what the whole
// text gives: lines across batches and runs, a batch between CR and LF, a batch without a
// break, a last line without one, pieces on every thread; a stop leaves the result as it was.
TEST(WordFilterInPieces, PiecesReadInBatchesGiveWhatTheWholeTextGives) {
  std::mt19937 rng(33);
  const std::vector<std::string> alphabet = {"кот", "кот", " ", "\r", "\n", "\r\n", "a", "к", "т ", "xyz"};
  const std::vector<std::string> words = {"кот", "к", "a", "т", "кот кот"};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  // The pieces [starts[i], starts[i + 1]), each in batches cut at the batch cuts, each batch
  // in runs cut at the run cuts, copied into memory that is written over once visited.
  const auto inPieces = [&](const std::string &text, const std::vector<std::size_t> &starts, const std::string &word,
                            WorkControl *control) {
    std::uniform_int_distribution<std::size_t> upTo(0, 12);
    std::vector<std::vector<std::size_t>> cuts(starts.size() - 1);
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
      for (std::size_t at = starts[i]; at < starts[i + 1];) {
        at = std::min(starts[i + 1], at + upTo(rng));
        cuts[i].push_back(at);
      }
    }
    std::string out = "held\r\n";
    appendFilteredPieces(
        starts.size() - 1, std::int64_t(text.size()),
        [&](std::size_t i, const auto &visit) {
          std::size_t from = starts[i];
          for (std::size_t k = 0; k < cuts[i].size();) {
            // A batch of one to three cuts, each a run.
            std::vector<std::string> copies;
            for (std::size_t n = 1 + k % 3; n > 0 && k < cuts[i].size(); --n, ++k) {
              copies.push_back(text.substr(from, cuts[i][k] - from));
              from = cuts[i][k];
            }
            std::vector<std::string_view> runs(copies.begin(), copies.end());
            visit(runs);
            for (std::string &copy : copies) std::fill(copy.begin(), copy.end(), '#');
          }
        },
        word, out, control);
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (int i = int(rng() % 60); i > 0; --i) text += alphabet[pick(rng)];
    const std::string &word = words[std::size_t(round) % words.size()];
    std::vector<std::size_t> cuts(std::size_t(round % 5));
    std::uniform_int_distribution<std::size_t> at(0, text.size());
    for (std::size_t &c : cuts) c = at(rng);
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::size_t> starts = parallel::lineStarts(text, cuts);
    starts.push_back(text.size());
    ASSERT_EQ(inPieces(text, starts, word, nullptr), "held\r\n" + reference::filter(text, word))
        << ::testing::PrintToString(text);
  }
  std::string text;
  while (text.size() < (std::size_t(1) << 20)) text += "кот сидит\r\nскот\r\nа кот\r";
  std::vector<std::size_t> starts = parallel::lineStarts(text, parallel::evenCuts(text.size(), 40));
  starts.push_back(text.size());
  WorkControl control;
  EXPECT_EQ(inPieces(text, starts, "кот", &control), "held\r\n" + reference::filter(text, "кот"));
  EXPECT_EQ(control.share(), 1.0);
  WorkControl stopped;
  stopped.requestStop();
  EXPECT_THROW(inPieces(text, starts, "кот", &stopped), WorkCancelled);
}

// A line over many batches (a long line of a document kept on disk) is tested as it is read,
// never copied whole: a line that fails takes no memory of its size, and one that passes is
// read again where it lies once the piece has been read, into its place among the piece's
// lines; the word across a seam between batches, at a line's end, or the line the word alone.
TEST(WordFilterInPieces, ALineOverManyBatchesIsNotCopiedWhole) {
  constexpr std::size_t kBatch = 64 << 10;
  const std::string longFailing = std::string(4 << 20, 'x') + "кот" + std::string(1 << 20, 'y');
  const std::string longPassing = std::string(3 << 20, 'x') + " кот" + std::string(kBatch, 'y');
  const std::string seam = std::string(kBatch * 3 - 2, 'z') + "кот " + std::string(kBatch, 'z');
  const std::string atEnd = std::string(kBatch * 5, 'w') + " кот";
  struct Case {
    const char *name;
    std::string text;
    bool bounded;  // nothing of the line's size is allocated
  };
  const Case cases[] = {
      {"a long line that fails", "кот a\r\n" + longFailing + "\r\nпёс кот\r\n", true},
      {"one that passes, between short lines", "кот a\r\n" + longPassing + "\r\nb кот\n", false},
      {"the word across a batch's seam", seam + "\r" + longFailing, false},
      {"the word at the end of the last line", "кот b\r\n" + atEnd, false},
      {"lines of a CR LF across a seam", std::string(kBatch - 1, 'q') + "\r\n" + atEnd + "\r\n" + longFailing, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string &text = c.text;
    std::vector<std::size_t> starts = parallel::lineStarts(text, {text.size() / 2});
    starts.push_back(text.size());
    const auto walk = [&](std::size_t i, const auto &visit) {
      for (std::size_t at = starts[i]; at < starts[i + 1]; at += kBatch) {
        // Two runs, so that the line crosses runs within a batch too.
        const std::size_t end = std::min(starts[i + 1], at + kBatch), middle = at + (end - at) / 3;
        std::string first = text.substr(at, middle - at), second = text.substr(middle, end - middle);
        visit(std::vector<std::string_view>{first, second});
        std::fill(first.begin(), first.end(), '#');
        std::fill(second.begin(), second.end(), '#');
      }
    };
    const std::string expected = reference::filter(text, "кот");
    std::string out;
    out.reserve(expected.size() + 1);
    if (c.bounded) failingallocation::failFromOnEveryThread(std::size_t(2) << 20);
    try {
      appendFilteredPieces(starts.size() - 1, std::int64_t(text.size()), walk, "кот", out);
    } catch (const std::bad_alloc &) {
      ADD_FAILURE() << "a line was copied whole";
    }
    failingallocation::disarm();
    EXPECT_TRUE(out == expected);
  }
}

TEST(WordFilter, LongLinesAreTestedAndCopiedWhole) {
  for (std::size_t at : {std::size_t(4090), std::size_t(4094), std::size_t(4095), std::size_t(4096), std::size_t(4097),
                         std::size_t(10000), std::size_t(300000)}) {
    SCOPED_TRACE(at);
    const std::string before(at, 'x');
    const std::string after(5000, 'y');
    const std::string spaceFirst = before + " кот" + after;
    const std::string spaceAfter = before + "кот " + after;
    const std::string failing = before + "кот" + after;
    const std::string document = spaceFirst + "\r\n" + failing + "\n" + spaceAfter + "\r" + failing;
    EXPECT_EQ(filterLines(document, "кот"), spaceFirst + "\r\n" + spaceAfter + "\r\n");
    EXPECT_TRUE(passesWordTest(spaceFirst, "кот"));
    EXPECT_TRUE(passesWordTest(spaceAfter, "кот"));
    EXPECT_FALSE(passesWordTest(failing, "кот"));
  }
  // A line that is the word itself, longer than 4096 characters.
  const std::string longWord(6000, 'w');
  EXPECT_EQ(filterLines("x\r\n" + longWord + "\r\n" + longWord + "w", longWord), longWord + "\r\n");
  // A line that would pass once cut at 4096 characters must not.
  const std::string cutWouldPass = std::string(4095, 'x') + " кот";
  EXPECT_EQ(filterLines(cutWouldPass, "кот"), cutWouldPass + "\r\n");
  const std::string tailOnly = std::string(4092, 'x') + " ко" + "т";
  EXPECT_EQ(filterLines(tailOnly, "кот"), tailOnly + "\r\n");
}

// Inputs on which a naive search does a lot of work; the answers must still be right.
TEST(WordFilter, LongRunsOfTheWordsLetter) {
  const std::string word(1000, 'a');
  const std::string run(100000, 'a');
  std::string document;
  std::string expected;
  for (int i = 0; i < 6; ++i) document += run + "\r\n";  // no space, not the word: fail
  document += run + " \r\n";                             // the word before a space
  expected += run + " \r\n";
  document += " " + run + "\n";  // the word after a space
  expected += " " + run + "\r\n";
  document += word + "\r";  // the line is the word
  expected += word + "\r\n";
  document += std::string(999, 'a') + " " + std::string(999, 'a') + "\r\n";  // too short on both sides
  document += run.substr(0, 50000) + " " + run.substr(0, 999) + "\r\n";      // passes: the word before the space
  expected += run.substr(0, 50000) + " " + run.substr(0, 999) + "\r\n";
  document += run;  // last line, no break, fails
  EXPECT_EQ(filterLines(document, word), expected);
  EXPECT_EQ(referenceFilter(document, word), expected);
}

TEST(WordFilter, OneSpaceWordOnLinesOfSpaces) {
  std::string document;
  std::string expected;
  for (std::size_t n : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(100000)}) {
    document += std::string(n, ' ') + "\r\n";
    expected += std::string(n, ' ') + "\r\n";
  }
  // Spaces that never stand two in a row.
  std::string alternating;
  for (int i = 0; i < 50000; ++i) alternating += "a ";
  document += alternating + "\r\n";
  const std::string bs(100000, 'b');
  document += " " + bs + " \r\n";
  EXPECT_EQ(filterLines(document, " "), expected);
  EXPECT_EQ(filterLines(document, "  "),
            std::string(2, ' ') + "\r\n" + std::string(3, ' ') + "\r\n" + std::string(100000, ' ') + "\r\n");
  EXPECT_EQ(filterLines(document, " "), referenceFilter(document, " "));
}

// The word occurs many times in a line but never next to a space: the line fails unless
// one occurrence, however far along, stands at a space or the line is the word.
TEST(WordFilter, WordOccursOftenButNeverAtASpace) {
  std::string noSpace;
  for (int i = 0; i < 20000; ++i) noSpace += "xab";
  std::string lateSpace = noSpace + " ab";
  std::string lateSpaceAfter = noSpace + "xab " + noSpace;
  std::string spacesElsewhere;
  for (int i = 0; i < 20000; ++i) spacesElsewhere += "xabx x";
  const std::string document = noSpace + "\r\n" + lateSpace + "\r\n" + spacesElsewhere + "\r\n" + lateSpaceAfter +
                               "\r\n" + noSpace + "\r\nab\r\n" + noSpace;
  const std::string expected = lateSpace + "\r\n" + lateSpaceAfter + "\r\nab\r\n";
  EXPECT_EQ(filterLines(document, "ab"), expected);
  EXPECT_EQ(referenceFilter(document, "ab"), expected);
}

// Lines with a few, then many, failing occurrences before the one that passes, and a
// line that fails right before a line that is the word.
TEST(WordFilter, PassingOccurrenceAfterFailingOnes) {
  for (int failing = 0; failing < 20; ++failing) {
    SCOPED_TRACE(failing);
    std::string fails;
    for (int i = 0; i < failing; ++i) fails += "xкотx";
    const std::string passAfter = fails + " кот";
    const std::string passBefore = fails + "кот " + fails;
    const std::string document =
        fails + "\r\n" + passAfter + "\r\n" + fails + "\r\nкот\r\n" + passBefore + "\n" + fails;
    const std::string expected = passAfter + "\r\nкот\r\n" + passBefore + "\r\n";
    EXPECT_EQ(filterLines(document, "кот"), expected);
    EXPECT_EQ(referenceFilter(document, "кот"), expected);
  }
}

// Random documents and words against the plain reference: the filter, and the word test
// on every line of the document; the text read sixteen bytes at a time, and 32 where the
// processor can.
TEST(WordFilter, MatchesTheReferenceOnRandomInput) {
  struct Case {
    const char *what;
    unsigned seed;
    int rounds, longestDocument, longestWord;
    const char *documentLetters, *wordLetters;
    int wordsWithBreaksPercent;
  } cases[] = {
      {"short documents, every kind of line break", 20261222, 40000, 40, 4, "a \r\nb", "a b", 10},
      {"long lines, many occurrences, most not at a space", 4096, 5000, 400, 3,
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaabbb        \r\n", "aaaab ", 0},
      {"single lines of letters and spaces", 1251, 40000, 30, 4, "aab  ", "ab ", 0},
      {"words up to 24 bytes, beside lines that end inside an occurrence", 2412, 20000, 120, 24, "aaaaaab  \r\n",
       "aaaaab ", 0},
      // Texts of many 64-byte blocks: lines of every length across the blocks' seams, words
      // longer than what is left of a block, a text that ends at every place in its last block.
      {"many short lines over many blocks, words up to 40 bytes", 6464, 6000, 700, 40, "aaab  \r\n", "aab", 2},
      {"long lines, spaces rare, occurrences dense: lines that fail many times", 6465, 4000, 900, 4,
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab \n", "ab", 0},
      {"lines longer than a block, passing ones among them", 6466, 4000, 1200, 3,
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxab \r\n", "abx", 0},
  };
  struct Wide {
    explicit Wide(int wide) { setWideBlocksForTesting(wide); }
    ~Wide() { setWideBlocksForTesting(-1); }
  };
  for (const int wide : {0, -1})
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(wide == 0 ? "sixteen bytes at a time" : "as the processor allows");
      const Wide blocks(wide);
      std::mt19937 rng(c.seed);
      std::uniform_int_distribution<int> docLength(0, c.longestDocument);
      std::uniform_int_distribution<int> wordLength(1, c.longestWord);
      std::uniform_int_distribution<int> percent(0, 99);
      for (int round = 0; round < c.rounds; ++round) {
        const std::string document = testbytes::randomString(rng, std::size_t(docLength(rng)), c.documentLetters);
        const std::string word = testbytes::randomString(
            rng, std::size_t(wordLength(rng)), percent(rng) < c.wordsWithBreaksPercent ? "a \r\nb" : c.wordLetters);
        const std::string got = filterLines(document, word);
        const std::string want = referenceFilter(document, word);
        bool testsAgree = true;
        for (const std::string &line : reference::lines(document))
          testsAgree &= passesWordTest(line, word) == referenceWordTest(line, word);
        if (got != want || !testsAgree) {
          ADD_FAILURE() << "document " << ::testing::PrintToString(document) << " word "
                        << ::testing::PrintToString(word) << ": got " << ::testing::PrintToString(got) << ", want "
                        << ::testing::PrintToString(want) << (testsAgree ? "" : "; the word test disagrees");
          return;
        }
      }
    }
}

struct WordTestCase {
  std::string line;
  std::string word;
  bool passes;
};

TEST(WordTest, Table) {
  const std::vector<WordTestCase> cases = {
      {"кот сидит", "кот", true}, {"скот", "кот", false},      {"на котёл", "кот", true}, {"Кот", "кот", false},
      {"", "кот", false},         {"кот", "кот", true},        {"кот.", "кот", false},    {" кот.", "кот", true},
      {"кот ", "кот", true},      {"скот бежит", "кот", true}, {"кот", "Кот", false},     {"a b", "a b", true},
      {"xa b", "a b", false},     {"xa b ", "a b", true},      {" a bx", "a b", true},    {" ", " ", true},
      {"  ", " ", true},          {"a b", " ", false},         {"a  b", " ", true},       {"", " ", false},
      {"ab", "b", false},         {"a b", "b", true},          {"b a", "b", true},        {"\tb", "b", false},
      {"kot", "kot ", false},     {"kot  ", "kot ", true},     {"x kot", " kot", false},  {"  kot", " kot", true},
      {"aaa", "aa", false},       {"aaa ", "aa", true},        {" aaa", "aa", true},      {"a", "aa", false},
  };
  for (const WordTestCase &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line) + " / " + ::testing::PrintToString(c.word));
    EXPECT_EQ(passesWordTest(c.line, c.word), c.passes);
    EXPECT_EQ(referenceWordTest(c.line, c.word), c.passes);
    EXPECT_EQ(passesWordTest(testbytes::cp1251(c.line), testbytes::cp1251(c.word)), c.passes);
  }
}

}  // namespace

namespace {

// A stop asked for before the filter starts, or while it runs (from another thread, once
// the filter has told of some progress), throws and leaves the result as it was; a filter
// that is not stopped reports every byte it was given.
TEST(WordFilterInPieces, AStopThrowsAndLeavesTheResultAsItWas) {
  std::string text;
  while (text.size() < (std::size_t(40) << 20)) text += "кот и пёс\r\nскот\r\n";
  const std::string small = text.substr(0, std::size_t(1) << 20);
  std::string expected = "held\r\n";
  appendFilteredLinesOnOneThread(text, "кот", expected);
  using Filter = void (*)(std::string_view, std::string &, WorkControl *);
  struct Case {
    const char *name;
    Filter filter;
  } cases[] = {
      {"as the program filters",
       [](std::string_view t, std::string &out, WorkControl *c) { appendFilteredLines(t, "кот", out, c); }},
      {"on one thread",
       [](std::string_view t, std::string &out, WorkControl *c) { appendFilteredLinesOnOneThread(t, "кот", out, c); }},
      {"in pieces",
       [](std::string_view t, std::string &out, WorkControl *c) {
         appendFilteredLinesCutAt(t, "кот", out, parallel::evenCuts(t.size(), 7), c);
       }},
      {"into room not set first",
       [](std::string_view t, std::string &out, WorkControl *c) {
         TextBytes bytes = TextBytes::withRoom(out.size());
         bytes.append(out);
         try {
           appendFilteredLines(t, "кот", bytes, c);
         } catch (...) {
           out.assign(bytes.view());
           throw;
         }
         out.assign(bytes.view());
       }},
      {"into room for every line it could give",
       [](std::string_view t, std::string &out, WorkControl *c) {
         TextBytes bytes = TextBytes::withRoom(out.size() + t.size() + t.size() / 2 + 2);
         bytes.append(out);
         try {
           appendFilteredLines(t, "кот", bytes, c);
         } catch (...) {
           out.assign(bytes.view());
           throw;
         }
         out.assign(bytes.view());
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string_view t : {std::string_view(small), std::string_view(text)}) {
      WorkControl before;
      before.requestStop();
      std::string out = "held\r\n";
      EXPECT_THROW(c.filter(t, out, &before), WorkCancelled);
      EXPECT_EQ(out, "held\r\n");
    }
    WorkControl whole;
    std::string out = "held\r\n";
    c.filter(text, out, &whole);
    EXPECT_TRUE(out == expected);
    EXPECT_EQ(whole.share(), 1.0);
    // The stop comes from another thread at a moment no one chooses, once some progress is
    // seen, or half of it (while the pieces write their lines): a run may end before it, and
    // must then be whole; one that it stops must leave nothing.
    for (const double seen : {0.0, 0.5}) {
      SCOPED_TRACE(seen);
      bool stopped = false;
      for (int attempt = 0; attempt < 20 && !stopped; ++attempt) {
        WorkControl during;
        std::atomic<bool> done{false};
        std::thread stopper([&] {
          while (!done.load() && during.share() <= seen) std::this_thread::yield();
          during.requestStop();
        });
        out = "held\r\n";
        try {
          c.filter(text, out, &during);
          EXPECT_TRUE(out == expected);
        } catch (const WorkCancelled &) {
          stopped = true;
          EXPECT_TRUE(out == "held\r\n") << out.size() << " bytes";
        }
        done = true;
        stopper.join();
      }
      EXPECT_TRUE(stopped);
    }
  }
}

}  // namespace
