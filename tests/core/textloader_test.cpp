// A file's bytes to the editor's text: the encoding chosen, line breaks made CR LF, in
// pieces of any size.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "document/textformat.h"
#include "document/textloader.h"
#include "platform/codec.h"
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
  void rewind() override {
    pos_ = 0;
    ++rewinds;
  }
  int rewinds = 0;

 private:
  std::string bytes_;
  std::size_t maxRead_;
  std::size_t pos_ = 0;
};

struct Streamed {
  std::string text;
  TextEncoding encoding;
  int restarts = 0;
};

Streamed stream(ByteSource &source, TextEncoding asciiEncoding) {
  Streamed result;
  EditorTextSink sink{[&](std::string_view piece) { result.text.append(piece); },
                      [&] {
                        result.text.clear();
                        ++result.restarts;
                      }};
  result.encoding = streamToEditor(source, asciiEncoding, sink);
  return result;
}

TEST(TextLoader, Windows1251RussianText) {
  const std::string bytes = testbytes::cp1251("Привет, мир!\nВторая строка\rТретья\r\nЁж №5");
  const EditorText got = decodeToEditor(bytes, TextEncoding::Utf8);
  EXPECT_EQ(got.text, "Привет, мир!\r\nВторая строка\r\nТретья\r\nЁж №5");
  EXPECT_EQ(got.encoding, TextEncoding::Windows1251);
}

TEST(TextLoader, Utf8TextIsKept) {
  const std::string bytes = "Привет, мир!\r\nВторая строка 😀\r\n";
  for (TextEncoding given : {TextEncoding::Utf8, TextEncoding::Windows1251}) {
    const EditorText got = decodeToEditor(bytes, given);
    EXPECT_EQ(got.text, bytes);
    EXPECT_EQ(got.encoding, TextEncoding::Utf8);
  }
  const EditorText lf = decodeToEditor("кот\nпёс\n", TextEncoding::Windows1251);
  EXPECT_EQ(lf.text, "кот\r\nпёс\r\n");
  EXPECT_EQ(lf.encoding, TextEncoding::Utf8);
}

TEST(TextLoader, PureAsciiTakesTheGivenEncoding) {
  for (TextEncoding given : {TextEncoding::Utf8, TextEncoding::Windows1251}) {
    const EditorText got = decodeToEditor("cat\nsat\r", given);
    EXPECT_EQ(got.text, "cat\r\nsat\r\n");
    EXPECT_EQ(got.encoding, given);
    const EditorText empty = decodeToEditor("", given);
    EXPECT_EQ(empty.text, "");
    EXPECT_EQ(empty.encoding, given);
  }
}

TEST(TextLoader, ByteOrderMarkAndNulBytesAreOrdinaryText) {
  const EditorText bom = decodeToEditor(
      "\xEF\xBB\xBF"
      "кот\n",
      TextEncoding::Windows1251);
  EXPECT_EQ(bom.text,
            "\xEF\xBB\xBF"
            "кот\r\n");
  EXPECT_EQ(bom.encoding, TextEncoding::Utf8);
  const EditorText nul = decodeToEditor("a\0b\n\0"s, TextEncoding::Utf8);
  EXPECT_EQ(nul.text, "a\0b\r\n\0"s);
  const EditorText utf16 = decodeToEditor(
      "\xFF\xFE"
      "a\0"s,
      TextEncoding::Utf8);
  EXPECT_EQ(utf16.text, codec::cp1251ToUtf8("\xFF\xFE"
                                            "a\0"s));
  EXPECT_EQ(utf16.encoding, TextEncoding::Windows1251);
}

TEST(TextLoader, TextEndingInsideASequenceIsWindows1251) {
  const std::string bytes = "кот\xD0";
  const EditorText got = decodeToEditor(bytes, TextEncoding::Utf8);
  EXPECT_EQ(got.encoding, TextEncoding::Windows1251);
  EXPECT_EQ(got.text, codec::cp1251ToUtf8(bytes));
}

// A large UTF-8 document (LF breaks) of about size bytes, cut at a character boundary.
std::string largeUtf8Document(std::size_t size) {
  const std::string line = "Съешь же ещё этих мягких французских булок, да выпей чаю. 😀\n";
  std::string doc;
  doc.reserve(size + line.size());
  while (doc.size() + line.size() <= size) doc += line;
  return doc;
}

