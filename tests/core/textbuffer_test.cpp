// The pane's text model: the byte buffer and its index checked against a plain string and
// a simple decoder of its own, under random edits with undo and redo; the edit history's
// merging; text from outside made into the pane's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/failingallocation.h"
#include "common/referencetext.h"
#include "core/textbuffer.h"
#include "core/textformat.h"
#include "core/textoriginal.h"
#include "core/workcontrol.h"
#include "testbytes.h"

using namespace std::string_literals;

namespace {

// --- The reference -----------------------------------------------------------------------

// The whole text, read through the buffer's runs.
std::string whole(const TextBuffer &text) {
  std::string out;
  text.forEachRun(0, text.size(), [&](std::string_view run) { out += run; });
  return out;
}

// An original read by ranges, as a file's is: no bytes in memory of its own to point at,
// every view a copy of its own (so that a read after its hold went is a use after free the
// sanitizer sees), and it counts what is out.
class RangedOriginal final : public TextOriginal {
 public:
  explicit RangedOriginal(std::string bytes) : bytes_(std::move(bytes)) {}
  std::int64_t size() const override { return std::int64_t(bytes_.size()); }
  View view(std::int64_t offset, std::size_t length) const override {
    EXPECT_LE(offset + std::int64_t(length), size());
    auto copy = std::make_shared<std::string>(bytes_.substr(std::size_t(offset), length));
    return {copy->data(), copy};
  }
  void read(std::int64_t offset, std::size_t length, char *out) const override {
    EXPECT_LE(offset + std::int64_t(length), size());
    bytes_.copy(out, length, std::size_t(offset));
  }

 private:
  std::string bytes_;
};

// An original in memory that is kept on disk, as a long paste held in an unnamed file is
// (mapped: its bytes lie in one piece).
class MappedOriginal final : public TextOriginal {
 public:
  explicit MappedOriginal(std::string bytes) : bytes_(std::move(bytes)) {}
  std::int64_t size() const override { return std::int64_t(bytes_.size()); }
  const char *data() const override { return bytes_.data(); }
  bool keptOnDisk() const override { return true; }
  View view(std::int64_t offset, std::size_t) const override { return {bytes_.data() + offset, nullptr}; }
  void read(std::int64_t offset, std::size_t length, char *out) const override {
    bytes_.copy(out, length, std::size_t(offset));
  }

 private:
  std::string bytes_;
};

// The buffer set to text (CR LF breaks only) from memory or from a ranged original.
void assignFrom(TextBuffer &buffer, const std::string &text, TextEncoding encoding, bool ranged) {
  if (ranged)
    buffer.assign(std::make_shared<RangedOriginal>(text), encoding);
  else
    buffer.assign(std::string(text), encoding);
}

using reference::crLf;
using reference::decodeAll;
using RefChar = reference::Char;

// The advances the tests measure with; some characters have none. The table counts how
// often each code point is measured.
struct TestFont {
  static std::int32_t advance(char32_t c) { return c % 11 == 0 ? 0 : std::int32_t(64 + 7 * (c % 13)); }
  std::shared_ptr<std::map<char32_t, int>> measured = std::make_shared<std::map<char32_t, int>>();
  std::shared_ptr<const AdvanceTable> table() const {
    std::array<std::int32_t, 256> cp{};
    for (int b = 0; b < 256; ++b) cp[std::size_t(b)] = advance(codec::cp1251ToUnicode(static_cast<unsigned char>(b)));
    auto counts = measured;
    return std::make_shared<AdvanceTable>(
        cp,
        [counts](char32_t c) {
          ++(*counts)[c];
          return advance(c);
        },
        50);
  }
};

std::int32_t refAdvance(const RefChar &c, bool withAdvances) {
  if (!withAdvances || c.code == '\r' || c.code == '\n') return 0;
  return c.malformed ? 50 : TestFont::advance(c.code);
}

// A plain model of the pane's text and everything the index derives from it.
struct Model {
  std::string text;
  TextEncoding encoding = TextEncoding::Windows1251;
  bool withAdvances = false;

  // After a change: the characters, the caret stops, and the prefix sums per character.
  std::vector<RefChar> chars;
  std::vector<TextPos> charStartOf;       // per byte (and the end): the start of its character
  std::vector<std::int64_t> unitsBefore;  // per character, and the total at the end
  std::vector<Fixed> widthBefore;
  std::vector<TextPos> lineStarts;
  QString whole;  // as UTF-16

  void derive() {
    chars = decodeAll(text, encoding);
    charStartOf.assign(text.size() + 1, TextPos(text.size()));
    unitsBefore.assign(chars.size() + 1, 0);
    widthBefore.assign(chars.size() + 1, 0);
    for (std::size_t i = 0; i < chars.size(); ++i) {
      for (int k = 0; k < chars[i].bytes; ++k) charStartOf[std::size_t(chars[i].pos + k)] = chars[i].pos;
      unitsBefore[i + 1] = unitsBefore[i] + (chars[i].code >= 0x10000 ? 2 : 1);
      widthBefore[i + 1] = widthBefore[i] + refAdvance(chars[i], withAdvances);
    }
    whole = reference::utf16(chars);
    lineStarts = {0};
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') lineStarts.push_back(TextPos(i + 1));
  }
  std::size_t charIndex(TextPos pos) const {  // of the character starting at or holding pos
    return std::size_t(std::lower_bound(chars.begin(), chars.end(), charStartOf[std::size_t(pos)],
                                        [](const RefChar &c, TextPos p) { return c.pos < p; }) -
                       chars.begin());
  }
  TextPos size() const { return TextPos(text.size()); }
  bool insideCrLf(TextPos p) const {
    return p > 0 && p < size() && text[std::size_t(p - 1)] == '\r' && text[std::size_t(p)] == '\n';
  }
  TextPos stopAtOrBefore(TextPos p) const {
    const TextPos c = charStartOf[std::size_t(p)];
    return insideCrLf(c) ? c - 1 : c;
  }
  std::int64_t lineOf(TextPos p) const {
    return std::int64_t(std::upper_bound(lineStarts.begin(), lineStarts.end(), p) - lineStarts.begin()) - 1;
  }
  TextPos lineEnd(std::size_t line) const { return line + 1 < lineStarts.size() ? lineStarts[line + 1] - 2 : size(); }
  Fixed x(TextPos p) const {
    return widthBefore[charIndex(p)] - widthBefore[charIndex(lineStarts[std::size_t(lineOf(p))])];
  }
  TextPos posAtX(std::size_t line, Fixed x) const {
    if (x <= 0) return lineStarts[line];
    Fixed at = 0;
    for (std::size_t i = charIndex(lineStarts[line]); i < chars.size() && chars[i].pos < lineEnd(line); ++i) {
      const std::int32_t advance = refAdvance(chars[i], withAdvances);
      if (at + advance > x) return 2 * (x - at) < advance ? chars[i].pos : chars[i].pos + chars[i].bytes;
      at += advance;
    }
    return lineEnd(line);
  }
  Fixed widestLine() const {
    Fixed widest = 0;
    for (std::size_t line = 0; line < lineStarts.size(); ++line) widest = std::max(widest, x(lineEnd(line)));
    return widest;
  }
  QString utf16(TextPos from, TextPos to) const {
    const std::int64_t a = unitsBefore[charIndex(from)];
    return whole.mid(qsizetype(a), qsizetype(std::max<std::int64_t>(unitsBefore[charIndex(to)] - a, 0)));
  }
  TextBuffer::Change replace(TextPos from, TextPos to, std::string_view bytes) {
    return reference::replace(text, from, to, bytes);
  }
};

// Compares what the buffer tells with the model, at the given positions and their lines
// (or every line); the model must be derived.
::testing::AssertionResult agrees(const TextBuffer &buffer, const Model &m, const std::vector<TextPos> &positions,
                                  bool everyLine) {
  const auto fail = [](auto &&...what) {
    auto result = ::testing::AssertionFailure();
    (result << ... << what);
    return result;
  };
  if (!(buffer == m.text)) return fail("bytes differ");
  if (!hasOnlyCrLfBreaks(m.text)) return fail("the model has a lone CR or LF");
  if (buffer.size() != m.size()) return fail("size ", buffer.size(), " instead of ", m.size());
  if (buffer.lineCount() != std::int64_t(m.lineStarts.size())) return fail("lineCount ", buffer.lineCount());
  // Every line now and then, else the lines of the positions.
  std::vector<std::size_t> lines;
  if (everyLine) {
    for (std::size_t line = 0; line < m.lineStarts.size(); ++line) lines.push_back(line);
  } else {
    for (const TextPos p : positions) lines.push_back(std::size_t(m.lineOf(p)));
  }
  for (const std::size_t line : lines) {
    if (buffer.lineStart(std::int64_t(line)) != m.lineStarts[line]) return fail("lineStart of ", line);
    if (buffer.lineEnd(std::int64_t(line)) != m.lineEnd(line)) return fail("lineEnd of ", line);
  }
  if (buffer.utf16Size() != m.unitsBefore.back()) return fail("utf16Size ", buffer.utf16Size());
  if (buffer.utf16Text(0, m.size()) != m.utf16(0, m.size())) return fail("the whole text as UTF-16 differs");
  if (buffer.maxLineWidth() != (m.withAdvances ? m.widestLine() : 0))
    return fail("maxLineWidth ", buffer.maxLineWidth(), " instead of ", m.widestLine());
  if (const std::string broken = buffer.checkInvariants(); !broken.empty()) return fail("inconsistent: ", broken);

  // The caret stops and characters, from the model's own list.
  std::vector<TextPos> stops;
  for (const RefChar &c : m.chars)
    if (!m.insideCrLf(c.pos)) stops.push_back(c.pos);
  stops.push_back(m.size());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const TextPos p = positions[i];
    const std::size_t ci = m.charIndex(p);
    const auto after = std::upper_bound(stops.begin(), stops.end(), p);
    const auto atOrBefore = after - 1;
    const TextPos next = after == stops.end() ? m.size() : *after;
    const TextPos prev = p == 0 ? 0 : *(std::lower_bound(stops.begin(), stops.end(), p) - 1);
    if (buffer.lineOf(p) != m.lineOf(p)) return fail("lineOf ", p);
    if (buffer.stopAtOrBefore(p) != *atOrBefore) return fail("stopAtOrBefore ", p, ": ", buffer.stopAtOrBefore(p));
    if (buffer.nextStop(p) != next) return fail("nextStop ", p, ": ", buffer.nextStop(p), " instead of ", next);
    if (buffer.prevStop(p) != prev) return fail("prevStop ", p, ": ", buffer.prevStop(p), " instead of ", prev);
    if (buffer.utf16Offset(p).units() != m.unitsBefore[ci])
      return fail("utf16Offset ", p, ": ", buffer.utf16Offset(p).units());
    if (buffer.x(p) != m.x(p)) return fail("x ", p, ": ", buffer.x(p), " instead of ", m.x(p));
    if (ci < m.chars.size() && m.chars[ci].pos == p) {
      const DecodedChar c = buffer.charAt(p);
      if (c.code != m.chars[ci].code || c.bytes != m.chars[ci].bytes || c.malformed != m.chars[ci].malformed)
        return fail("charAt ", p);
    }
    // A UTF-16 offset inside a character (the middle of a surrogate pair) gives its start.
    const std::int64_t units = m.unitsBefore[ci] + 1;
    const std::size_t ui =
        std::size_t(std::upper_bound(m.unitsBefore.begin(), m.unitsBefore.end(), units) - m.unitsBefore.begin()) - 1;
    const TextPos want = ui < m.chars.size() ? m.chars[ui].pos : m.size();
    if (units <= m.unitsBefore.back() && buffer.posOfUtf16(Utf16Offset(units)) != want)
      return fail("posOfUtf16 ", units);
    // Ranges to the next position, short or (now and then) long.
    const TextPos other = i % 8 == 0 ? positions[(i + 1) % positions.size()] : std::min(p + TextPos(i % 17), m.size());
    const TextPos a = std::min(p, other), b = std::max(p, other);
    const QString got = buffer.utf16Text(a, b);
    if (got != m.utf16(a, b)) return fail("text ", a, "..", b);
    if (got.size() != buffer.utf16Offset(b) - buffer.utf16Offset(a))
      return fail("text ", a, "..", b, " has its units miscounted");
    if (buffer.bytes(a, b) != m.text.substr(std::size_t(a), std::size_t(b - a))) return fail("bytes ", a, "..", b);
    const std::size_t line = std::size_t(m.lineOf(p));
    const Fixed x = m.x(p) + (p % 3 == 0 ? 0 : (p % 3 == 1 ? 31 : 100));
    if (buffer.posAtX(std::int64_t(line), x) != m.posAtX(line, x)) return fail("posAtX ", line, " ", x);
  }
  return ::testing::AssertionSuccess();
}

// --- Random bytes of the kinds that matter ----------------------------------------------

std::string randomPiece(std::mt19937 &rng, std::size_t chars) {
  static const std::vector<std::string> pieces = {"a",
                                                  "b",
                                                  "z",
                                                  "_",
                                                  "7",
                                                  " ",
                                                  " ",
                                                  "\t",
                                                  ",",
                                                  ".",
                                                  "\r",
                                                  "\n",
                                                  "\r\n",
                                                  "\r\n",
                                                  "ё",
                                                  "Ж",
                                                  "€",
                                                  "😀",
                                                  "\xEF\xBF\xBD",
                                                  "\xE2\x82",
                                                  "\xF0\x9F",
                                                  "\xF0\x9F\x98",
                                                  "\x82",
                                                  "\xAC",
                                                  "\x80\x80",
                                                  "\xC0\x80",
                                                  "\xE0\x80\x80",
                                                  "\xED\xA0\x80",
                                                  "\xF4\x90\x80\x80",
                                                  "\xF8",
                                                  "\xFF",
                                                  "\xC2",
                                                  "\xE0\xA0",
                                                  "\xF4\x8F\xBF\xBF",
                                                  "\xED\x9F\xBF",
                                                  "\xB8",
                                                  "\xC0"};
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string s;
  for (std::size_t i = 0; i < chars; ++i) s += pieces[pick(rng)];
  return s;
}

