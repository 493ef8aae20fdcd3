// A file's bytes as a pane keeps them: the input with its line breaks made CR LF and
// nothing else changed, and the encoding chosen, whatever pieces the bytes arrive in.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec.h"
#include "core/textfile.h"
#include "core/textformat.h"
#include "core/textloader.h"
#include "core/workcontrol.h"
#include "testbytes.h"

using namespace std::string_literals;

namespace {

// The piece in which the loader reads a file.
constexpr std::size_t kPiece = std::size_t(4) << 20;

// Bytes handed out at most maxRead at a time, as a pipe or a slow disk may.
class ShortReadSource : public ByteSource {
 public:
  ShortReadSource(std::string bytes, std::size_t maxRead) : bytes_(std::move(bytes)), maxRead_(maxRead) {}
  std::size_t read(char *buffer, std::size_t max) override {
    const std::size_t n = std::min({max, maxRead_, bytes_.size() - pos_});
    std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t maxRead_;
  std::size_t pos_ = 0;
};

// Loads bytes read at most maxRead at a time.
LoadedDocument load(const std::string &bytes, TextEncoding ascii, std::size_t maxRead = kPiece) {
  ShortReadSource source(bytes, maxRead);
  LoadedDocument doc = loadDocument(source, ascii, std::int64_t(bytes.size()));
  return doc;
}

// Large inputs are compared without printing them.
#define EXPECT_SAME_BYTES(a, b) EXPECT_TRUE((a) == (b)) << "bytes differ"

struct LoadCase {
  const char *name;
  std::string input;
  std::string loaded;
  std::optional<TextEncoding> encoding;  // none: pure ASCII, shown in the encoding given
};

TEST(TextLoader, BytesKeptAndEncodingChosen) {
  const std::vector<LoadCase> cases = {
      {"empty", "", "", std::nullopt},
      {"ASCII", "cat\nsat\r", "cat\r\nsat\r\n", std::nullopt},
      {"NUL bytes", "a\0b\n\0"s, "a\0b\r\n\0"s, std::nullopt},
      {"UTF-8 Russian", "кот\nпёс\r\n", "кот\r\nпёс\r\n", TextEncoding::Utf8},
      {"UTF-8 after long ASCII", std::string(1000, 'a') + "ё", std::string(1000, 'a') + "ё", TextEncoding::Utf8},
      {"UTF-8 four-byte", "😀\r", "😀\r\n", TextEncoding::Utf8},
      {"UTF-8 byte-order mark",
       "\xEF\xBB\xBF"
       "кот\n",
       "\xEF\xBB\xBF"
       "кот\r\n",
       TextEncoding::Utf8},
      {"Windows-1251 Russian", testbytes::cp1251("Привет, мир!\nВторая строка\rТретья\r\nЁж №5"),
       testbytes::cp1251("Привет, мир!\r\nВторая строка\r\nТретья\r\nЁж №5"), TextEncoding::Windows1251},
      {"lone 0x98", "abc\x98", "abc\x98", TextEncoding::Windows1251},
      {"UTF-16 byte-order mark",
       "\xFF\xFE"
       "a\0\n\0"s,
       "\xFF\xFE"
       "a\0\r\n\0"s,
       TextEncoding::Windows1251},
      {"UTF-8, then one invalid byte at the end", "кот" + std::string(5000, 'a') + "\xFF",
       "кот" + std::string(5000, 'a') + "\xFF", TextEncoding::Windows1251},
      {"ends inside a sequence", "кот\xD0", "кот\xD0", TextEncoding::Windows1251},
      {"overlong form", "a\xC0\xAF", "a\xC0\xAF", TextEncoding::Windows1251},
      {"surrogate", "a\xED\xB0\x80", "a\xED\xB0\x80", TextEncoding::Windows1251},
  };
  for (const LoadCase &c : cases) {
    for (TextEncoding given : {TextEncoding::Utf8, TextEncoding::Windows1251}) {
      // Short reads cut sequences and CR LF pairs at every place.
      for (std::size_t maxRead : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(5), kPiece}) {
        SCOPED_TRACE(std::string(c.name) + ", read " + std::to_string(maxRead) + " at a time");
        const LoadedDocument doc = load(c.input, given, maxRead);
        EXPECT_EQ(doc.bytes, c.loaded);
        EXPECT_EQ(doc.encoding, c.encoding.value_or(given));
        EXPECT_EQ(doc.pureAscii, !c.encoding.has_value());
      }
    }
  }
}

// Random texts: the bytes are kept but for their line breaks, and the encoding is UTF-8
// exactly when they are valid UTF-8 with a byte above 127, whatever the reads.
TEST(TextLoader, RandomTextIsKeptInAnyReads) {
  std::mt19937 rng(7);
  const std::vector<std::string> parts = {"a", "\r", "\n", "ё", "€", "😀", "к", " "};
  std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1);
  std::uniform_int_distribution<int> kind(0, 3);
  for (int round = 0; round < 60; ++round) {
    std::string utf8;
    for (int i = round * 4; i > 0; --i) {
      switch (kind(rng)) {
        case 0:
          utf8 += testbytes::utf8Of(std::uniform_int_distribution<char32_t>(0x80, 0xD7FF)(rng));
          break;
        case 1:
          utf8 += testbytes::utf8Of(std::uniform_int_distribution<char32_t>(0xE000, 0x10FFFF)(rng));
          break;
        default:
          utf8 += parts[pick(rng)];
          break;
      }
    }
    std::string invalid = utf8;
    invalid.insert(invalid.size() / 2, 1, '\xC0');
    const std::string any = testbytes::randomBytes(rng, std::size_t(round) * 7) + "\xC0";  // surely not UTF-8
    for (std::size_t maxRead : {std::size_t(1), std::size_t(3), std::size_t(5), kPiece}) {
      SCOPED_TRACE(::testing::PrintToString(utf8) + " read " + std::to_string(maxRead) + " at a time");
      const LoadedDocument a = load(utf8, TextEncoding::Windows1251, maxRead);
      EXPECT_EQ(a.bytes, normalizeLineBreaks(utf8));
      EXPECT_EQ(a.encoding, codec::hasNonAscii(utf8) ? TextEncoding::Utf8 : TextEncoding::Windows1251);
      const LoadedDocument b = load(invalid, TextEncoding::Utf8, maxRead);
      EXPECT_EQ(b.bytes, normalizeLineBreaks(invalid));
      EXPECT_EQ(b.encoding, TextEncoding::Windows1251);
      const LoadedDocument c = load(any, TextEncoding::Utf8, maxRead);
      EXPECT_EQ(c.bytes, normalizeLineBreaks(any));
      EXPECT_EQ(c.encoding, TextEncoding::Windows1251);
    }
  }
}