// Invalid UTF-8 found only after the first piece: the text is read again as Windows-1251
// and nothing of the first attempt is left.
TEST(TextLoader, InvalidUtf8FoundLateFallsBackToWindows1251) {
  std::string bytes = largeUtf8Document(std::size_t(8) << 20);
  ASSERT_GT(bytes.size(), 2 * kPiece - 1000);
  bytes.insert(bytes.size() - 100, 1, '\xFF');
  const EditorText got = decodeToEditor(bytes, TextEncoding::Utf8);
  EXPECT_EQ(got.encoding, TextEncoding::Windows1251);
  EXPECT_TRUE(got.text == codec::cp1251ToUtf8(normalizeLineBreaks(bytes))) << "text differs";

  ShortReadSource source(bytes, kPiece / 3 + 7);
  const Streamed streamed = stream(source, TextEncoding::Utf8);
  EXPECT_EQ(streamed.encoding, TextEncoding::Windows1251);
  EXPECT_EQ(streamed.restarts, 1);
  EXPECT_EQ(source.rewinds, 1);
  EXPECT_TRUE(streamed.text == got.text) << "text differs";
}

// The same from a file: the reader starts again from the file's first byte.
TEST(TextLoader, FileReadAgainAsWindows1251) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  std::string bytes = largeUtf8Document(kPiece + 100000);
  bytes += "\r";  // a CR at the end of the text
  bytes.insert(kPiece + 50000, 1, '\xB8');
  QFile file(dir.filePath("doc.txt"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  ASSERT_EQ(file.write(bytes.data(), qint64(bytes.size())), qint64(bytes.size()));
  file.close();
  TextFileReader reader(dir.filePath("doc.txt"));
  const Streamed got = stream(reader, TextEncoding::Utf8);
  EXPECT_EQ(got.encoding, TextEncoding::Windows1251);
  EXPECT_EQ(got.restarts, 1);
  EXPECT_TRUE(got.text == codec::cp1251ToUtf8(normalizeLineBreaks(bytes))) << "text differs";
  EXPECT_EQ(got.text.substr(got.text.size() - 2), "\r\n");
}

TEST(TextLoader, TruncatedSequenceAtTheEndOfALargeDocument) {
  std::string bytes = largeUtf8Document(kPiece + 5000) + "\xF0\x9F\x98";
  const EditorText got = decodeToEditor(bytes, TextEncoding::Utf8);
  EXPECT_EQ(got.encoding, TextEncoding::Windows1251);
  EXPECT_TRUE(got.text == codec::cp1251ToUtf8(normalizeLineBreaks(bytes))) << "text differs";
}

// A multi-byte sequence that the piece boundary cuts in two is still UTF-8.
TEST(TextLoader, SequenceAcrossThePieceBoundaryIsUtf8) {
  for (const std::string &seq : {"ё"s, "€"s, "😀"s}) {
    for (std::size_t before = 1; before < seq.size(); ++before) {
      SCOPED_TRACE(::testing::PrintToString(seq) + " with " + std::to_string(before) + " bytes before the boundary");
      std::string bytes(kPiece - before, 'a');
      for (std::size_t i = 100; i < bytes.size(); i += 1000) bytes[i] = '\n';
      bytes += seq + "tail\n";
      const EditorText got = decodeToEditor(bytes, TextEncoding::Windows1251);
      EXPECT_EQ(got.encoding, TextEncoding::Utf8);
      EXPECT_TRUE(got.text == normalizeLineBreaks(bytes)) << "text differs";
    }
  }
}

// A CR at the end of one piece and an LF at the start of the next are one line break,
// whichever encoding the text is read in.
TEST(TextLoader, CrLfAcrossThePieceBoundary) {
  std::string bytes(kPiece - 1, 'a');
  bytes += "\r\nb";
  const EditorText utf8 = decodeToEditor(bytes + "ё", TextEncoding::Windows1251);
  EXPECT_EQ(utf8.encoding, TextEncoding::Utf8);
  EXPECT_TRUE(utf8.text == bytes + "ё") << "text differs";
  const EditorText cp = decodeToEditor(bytes + "\xB8", TextEncoding::Utf8);
  EXPECT_EQ(cp.encoding, TextEncoding::Windows1251);
  EXPECT_TRUE(cp.text == bytes + "ё") << "text differs";
}

// Reads of any size, so sequences and CR LF pairs are cut at every place.
TEST(TextLoader, ShortReadsGiveTheSameText) {
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"a", "\r", "\n", "ё", "€", "😀", "к", " "};
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  // Few, long texts: every load sets up buffers of a whole piece.
  for (int round = 0; round < 30; ++round) {
    std::string utf8;
    for (int i = round * 8; i > 0; --i) utf8 += pieces[pick(rng)];
    std::string invalid = utf8;
    invalid.insert(invalid.size() / 2, 1, '\xC0');
    for (std::size_t maxRead = 1; maxRead <= 5; ++maxRead) {
      SCOPED_TRACE(::testing::PrintToString(utf8) + " read " + std::to_string(maxRead) + " at a time");
      ShortReadSource good(utf8, maxRead);
      const Streamed a = stream(good, TextEncoding::Windows1251);
      EXPECT_EQ(a.text, normalizeLineBreaks(utf8));
      EXPECT_EQ(a.encoding, codec::hasNonAscii(utf8) ? TextEncoding::Utf8 : TextEncoding::Windows1251);
      EXPECT_EQ(a.restarts, 0);
      ShortReadSource bad(invalid, maxRead);
      const Streamed b = stream(bad, TextEncoding::Utf8);
      EXPECT_EQ(b.text, codec::cp1251ToUtf8(normalizeLineBreaks(invalid)));
      EXPECT_EQ(b.encoding, TextEncoding::Windows1251);
    }
  }
}