// A random walk of replacements, undos and redos; everything checked after each step.
// blockSize 0 keeps the buffer's own; a small one puts seams between blocks everywhere.
// ranged: the text is set from an original read by ranges.
void walk(unsigned seed, TextEncoding encoding, bool withAdvances, std::size_t blockSize, bool ranged) {
  SCOPED_TRACE("seed " + std::to_string(seed) + (encoding == TextEncoding::Utf8 ? " UTF-8" : " Windows-1251") +
               (withAdvances ? " with advances" : "") + ", blocks of " + std::to_string(blockSize) +
               (ranged ? ", read by ranges" : ""));
  const TextPos seam = blockSize ? TextPos(blockSize) : 4096;
  const int steps = blockSize ? 150 : 300;
  std::mt19937 rng(seed);
  const auto uniform = [&](TextPos lo, TextPos hi) { return std::uniform_int_distribution<TextPos>(lo, hi)(rng); };
  TestFont font;
  Model m;
  m.text = crLf(randomPiece(rng, blockSize ? 1200 : 12000));
  m.encoding = encoding;
  m.withAdvances = withAdvances;
  TextBuffer buffer(encoding);
  if (blockSize) buffer.setBlockSizeForTesting(blockSize);
  if (withAdvances) buffer.setAdvances(font.table());
  assignFrom(buffer, m.text, encoding, ranged);
  m.derive();
  ASSERT_EQ(buffer.maxLineWidth(), m.widestLine());

  EditHistory history;
  std::vector<std::string> undo, redo;  // the texts before each step to undo, after each to redo
  for (int step = 0; step < steps; ++step) {
    // Near the first block cuts now and then, where sequences meet the blocks' seams.
    const auto position = [&] {
      if (uniform(0, 3) == 0) return std::clamp<TextPos>(uniform(1, 12) * seam + uniform(-6, 6), 0, m.size());
      return uniform(0, m.size());
    };
    const int op = int(uniform(0, 19));
    TextPos at = 0, end = 0;
    if (op < 14) {
      TextPos from = position();
      TextPos to = from + (uniform(0, 9) == 0 ? uniform(0, 20000) : uniform(0, 6));
      if (uniform(0, 1)) std::swap(from, to);
      const std::size_t chars = uniform(0, 9) == 0 ? std::size_t(uniform(100, 5000)) : std::size_t(uniform(0, 5));
      const std::string piece = m.size() > 60000 ? std::string() : randomPiece(rng, chars);
      const std::string before = m.text;
      const TextBuffer::Change want = m.replace(from, to, piece);
      // Every fifth piece from an original of its own, which its blocks read where it lies
      // (as a long paste held in a file, cut into larger blocks, every other time), and which
      // the history keeps as it is.
      std::shared_ptr<const TextOriginal> held;
      if (step % 10 == 2 && !piece.empty()) held = std::make_shared<const StringOriginal>(normalizeLineBreaks(piece));
      if (step % 10 == 7 && !piece.empty()) held = std::make_shared<const MappedOriginal>(normalizeLineBreaks(piece));
      // Every third change in two steps, made on a thread of its own.
      TextBuffer::Change got{};
      if (step % 3 == 1) {
        TextBuffer::PreparedChange prepared = buffer.prepareReplace(from, to);
        std::thread([&] { held ? prepared.make(held) : prepared.make(piece); }).join();
        got = buffer.commit(std::move(prepared));
      } else {
        got = held ? buffer.replace(from, to, held) : buffer.replace(from, to, piece);
      }
      ASSERT_EQ(got.from, want.from);
      ASSERT_EQ(got.removed, want.removed);
      ASSERT_EQ(got.inserted, want.inserted);
      history.record(
          EditHistory::Kind::Other, got.from, before.substr(std::size_t(got.from), std::size_t(got.removed)),
          held ? StepBytes(held) : StepBytes(m.text.substr(std::size_t(got.from), std::size_t(got.inserted))),
          {from, from}, {got.from, got.from + got.inserted});
      undo.push_back(before);
      redo.clear();
      at = got.from;
      end = got.from + got.inserted;
    } else if (op < 17) {
      ASSERT_EQ(history.canUndo(), !undo.empty());
      if (undo.empty()) continue;
      history.undo(buffer);
      redo.push_back(m.text);
      m.text = undo.back();
      undo.pop_back();
    } else if (op < 19) {
      ASSERT_EQ(history.canRedo(), !redo.empty());
      if (redo.empty()) continue;
      history.redo(buffer);
      undo.push_back(m.text);
      m.text = redo.back();
      redo.pop_back();
    } else {
      // The same bytes read the other way, and back.
      m.encoding = m.encoding == TextEncoding::Utf8 ? TextEncoding::Windows1251 : TextEncoding::Utf8;
      buffer.setEncoding(m.encoding);
    }
    if (uniform(0, 15) == 0) {
      ASSERT_EQ(whole(buffer), m.text);
      // A range read in runs: none of them empty, together the range.
      TextPos a = position(), b = position();
      if (b < a) std::swap(a, b);
      std::string joined;
      buffer.forEachRun(a, b, [&](std::string_view run) {
        EXPECT_FALSE(run.empty());
        joined += run;
      });
      ASSERT_EQ(joined, m.text.substr(std::size_t(a), std::size_t(b - a)));
    }
    m.derive();
    std::vector<TextPos> positions = {0, m.size()};
    for (TextPos p : {at, end})
      for (TextPos d = -5; d <= 5; ++d) positions.push_back(std::clamp<TextPos>(p + d, 0, m.size()));
    for (int i = 0; i < 20; ++i) positions.push_back(position());
    ASSERT_TRUE(agrees(buffer, m, positions, step % 16 == 0)) << "after step " << step << " (op " << op << ")";
  }
  for (const auto &[c, times] : *font.measured) ASSERT_EQ(times, 1) << "U+" << std::hex << unsigned(c);
}

TEST(TextBuffer, RandomEditsAgreeWithAPlainString) {
  unsigned seed = 1;
  for (std::size_t blockSize : {0, 1, 2, 3, 4, 64})
    for (TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Windows1251})
      for (bool withAdvances : {false, true}) walk(seed++, encoding, withAdvances, blockSize, false);
}

// The same walks over a text whose untouched blocks are read from an original by ranges,
// each block in a view of its own (a block of a file that crosses a seam between pages).
TEST(TextBuffer, RandomEditsOnATextReadByRangesAgreeWithAPlainString) {
  unsigned seed = 101;
  for (std::size_t blockSize : {0, 1, 3, 64})
    for (TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Windows1251})
      for (bool withAdvances : {false, true}) walk(seed++, encoding, withAdvances, blockSize, true);
}

// Text inserted from an original of its own (a long paste held in a file) is read where it
// lies, the buffer holding the original while any block reads it and no longer: not once
// edits and deletions have taken all of its blocks, nor once the whole text is set anew.
TEST(TextBuffer, AnInsertedOriginalIsReadWhereItLiesWhileABlockReadsIt) {
  std::string inserted;
  for (int i = 0; inserted.size() < 200000; ++i) inserted += "вставка " + std::to_string(i) + "\r\n";
  const std::string base = "начало\r\n" + std::string(20000, 'b') + "\r\nконец";
  for (const bool ranged : {false, true}) {
    SCOPED_TRACE(ranged ? "into a text read by ranges" : "into a text in memory");
    TextBuffer text(TextEncoding::Utf8);
    text.setAdvances(TestFont().table());
    assignFrom(text, base, TextEncoding::Utf8, ranged);
    std::string model = base;
    auto original = std::make_shared<const StringOriginal>(std::string(inserted));
    const std::weak_ptr<const TextOriginal> watch = original;
    const char *from = original->data(), *to = from + original->size();
    text.replace(100, 100, std::move(original));
    model.insert(100, inserted);
    ASSERT_TRUE(text == model);
    ASSERT_EQ(text.checkInvariants(), "");
    // Its blocks but those at its seams read it where it lies, in one run.
    std::size_t inPlace = 0;
    text.forEachRun(0, text.size(), [&](std::string_view run) {
      if (run.data() >= from && run.data() + run.size() <= to) inPlace += run.size();
    });
    const std::size_t seamBlock = 2 * (ranged ? 4 * 4096 : 4096);  // the largest a block is made
    EXPECT_GT(inPlace, inserted.size() - 2 * seamBlock);
    // Two more inserts of it, another original's between them; a change of the encoding and
    // of the blocks reads them all again.
    auto second = std::make_shared<const StringOriginal>(std::string(3 * 4096, 'z'));
    const std::weak_ptr<const TextOriginal> watchSecond = second;
    text.replace(300, 300, watch.lock());
    model.insert(300, inserted);
    text.replace(200, 200, std::move(second));
    model.insert(200, std::string(3 * 4096, 'z'));
    text.setEncoding(TextEncoding::Windows1251);
    text.setBlockSizeForTesting(64);
    text.setEncoding(TextEncoding::Utf8);
    ASSERT_TRUE(text == model);
    ASSERT_EQ(text.checkInvariants(), "");
    EXPECT_FALSE(watch.expired());
    // Deleting what the second one gave lets it go, and the first stays.
    text.replace(200, 200 + 3 * 4096, "");
    model.erase(200, 3 * 4096);
    ASSERT_EQ(text.checkInvariants(), "");
    EXPECT_TRUE(watchSecond.expired());
    EXPECT_FALSE(watch.expired());
    // Typed over bit by bit, every block of it copied: then it goes too.
    for (TextPos at = 0; at < text.size(); at += 37) {
      const auto [a, b] = text.replacedRange(at, at + 1);
      text.replace(a, b, "j");
      model.replace(std::size_t(a), std::size_t(b - a), "j");
    }
    ASSERT_TRUE(text == model);
    ASSERT_EQ(text.checkInvariants(), "");
    EXPECT_TRUE(watch.expired());
  }
  // A short one whose bytes all go into the blocks at its seams is not held at all; one
  // held goes with a new text, and with the text read from an original of the same bytes.
  TextBuffer text(TextEncoding::Utf8);
  text.assign(base, TextEncoding::Utf8);
  auto tiny = std::make_shared<const StringOriginal>(std::string("xy"));
  const std::weak_ptr<const TextOriginal> watchTiny = tiny;
  text.replace(5000, 5000, std::move(tiny));
  EXPECT_TRUE(watchTiny.expired());
  for (const bool assign : {true, false}) {
    auto held = std::make_shared<const StringOriginal>(std::string(inserted));
    const std::weak_ptr<const TextOriginal> watch = held;
    text.replace(0, 0, std::move(held));
    ASSERT_FALSE(watch.expired());
    if (assign)
      text.assign(base, TextEncoding::Utf8);
    else
      text.readFrom(std::make_shared<const StringOriginal>(text.bytes(0, text.size())));
    EXPECT_EQ(text.checkInvariants(), "");
    EXPECT_TRUE(watch.expired());
  }
}

// A long text inserted from an original kept on disk (a paste held in an unnamed file) is
// cut into the blocks of a document kept on disk, four times as large as those of a text in
// memory, so that its index stays small beside it; so it stays when the text is read again,
// and an edit inside it cuts only the blocks it touches again.
TEST(TextBuffer, AnInsertKeptOnDiskIsIndexedInTheBlocksOfADocumentKeptOnDisk) {
  std::string inserted;
  for (int i = 0; inserted.size() < (std::size_t(1) << 20); ++i) inserted += "вставка " + std::to_string(i) + "\r\n";
  const std::string base = "начало\r\n" + std::string(20000, 'b') + "\r\nконец";
  const auto blocksWith = [&](std::shared_ptr<const TextOriginal> original, TextBuffer &text) {
    text.setAdvances(TestFont().table());
    text.assign(base, TextEncoding::Utf8);
    const std::size_t before = text.blockSizesForTesting().size();
    text.replace(100, 100, original);
    return text.blockSizesForTesting().size() - before;
  };
  TextBuffer inMemory(TextEncoding::Utf8), onDisk(TextEncoding::Utf8);
  const std::size_t memoryBlocks = blocksWith(std::make_shared<const StringOriginal>(std::string(inserted)), inMemory);
  const std::size_t diskBlocks = blocksWith(std::make_shared<const MappedOriginal>(inserted), onDisk);
  EXPECT_GE(memoryBlocks, inserted.size() / (2 * 4096));
  // The last few before the insert's end are cut as the text's own (at most 2 × 4 × 4 KiB).
  EXPECT_LE(diskBlocks, inserted.size() / (4 * 4096) + 12);
  std::string model = base;
  model.insert(100, inserted);
  ASSERT_TRUE(onDisk == model);
  ASSERT_EQ(onDisk.checkInvariants(), "");
  const std::size_t indexed = onDisk.blockSizesForTesting().size();
  onDisk.setEncoding(TextEncoding::Windows1251);
  EXPECT_LE(onDisk.blockSizesForTesting().size(), indexed + 4);
  ASSERT_EQ(onDisk.checkInvariants(), "");
  const std::vector<std::int64_t> sizes = onDisk.blockSizesForTesting();
  const TextPos middle = onDisk.stopAtOrBefore(100 + TextPos(inserted.size() / 2));
  onDisk.replace(middle, middle, "ж");
  model.insert(std::size_t(middle), "ж");
  // The blocks away from the edit are those there were.
  const std::vector<std::int64_t> edited = onDisk.blockSizesForTesting();
  ASSERT_LE(edited.size(), sizes.size() + 6);
  std::size_t same = 0;
  while (same < sizes.size() && sizes[same] == edited[same]) ++same;
  std::size_t sameAtEnd = 0;
  while (sameAtEnd < sizes.size() - same &&
         sizes[sizes.size() - 1 - sameAtEnd] == edited[edited.size() - 1 - sameAtEnd])
    ++sameAtEnd;
  EXPECT_GE(same + sameAtEnd + 3, sizes.size()) << same << " " << sameAtEnd;
  ASSERT_TRUE(onDisk == model);
  ASSERT_EQ(onDisk.checkInvariants(), "");
}