// A large UTF-8 document (LF breaks) of about size bytes, cut at a character boundary.
std::string largeUtf8Document(std::size_t size) {
  const std::string line = "Съешь же ещё этих мягких французских булок, да выпей чаю. 😀\n";
  std::string doc;
  doc.reserve(size + line.size());
  while (doc.size() + line.size() <= size) doc += line;
  return doc;
}

// Invalid UTF-8 found only after the first piece, or a sequence cut by the end of a large
// text: Windows-1251, with no byte changed.
TEST(TextLoader, InvalidUtf8FoundLateIsWindows1251) {
  std::string lateByte = largeUtf8Document(std::size_t(8) << 20);
  ASSERT_GT(lateByte.size(), 2 * kPiece - 1000);
  lateByte.insert(lateByte.size() - 100, 1, '\xFF');
  const std::string truncated = largeUtf8Document(kPiece + 5000) + "\xF0\x9F\x98";
  for (const std::string *input : {&std::as_const(lateByte), &truncated}) {
    for (std::size_t maxRead : {kPiece, kPiece / 3 + 7}) {
      SCOPED_TRACE(std::to_string(input->size()) + " bytes, read " + std::to_string(maxRead) + " at a time");
      const LoadedDocument doc = load(*input, TextEncoding::Utf8, maxRead);
      EXPECT_EQ(doc.encoding, TextEncoding::Windows1251);
      EXPECT_FALSE(doc.pureAscii);
      EXPECT_SAME_BYTES(doc.bytes, normalizeLineBreaks(*input));
      EXPECT_GE(doc.bytes.capacity(), input->size());
    }
  }
}

// A multi-byte sequence that the piece boundary cuts in two is still UTF-8.
TEST(TextLoader, SequenceAcrossThePieceBoundaryIsUtf8) {
  for (const std::string &seq : {"ё"s, "€"s, "😀"s}) {
    for (std::size_t before = 1; before < seq.size(); ++before) {
      SCOPED_TRACE(::testing::PrintToString(seq) + " with " + std::to_string(before) + " bytes before the boundary");
      std::string bytes(kPiece - before, 'a');
      for (std::size_t i = 100; i < bytes.size(); i += 1000) bytes[i] = '\n';
      bytes += seq + "tail\n";
      const LoadedDocument doc = load(bytes, TextEncoding::Windows1251);
      EXPECT_EQ(doc.encoding, TextEncoding::Utf8);
      EXPECT_SAME_BYTES(doc.bytes, normalizeLineBreaks(bytes));
    }
  }
}