// Reading a document into the editor and writing it back gives its bytes with CR LF breaks.
TEST(TextLoader, EditorTextRoundTripsTheDocument) {
  std::mt19937 rng(1251);
  for (int round = 0; round < 60; ++round) {
    // Windows-1251: any bytes, made surely not UTF-8.
    const std::string cp = testbytes::randomBytes(rng, std::size_t(round * 7)) + "\xC0";
    const EditorText a = decodeToEditor(cp, TextEncoding::Utf8);
    ASSERT_EQ(a.encoding, TextEncoding::Windows1251);
    ASSERT_EQ(codec::fromEditorText(a.text, a.encoding), normalizeLineBreaks(cp)) << ::testing::PrintToString(cp);

    // UTF-8: random characters of every length, line breaks among them.
    std::string utf8;
    std::uniform_int_distribution<int> kind(0, 5);
    for (int i = round * 4; i > 0; --i) {
      switch (kind(rng)) {
        case 0:
          utf8 += testbytes::utf8Of(std::uniform_int_distribution<char32_t>(0x80, 0x7FF)(rng));
          break;
        case 1:
          utf8 += testbytes::utf8Of(std::uniform_int_distribution<char32_t>(0xE000, 0xFFFF)(rng));
          break;
        case 2:
          utf8 += testbytes::utf8Of(std::uniform_int_distribution<char32_t>(0x10000, 0x10FFFF)(rng));
          break;
        case 3:
          utf8 += "\r\n\r"[std::uniform_int_distribution<int>(0, 2)(rng)];
          break;
        default:
          utf8 += testbytes::utf8Of(std::uniform_int_distribution<char32_t>(0x410, 0x44F)(rng));
          break;
      }
    }
    const EditorText b = decodeToEditor(utf8, TextEncoding::Windows1251);
    ASSERT_EQ(b.encoding, codec::hasNonAscii(utf8) ? TextEncoding::Utf8 : TextEncoding::Windows1251);
    ASSERT_EQ(codec::fromEditorText(b.text, b.encoding), normalizeLineBreaks(utf8)) << ::testing::PrintToString(utf8);
  }
}

// The pane's own bytes: the same text as the editor's, unconverted, the encoding chosen the
// same way, in one reading.
TEST(TextLoader, LoadDocumentKeepsTheBytesAndChoosesAsTheEditorLoad) {
  std::string lateInvalid = largeUtf8Document(kPiece + 5000);
  lateInvalid.insert(lateInvalid.size() - 100, 1, '\xFF');
  std::string crAtSeam(kPiece - 1, 'a');
  crAtSeam += "\r\nb\xD0\xB6\r";
  std::string cutSequence(kPiece - 1, 'a');
  cutSequence += "\xE2\x82\xAC";
  const std::vector<std::string> inputs = {
      "",
      "cat\nsat\r",
      "Привет\nмир\r\n",
      testbytes::cp1251("Привет\nмир\r"),
      "кот\xD0",  // ends inside a sequence
      "\xEF\xBB\xBF"
      "a\0b\n"s,  // a byte-order mark and a NUL
      lateInvalid,
      largeUtf8Document(kPiece + 3000) + "\xF0\x9F\x98",
      crAtSeam,
      cutSequence,
  };
  for (const std::string &input : inputs) {
    for (TextEncoding ascii : {TextEncoding::Windows1251, TextEncoding::Utf8}) {
      for (std::size_t maxRead : {std::size_t(3), kPiece / 3 + 7, kPiece}) {
        SCOPED_TRACE(::testing::PrintToString(input.substr(0, 40)) + " of " + std::to_string(input.size()) +
                     " bytes, read " + std::to_string(maxRead) + " at a time");
        if (maxRead == 3 && input.size() > 100000) continue;
        ShortReadSource source(input, maxRead);
        const LoadedDocument doc = loadDocument(source, ascii, std::int64_t(input.size()));
        EXPECT_TRUE(doc.bytes == normalizeLineBreaks(input)) << "bytes differ";
        EXPECT_EQ(doc.encoding, decodeToEditor(input, ascii).encoding);
        EXPECT_EQ(doc.pureAscii, !codec::hasNonAscii(input));
        EXPECT_EQ(source.rewinds, 0);
        EXPECT_GE(doc.bytes.capacity(), input.size());
      }
    }
  }
}

}  // namespace