// A text read from another original with its bytes (the file it was just saved to): the
// same text, blocks and sums, edited blocks given back, and edits and reads go on as before.
TEST(TextBuffer, ReadFromAnOriginalOfTheSameBytes) {
  for (const bool ranged : {false, true}) {
    SCOPED_TRACE(ranged ? "read by ranges" : "in memory");
    std::string text;
    for (int i = 0; i < 400; ++i) text += "строка " + std::to_string(i) + (i % 5 ? " ж\r\n" : "\r\n");
    TextBuffer buffer(TextEncoding::Utf8);
    buffer.setBlockSizeForTesting(64);
    buffer.assign(std::string(text), TextEncoding::Utf8);
    for (const TextPos at : {TextPos(0), TextPos(500), TextPos(3000)}) buffer.replace(at, at + 9, "€\r\n");
    const std::string edited = buffer.bytes(0, buffer.size());
    const auto blocks = buffer.blockSizesForTesting();
    const auto width = buffer.maxLineWidth();
    std::shared_ptr<const TextOriginal> same;
    if (ranged)
      same = std::make_shared<RangedOriginal>(edited);
    else
      same = std::make_shared<StringOriginal>(std::string(edited));
    EXPECT_THROW(buffer.readFrom(std::make_shared<RangedOriginal>(edited + "x")), std::invalid_argument);
    buffer.readFrom(same);
    EXPECT_EQ(buffer.readsByRanges(), ranged);
    EXPECT_EQ(buffer, edited);
    EXPECT_EQ(buffer.blockSizesForTesting(), blocks);
    EXPECT_EQ(buffer.maxLineWidth(), width);
    EXPECT_EQ(buffer.checkInvariants(), "");
    buffer.replace(100, 200, "x");
    std::string model = edited;
    model.replace(100, 100, "x");
    EXPECT_EQ(buffer, model);
    EXPECT_EQ(buffer.checkInvariants(), "");
  }
}

// An original read by ranges cannot be made CR LF in place: one with a lone break is
// refused, and the buffer keeps its text.
TEST(TextBuffer, AnOriginalReadByRangesWithALoneBreakIsRefused) {
  for (const char *text : {"a\nb", "a\r", "\r\n\n", "x\r\r\n"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    TextBuffer buffer(TextEncoding::Utf8);
    buffer.assign("kept\r\n"s, TextEncoding::Utf8);
    EXPECT_THROW(buffer.assign(std::make_shared<RangedOriginal>(text), TextEncoding::Windows1251),
                 std::invalid_argument);
    EXPECT_EQ(buffer, "kept\r\n");
    EXPECT_EQ(buffer.encoding(), TextEncoding::Utf8);
    EXPECT_EQ(buffer.checkInvariants(), "");
  }
}

// Text of ASCII and two-byte characters only, which the index measures sixteen bytes at a
// time: the same as a plain scan, at every alignment of characters and line breaks to those
// sixteen, and with characters not measured before coming in by an edit.
TEST(TextBuffer, TextOfOneAndTwoByteCharactersMeasuresAsAPlainScan) {
  const std::vector<std::string> pieces = {"a", " ", "ж", "ё", "Ω", "ß", "\r\n", "\r\n\r\n", "xyz", "кот "};
  const std::vector<std::string> fresh = {"Ӂ", "ԯ", "߿", "\xC2\x80"};  // nowhere in the text before
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Model m;
    for (int i = 0; i < 3000; ++i) m.text += pieces[rng() % pieces.size()];
    m.encoding = TextEncoding::Utf8;
    m.withAdvances = true;
    TestFont font;
    TextBuffer buffer(TextEncoding::Utf8);
    if (seed % 2) buffer.setBlockSizeForTesting(64);
    buffer.setAdvances(font.table());
    buffer.assign(std::string(m.text), TextEncoding::Utf8);
    for (int edit = 0; edit < 8; ++edit) {
      m.derive();
      std::vector<TextPos> positions;
      for (TextPos p = 0; p <= m.size(); p += 1 + TextPos(rng() % 5)) positions.push_back(p);
      ASSERT_TRUE(agrees(buffer, m, positions, true)) << "after edit " << edit;
      const TextPos at = buffer.stopAtOrBefore(TextPos(rng() % std::uint32_t(m.size())));
      std::string piece;
      for (int i = 0; i < 40; ++i) piece += i % 7 ? pieces[rng() % pieces.size()] : fresh[rng() % fresh.size()];
      m.replace(at, at, piece);
      buffer.replace(at, at, piece);
    }
  }
}

// The same over random bytes (malformed ones, three- and four-byte characters, runs of line
// breaks) at every alignment to those sixteen, and with advances so large that sixteen of
// them would overflow a sum of 32 bits: lines, UTF-16 units and every x as a plain count of
// the characters gives them.
TEST(TextBuffer, RandomBytesMeasureAsAPlainCountAtEveryAlignment) {
  const auto small = [](char32_t c) { return TestFont::advance(c); };
  const auto large = [](char32_t c) {
    return c == 'q' ? std::int32_t(1) << 28 : c == 0x436 ? (std::int32_t(1) << 22) + 5 : TestFont::advance(c);
  };
  const std::vector<std::string> cyrillic = {"ж", "ё", "кот ", "a", " ", "\r\n", "Ω", "xyz", "ß", "q"};
  const std::vector<std::string> anything = {"ж",    "a",        "\r\n",     "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                             "\xD0", "\x80",     "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82",
                                             "q",    "\r\n\r\n", "\n"};
  struct Case {
    const char *name;
    std::function<std::int32_t(char32_t)> advance;
    const std::vector<std::string> *pieces;
  };
  const Case cases[] = {{"ASCII and two-byte, small advances", small, &cyrillic},
                        {"ASCII and two-byte, large advances", large, &cyrillic},
                        {"any bytes, small advances", small, &anything},
                        {"any bytes, large advances", large, &anything}};
  constexpr std::int32_t kInvalid = 50;
  for (const Case &c : cases) {
    std::mt19937 rng(16);
    std::string body;
    for (int i = 0; i < 1500; ++i) body += (*c.pieces)[rng() % c.pieces->size()];
    body = crLf(body);
    std::array<std::int32_t, 256> cp{};
    const auto table = std::make_shared<AdvanceTable>(cp, c.advance, kInvalid);
    for (std::size_t shift = 0; shift <= 16; ++shift) {
      SCOPED_TRACE(std::string(c.name) + ", shifted by " + std::to_string(shift));
      const std::string text = std::string(shift, 'a') + body;
      for (const std::size_t block : {std::size_t(0), std::size_t(37), std::size_t(700)}) {
        TextBuffer buffer(TextEncoding::Utf8);
        if (block) buffer.setBlockSizeForTesting(block);
        buffer.setAdvances(table);
        buffer.assign(std::string(text), TextEncoding::Utf8);
        Fixed run = 0, widest = 0;
        std::int64_t units = 0, lines = 1;
        for (const RefChar &ch : decodeAll(text, TextEncoding::Utf8)) {
          ASSERT_EQ(buffer.x(ch.pos), run) << "at " << ch.pos;
          units += ch.code >= 0x10000 ? 2 : 1;
          if (ch.code == '\n') {
            widest = std::max(widest, run);
            run = 0;
            ++lines;
          } else if (ch.code != '\r') {
            run += ch.malformed ? kInvalid : c.advance(ch.code);
          }
        }
        EXPECT_EQ(buffer.x(TextPos(text.size())), run);
        EXPECT_EQ(buffer.maxLineWidth(), std::max(widest, run));
        EXPECT_EQ(buffer.lineCount(), lines);
        EXPECT_EQ(buffer.utf16Size(), units);
        EXPECT_EQ(buffer.checkInvariants(), "");
      }
    }
  }
}

// Memory that runs out at any one allocation of a change leaves the text, its index and
// the history as they were; with memory the same change then goes through.
TEST(TextBuffer, AChangeThatRunsOutOfMemoryChangesNothing) {
  // Blocks of 64 bytes, so that a change spans several; "€" (U+20AC) and "🜁" are nowhere
  // in the text, so their advances are measured (and the test font allocates for them).
  std::string base;
  for (int i = 0; base.size() < 3000; ++i) base += "строка " + std::to_string(i) + (i % 7 ? " ж😀\r\n" : "\r\n");
  base.insert(1000, "\xE2X\x82\xAC");  // without the X, the three make a "€"
  const TestFont font;
  struct Pane {
    TextBuffer text{TextEncoding::Utf8};
    EditHistory history;
  };
  bool ranged = false;  // the text set from an original read by ranges
  const auto setUp = [&](Pane &p) {
    p.text.setBlockSizeForTesting(64);
    p.text.setAdvances(font.table());
    assignFrom(p.text, base, TextEncoding::Utf8, ranged);
    p.history.edit(p.text, EditHistory::Kind::Typing, 10, 10, "ab", {10, 10});
    p.history.edit(p.text, EditHistory::Kind::Other, 20, 20, "cd", {20, 20});
    p.history.undo(p.text);  // one step to undo, one to redo
  };
  std::string paste;
  for (int i = 0; i < 300; ++i) paste += "€🜁 x\n";
  const auto heldPaste = std::make_shared<const StringOriginal>(normalizeLineBreaks(paste));
  using K = EditHistory::Kind;
  struct Case {
    const char *what;
    std::function<void(Pane &)> change;
  };
  const std::vector<Case> cases = {
      {"a character typed far from the gap", [](Pane &p) { p.text.replace(2000, 2000, "x"); }},
      {"a selection over blocks replaced by new characters and lone line breaks",
       [](Pane &p) { p.text.replace(100, 700, "ж\n🜁€\r"); }},
      {"a deletion that makes a character of the bytes around it", [](Pane &p) { p.text.replace(1001, 1002, ""); }},
      {"a selection from edited blocks into blocks no edit has touched",
       [](Pane &p) { p.text.replace(15, 400, "ж\n🜁"); }},
      {"a long paste", [&](Pane &p) { p.text.replace(1500, 1600, paste); }},
      {"a long paste read where it lies", [&](Pane &p) { p.text.replace(1500, 1600, heldPaste); }},
      {"a long paste read where it lies, made elsewhere",
       [&](Pane &p) {
         TextBuffer::PreparedChange change = p.text.prepareReplace(100, 1000);
         change.make(heldPaste);
         p.history.commit(p.text, K::Other, std::move(change), StepBytes(p.text.bytes(100, 1000)), StepBytes(heldPaste),
                          {100, 1000});
       }},
      {"a paste longer than the gap", [](Pane &p) { p.text.replace(2500, 2600, std::string(100000, 'y')); }},
      {"everything deleted", [](Pane &p) { p.text.replace(0, p.text.size(), ""); }},
      {"an edit recorded",
       [](Pane &p) {
         p.history.edit(p.text, K::Other, 300, 400, "€\n", {300, 400});
       }},
      {"typing merged into the last step",
       [](Pane &p) {
         p.history.edit(p.text, K::Typing, 12, 12, "🜁", {12, 12});
       }},
      {"undo", [](Pane &p) { p.history.undo(p.text); }},
      {"redo", [](Pane &p) { p.history.redo(p.text); }},
      {"assign", [](Pane &p) { p.text.assign("€\n🜁"s, TextEncoding::Utf8); }},
      {"assign in pieces, with lone line breaks",
       [&](Pane &p) {
         p.text.setIndexPiecesForTesting(std::vector<std::size_t>{300, 900});
         p.text.assign(std::string(paste), TextEncoding::Utf8);
       }},
      {"setEncoding", [](Pane &p) { p.text.setEncoding(TextEncoding::Windows1251); }},
      {"setAdvances", [&](Pane &p) { p.text.setAdvances(TestFont().table()); }},
  };
  const auto steps = [](const EditHistory::Step *s) {
    return s ? std::to_string(s->pos) + ":" + std::string(s->removed.view()) + ">" + std::string(s->inserted.view())
             : std::string("none");
  };
  {
    // The threads that run pieces start once, with the first work in pieces: here, before
    // any allocation fails, since starting them is not what this tests.
    TextBuffer warm;
    warm.setIndexPiecesForTesting(std::vector<std::size_t>{1});
    warm.assign(std::string(10000, 'a'), TextEncoding::Utf8);
  }
  for (const Case &c : cases)
    for (const bool fromRanges : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (fromRanges ? ", read by ranges" : ""));
      ranged = fromRanges;
      Pane before;
      setUp(before);
      Model m;
      m.text = whole(before.text);
      m.encoding = TextEncoding::Utf8;
      m.withAdvances = true;
      m.derive();
      std::vector<TextPos> positions;
      for (TextPos p = 0; p <= m.size(); p += 7) positions.push_back(p);
      long failures = 0;
      for (long n = 0;; ++n) {
        ASSERT_LT(n, 100000) << "never went through";
        Pane pane;
        setUp(pane);
        failingallocation::failNth(n);
        try {
          c.change(pane);
        } catch (const std::bad_alloc &) {
          failingallocation::disarm();
          ++failures;
          SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
          ASSERT_TRUE(agrees(pane.text, m, positions, true));
          ASSERT_EQ(pane.text.encoding(), TextEncoding::Utf8);
          ASSERT_EQ(steps(pane.history.nextUndo()), steps(before.history.nextUndo()));
          ASSERT_EQ(steps(pane.history.nextRedo()), steps(before.history.nextRedo()));
          continue;
        }
        // Through at last: as if nothing had failed before.
        failingallocation::disarm();
        Pane fresh;
        setUp(fresh);
        c.change(fresh);
        EXPECT_EQ(whole(pane.text), whole(fresh.text));
        EXPECT_EQ(pane.text.checkInvariants(), "");
        EXPECT_EQ(pane.text.maxLineWidth(), fresh.text.maxLineWidth());
        EXPECT_EQ(steps(pane.history.nextUndo()), steps(fresh.history.nextUndo()));
        EXPECT_EQ(steps(pane.history.nextRedo()), steps(fresh.history.nextRedo()));
        break;
      }
      EXPECT_GT(failures, 0) << "the change allocates nothing, so nothing failed";
    }
}