// A CR at the end of a piece: with an LF at the start of the next it is one line break,
// without one it is a line break of its own, in either encoding.
TEST(TextLoader, CrAtThePieceEnd) {
  const std::string head(kPiece - 1, 'a');
  struct Seam {
    std::string after, loaded;
  };
  const std::vector<Seam> seams = {
      {"\r\nb", "\r\nb"}, {"\rb", "\r\nb"}, {"\r\rb", "\r\n\r\nb"}, {"\r", "\r\n"},  // the last byte of the text
  };
  for (const Seam &seam : seams) {
    for (const auto &[tail, encoding] : {std::pair{"ё"s, TextEncoding::Utf8}, {"\xB8"s, TextEncoding::Windows1251}}) {
      SCOPED_TRACE(::testing::PrintToString(seam.after) + " then " + ::testing::PrintToString(tail));
      // The tail before the seam, so the CR still ends the first piece.
      std::string bytes = tail + head.substr(tail.size()) + seam.after;
      const LoadedDocument doc = load(bytes, TextEncoding::Utf8);
      EXPECT_EQ(doc.encoding, encoding);
      EXPECT_SAME_BYTES(doc.bytes, tail + head.substr(tail.size()) + seam.loaded);
    }
  }
}

// The size given is only a hint: a source with more or fewer bytes is read to its end, in
// whatever pieces the hint makes, here with a sequence and a CR LF cut at 64 KiB.
TEST(TextLoader, AWrongSizeHintChangesNothing) {
  // A CR LF across the first 64 KiB boundary, a sequence across the second.
  const std::size_t small = std::size_t(64) << 10;
  std::string bytes = std::string(small - 1, 'a') + "\r\n";
  bytes += std::string(2 * small - 1 - bytes.size(), 'b') + "ё" + largeUtf8Document(200000) + "\r";
  ASSERT_EQ(bytes.substr(2 * small - 1, 2), "ё");
  for (std::int64_t hint : {std::int64_t(-1), std::int64_t(0), std::int64_t(10), std::int64_t(bytes.size()),
                            std::int64_t(bytes.size()) * 100}) {
    SCOPED_TRACE("size hint " + std::to_string(hint));
    MemoryByteSource source(bytes);
    const LoadedDocument doc = loadDocument(source, TextEncoding::Windows1251, hint);
    EXPECT_EQ(doc.encoding, TextEncoding::Utf8);
    EXPECT_SAME_BYTES(doc.bytes, normalizeLineBreaks(bytes));
  }
}