// --- Targeted cases ----------------------------------------------------------------------

// UTF-8 segmentation at the edges of what is well-formed.
// A change in two steps changes nothing until it is committed: stopped while it is made,
// dropped, or committed to a text changed since it was prepared (refused).
TEST(TextBuffer, APreparedChangeChangesNothingUntilCommitted) {
  const std::string text = crLf(std::string(3000, 'a') + "\nб\n" + std::string(3000, 'c'));
  const std::string piece(std::size_t(5) << 20, 'x');
  for (const TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Windows1251}) {
    SCOPED_TRACE(int(encoding));
    TextBuffer buffer(encoding);
    buffer.setBlockSizeForTesting(64);
    buffer.assign(text, encoding);
    {
      WorkControl control;
      TextBuffer::PreparedChange prepared = buffer.prepareReplace(10, 20);
      std::thread([&] {
        control.requestStop();
        EXPECT_THROW(prepared.make(piece, &control), WorkCancelled);
      }).join();
    }
    {
      TextBuffer::PreparedChange prepared = buffer.prepareReplace(10, 20);
      prepared.make(piece);
    }
    EXPECT_TRUE(whole(buffer) == text);
    {
      TextBuffer::PreparedChange prepared = buffer.prepareReplace(10, 20);
      prepared.make(piece);
      buffer.replace(0, 1, "z");
      EXPECT_THROW(buffer.commit(std::move(prepared)), std::logic_error);
      EXPECT_TRUE(whole(buffer) == "z" + text.substr(1));
    }
    TextBuffer::PreparedChange unmade = buffer.prepareReplace(10, 20);
    EXPECT_THROW(buffer.commit(std::move(unmade)), std::logic_error);
    EXPECT_EQ(buffer.checkInvariants(), "");
  }
}

// A change of most of the text made on a worker (select all and delete, the undo of it)
// makes the whole new list there; the commit swaps it in, and what it gave back (the blocks
// replaced, the original no block reads any more) goes only with the prepared change.
TEST(TextBuffer, AChangeOfMostOfTheTextGivesBackItsMemoryWithThePreparedChange) {
  const std::string text = crLf(std::string(40000, 'a') + "\nб\n" + std::string(40000, 'c') + "\n");
  const std::string piece = crLf(std::string(30000, 'x') + "\nё\n");
  struct Case {
    const char *name;
    TextPos from;  // where the change starts
    TextPos kept;  // the bytes that stay at the end; -1: none removed
    bool owned;    // the text's blocks hold bytes of their own (after an edit of all of it)
    bool insert;   // the piece goes in, else nothing
  };
  const Case cases[] = {
      {"all removed", 0, 0, false, false},
      {"all but the ends removed", 7, 7, false, false},
      {"all but the ends of an edited text removed", 7, 7, true, false},
      {"all replaced by a long piece", 0, 0, false, true},
      {"a long piece into the middle", 40000, -1, false, true},
  };
  for (const Case &c : cases) {
    for (const TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Windows1251}) {
      SCOPED_TRACE(std::string(c.name) + (encoding == TextEncoding::Utf8 ? ", UTF-8" : ", Windows-1251"));
      TextBuffer buffer(encoding);
      buffer.setBlockSizeForTesting(16);
      auto original = std::make_shared<const StringOriginal>(std::string(text));
      std::weak_ptr<const TextOriginal> watched = original;
      buffer.assign(std::move(original), encoding);
      std::string model = text;
      if (c.owned) {
        buffer.replace(0, buffer.size(), text + "z");
        model = text + "z";
        EXPECT_TRUE(watched.expired());
      }
      const TextPos from = c.from, to = c.kept < 0 ? from : buffer.size() - c.kept;
      std::optional<TextBuffer::PreparedChange> prepared = buffer.prepareReplace(from, to);
      std::thread([&] { prepared->make(c.insert ? piece : std::string()); }).join();
      const std::uint64_t placesBefore = buffer.placesWrittenForTesting();
      buffer.commit(std::move(*prepared));
      model.replace(std::size_t(from), std::size_t(to - from), c.insert ? piece : std::string());
      EXPECT_TRUE(whole(buffer) == model);
      EXPECT_EQ(buffer.checkInvariants(), "");
      // The commit placed the new list, not more: no going over the blocks it replaced.
      EXPECT_LE(buffer.placesWrittenForTesting() - placesBefore, buffer.blockSizesForTesting().size() * 2 + 8);
      if (!c.owned && !c.insert) {
        EXPECT_FALSE(watched.expired()) << "the original went on the text's thread";
        prepared.reset();
        EXPECT_TRUE(watched.expired());
      }
      prepared.reset();
      // Edits go on as on any text.
      const TextPos middle = buffer.size() / 2;
      buffer.replace(middle, middle, "q\r\n");
      model.insert(std::size_t(middle), "q\r\n");
      EXPECT_TRUE(whole(buffer) == model);
      EXPECT_EQ(buffer.checkInvariants(), "");
    }
  }
}

// What a committed change gives back counts the originals that go with it, one kept on disk
// too (dropping it unmaps it, and frees the unnamed file it lies in), so that the caller
// drops a large one off the text's thread.
TEST(TextBuffer, WhatAChangeGivesBackCountsTheOriginalsThatGoWithIt) {
  const std::string text = crLf(std::string(300000, 'a') + "\nб\n");
  for (const bool onDisk : {false, true}) {
    SCOPED_TRACE(onDisk ? "kept on disk" : "in memory");
    TextBuffer buffer(TextEncoding::Utf8);
    std::shared_ptr<const TextOriginal> original;
    if (onDisk)
      original = std::make_shared<const MappedOriginal>(text);
    else
      original = std::make_shared<const StringOriginal>(std::string(text));
    buffer.assign(std::move(original), TextEncoding::Utf8);
    TextBuffer::PreparedChange small = buffer.prepareReplace(10, 20);
    small.make("x");
    buffer.commit(std::move(small));
    EXPECT_LT(small.releasedBytes(), 100000);
    TextBuffer::PreparedChange all = buffer.prepareReplace(0, buffer.size());
    all.make("");
    buffer.commit(std::move(all));
    EXPECT_GE(all.releasedBytes(), std::int64_t(text.size()));
  }
  // A long text put into an empty one gives back no bytes, but the lists its change made
  // the whole new index with: as large as the index, which for gigabytes is over a hundred MiB.
  TextBuffer buffer(TextEncoding::Utf8);
  buffer.setBlockSizeForTesting(64);
  TextBuffer::PreparedChange put = buffer.prepareReplace(0, 0);
  put.make(std::make_shared<const StringOriginal>(std::string(text)));
  buffer.commit(std::move(put));
  const auto blocks = std::int64_t(buffer.blockSizesForTesting().size());
  ASSERT_GT(blocks, 4000);
  EXPECT_GE(put.releasedBytes(), 32 * blocks);  // a block's sums alone take 32 bytes
}

TEST(TextBuffer, Utf8Segmentation) {
  struct Case {
    std::string bytes;
    std::vector<int> lengths;  // of the characters; 0 for a malformed byte
  };
  const std::vector<Case> cases = {
      {"\xC2\x80", {2}},
      {"\xDF\xBF", {2}},
      {"\xC0\x80", {0, 0}},                // overlong
      {"\xC1\xBF", {0, 0}},                // overlong
      {"\xE0\xA0\x80", {3}},               // U+0800
      {"\xE0\x9F\xBF", {0, 0, 0}},         // overlong
      {"\xED\x9F\xBF", {3}},               // U+D7FF
      {"\xED\xA0\x80", {0, 0, 0}},         // a surrogate
      {"\xEE\x80\x80", {3}},               // U+E000
      {"\xF0\x90\x80\x80", {4}},           // U+10000
      {"\xF0\x8F\xBF\xBF", {0, 0, 0, 0}},  // overlong
      {"\xF4\x8F\xBF\xBF", {4}},           // U+10FFFF
      {"\xF4\x90\x80\x80", {0, 0, 0, 0}},  // past U+10FFFF
      {"\xF5\x80\x80\x80", {0, 0, 0, 0}},
      {"\xE2\x82", {0, 0}},  // cut short at the end
      {"\xE2\x82"
       "a",
       {0, 0, 1}},
      {"\xF0\xE2\x82\xAC", {0, 3}},  // a lead, then a whole sequence
      {"\x80\xE2\x82\xAC\xAC", {0, 3, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    TextBuffer buffer;
    buffer.assign(std::string_view(c.bytes), TextEncoding::Utf8);
    std::vector<int> got;
    for (TextPos p = 0; p < buffer.size(); p = buffer.nextStop(p))
      got.push_back(buffer.charAt(p).malformed ? 0 : buffer.charAt(p).bytes);
    EXPECT_EQ(got, c.lengths);
    // The model decodes the same, so the random walk checks against the same rule.
    std::vector<int> model;
    for (const RefChar &r : decodeAll(c.bytes, TextEncoding::Utf8)) model.push_back(r.malformed ? 0 : r.bytes);
    EXPECT_EQ(model, c.lengths);
    EXPECT_EQ(buffer.utf16Size(), buffer.utf16Text(0, buffer.size()).size());
  }
}

// The text as assign set it is read where it was loaded, in one run; an edit copies only
// the blocks it touches, wherever it is, and the rest still read the loaded bytes.
TEST(TextBuffer, AnEditCopiesOnlyTheBlocksItTouches) {
  std::string text;
  while (text.size() < 200000) text += "строка текста\r\n";
  std::string model = text;
  const char *loaded = text.data();
  const char *loadedEnd = loaded + text.size();
  TextBuffer buffer;
  buffer.assign(std::move(text), TextEncoding::Utf8);
  const auto runs = [&] {
    std::vector<std::string_view> all;
    buffer.forEachRun(0, buffer.size(), [&](std::string_view run) { all.push_back(run); });
    return all;
  };
  const auto copied = [&] {  // the bytes that lie elsewhere than where they were loaded
    std::size_t n = 0;
    for (const std::string_view run : runs())
      if (run.data() < loaded || run.data() + run.size() > loadedEnd) n += run.size();
    return n;
  };
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].data(), loaded);
  EXPECT_EQ(copied(), 0u);
  struct Edit {
    TextPos from, to;
    std::string bytes;
  };
  // In the middle, far from it, at the start, then across the first edit's blocks into
  // blocks no edit has touched.
  const std::vector<Edit> edits = {{100001, 100001, "x"}, {190000, 190010, ""}, {0, 0, "ж"}, {99000, 109000, "yz"}};
  std::size_t inserted = 0;
  for (const Edit &e : edits) {
    buffer.replace(e.from, e.to, e.bytes);
    model.replace(std::size_t(e.from), std::size_t(e.to - e.from), e.bytes);
    inserted += e.bytes.size();
    ASSERT_EQ(whole(buffer), model);
    ASSERT_EQ(buffer.checkInvariants(), "");
  }
  EXPECT_LE(copied(), inserted + edits.size() * 3 * 8192);
  EXPECT_GE(runs().size(), 4u);
  EXPECT_EQ(runs().back().data() + runs().back().size(), loadedEnd);
  // Once no block reads what was loaded, it goes (checkInvariants tells when it stays).
  buffer.replace(0, buffer.size(), "новый");
  EXPECT_EQ(whole(buffer), "новый");
  EXPECT_EQ(buffer.checkInvariants(), "");
}

// Edits that make blocks in one place again and again, and then take them away: the new
// blocks take the room left near them, after them and then before them, until there is
// none and all the blocks are placed again with new room; the text and the index stay
// right throughout.
TEST(TextBuffer, BlocksMadeAndRemovedInOnePlace) {
  for (const TextPos at : {TextPos(0), TextPos(1000), TextPos(2398)}) {
    SCOPED_TRACE("at " + std::to_string(at));
    std::string model;
    while (model.size() < 2400) model += "кот\r\n";
    TextBuffer buffer(TextEncoding::Utf8);
    buffer.setBlockSizeForTesting(4);
    buffer.assign(std::string(model), TextEncoding::Utf8);
    for (int i = 0; i < 60; ++i) {
      const std::string piece = i % 3 ? "скот " : "a\r\nb";
      buffer.replace(at, at, piece);
      model.insert(std::size_t(at), piece);
      ASSERT_EQ(buffer.checkInvariants(), "") << "after insertion " << i;
    }
    ASSERT_EQ(whole(buffer), model);
    for (int i = 0; i < 30; ++i) {
      const TextPos to = std::min<TextPos>(at + 17, TextPos(model.size()));
      const TextBuffer::Change c = buffer.replace(at, to, "");
      model.erase(std::size_t(c.from), std::size_t(c.removed));
      ASSERT_EQ(buffer.checkInvariants(), "") << "after deletion " << i;
    }
    ASSERT_EQ(whole(buffer), model);
    ASSERT_EQ(buffer.lineCount(), std::count(model.begin(), model.end(), '\n') + 1);
  }
}

// Typing at one place splits its block again and again and uses up the room near it: each
// keystroke still places as many blocks as on a text a quarter the size, and far fewer than
// the text has, so that typing costs the same in the middle of any document.
TEST(TextBuffer, TypingAtOnePlacePlacesBlocksWhateverTheTextsSize) {
  struct Typed {
    std::uint64_t total = 0;
    std::uint64_t most = 0;  // by one keystroke
    std::size_t blocks = 0;
  };
  const auto typeInTheMiddle = [](std::size_t lines) {
    std::string model;
    model.reserve(lines * 15);
    for (std::size_t i = 0; i < lines; ++i) model += "строка текста\r\n";
    TextBuffer buffer(TextEncoding::Utf8);
    buffer.setBlockSizeForTesting(64);
    buffer.assign(std::string(model), TextEncoding::Utf8);
    Typed typed;
    typed.blocks = buffer.blockSizesForTesting().size();
    const TextPos middle = buffer.lineStart(buffer.lineCount() / 2);
    TextPos at = middle;
    std::string run;  // what was typed
    const std::uint64_t before = buffer.placesWrittenForTesting();
    for (int i = 0; i < 4000; ++i) {
      const std::uint64_t placed = buffer.placesWrittenForTesting();
      const std::string_view key = i % 9 == 8 ? "ж" : "x";
      buffer.replace(at, at, key);
      run += key;
      at += TextPos(key.size());
      typed.most = std::max(typed.most, buffer.placesWrittenForTesting() - placed);
    }
    typed.total = buffer.placesWrittenForTesting() - before;
    EXPECT_EQ(whole(buffer), model.insert(std::size_t(middle), run));
    EXPECT_EQ(buffer.checkInvariants(), "");
    return typed;
  };
  const Typed small = typeInTheMiddle(60000), large = typeInTheMiddle(240000);
  ASSERT_GT(large.blocks, 3 * small.blocks);
  for (const Typed &t : {small, large}) EXPECT_LT(t.most, small.blocks / 4) << "of " << t.blocks << " blocks";
  EXPECT_LE(large.total, small.total + small.total / 10) << small.total;
}

// A text that grows at its end, part by part, goes over what each part adds (and, a few
// times in all, the tree of widths as it needs more leaves), never over all it holds: the
// window's thread appends the parts of a file of millions of blocks in steps that stay short.
TEST(TextBuffer, GrowingAtTheEndPlacesWhatEachPartAdds) {
  std::string model;
  for (int i = 0; i < 40000; ++i) model += i % 7 ? "строка текста\r\n" : "a longer line, of Latin words\r\n";
  const auto original = std::make_shared<StringOriginal>(std::string(model));
  TextBuffer grown(TextEncoding::Utf8);
  grown.setBlockSizeForTesting(64);
  grown.startGrowing(original, TextEncoding::Utf8);
  grown.reserveGrowth(std::int64_t(model.size()));
  const std::uint64_t before = grown.placesWrittenForTesting();
  std::int64_t available = 0;
  int parts = 0;
  while (grown.growing()) {
    available = std::min<std::int64_t>(std::int64_t(model.size()), available + 2000 + parts % 3 * 1500);
    TextBuffer::Growth part = grown.prepareGrowth();
    part.make(available, available == std::int64_t(model.size()));
    ASSERT_TRUE(grown.grow(std::move(part)));
    ++parts;
    if (parts % 97 == 0) {
      ASSERT_EQ(grown.checkInvariants(), "") << "after part " << parts;
    }
  }
  EXPECT_EQ(whole(grown), model);
  EXPECT_EQ(grown.checkInvariants(), "");
  const std::size_t blocks = grown.blockSizesForTesting().size();
  ASSERT_GT(parts, 200);
  EXPECT_LE(grown.placesWrittenForTesting() - before, 4 * blocks) << parts << " parts, " << blocks << " blocks";
}

TEST(TextBuffer, EmptyTextAndTextEndingInALineBreak) {
  TextBuffer empty(TextEncoding::Utf8);
  EXPECT_EQ(empty.lineCount(), 1);
  EXPECT_EQ(empty.lineStart(0), 0);
  EXPECT_EQ(empty.lineEnd(0), 0);
  EXPECT_EQ(empty.lineOf(5), 0);
  EXPECT_EQ(empty.nextStop(0), 0);
  EXPECT_EQ(empty.prevStop(0), 0);
  EXPECT_EQ(empty.posOfUtf16(Utf16Offset(3)), 0);
  EXPECT_EQ(empty.posAtX(0, 1000), 0);
  EXPECT_EQ(empty.wordAt(0), std::make_pair(TextPos(0), TextPos(0)));
  EXPECT_TRUE(empty.utf16Text(0, 10).isEmpty());
  EXPECT_EQ(whole(empty), "");

  TextBuffer text;
  text.assign("ab\r\n"s, TextEncoding::Windows1251);
  EXPECT_EQ(text.lineCount(), 2);
  EXPECT_EQ(text.lineStart(1), 4);
  EXPECT_EQ(text.lineEnd(1), 4);
  EXPECT_EQ(text.lineEnd(0), 2);
  EXPECT_EQ(text.lineOf(4), 1);
  EXPECT_EQ(text.lineOf(3), 0);  // between CR and LF: still the first line
  EXPECT_EQ(text.prevStop(4), 2);
  EXPECT_EQ(text.nextStop(2), 4);
  // Emptied by a change and filled again.
  text.replace(0, 4, std::string_view());  // no bytes at all, not even a pointer to them
  EXPECT_EQ(text.lineCount(), 1);
  EXPECT_EQ(text.size(), 0);
  text.replace(0, 0, "x\ny\r");
  EXPECT_EQ(whole(text), "x\r\ny\r\n");
  EXPECT_EQ(text.lineCount(), 3);
}

// Edits that join or split sequences right at the first seam between blocks (at the first
// boundary from 4096 on), in every place around it.
TEST(TextBuffer, EditsAtABlockSeam) {
  const std::vector<std::string> middles = {"\xE2\x82X", "\xF0\x9F\x98X", "\xE2\x82\xAC", "😀",       "\r\n",
                                            "\xC3X",     "\xED\xA0\x80",  "\x9F\x98\x80", "\x82\xAC"};
  const std::vector<std::pair<TextPos, std::string>> edits = {// bytes removed, bytes inserted
                                                              {0, "\xE2"}, {0, "\xF0"},     {0, "\x82"},
                                                              {0, "\xAC"}, {0, "\xE2\x82"}, {1, ""},
                                                              {2, ""},     {1, "\x82\xAC"}, {0, "\n"}};
  const auto advances = TestFont().table();
  for (TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Windows1251}) {
    for (TextPos offset = 4093; offset <= 4096; ++offset) {
      for (const std::string &middle : middles) {
        if (encoding == TextEncoding::Windows1251 && middle != "\r\n") continue;  // only CR LF matters there
        Model base;
        base.text = std::string(std::size_t(offset), 'a') + middle + std::string(4200, 'a');
        base.encoding = encoding;
        base.withAdvances = true;
        for (TextPos at = 4090; at <= 4100; ++at) {
          for (const auto &[removed, inserted] : edits) {
            SCOPED_TRACE(::testing::PrintToString(middle) + " at " + std::to_string(offset) + ", edit at " +
                         std::to_string(at) + ": " + ::testing::PrintToString(inserted));
            TextBuffer buffer(encoding);
            buffer.setAdvances(advances);
            buffer.assign(std::string(base.text), encoding);
            Model m = base;
            m.replace(at, at + removed, inserted);
            buffer.replace(at, at + removed, inserted);
            m.derive();
            std::vector<TextPos> positions;
            for (TextPos p = 4084; p <= 4106; ++p) positions.push_back(p);
            ASSERT_TRUE(agrees(buffer, m, positions, true));
          }
        }
      }
    }
  }
}

// What replace makes of its range and its bytes.
TEST(TextBuffer, ReplaceKeepsLineBreaksCrLf) {
  struct Case {
    TextPos from, to;
    std::string bytes;
    std::string result;
    TextBuffer::Change change;
  };
  // The text is "ab\r\ncd".
  const std::vector<Case> cases = {
      {3, 3, "x", "abx\r\ncd", {2, 0, 1}},      // text put between CR and LF goes before the pair
      {3, 3, "", "ab\r\ncd", {2, 0, 0}},        // nothing put there changes nothing
      {3, 3, "\n", "ab\r\n\r\ncd", {2, 0, 2}},  // a line break put there is one more
      {1, 3, "", "acd", {1, 3, 0}},             // a range ending inside CR LF takes the LF too
      {3, 5, "", "abd", {2, 3, 0}},             // one starting inside takes the CR
      {2, 2, "\n", "ab\r\n\r\ncd", {2, 0, 2}},  // a lone LF
      {6, 6, "\r", "ab\r\ncd\r\n", {6, 0, 2}},  // a lone CR at the end
      {0, 0, "\r\r\n\n", "\r\n\r\n\r\nab\r\ncd", {0, 0, 6}},
      {5, 1, "-", "a-d", {1, 4, 1}},  // from and to the wrong way round
      {-7, 99, "z", "z", {0, 6, 1}},  // clamped
      {4, 4, "", "ab\r\ncd", {4, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to) + " " + ::testing::PrintToString(c.bytes));
    for (TextEncoding encoding : {TextEncoding::Windows1251, TextEncoding::Utf8}) {
      TextBuffer text(encoding);
      text.assign("ab\r\ncd"s, encoding);
      const TextBuffer::Change change = text.replace(c.from, c.to, c.bytes);
      EXPECT_EQ(whole(text), c.result);
      EXPECT_EQ(change.from, c.change.from);
      EXPECT_EQ(change.removed, c.change.removed);
      EXPECT_EQ(change.inserted, c.change.inserted);
    }
  }
}

// A line of a megabyte: positions by x and UTF-16 offset far into it, and edits in it.
TEST(TextBuffer, LineOfAMegabyte) {
  constexpr TextPos kPairs = 1 << 18;  // of "ab" and "ж": 4 bytes in UTF-8, 3 characters
  std::string line;
  for (TextPos i = 0; i < kPairs; ++i) line += "abж";
  TestFont font;
  for (TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Windows1251}) {
    SCOPED_TRACE(encoding == TextEncoding::Utf8 ? "UTF-8" : "Windows-1251");
    TextBuffer text(encoding);
    text.setAdvances(font.table());
    const std::string bytes = encoding == TextEncoding::Utf8 ? line : testbytes::cp1251(line);
    text.assign(std::string(bytes), encoding);
    const Fixed pair = TestFont::advance('a') + TestFont::advance('b') + TestFont::advance(U'ж');
    const TextPos pairBytes = TextPos(bytes.size()) / kPairs;
    EXPECT_EQ(text.maxLineWidth(), pair * kPairs);
    const TextPos far = 100000 * pairBytes;
    EXPECT_EQ(text.x(far), 100000 * pair);
    EXPECT_EQ(text.posAtX(0, 100000 * pair + 1), far);
    EXPECT_EQ(text.posAtX(0, (pair * kPairs) + 5), text.size());
    EXPECT_EQ(text.utf16Offset(far).units(), 300000);
    EXPECT_EQ(text.posOfUtf16(Utf16Offset(300000)), far);
    // An edit in the middle keeps everything after it in place.
    text.replace(far, far, "abab");
    EXPECT_EQ(text.x(far + 4 + pairBytes), (100001 * pair) + 2 * (TestFont::advance('a') + TestFont::advance('b')));
    EXPECT_EQ(text.utf16Offset(far + 4 + pairBytes).units(), 300007);
    EXPECT_EQ(text.maxLineWidth(), (pair * kPairs) + 2 * (TestFont::advance('a') + TestFont::advance('b')));
    text.replace(far, far + 4, "");
    EXPECT_EQ(text, bytes);
    EXPECT_EQ(text.maxLineWidth(), pair * kPairs);
    // Split into two lines: the widest is the longer half.
    text.replace(far, far, "\n");
    EXPECT_EQ(text.lineCount(), 2);
    EXPECT_EQ(text.lineStart(1), far + 2);
    EXPECT_EQ(text.maxLineWidth(), std::max<Fixed>(100000, kPairs - 100000) * pair);
    // A paste that makes the line before it the widest, though that line starts far away.
    std::string paste;
    for (int i = 0; i < 200000; ++i) paste += "ab";
    text.replace(far, far, paste + "\n");
    EXPECT_EQ(text.maxLineWidth(), 100000 * pair + 200000 * (TestFont::advance('a') + TestFont::advance('b')));
  }
}

// The same bytes read in the other encoding.
TEST(TextBuffer, SetEncodingRereadsTheBytes) {
  const std::string bytes = "Ёж 😀\r\nя";  // UTF-8
  TestFont font;
  TextBuffer text(TextEncoding::Utf8);
  text.setAdvances(font.table());
  text.assign(std::string(bytes), TextEncoding::Utf8);
  EXPECT_EQ(text.utf16Size(), 8);
  EXPECT_EQ(text.utf16Text(0, text.size()), QString::fromUtf8(bytes));
  const Fixed utf8Width = text.maxLineWidth();
  EXPECT_EQ(utf8Width,
            TestFont::advance(U'Ё') + TestFont::advance(U'ж') + TestFont::advance(' ') + TestFont::advance(U'😀'));
  text.setEncoding(TextEncoding::Windows1251);
  EXPECT_EQ(text.utf16Size(), TextPos(bytes.size()));
  QString asCp1251;
  for (char b : bytes) asCp1251 += QChar(char16_t(codec::cp1251ToUnicode(static_cast<unsigned char>(b))));
  EXPECT_EQ(text.utf16Text(0, text.size()), asCp1251);
  EXPECT_EQ(text.nextStop(0), 1);
  Fixed cpWidth = 0;
  for (char b : bytes.substr(0, bytes.find('\r')))
    cpWidth += TestFont::advance(codec::cp1251ToUnicode(static_cast<unsigned char>(b)));
  EXPECT_EQ(text.maxLineWidth(), cpWidth);
  text.setEncoding(TextEncoding::Utf8);
  EXPECT_EQ(text.nextStop(0), 2);
  EXPECT_EQ(text.maxLineWidth(), utf8Width);
  EXPECT_EQ(text.lineOf(text.size()), 1);
}