// From a file: the reader's pieces, and a CR at the very end.
TEST(TextLoader, FromAFile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  std::string bytes = largeUtf8Document(kPiece + 100000);
  bytes += "\r";
  bytes.insert(kPiece + 50000, 1, '\xB8');
  QFile file(dir.filePath("doc.txt"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  ASSERT_EQ(file.write(bytes.data(), qint64(bytes.size())), qint64(bytes.size()));
  file.close();
  TextFileReader reader(dir.filePath("doc.txt"));
  const LoadedDocument doc = loadDocument(reader, TextEncoding::Utf8);
  EXPECT_EQ(doc.encoding, TextEncoding::Windows1251);
  EXPECT_SAME_BYTES(doc.bytes, normalizeLineBreaks(bytes));
  EXPECT_EQ(doc.bytes.substr(doc.bytes.size() - 2), "\r\n");
}

// The document read in pieces at once is the document read in one pass: the bytes, the
// encoding and whether it is pure ASCII, whatever the cuts (every offset of small texts, so
// inside a CR LF and inside every kind of UTF-8 sequence, valid or not), and on texts large
// enough to be cut by the loader itself.
void expectSameDocument(const LoadedDocument &got, const LoadedDocument &want, const std::string &what) {
  EXPECT_TRUE(got.bytes == want.bytes) << what;
  EXPECT_EQ(got.encoding, want.encoding) << what;
  EXPECT_EQ(got.pureAscii, want.pureAscii) << what;
}

TEST(TextLoaderInPieces, EveryCutGivesTheOnePassDocument) {
  std::mt19937 rng(20);
  const std::vector<std::string> alphabet = {
      "a",    " ",    "\r",   "\n",          "\r\n", "\xD0\xBA" /* к */, "\xE2\x82\xAC" /* € */, "\xF0\x9F\x98\x80",
      "\xFF", "\xD0", "\x80", "\xED\xA0\x80" /* a surrogate */};
  std::uniform_int_distribution<int> length(0, 20);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int round = 0; round < 600; ++round) {
    std::string text;
    // Texts of a few kinds only now and then, so that valid UTF-8 and pure ASCII come up.
    const std::size_t kinds = round % 3 == 0 ? 5 : round % 3 == 1 ? 8 : alphabet.size();
    std::uniform_int_distribution<std::size_t> pickSome(0, kinds - 1);
    for (int i = length(rng); i > 0; --i) text += alphabet[pickSome(rng)];
    const TextEncoding ascii = round % 2 ? TextEncoding::Utf8 : TextEncoding::Windows1251;
    MemoryByteSource whole(text);
    const LoadedDocument want = loadDocument(whole, ascii, std::int64_t(text.size()));
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      MemoryByteSource source(text);
      expectSameDocument(loadDocumentCutAt(source, ascii, {cut}), want,
                         ::testing::PrintToString(text) + " cut at " + std::to_string(cut));
    }
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < text.size(); at += 1 + rng() % 4) cuts.push_back(at);
    MemoryByteSource source(text);
    expectSameDocument(loadDocumentCutAt(source, ascii, cuts), want, ::testing::PrintToString(text) + " cut often");
    if (HasFailure()) return;
  }
}

// Large pieces are read and scanned in steps of 256 KiB: a CR LF or a UTF-8 sequence across
// the seam of two steps, or of a piece whose last step is a byte or two long, gives what the
// one pass gives.
TEST(TextLoaderInPieces, SeamsOfTheStepsOfLargePieces) {
  constexpr std::size_t kStep = std::size_t(256) << 10;
  std::mt19937 rng(22);
  const std::vector<std::string> alphabet = {"a", "\r", "\n", "\xD0\xBA", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF"};
  for (const bool valid : {true, false}) {
    std::string text;
    while (text.size() < 4 * kStep + 7) text += alphabet[rng() % (alphabet.size() - (valid ? 1 : 0))];
    MemoryByteSource whole(text);
    const LoadedDocument want = loadDocument(whole, TextEncoding::Utf8, std::int64_t(text.size()));
    ASSERT_EQ(want.encoding, valid ? TextEncoding::Utf8 : TextEncoding::Windows1251);
    for (int d = -3; d <= 3; ++d) {
      const std::vector<std::vector<std::size_t>> cutsList = {
          {3 * kStep + std::size_t(1 + d + 3)}, {kStep + std::size_t(3 + d), 4 * kStep + std::size_t(3 + d)}};
      for (const std::vector<std::size_t> &cuts : cutsList) {
        MemoryByteSource source(text);
        expectSameDocument(loadDocumentCutAt(source, TextEncoding::Utf8, cuts), want,
                           "cut at " + ::testing::PrintToString(cuts));
      }
    }
  }
}

TEST(TextLoaderInPieces, LargeFilesAsTheLoaderCutsThem) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  std::mt19937 rng(21);
  const std::string utf8Line = "строка кот\r\n", cp1251Line = testbytes::cp1251("строка кот\r\n");
  struct Case {
    const char *name;
    std::string text;
  };
  std::vector<Case> cases = {
      {"UTF-8, CR LF", ""}, {"UTF-8, LF", ""}, {"Windows-1251, CR LF", ""}, {"ASCII, CR", ""}, {"LF alone, large", ""}};
  while (cases[0].text.size() < (std::size_t(12) << 20)) cases[0].text += utf8Line;
  while (cases[1].text.size() < (std::size_t(12) << 20)) cases[1].text += "строка кот\n";
  while (cases[2].text.size() < (std::size_t(12) << 20)) cases[2].text += cp1251Line;
  cases[3].text = std::string(std::size_t(12) << 20, 'a');
  for (std::size_t i = 0; i < cases[3].text.size(); i += 1 + rng() % 80) cases[3].text[i] = '\r';
  cases[4].text = std::string(std::size_t(70) << 20, '\n');
  for (const Case &c : cases) {
    const QString path = dir.filePath(QString::fromLatin1(c.name).replace(' ', '_'));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(c.text.data(), qint64(c.text.size())), qint64(c.text.size()));
    file.close();
    TextFileReader once(path);
    const LoadedDocument want = loadDocument(once, TextEncoding::Windows1251, once.size());
    TextFileReader reader(path);
    expectSameDocument(loadDocumentAtOnce(reader, TextEncoding::Windows1251), want, c.name);
  }
}

}  // namespace