// A buffer measures with the advances of the encoding it holds now: a text assigned in
// another encoding than the one before is measured as that encoding's characters, and so is
// an edit after it.
TEST(TextBuffer, AssignInAnotherEncodingMeasuresItsCharacters) {
  const std::string utf8 = "Ёж 😀 ü\r\nя кот";
  const std::string cp1251 = codec::utf8ToCp1251("Ёж и кот\r\nя");
  struct Case {
    const char *what;
    TextEncoding before, after;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Windows-1251, then UTF-8", TextEncoding::Windows1251, TextEncoding::Utf8, utf8},
      {"UTF-8, then Windows-1251", TextEncoding::Utf8, TextEncoding::Windows1251, cp1251},
      {"UTF-8, then the same bytes as Windows-1251", TextEncoding::Utf8, TextEncoding::Windows1251, utf8},
      {"Windows-1251 both times", TextEncoding::Windows1251, TextEncoding::Windows1251, cp1251},
      {"UTF-8 both times", TextEncoding::Utf8, TextEncoding::Utf8, utf8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TextBuffer text(c.before);
    text.setAdvances(TestFont().table());
    text.assign(c.before == TextEncoding::Utf8 ? std::string(utf8) : std::string(cp1251), c.before);
    text.assign(std::string(c.text), c.after);
    Model m;
    m.text = c.text;
    m.encoding = c.after;
    m.withAdvances = true;
    m.derive();
    std::vector<TextPos> positions;
    for (TextPos p = 0; p <= m.size(); ++p) positions.push_back(p);
    EXPECT_TRUE(agrees(text, m, positions, true));
    text.replace(2, 2, c.text.substr(0, 4));
    m.replace(2, 2, c.text.substr(0, 4));
    m.derive();
    positions.clear();
    for (TextPos p = 0; p <= m.size(); ++p) positions.push_back(p);
    EXPECT_TRUE(agrees(text, m, positions, true));
  }
}

// Ctrl+Left, Ctrl+Right and a double click.
TEST(TextBuffer, WordMovement) {
  // Positions in the text, marked: the text is "foo bar_1, ёж\r\n\r\n  x.y".
  const std::string text = "foo bar_1, ёж\r\n\r\n  x.y";
  struct Case {
    TextPos pos, right, left;
    std::pair<TextPos, TextPos> word;
  };
  // foo=0..3 ' '=3 bar_1=4..9 ','=9 ' '=10 ёж=11..15 CRLF=15 CRLF=17 spaces=19..21 x=21 .=22 y=23 end=24
  const std::vector<Case> cases = {
      {0, 4, 0, {0, 3}},      {1, 4, 0, {0, 3}},      // inside a word: past it and the space after it
      {3, 4, 0, {3, 4}},                              // on a space
      {4, 9, 0, {4, 9}},                              // '_' and digits are part of the word
      {9, 11, 4, {9, 10}},                            // punctuation is a word of its own
      {11, 15, 9, {11, 15}},  {12, 15, 9, {11, 15}},  // inside a two-byte character
      {15, 17, 11, {11, 15}},                         // at the line's end: the line break is a stop of its own
      {16, 17, 11, {11, 15}},                         // between CR and LF
      {17, 21, 15, {17, 17}},                         // an empty line; from it past the break and the spaces
      {19, 21, 17, {19, 21}}, {21, 22, 17, {21, 22}}, {22, 23, 21, {22, 23}}, {24, 24, 23, {23, 24}},
  };
  for (TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Windows1251}) {
    TextBuffer buffer(encoding);
    const std::string bytes = encoding == TextEncoding::Utf8 ? text : testbytes::cp1251(text);
    buffer.assign(std::string(bytes), encoding);
    for (const Case &c : cases) {
      // Windows-1251 has one byte for ё and ж: positions after them move by two.
      const auto at = [&](TextPos p) {
        return encoding == TextEncoding::Utf8 ? p : p > 11 ? p - (p >= 15 ? 2 : 1) : p;
      };
      if (encoding == TextEncoding::Windows1251 && c.pos == 12) continue;
      SCOPED_TRACE(std::to_string(at(c.pos)) + (encoding == TextEncoding::Utf8 ? " UTF-8" : " Windows-1251"));
      EXPECT_EQ(buffer.wordRight(at(c.pos)), at(c.right));
      EXPECT_EQ(buffer.wordLeft(at(c.pos)), at(c.left));
      EXPECT_EQ(buffer.wordAt(at(c.pos)), std::make_pair(at(c.word.first), at(c.word.second)));
    }
  }
}

// --- The edit history --------------------------------------------------------------------

// Records edits made on a buffer, as the view does, and tells what one undo takes back.
struct Editor {
  TextBuffer text{TextEncoding::Utf8};
  EditHistory history;
  void edit(EditHistory::Kind kind, TextPos from, TextPos to, const std::string &bytes) {
    const std::string removed = text.bytes(from, to);
    const TextBuffer::Change c = text.replace(from, to, bytes);
    history.record(kind, c.from, removed, text.bytes(c.from, c.from + c.inserted), {from, to},
                   {c.from + c.inserted, c.from + c.inserted});
  }
  std::string afterUndo() {
    history.undo(text);
    return whole(text);
  }
};

TEST(EditHistory, MergesTypingAndDeletingRuns) {
  using K = EditHistory::Kind;
  struct Case {
    const char *what;
    std::function<void(Editor &)> edits;  // on the text "hello world"
    std::vector<std::string> undone;      // the text after each undo
  };
  const std::vector<Case> cases = {
      {"typing at the caret is one step",
       [](Editor &e) {
         e.edit(K::Typing, 5, 5, "a");
         e.edit(K::Typing, 6, 6, "b");
         e.edit(K::Typing, 7, 7, "c");
       },
       {"hello world"}},
      {"typing over a selection, then on",
       [](Editor &e) {
         e.edit(K::Typing, 0, 5, "J");
         e.edit(K::Typing, 1, 1, "o");
       },
       {"hello world"}},
      {"typing elsewhere starts a step",
       [](Editor &e) {
         e.edit(K::Typing, 5, 5, "a");
         e.edit(K::Typing, 0, 0, "b");
       },
       {"helloa world", "hello world"}},
      {"a second selection replaced starts a step",
       [](Editor &e) {
         e.edit(K::Typing, 5, 5, "a");
         e.edit(K::Typing, 6, 8, "b");
       },
       {"helloa world", "hello world"}},
      {"a line break ends the step after it",
       [](Editor &e) {
         e.edit(K::Typing, 5, 5, "a");
         e.edit(K::Typing, 6, 6, "\r\n");
         e.edit(K::Typing, 8, 8, "b");
       },
       {"helloa\r\n world", "hello world"}},
      {"Backspace after Backspace",
       [](Editor &e) {
         e.edit(K::Deleting, 4, 5, "");
         e.edit(K::Deleting, 3, 4, "");
         e.edit(K::Deleting, 1, 3, "");
       },
       {"hello world"}},
      {"Delete after Delete",
       [](Editor &e) {
         e.edit(K::Deleting, 5, 6, "");
         e.edit(K::Deleting, 5, 6, "");
       },
       {"hello world"}},
      {"a deletion elsewhere starts a step",
       [](Editor &e) {
         e.edit(K::Deleting, 5, 6, "");
         e.edit(K::Deleting, 0, 1, "");
       },
       {"helloworld", "hello world"}},
      {"typing then deleting are two steps",
       [](Editor &e) {
         e.edit(K::Typing, 5, 5, "a");
         e.edit(K::Deleting, 5, 6, "");
       },
       {"helloa world", "hello world"}},
      {"other edits never merge",
       [](Editor &e) {
         e.edit(K::Other, 5, 5, "a");
         e.edit(K::Other, 6, 6, "b");
       },
       {"helloa world", "hello world"}},
      {"breakMerge ends the step",
       [](Editor &e) {
         e.edit(K::Typing, 5, 5, "a");
         e.history.breakMerge();
         e.edit(K::Typing, 6, 6, "b");
       },
       {"helloa world", "hello world"}},
      {"undo ends the step",
       [](Editor &e) {
         e.edit(K::Typing, 5, 5, "a");
         e.edit(K::Typing, 6, 6, "b");
         e.history.undo(e.text);
         e.history.redo(e.text);
         e.edit(K::Typing, 7, 7, "c");
       },
       {"helloab world", "hello world"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Editor e;
    e.text.assign("hello world"s, TextEncoding::Utf8);
    c.edits(e);
    std::vector<std::string> undone;
    while (e.history.canUndo()) undone.push_back(e.afterUndo());
    EXPECT_EQ(undone, c.undone);
    // And redone to the end, step by step.
    while (e.history.canRedo()) e.history.redo(e.text);
    Editor fresh;
    fresh.text.assign("hello world"s, TextEncoding::Utf8);
    c.edits(fresh);
    EXPECT_EQ(whole(e.text), whole(fresh.text));
  }
}

TEST(EditHistory, SelectionsAndTheRedoList) {
  TextBuffer text(TextEncoding::Utf8);
  text.assign("abc"s, TextEncoding::Utf8);
  EditHistory history;
  text.replace(1, 2, "XY");
  history.record(EditHistory::Kind::Typing, 1, "b", "XY", {2, 1}, {3, 3});
  text.replace(3, 3, "Z");
  history.record(EditHistory::Kind::Typing, 3, "", "Z", {3, 3}, {4, 4});
  const EditHistory::Selection before = history.undo(text);
  EXPECT_EQ(whole(text), "abc");
  EXPECT_EQ(before.anchor, 2);  // the selection before the first of the merged steps
  EXPECT_EQ(before.caret, 1);
  const EditHistory::Selection after = history.redo(text);
  EXPECT_EQ(whole(text), "aXYZc");
  EXPECT_EQ(after.caret, 4);  // after the last
  history.undo(text);
  // A new edit drops what could be redone.
  text.replace(0, 0, "q");
  history.record(EditHistory::Kind::Other, 0, "", "q", {0, 0}, {1, 1});
  EXPECT_FALSE(history.canRedo());
  history.clear();
  EXPECT_FALSE(history.canUndo());
}

// An original that tells which thread let go of it last: of bytes in memory, or standing for
// size bytes without holding them (then nothing may read it).
class NotedOriginal final : public TextOriginal {
 public:
  NotedOriginal(std::int64_t size, std::promise<std::thread::id> &gone) : size_(size), gone_(gone) {}
  NotedOriginal(std::string bytes, std::promise<std::thread::id> &gone)
      : bytes_(std::move(bytes)), size_(std::int64_t(bytes_.size())), gone_(gone) {}
  ~NotedOriginal() override { gone_.set_value(std::this_thread::get_id()); }
  std::int64_t size() const override { return size_; }
  const char *data() const override { return bytes_.empty() ? nullptr : bytes_.data(); }
  bool keptOnDisk() const override { return false; }
  View view(std::int64_t offset, std::size_t) const override {
    if (bytes_.empty()) throw std::logic_error("not to be read");
    return {bytes_.data() + offset, nullptr};
  }
  void read(std::int64_t offset, std::size_t length, char *out) const override {
    if (bytes_.empty()) throw std::logic_error("not to be read");
    std::memcpy(out, bytes_.data() + offset, length);
  }

 private:
  std::string bytes_;
  std::int64_t size_;
  std::promise<std::thread::id> &gone_;
};

// A text set anew (New over a document of gigabytes) lets go of its old original of 64 MiB
// and more on a thread of its own, of a smaller one here; the new text is whole at once.
TEST(TextBuffer, AnOldOriginalOfManyBytesGoesOnAThreadOfItsOwn) {
  for (const auto &[size, aside] : {std::pair{std::size_t(64) << 20, true}, std::pair{std::size_t(1) << 20, false}}) {
    SCOPED_TRACE(size);
    std::promise<std::thread::id> gone;
    std::future<std::thread::id> goneOn = gone.get_future();
    TextBuffer text(TextEncoding::Windows1251);
    text.assign(std::make_shared<const NotedOriginal>(std::string(size, 'a'), gone), TextEncoding::Windows1251);
    ASSERT_EQ(text.size(), TextPos(size));
    text.assign("b\r\n"s, TextEncoding::Windows1251);
    ASSERT_EQ(goneOn.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(goneOn.get() != std::this_thread::get_id(), aside);
    EXPECT_EQ(whole(text), "b\r\n");
    EXPECT_EQ(text.lineCount(), 2);
    EXPECT_EQ(text.checkInvariants(), "");
  }
}

// A step the history lets go of (the redo list a new edit drops, or every step clear drops)
// goes on a thread of its own when it holds 64 MiB or more, so that the window does not wait
// for gigabytes to be freed, and here when it holds less; either way the lists are left as
// a plain drop leaves them.
TEST(EditHistory, DroppedStepsOfManyBytesGoOnAThreadOfTheirOwn) {
  using K = EditHistory::Kind;
  constexpr std::int64_t kAside = std::int64_t(64) << 20;
  struct Case {
    const char *what;
    // The bytes the dropped steps hold: the held one's, the four it removed, and for clear the
    // typed one's byte.
    std::int64_t held;
    bool redone;  // dropped as the redo list by a new edit (else by clear)
    bool shared;  // the held text is held elsewhere too, and let go of there last
    bool aside;
  };
  const Case cases[] = {
      {"a new edit drops a redo step of 64 MiB", kAside, true, false, true},
      {"a new edit drops a redo step of a byte less", kAside - 1, true, false, false},
      {"a new edit drops a redo step of 4 GiB held elsewhere too", std::int64_t(4) << 30, true, true, false},
      {"clear drops an undo step of 64 MiB", kAside, false, false, true},
      {"clear drops an undo step of a byte less", kAside - 1, false, false, false},
      {"clear drops an undo step of 4 GiB", std::int64_t(4) << 30, false, false, true},
      {"clear drops an undo step of 4 GiB held elsewhere too", std::int64_t(4) << 30, false, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<std::thread::id> gone;
    std::future<std::thread::id> goneOn = gone.get_future();
    const std::int64_t heldSize = c.held - 4 - (c.redone ? 0 : 1);
    TextBuffer text(TextEncoding::Utf8);
    text.assign("abc"s, TextEncoding::Utf8);
    EditHistory history;
    // A small step, then the held one over all of the text (as a paste over a selection).
    text.replace(3, 3, "d");
    history.record(K::Typing, 3, "", "d", {3, 3}, {4, 4});
    std::shared_ptr<const TextOriginal> elsewhere = std::make_shared<const NotedOriginal>(heldSize, gone);
    history.record(K::Other, 0, "abcd", StepBytes(elsewhere), {0, 4}, {c.held, c.held});
    if (!c.shared) elsewhere.reset();
    if (c.redone) {
      // Its undo gives back the text (the held bytes stand for all of it).
      const EditHistory::Selection before = history.undo(text);
      EXPECT_EQ(before.caret, 4);
      ASSERT_TRUE(history.canRedo());
      ASSERT_EQ(history.nextRedo()->inserted.size(), heldSize);
      text.replace(0, 0, "q");
      history.record(K::Typing, 0, "", "q", {0, 0}, {1, 1});
    } else {
      history.clear();
    }
    if (c.shared) {
      ASSERT_EQ(goneOn.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
      elsewhere.reset();
    }
    ASSERT_EQ(goneOn.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(goneOn.get() != std::this_thread::get_id(), c.aside);
    EXPECT_FALSE(history.canRedo());
    if (!c.redone) {
      EXPECT_FALSE(history.canUndo());
      continue;
    }
    // The new step and the one before the dropped step, in order.
    ASSERT_TRUE(history.canUndo());
    EXPECT_EQ(history.nextUndo()->inserted.view(), "q");
    EXPECT_EQ(history.undo(text).caret, 0);
    EXPECT_EQ(whole(text), "abcd");
    EXPECT_EQ(history.undo(text).caret, 3);
    EXPECT_EQ(whole(text), "abc");
    EXPECT_FALSE(history.canUndo());
    history.redo(text);
    history.redo(text);
    EXPECT_EQ(whole(text), "qabcd");
    EXPECT_FALSE(history.canRedo());
  }
}

// --- The whole text indexed in pieces -----------------------------------------------------

// A buffer whose whole text is indexed as the test says: in one piece (the one-thread
// reference), in pieces cut near the given offsets, or by the processors (nullopt).
TextBuffer pieceBuffer(TextEncoding encoding, std::size_t blockSize,
                       const std::shared_ptr<const AdvanceTable> &advances,
                       std::optional<std::vector<std::size_t>> cuts) {
  TextBuffer buffer(encoding);
  if (blockSize) buffer.setBlockSizeForTesting(blockSize);
  if (advances) buffer.setAdvances(advances);
  buffer.setIndexPiecesForTesting(std::move(cuts));
  return buffer;
}

// The same blocks, sums and widths as the one-pass index, whatever offset the pieces are
// cut at: inside a character, between CR and LF, next to a lone CR or LF (which the pieces
// find and the text gets made CR LF), in both encodings; and again after the encoding or
// the advances change, which index the whole text too.
TEST(TextBufferInPieces, EveryCutGivesTheOnePassIndex) {
  unsigned seed = 1;
  for (const std::size_t blockSize : {1, 2, 3, 4, 64})
    for (const TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Windows1251})
      for (const bool withAdvances : {false, true}) {
        SCOPED_TRACE("blocks of " + std::to_string(blockSize) + (encoding == TextEncoding::Utf8 ? " UTF-8" : " 1251") +
                     (withAdvances ? " with advances" : ""));
        std::mt19937 rng(seed++);
        const std::string raw = randomPiece(rng, blockSize == 64 ? 150 : 90);  // lone CR and LF too
        const TestFont font;
        const auto advances = withAdvances ? font.table() : nullptr;
        Model m;
        m.text = crLf(raw);
        m.encoding = encoding;
        m.withAdvances = withAdvances;
        m.derive();
        TextBuffer reference = pieceBuffer(encoding, blockSize, advances, std::vector<std::size_t>{});
        reference.assign(std::string(raw), encoding);
        ASSERT_TRUE(agrees(reference, m, {0, m.size() / 2, m.size()}, true));
        const TextEncoding other = encoding == TextEncoding::Utf8 ? TextEncoding::Windows1251 : TextEncoding::Utf8;
        TextBuffer rereadReference = pieceBuffer(other, blockSize, advances, std::vector<std::size_t>{});
        rereadReference.assign(std::string(m.text), other);

        std::vector<std::vector<std::size_t>> cutsToTry;
        // Where a cut moves to does not hang on the advances: every offset once, with them.
        if (withAdvances)
          for (std::size_t at = 0; at <= raw.size() + 1; ++at) cutsToTry.push_back({at});
        std::vector<std::size_t> everyThird, unordered = {raw.size() / 2, 5, raw.size() / 3, 5};
        for (std::size_t at = 1; at < raw.size(); at += 3) everyThird.push_back(at);
        cutsToTry.push_back(everyThird);
        cutsToTry.push_back(unordered);
        for (const std::vector<std::size_t> &cuts : cutsToTry) {
          SCOPED_TRACE("cut at " + ::testing::PrintToString(cuts));
          TextBuffer buffer = pieceBuffer(encoding, blockSize, advances, cuts);
          buffer.assign(std::string(raw), encoding);
          ASSERT_EQ(buffer, m.text);
          ASSERT_EQ(buffer.blockSizesForTesting(), reference.blockSizesForTesting());
          ASSERT_EQ(buffer.checkInvariants(), "");
          // The same cut where the text is read by ranges, each piece's bytes in views.
          TextBuffer ranged = pieceBuffer(encoding, blockSize, advances, cuts);
          assignFrom(ranged, m.text, encoding, true);
          ASSERT_EQ(ranged, m.text);
          ASSERT_EQ(ranged.blockSizesForTesting(), reference.blockSizesForTesting());
          ASSERT_EQ(ranged.checkInvariants(), "");
          ASSERT_EQ(ranged.maxLineWidth(), reference.maxLineWidth());
          ASSERT_EQ(buffer.maxLineWidth(), reference.maxLineWidth());
          ASSERT_EQ(buffer.utf16Size(), reference.utf16Size());
          ASSERT_EQ(buffer.lineCount(), reference.lineCount());
          if (cuts.size() == 1 && cuts[0] % 5 == 0) {
            std::vector<TextPos> positions;
            for (TextPos p = TextPos(cuts[0]) - 4; p <= TextPos(cuts[0]) + 4; ++p)
              positions.push_back(std::clamp<TextPos>(p, 0, m.size()));
            ASSERT_TRUE(agrees(buffer, m, positions, false));
          }
          if (cuts.size() == 1) continue;  // every cut of the text's bytes in the other encoding comes in its own loop
          buffer.setEncoding(other);
          ASSERT_EQ(buffer.blockSizesForTesting(), rereadReference.blockSizesForTesting());
          ASSERT_EQ(buffer.checkInvariants(), "");
          ASSERT_EQ(buffer.maxLineWidth(), rereadReference.maxLineWidth());
          if (withAdvances) {
            buffer.setAdvances(TestFont().table());
            ASSERT_EQ(buffer.blockSizesForTesting(), rereadReference.blockSizesForTesting());
            ASSERT_EQ(buffer.checkInvariants(), "");
            ASSERT_EQ(buffer.maxLineWidth(), rereadReference.maxLineWidth());
          }
        }
      }
}

// Megabytes of random UTF-8, cut by the processors: the one-pass index, the characters that
// each thread measured on its own known to the buffer afterwards, and edits that bring new
// ones agree with the plain model.
TEST(TextBufferInPieces, LargeTextsAsTheOnePassIndexes) {
  const TextEncoding encoding = TextEncoding::Utf8;
  std::mt19937 rng(7);
  std::string raw;
  while (raw.size() < (std::size_t(3) << 20)) raw += randomPiece(rng, 1000) + (rng() % 3 ? "ЖЖЖ жж\r\n" : "\n");
  const TestFont font;
  const auto advances = font.table();
  Model m;
  m.text = crLf(raw);
  m.encoding = encoding;
  m.withAdvances = true;
  m.derive();
  TextBuffer reference = pieceBuffer(encoding, 0, advances, std::vector<std::size_t>{});
  reference.assign(std::string(raw), encoding);
  TextBuffer buffer = pieceBuffer(encoding, 0, advances, std::nullopt);
  buffer.assign(std::string(raw), encoding);
  ASSERT_EQ(buffer.blockSizesForTesting(), reference.blockSizesForTesting());
  ASSERT_EQ(buffer.checkInvariants(), "");
  {
    // Read by ranges, a window of the text at a time by each piece: the blocks of 16 KiB such
    // a text is cut into, as one pass cuts them.
    TextBuffer ranged = pieceBuffer(encoding, 0, advances, std::nullopt);
    assignFrom(ranged, m.text, encoding, true);
    TextBuffer onePass = pieceBuffer(encoding, 16384, advances, std::vector<std::size_t>{});
    onePass.assign(std::string(m.text), encoding);
    ASSERT_EQ(ranged.blockSizesForTesting(), onePass.blockSizesForTesting());
    ASSERT_GT(ranged.blockSizesForTesting().size(), std::size_t(100));
    ASSERT_EQ(ranged.checkInvariants(), "");
    ASSERT_EQ(ranged.maxLineWidth(), reference.maxLineWidth());
    ASSERT_EQ(ranged.utf16Size(), reference.utf16Size());
  }
  std::vector<TextPos> positions;
  for (int i = 0; i < 200; ++i) positions.push_back(TextPos(rng() % std::uint32_t(m.size() + 1)));
  ASSERT_TRUE(agrees(buffer, m, positions, false));
  positions.clear();
  for (const char *fresh : {"ӁԯЖ", "߿\xC2\x80x", "ж\n😀"}) {
    const TextPos at = buffer.stopAtOrBefore(TextPos(rng() % std::uint32_t(m.size())));
    m.replace(at, at, fresh);
    buffer.replace(at, at, fresh);
    for (TextPos &p : positions) p += p >= at ? TextPos(crLf(fresh).size()) : 0;
    for (const TextPos p : {at, at + 1, at + 3, at + 7}) positions.push_back(p);
  }
  m.derive();
  for (TextPos &p : positions) p = std::min(p, m.size());
  ASSERT_TRUE(agrees(buffer, m, positions, false));
  for (const auto &[c, times] : *font.measured) ASSERT_EQ(times, 1) << "U+" << std::hex << unsigned(c);
}

// The bytes indexed as progress: of a text with a lone line break, those of the text made
// CR LF, not those the first pass went over before it found the break; a stop asked for before the index or while the
// threads measure leaves the buffer as it was.
TEST(TextBufferInPieces, ProgressAndCancel) {
  const std::string text = [] {
    std::string t;
    for (int i = 0; t.size() < (std::size_t(3) << 20); ++i) t += "строка " + std::to_string(i) + " ж\r\n";
    return t;
  }();
  const std::string lone = text.substr(0, text.size() / 2) + "\n" + text.substr(text.size() / 2) + "\r";
  for (const auto &cuts : {std::optional<std::vector<std::size_t>>{}, std::optional(std::vector<std::size_t>{})}) {
    SCOPED_TRACE(cuts ? "in one piece" : "in pieces");
    for (const std::string *bytes : {&text, &lone}) {
      WorkControl control;
      control.addTotal(3 * std::int64_t(text.size()));
      TextBuffer buffer = pieceBuffer(TextEncoding::Utf8, 0, TestFont().table(), cuts);
      buffer.assign(std::string(*bytes), TextEncoding::Utf8, &control);
      EXPECT_EQ(buffer.size(), TextPos(crLf(*bytes).size()));
      // The buffer's bytes done of as many and the three times the text's there already.
      EXPECT_DOUBLE_EQ(control.share(), double(buffer.size()) / double(3 * text.size() + buffer.size()));
    }

    // A stop asked for before, and one asked for when the index comes to a character first
    // met in the text's last third (the table's measure runs on the thread that meets it).
    std::string late = text;
    late.insert(late.size() * 2 / 3, "Ꙭ");
    for (const bool before : {true, false}) {
      SCOPED_TRACE(before ? "stopped before" : "stopped while measuring");
      WorkControl *stopping = nullptr;  // a fresh table: the character is not measured yet
      std::array<std::int32_t, 256> cp1251;
      cp1251.fill(64);
      const auto table = std::make_shared<AdvanceTable>(
          cp1251,
          [&](char32_t c) {
            if (c == U'Ꙭ' && stopping) stopping->requestStop();
            return 64;
          },
          64);
      TextBuffer buffer = pieceBuffer(TextEncoding::Utf8, 0, table, cuts);
      buffer.assign("old\r\nline"s, TextEncoding::Windows1251);
      WorkControl control;
      if (before) control.requestStop();
      stopping = &control;
      EXPECT_THROW(buffer.assign(std::string(late), TextEncoding::Utf8, &control), WorkCancelled);
      stopping = nullptr;
      EXPECT_EQ(buffer, "old\r\nline");
      EXPECT_EQ(buffer.encoding(), TextEncoding::Windows1251);
      EXPECT_EQ(buffer.lineCount(), 2);
      EXPECT_EQ(buffer.maxLineWidth(), 64 * 4);
      EXPECT_EQ(buffer.checkInvariants(), "");
      // Asked again without a stop, it goes through.
      buffer.assign(std::string(late), TextEncoding::Utf8);
      EXPECT_EQ(buffer, late);
    }
  }
}

// An original inserted by a change (a long paste, the undo of a long delete) is cut into the
// same blocks whatever offsets its pieces are cut at: inside a character, between CR and LF,
// or by the processors; the one piece is the reference. Whether the change is made at once
// or prepared on another thread and committed, into a text in memory or one read by ranges,
// at the text's start, inside it or over a range of it.
TEST(TextBufferInPieces, AnInsertedOriginalGivesTheOnePieceBlocksWhereverItIsCut) {
  unsigned seed = 11;
  for (const std::size_t blockSize : {1, 2, 3, 4, 64})
    for (const TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Windows1251})
      for (const bool withAdvances : {false, true}) {
        SCOPED_TRACE("blocks of " + std::to_string(blockSize) + (encoding == TextEncoding::Utf8 ? " UTF-8" : " 1251") +
                     (withAdvances ? " with advances" : ""));
        std::mt19937 rng(seed++);
        const std::string inserted = crLf(randomPiece(rng, blockSize == 64 ? 400 : 120));
        const std::string base = crLf(randomPiece(rng, 30));
        const TestFont font;
        const auto advances = withAdvances ? font.table() : nullptr;
        for (const auto &[a, b, ranged, prepared] : {std::tuple{std::size_t(0), std::size_t(0), false, false},
                                                     std::tuple{base.size() / 3, base.size() / 3, true, true},
                                                     std::tuple{base.size() / 4, base.size() * 3 / 4, false, true}}) {
          SCOPED_TRACE("over [" + std::to_string(a) + ", " + std::to_string(b) + ")" +
                       (ranged ? " read by ranges" : "") + (prepared ? " prepared" : ""));
          const auto change = [&, a = a, b = b, ranged = ranged,
                               prepared = prepared](std::optional<std::vector<std::size_t>> cuts) {
            TextBuffer buffer = pieceBuffer(encoding, blockSize, advances, std::move(cuts));
            assignFrom(buffer, base, encoding, ranged);
            const auto original = std::make_shared<const StringOriginal>(std::string(inserted));
            const auto [from, to] = buffer.replacedRange(TextPos(a), TextPos(b));
            if (prepared) {
              TextBuffer::PreparedChange made = buffer.prepareReplace(from, to);
              std::thread([&] { made.make(original); }).join();
              buffer.commit(std::move(made));
            } else {
              buffer.replace(from, to, original);
            }
            return std::tuple{std::move(buffer), from, to};
          };
          auto [reference, from, to] = change(std::vector<std::size_t>{});
          Model m;
          m.text = base;
          m.encoding = encoding;
          m.withAdvances = withAdvances;
          m.replace(from, to, inserted);
          m.derive();
          ASSERT_TRUE(agrees(reference, m, {0, from, from + TextPos(inserted.size()), m.size()}, true));
          std::vector<std::vector<std::size_t>> cutsToTry;
          for (std::size_t at = 0; at <= inserted.size() + 1; ++at) cutsToTry.push_back({at});
          std::vector<std::size_t> everyThird, unordered = {inserted.size() / 2, 5, inserted.size() / 3, 5};
          for (std::size_t at = 1; at < inserted.size(); at += 3) everyThird.push_back(at);
          cutsToTry.push_back(everyThird);
          cutsToTry.push_back(unordered);
          for (const std::vector<std::size_t> &cuts : cutsToTry) {
            SCOPED_TRACE("cut at " + ::testing::PrintToString(cuts));
            const auto [buffer, f, t] = change(cuts);
            ASSERT_EQ(buffer, m.text);
            ASSERT_EQ(buffer.blockSizesForTesting(), reference.blockSizesForTesting());
            ASSERT_EQ(buffer.checkInvariants(), "");
            ASSERT_EQ(buffer.maxLineWidth(), reference.maxLineWidth());
            ASSERT_EQ(buffer.utf16Size(), reference.utf16Size());
            ASSERT_EQ(buffer.lineCount(), reference.lineCount());
          }
        }
      }
}

// Megabytes inserted from an original, prepared in pieces by the processors: the one-piece
// blocks, the text the model has, and a stop asked for before or while the pieces measure
// (at a character first met late in the text) throws WorkCancelled and changes nothing.
TEST(TextBufferInPieces, ALargeInsertedOriginalInPiecesAndItsStop) {
  std::mt19937 rng(5);
  std::string inserted;
  while (inserted.size() < (std::size_t(5) << 20)) inserted += crLf(randomPiece(rng, 1000)) + "ЖЖЖ жж\r\n";
  const std::string base = "старое\r\nначало и конец";
  std::string late = inserted;
  late.insert(late.size() * 5 / 6, "Ꙭ\r\n");
  WorkControl *stopping = nullptr;
  std::array<std::int32_t, 256> cp1251;
  cp1251.fill(64);
  const auto table = std::make_shared<AdvanceTable>(
      cp1251,
      [&](char32_t c) {
        if (c == U'Ꙭ' && stopping) stopping->requestStop();
        return 64 + std::int32_t(c % 7);
      },
      64);
  const TestFont font;
  const auto fontTable = font.table();
  const auto changed = [&](std::optional<std::vector<std::size_t>> cuts, const std::string &bytes) {
    TextBuffer buffer = pieceBuffer(TextEncoding::Utf8, 0, fontTable, std::move(cuts));
    buffer.assign(std::string(base), TextEncoding::Utf8);
    TextBuffer::PreparedChange made = buffer.prepareReplace(8, 14);
    WorkControl control;
    made.make(std::make_shared<const StringOriginal>(std::string(bytes)), &control);
    EXPECT_DOUBLE_EQ(control.share(), 1.0);
    buffer.commit(std::move(made));
    return buffer;
  };
  const TextBuffer reference = changed(std::vector<std::size_t>{}, inserted);
  const TextBuffer buffer = changed(std::nullopt, inserted);
  ASSERT_EQ(buffer.blockSizesForTesting(), reference.blockSizesForTesting());
  ASSERT_EQ(buffer.checkInvariants(), "");
  ASSERT_EQ(buffer.maxLineWidth(), reference.maxLineWidth());
  Model m;
  m.text = base;
  m.encoding = TextEncoding::Utf8;
  m.withAdvances = true;
  m.replace(8, 14, inserted);
  m.derive();
  ASSERT_EQ(buffer, m.text);
  std::vector<TextPos> positions;
  for (int i = 0; i < 100; ++i) positions.push_back(TextPos(rng() % std::uint32_t(m.size() + 1)));
  ASSERT_TRUE(agrees(buffer, m, positions, false));
  // Each character measured once, whichever thread met it first.
  ASSERT_EQ(font.measured->count(U'Ж'), 1u);
  for (const auto &[c, times] : *font.measured) ASSERT_EQ(times, 1) << "U+" << std::hex << unsigned(c);

  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "stopped before" : "stopped while measuring");
    TextBuffer text = pieceBuffer(TextEncoding::Utf8, 0, table, std::nullopt);
    text.assign(std::string(base), TextEncoding::Utf8);
    const std::vector<std::int64_t> blocks = text.blockSizesForTesting();
    TextBuffer::PreparedChange made = text.prepareReplace(8, 14);
    WorkControl control;
    if (before) control.requestStop();
    stopping = &control;
    EXPECT_THROW(made.make(std::make_shared<const StringOriginal>(std::string(late)), &control), WorkCancelled);
    stopping = nullptr;
    EXPECT_LT(control.share(), 1.0);
    EXPECT_THROW(text.commit(std::move(made)), std::logic_error);
    EXPECT_EQ(text, base);
    EXPECT_EQ(text.blockSizesForTesting(), blocks);
    EXPECT_EQ(text.checkInvariants(), "");
  }
}

// --- The advance table -------------------------------------------------------------------

// Threads that look up the same characters of one table at once, each in an order of its
// own: every character is measured once, never two at once, and every thread reads what
// was measured, the tag too. A tab measures as four spaces, looked up in the table itself.
TEST(AdvanceTable, ThreadsReadItWhileItFillsItself) {
  const auto expected = [](char32_t c) {
    if (c == ' ') return AdvanceTable::Entry{70, 0};
    if (c == '\t') return AdvanceTable::Entry{4 * 70, 9};
    if (c % 37 == 0) return AdvanceTable::Entry{0, 0};  // measured as negative
    return AdvanceTable::Entry{std::int32_t(c % 1000), std::uint32_t(c) * 2654435761u};
  };
  std::vector<char32_t> chars = {'\t', ' ', 0xFFFF, 0x10000, 0x10FFFF, 0x110000, 0xFFFFFFFF};
  for (char32_t c = 0x20; c < 0x3000; c += 7) chars.push_back(c);
  for (char32_t c = 0x1F000; c < 0x1F400; c += 5) chars.push_back(c);
  for (char32_t c = 0x10FF00; c < 0x10FFFF; c += 3) chars.push_back(c);

  std::map<char32_t, int> calls;  // written by measure alone, one call at a time
  std::atomic<int> measuring{0};
  std::atomic<bool> overlapped{false};
  const AdvanceTable *self = nullptr;
  auto table = std::make_shared<AdvanceTable>(
      std::array<std::int32_t, 256>{},
      [&](char32_t c) {
        thread_local int depth = 0;
        if (depth++ == 0 && measuring.fetch_add(1) != 0) overlapped = true;
        ++calls[c];
        std::this_thread::yield();  // a wider window for another thread to come in
        AdvanceTable::Entry e = expected(c);
        if (c == '\t') e.advance = 4 * self->unicode(' ');
        if (c % 37 == 0) e.advance = -5;
        if (--depth == 0) measuring.fetch_sub(1);
        return e;
      },
      0);
  self = table.get();

  constexpr int kThreads = 8;
  std::vector<std::vector<std::string>> wrong(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<char32_t> order = chars;
        std::shuffle(order.begin(), order.end(), std::mt19937(unsigned(t)));
        for (int round = 0; round < 2; ++round) {
          for (const char32_t c : order) {
            const AdvanceTable::Entry e = table->entry(c), want = expected(c);
            if (e.advance != want.advance || e.tag != want.tag || table->unicode(c) != want.advance)
              wrong[std::size_t(t)].push_back("U+" + std::to_string(c) + ": " + std::to_string(e.advance) + "/" +
                                              std::to_string(e.tag));
          }
        }
      });
    }
  }
  for (const auto &w : wrong) EXPECT_EQ(w, std::vector<std::string>{});
  EXPECT_FALSE(overlapped) << "measured on two threads at once";
  for (const char32_t c : chars) EXPECT_EQ(calls[c], 1) << "U+" << std::hex << unsigned(c);
}