namespace {

// Bytes in memory that ask a control to stop when a read is asked for the byte at an offset
// (or, at the end, for the first byte past it) for the given time: the second time is when
// the bytes are read again.
class StoppingSource : public PositionalByteSource {
 public:
  StoppingSource(std::string_view bytes, WorkControl &control, std::size_t stopAt, int time)
      : bytes_(bytes), control_(control), stopAt_(stopAt), time_(time) {}
  std::size_t read(char *buffer, std::size_t max) override {
    const std::size_t n = readAt(std::int64_t(pos_), buffer, max);
    pos_ += n;
    return n;
  }
  std::int64_t size() const override { return std::int64_t(bytes_.size()); }
  std::size_t readAt(std::int64_t offset, char *buffer, std::size_t max) override {
    const std::size_t from = std::size_t(offset);
    if (from <= stopAt_ && stopAt_ - from < max && ++times_ == time_) control_.requestStop();
    if (std::size_t(offset) >= bytes_.size()) return 0;
    const std::size_t n = std::min(max, bytes_.size() - std::size_t(offset));
    std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
  }

 private:
  std::string_view bytes_;
  WorkControl &control_;
  std::size_t stopAt_;
  int time_;
  std::atomic<int> times_{0};
  std::size_t pos_ = 0;
};

// A stop asked for before the load, while the bytes are read, once they are all read (while
// they are scanned or made CR LF) and while a large text is read again throws, whichever way
// the text is loaded; a load that is not stopped gives what it gives without a control and
// reports every byte it was given.
TEST(TextLoaderInPieces, AStopThrowsAndALoadNotStoppedReportsAllItDid) {
  std::string crLf, lf, large;
  while (crLf.size() < (std::size_t(24) << 20)) crLf += "строка кот\r\n";
  while (lf.size() < (std::size_t(24) << 20)) lf += "строка кот\n";
  large = std::string(std::size_t(70) << 20, '\n');
  using Load = LoadedDocument (*)(PositionalByteSource &, WorkControl *);
  const Load onePass = [](PositionalByteSource &s, WorkControl *c) {
    return loadDocument(s, TextEncoding::Windows1251, s.size(), c);
  };
  const Load atOnce = [](PositionalByteSource &s, WorkControl *c) {
    return loadDocumentAtOnce(s, TextEncoding::Windows1251, c);
  };
  const Load inPieces = [](PositionalByteSource &s, WorkControl *c) {
    return loadDocumentCutAt(s, TextEncoding::Windows1251, {std::size_t(s.size()) / 3, std::size_t(s.size()) / 2}, c);
  };
  struct Case {
    const char *name;
    const std::string &text;
    Load load;
    std::size_t stopAt;  // SIZE_MAX: stopped before the load
    int time;
  };
  constexpr std::size_t kBefore = SIZE_MAX;
  const Case cases[] = {
      {"one pass, before", crLf, onePass, kBefore, 1},        {"one pass, reading", lf, onePass, lf.size() / 2, 1},
      {"one pass, at the end", lf, onePass, lf.size(), 1},    {"at once, before", crLf, atOnce, kBefore, 1},
      {"at once, reading", crLf, atOnce, crLf.size() / 2, 1}, {"at once, scanning", crLf, atOnce, crLf.size(), 1},
      {"at once, making CR LF", lf, atOnce, lf.size(), 1},    {"at once, reading again", large, atOnce, 0, 2},
      {"in pieces, scanning", lf, inPieces, lf.size(), 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WorkControl stopped;
    if (c.stopAt == kBefore) stopped.requestStop();
    StoppingSource source(c.text, stopped, c.stopAt == kBefore ? 0 : c.stopAt, c.time);
    EXPECT_THROW(c.load(source, &stopped), WorkCancelled);

    MemoryByteSource plain(c.text);
    const LoadedDocument want = c.load(plain, nullptr);
    WorkControl whole;
    MemoryByteSource again(c.text);
    const LoadedDocument got = c.load(again, &whole);
    expectSameDocument(got, want, c.name);
    EXPECT_EQ(whole.share(), 1.0);
  }
}

}  // namespace