// --- Text from outside -------------------------------------------------------------------

TEST(EncodeForPane, FitsCharactersAndMakesLineBreaksCrLf) {
  const QString astral = QString::fromUtf8("😀");
  // Every character of the code page but CR and LF, in the order of its bytes.
  QString codePage;
  std::string codePageBytes;
  for (int b = 0; b < 256; ++b) {
    if (b == '\r' || b == '\n') continue;
    codePage += QChar(char16_t(codec::cp1251ToUnicode(static_cast<unsigned char>(b))));
    codePageBytes += char(b);
  }
  struct Case {
    QString text;
    std::string cp1251, utf8;
  };
  const std::vector<Case> cases = {
      {"Привет, мир!", testbytes::cp1251("Привет, мир!"), "Привет, мир!"},
      {"a\nb\rc\r\nd", "a\r\nb\r\nc\r\nd", "a\r\nb\r\nc\r\nd"},
      {"\r\r\n\n", "\r\n\r\n\r\n", "\r\n\r\n\r\n"},
      {QString("a\r") + QChar(0x2028) + "\n", "a\r\n\r\n\r\n", "a\r\n\r\n\r\n"},  // a separator after a CR
      {QString("p") + QChar(0x2029) + "q" + QChar(0x2028) + "r", "p\r\nq\r\nr", "p\r\nq\r\nr"},
      {"€ ™ ¤ ‰", testbytes::cp1251("€ ™ ¤ ‰"), "€ ™ ¤ ‰"},
      {"日本 ß", "?? ?", "日本 ß"},
      {astral + "x", "?x", "😀x"},
      {QString(QChar(0xD800)) + "a" + QChar(0xDC00), "?a?", "?a?"},  // unpaired surrogates
      {QString(QChar(0x98)), "\x98", "\xC2\x98"},
      {codePage, codePageBytes, codePage.toStdString()},
      {"", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    EXPECT_EQ(encodeForPane(c.text, TextEncoding::Windows1251), c.cp1251);
    EXPECT_EQ(encodeForPane(c.text, TextEncoding::Utf8), c.utf8);
  }
}

}  // namespace

// A text grown part by part: an edit at the end of what has grown, before the next part
// comes, leaves the bytes at the seam other than the original's. The part is appended after
// them all the same, and where a UTF-8 character now runs across the seam (a lead byte left
// before the next part's continuation) it is one character, as in the whole text edited so.
TEST(TextBuffer, AnEditAtTheEndOfAGrowingTextMeetsTheNextPart) {
  const std::string head(40, 'a'), tail(60, 'b');
  // "\xC3" "A" "\xA9": the lead byte is malformed before "A", the continuation byte a
  // character of its own; without the "A" they are "é".
  const std::string utf8 = head +
                           "\xC3"
                           "A"
                           "\xA9" +
                           tail;
  const TextPos seam = TextPos(head.size() + 2);  // before "\xA9"
  const struct {
    const char *what;
    TextEncoding encoding;
    TextPos from, to;
    std::string inserted;
  } cases[] = {
      {"a character made across the seam", TextEncoding::Utf8, seam - 1, seam, ""},
      {"typed at the end", TextEncoding::Utf8, seam, seam, "жx"},
      {"a lead byte typed at the end", TextEncoding::Windows1251, seam, seam, "\xC3"},
      {"all of it deleted", TextEncoding::Utf8, 0, seam, ""},
      {"the same bytes in Windows-1251", TextEncoding::Windows1251, seam - 1, seam, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto original = std::make_shared<StringOriginal>(std::string(utf8));
    TextBuffer whole, grown;
    for (TextBuffer *t : {&whole, &grown}) t->setBlockSizeForTesting(8);
    whole.assign(std::string(utf8), c.encoding);
    grown.startGrowing(original, c.encoding);
    // The first part ends where a block may end kCutLookahead (8) bytes before what is
    // available: at the seam.
    TextBuffer::Growth first = grown.prepareGrowth();
    first.make(seam + 8, false);
    ASSERT_EQ(first.end(), seam);
    ASSERT_TRUE(grown.grow(std::move(first)));
    grown.replace(c.from, c.to, c.inserted);
    whole.replace(c.from, c.to, c.inserted);
    ASSERT_EQ(grown.checkInvariants(), "");
    TextBuffer::Growth rest = grown.prepareGrowth();
    rest.make(original->size(), true);
    ASSERT_TRUE(grown.grow(std::move(rest)));
    EXPECT_FALSE(grown.growing());
    EXPECT_EQ(grown.checkInvariants(), "");
    EXPECT_EQ(grown.bytes(0, grown.size()), whole.bytes(0, whole.size()));
    EXPECT_EQ(grown.utf16Size(), whole.utf16Size());
    EXPECT_EQ(grown.lineCount(), whole.lineCount());
  }
}
