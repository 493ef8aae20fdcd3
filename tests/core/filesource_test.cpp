// A document read from its file page by page gives what the loader gives for the whole
// file: the same bytes, lines and encoding, whatever the pages and wherever their seams
// fall; and a file that another program cuts or rewrites is never read as if it had not
// changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/exceptions.h"
#include "core/filesource.h"
#include "core/textbuffer.h"
#include "core/textfile.h"
#include "core/textloader.h"
#include "core/textwriter.h"
#include "processing/filterresult.h"
#include "processing/wordfilter.h"
#include "testbytes.h"

using namespace std::string_literals;

namespace {

#define EXPECT_SAME_BYTES(a, b) EXPECT_TRUE((a) == (b)) << "bytes differ"

class FileSourceTest : public ::testing::Test {
 protected:
  void TearDown() override { FileSource::freezeClockForTesting(false); }
  // A new file of its own for each (a file written over would be truncated first, which
  // takes some file systems milliseconds).
  QString write(const std::string &bytes) {
    const QString path = dir_.filePath(QStringLiteral("doc%1.txt").arg(++files_));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    EXPECT_EQ(file.write(bytes.data(), qint64(bytes.size())), qint64(bytes.size()));
    return path;
  }
  QTemporaryDir dir_;
  int files_ = 0;
};

LoadedDocument reference(const std::string &bytes, TextEncoding ascii) {
  MemoryByteSource source(bytes);
  return loadDocument(source, ascii, std::int64_t(bytes.size()));
}

// Lines as a pane counts them: the empty line after a final break is none.
std::int64_t linesOf(std::string_view shown) {
  const auto breaks = std::int64_t(std::count(shown.begin(), shown.end(), '\n'));
  return breaks + (!shown.empty() && shown.back() != '\n' ? 1 : 0);
}

// Every shown byte the source has scanned, read in pieces of random sizes.
std::string readAll(FileSource &source, std::mt19937 &rng) {
  std::string all(std::size_t(source.shownSize()), '\0');
  std::uniform_int_distribution<std::size_t> piece(1, 3 * source.pageSize() + 5);
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t n = source.read(std::int64_t(at), std::min(piece(rng), all.size() - at), all.data() + at);
    EXPECT_GT(n, 0u);
    if (n == 0) break;
    at += n;
  }
  return all;
}

// Scans in steps of random sizes, checking after each that the encoding chosen so far is
// the loader's for the bytes scanned (with the rest of a UTF-8 sequence the last page
// starts), and that once Windows-1251 it stays so; then reads every byte and compares all
// with the loader's.
void expectAsLoaded(FileSource &source, const std::string &bytes, std::mt19937 &rng) {
  std::uniform_int_distribution<std::int64_t> step(
      0, std::max(3 * std::int64_t(source.pageSize()), std::int64_t(bytes.size()) / 16));
  bool sawInvalid = false;
  while (!source.complete()) {
    const std::size_t before = source.scannedPages();
    source.scanMore(step(rng));
    ASSERT_GT(source.scannedPages(), before);
    std::size_t end = std::min(bytes.size(), source.scannedPages() * source.pageSize());
    for (int k = 0; k < 3 && end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80; ++k) ++end;
    const LoadedDocument prefix = reference(bytes.substr(0, end), TextEncoding::Windows1251);
    EXPECT_EQ(source.encoding(TextEncoding::Windows1251), prefix.encoding)
        << "after " << source.scannedPages() << " pages";
    EXPECT_FALSE(sawInvalid && source.encoding(TextEncoding::Utf8) != TextEncoding::Windows1251);
    sawInvalid = !source.validUtf8();
  }
  for (const TextEncoding ascii : {TextEncoding::Windows1251, TextEncoding::Utf8}) {
    const LoadedDocument doc = reference(bytes, ascii);
    EXPECT_EQ(source.encoding(ascii), doc.encoding);
    EXPECT_EQ(source.nonAscii() && source.validUtf8(), doc.encoding == TextEncoding::Utf8 && !doc.pureAscii);
  }
  const LoadedDocument doc = reference(bytes, TextEncoding::Utf8);
  EXPECT_EQ(source.fileSize(), std::int64_t(bytes.size()));
  EXPECT_EQ(source.shownSize(), std::int64_t(doc.bytes.size()));
  EXPECT_EQ(source.lineCount(), linesOf(doc.bytes));
  EXPECT_EQ(source.breakCount(), std::int64_t(std::count(doc.bytes.begin(), doc.bytes.end(), '\n')));
  EXPECT_SAME_BYTES(readAll(source, rng), doc.bytes);
  // Each page's map: its place in the file and in the text, and its breaks.
  std::int64_t breaksBefore = 0;
  for (std::size_t i = 0; i < source.scannedPages(); ++i) {
    const FilePage page = source.page(i);
    const std::string_view shown = doc.bytes.substr(std::size_t(page.shownOffset), page.shownLength);
    EXPECT_EQ(page.fileOffset, std::int64_t(i * source.pageSize()));
    EXPECT_EQ(std::int64_t(page.length),
              std::min<std::int64_t>(std::int64_t(source.pageSize()), source.fileSize() - page.fileOffset));
    EXPECT_EQ(page.breaks, std::count(shown.begin(), shown.end(), '\n'));
    EXPECT_EQ(page.breaksBefore, breaksBefore);
    breaksBefore += page.breaks;
    if (page.shownLength > 0) {
      EXPECT_EQ(source.pageAtShown(page.shownOffset), i);
    }
  }
  // And reads that start anywhere.
  std::uniform_int_distribution<std::size_t> at(0, doc.bytes.size());
  for (int k = 0; k < 20 && !doc.bytes.empty(); ++k) {
    const std::size_t from = at(rng), length = at(rng);
    std::string got(length, '\0');
    got.resize(source.read(std::int64_t(from), length, got.data()));
    EXPECT_SAME_BYTES(got, doc.bytes.substr(std::min(from, doc.bytes.size()), length));
  }
}

struct Alphabet {
  const char *name;
  std::vector<std::string> pieces;  // empty: any byte
};

const std::vector<Alphabet> kAlphabets = {
    {"line breaks", {"a", "\r", "\n", "\r\n", "b"}},
    {"UTF-8", {"a", " ", "\r", "\n", "\r\n", "к", "ё", "€", "😀"}},
    {"UTF-8 with malformed bytes",
     {"a", "\r", "\n", "к", "€", "😀", "\xD0", "\x80", "\xFF", "\xED\xA0\x80", "\xF0\x9F"}},
    {"Windows-1251", {"a", " ", "\r", "\n", "\xEA", "\xEE", "\xF2", "\xB8"}},
    {"any byte", {}},
};

std::string randomText(std::mt19937 &rng, const Alphabet &alphabet, std::size_t pieces) {
  if (alphabet.pieces.empty()) return testbytes::randomBytes(rng, pieces);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.pieces.size() - 1);
  std::string text;
  for (std::size_t i = 0; i < pieces; ++i) text += alphabet.pieces[pick(rng)];
  return text;
}

TEST_F(FileSourceTest, RandomFilesReadAsTheLoaderLoadsThem) {
  std::mt19937 rng(21);
  for (const Alphabet &alphabet : kAlphabets) {
    for (const std::size_t pageSize : {1, 2, 3, 4, 5, 7, 16, 61, 4096, 8192, 65536}) {
      for (int round = 0; round < 6; ++round) {
        // Small files, and (in pages that are not tiny) some whose pages pass the
        // sixteen-byte steps of the scan and their sums.
        if (round >= 4 && pageSize < 16) break;
        const std::size_t length = round < 4 ? std::uniform_int_distribution<std::size_t>(0, 300)(rng)
                                             : std::uniform_int_distribution<std::size_t>(5000, 40000)(rng);
        const std::string bytes = randomText(rng, alphabet, length);
        FileSource::Options options;
        options.pageSize = pageSize;
        options.cacheBytes = 4 * pageSize + 2;
        FileSource source(write(bytes), options);
        SCOPED_TRACE(std::string(alphabet.name) + ", pages of " + std::to_string(pageSize) + ", " +
                     std::to_string(bytes.size()) + " bytes");
        expectAsLoaded(source, bytes, rng);
        EXPECT_LE(source.cachedBytes(), source.cacheBound());
      }
    }
  }
}

// A scan in hand (its pages' bytes as shown kept in one batch, read into it chunk by chunk
// at once, those at a chunk's seam mapped once both sides are read) maps every page as a
// scan of pages read by each thread on its own does, whatever the chunks and wherever a CR
// LF or a UTF-8 sequence is cut; and the bytes in hand, the page before the batch among
// them, are read and viewed from there without reading the file again.
TEST_F(FileSourceTest, ScansInHandMapAndReadAsTheScansDo) {
  std::mt19937 rng(57);
  for (const Alphabet &alphabet : kAlphabets) {
    for (const std::size_t pageSize : {1, 7, 61, 4096}) {
      for (const std::size_t chunkPages : {1, 3, 0}) {
        for (const std::size_t length : {std::size_t(0), std::size_t(300), std::size_t(20000)}) {
          if (length > 1000 && pageSize < 61) continue;  // a page of a few bytes: slow, and no news
          const std::string bytes = randomText(rng, alphabet, length);
          const QString file = write(bytes);
          FileSource::Options options;
          options.pageSize = pageSize;
          options.cacheBytes = 3 * pageSize;
          if (chunkPages) options.chunkBytes = chunkPages * pageSize;
          FileSource byThreads(file, options);
          auto inHand = std::make_shared<FileSource>(file, options);
          const FileOriginal original(inHand);
          const LoadedDocument doc = reference(bytes, TextEncoding::Utf8);
          SCOPED_TRACE(std::string(alphabet.name) + ", pages of " + std::to_string(pageSize) + ", chunks of " +
                       std::to_string(chunkPages) + " pages, " + std::to_string(bytes.size()) + " bytes");
          std::uniform_int_distribution<std::int64_t> step(1, std::max<std::int64_t>(1, std::int64_t(length) / 4));
          for (bool last = false; !last;) {
            const std::int64_t fileBytes = step(rng);
            const std::size_t first = inHand->scannedPages();
            const std::int64_t readBefore = inHand->bytesRead();
            last = inHand->scanMoreInHand(fileBytes);
            EXPECT_EQ(byThreads.scanMore(fileBytes), last);
            ASSERT_EQ(inHand->scannedPages(), byThreads.scannedPages());
            for (std::size_t i = first; i < inHand->scannedPages(); ++i) {
              const FilePage a = inHand->page(i), b = byThreads.page(i);
              ASSERT_EQ(std::tie(a.fileOffset, a.length, a.shownOffset, a.shownLength, a.breaksBefore, a.breaks,
                                 a.nonAscii, a.validUtf8),
                        std::tie(b.fileOffset, b.length, b.shownOffset, b.shownLength, b.breaksBefore, b.breaks,
                                 b.nonAscii, b.validUtf8))
                  << "page " << i;
              ASSERT_EQ(inHand->pageFingerprint(i), byThreads.pageFingerprint(i)) << "page " << i;
            }
            ASSERT_EQ(inHand->encoding(TextEncoding::Utf8), byThreads.encoding(TextEncoding::Utf8));
            ASSERT_EQ(inHand->lineCount(), byThreads.lineCount());
            // What is in hand: the pages scanned, and the page before them.
            const std::int64_t from = first > 0 ? inHand->page(first - 1).shownOffset : 0;
            const std::int64_t end = inHand->shownSize();
            ASSERT_LE(end, std::int64_t(doc.bytes.size()));
            const std::int64_t readAfterScan = inHand->bytesRead();
            EXPECT_LE(readAfterScan - readBefore, std::int64_t((inHand->scannedPages() - first) * pageSize + 4));
            if (end > from) {
              std::uniform_int_distribution<std::int64_t> at(from, end - 1);
              for (int k = 0; k < 6; ++k) {
                const std::int64_t a = at(rng), b = std::min(end, a + 1 + std::int64_t(rng() % (3 * pageSize + 5)));
                std::string got(std::size_t(b - a), '\0');
                ASSERT_EQ(inHand->read(a, got.size(), got.data()), got.size());
                EXPECT_SAME_BYTES(got, doc.bytes.substr(std::size_t(a), got.size()));
                const TextOriginal::View view = original.view(a, std::size_t(b - a));
                EXPECT_SAME_BYTES(std::string(view.data, std::size_t(b - a)), got);
              }
              EXPECT_EQ(inHand->bytesRead(), readAfterScan) << "what is in hand was read from the file again";
            }
          }
          inHand->releaseHand();
          EXPECT_SAME_BYTES(readAll(*inHand, rng), doc.bytes);
          EXPECT_EQ(inHand->encoding(TextEncoding::Utf8), doc.encoding);
        }
      }
    }
  }
}

// A pane's text set from the file without a copy (FileOriginal) is the text set from what
// the loader loads: the same bytes, blocks, lines and units, in pieces or not, with blocks
// across the seams between pages and a cache that holds a few pages; and the same again
// after the same edits.
TEST_F(FileSourceTest, APaneTextReadFromTheFileIsTheLoadersText) {
  std::mt19937 rng(33);
  for (const Alphabet &alphabet : kAlphabets) {
    for (const std::size_t pageSize : {1, 7, 61, 4096}) {
      for (const std::size_t length : {std::size_t(0), std::size_t(40), std::size_t(300), std::size_t(30000)}) {
        if (length > 1000 && pageSize < 61) continue;  // a read of the file for every few bytes: slow, and no news
        const std::string bytes = randomText(rng, alphabet, length);
        FileSource::Options options;
        options.pageSize = pageSize;
        options.cacheBytes = 3 * pageSize;
        auto source = std::make_shared<FileSource>(write(bytes), options);
        source->scanAll();
        const LoadedDocument doc = reference(bytes, TextEncoding::Utf8);
        SCOPED_TRACE(std::string(alphabet.name) + ", pages of " + std::to_string(pageSize) + ", " +
                     std::to_string(bytes.size()) + " bytes");
        ASSERT_EQ(source->encoding(TextEncoding::Utf8), doc.encoding);
        for (const std::size_t blockSize : {std::size_t(5), std::size_t(0)}) {
          for (const bool inPieces : {false, true}) {
            TextBuffer loaded, kept;
            // Without a size set, the text from the file is cut into blocks of 16 KiB.
            loaded.setBlockSizeForTesting(blockSize ? blockSize : 16384);
            for (TextBuffer *t : {&loaded, &kept}) {
              if (blockSize) t->setBlockSizeForTesting(blockSize);
              if (inPieces) t->setIndexPiecesForTesting(std::vector<std::size_t>{bytes.size() / 3, bytes.size() / 2});
            }
            loaded.assign(std::string(doc.bytes), doc.encoding);
            kept.assign(std::make_shared<FileOriginal>(source), doc.encoding);
            ASSERT_EQ(kept.readsByRanges(), !doc.bytes.empty());
            ASSERT_TRUE(kept == doc.bytes);
            ASSERT_EQ(kept.blockSizesForTesting(), loaded.blockSizesForTesting());
            ASSERT_EQ(kept.checkInvariants(), "");
            ASSERT_EQ(kept.lineCount(), loaded.lineCount());
            ASSERT_EQ(kept.utf16Size(), loaded.utf16Size());
            EXPECT_LE(source->cachedBytes(), source->cacheBound());
            for (int edit = 0; edit < 6; ++edit) {
              const TextPos at = TextPos(rng() % std::uint32_t(loaded.size() + 1));
              const TextPos to = std::min(loaded.size(), at + TextPos(rng() % 40));
              const std::string piece = randomText(rng, alphabet, rng() % 8);
              loaded.replace(at, to, piece);
              kept.replace(at, to, piece);
            }
            ASSERT_EQ(kept.bytes(0, kept.size()), loaded.bytes(0, loaded.size()));
            ASSERT_EQ(kept.checkInvariants(), "");
            ASSERT_EQ(kept.lineCount(), loaded.lineCount());
          }
        }
      }
    }
  }
}

// A pane's text grown part by part as the file is scanned, with edits anywhere between the
// parts (at the end of what has grown too), is the text set whole with the same edits, and
// the scans in hand read the file once: the index reads the pages the scan has in hand.
TEST_F(FileSourceTest, APaneTextGrownAsTheFileIsScannedIsTheWholeText) {
  std::mt19937 rng(71);
  for (const Alphabet &alphabet : kAlphabets) {
    for (const std::size_t pageSize : {1, 61, 4096}) {
      for (const std::size_t length : {std::size_t(0), std::size_t(300), std::size_t(30000)}) {
        if (length > 1000 && pageSize < 4096) continue;  // the checks read every page again: slow, and no news
        for (const bool edits : {false, true}) {
          const std::string bytes = randomText(rng, alphabet, length);
          FileSource::Options options;
          options.pageSize = pageSize;
          options.cacheBytes = 3 * pageSize;
          // Chunks of a few pages, so that a scan's seams between chunks fall inside the text.
          options.chunkBytes = 3 * pageSize;
          auto source = std::make_shared<FileSource>(write(bytes), options);
          const LoadedDocument doc = reference(bytes, TextEncoding::Utf8);
          SCOPED_TRACE(std::string(alphabet.name) + ", pages of " + std::to_string(pageSize) + ", " +
                       std::to_string(bytes.size()) + " bytes" + (edits ? ", edited" : ""));
          TextBuffer whole, grown;
          for (TextBuffer *t : {&whole, &grown}) t->setBlockSizeForTesting(5);
          whole.assign(std::string(doc.bytes), doc.encoding);
          auto original = std::make_shared<FileOriginal>(source);
          grown.startGrowing(original, doc.encoding);
          std::uniform_int_distribution<std::int64_t> step(1, std::max<std::int64_t>(1, std::int64_t(length) / 5));
          // What the scans and the parts read of the file (the checks below read it again).
          std::int64_t growthRead = 0;
          for (bool last = false; !last;) {
            const std::int64_t readBefore = source->bytesRead();
            last = source->scanMoreInHand(step(rng));
            TextBuffer::Growth part = grown.prepareGrowth();
            part.make(original->size(), last);
            ASSERT_TRUE(grown.grow(std::move(part)));
            growthRead += source->bytesRead() - readBefore;
            ASSERT_EQ(grown.checkInvariants(), "");
            ASSERT_EQ(grown.growing(), !last);
            ASSERT_EQ(grown.bytes(0, grown.size()), whole.bytes(0, grown.size()));
            for (int edit = 0; edits && edit < 3; ++edit) {
              // Now and then at the end of what has grown.
              const TextPos at = rng() % 3 == 0 ? grown.size() : TextPos(rng() % std::uint32_t(grown.size() + 1));
              const TextPos to = std::min(grown.size(), at + TextPos(rng() % 12));
              const std::string piece = randomText(rng, alphabet, rng() % 6);
              grown.replace(at, to, piece);
              whole.replace(at, to, piece);
              ASSERT_EQ(grown.checkInvariants(), "");
            }
          }
          source->releaseHand();
          ASSERT_EQ(grown.bytes(0, grown.size()), whole.bytes(0, whole.size()));
          ASSERT_EQ(grown.lineCount(), whole.lineCount());
          ASSERT_EQ(grown.utf16Size(), whole.utf16Size());
          if (!edits && pageSize >= 61) {
            EXPECT_LE(growthRead, std::int64_t(bytes.size() + bytes.size() / 8 + 8)) << "the file read more than once";
          }
        }
      }
    }
  }
}

// A part made before the text's encoding changed is refused, and made again in the new one.
TEST_F(FileSourceTest, APartMadeBeforeTheEncodingChangedIsMadeAgain) {
  const std::string bytes = "строка\r\nвторая\r\n" + std::string(3000, 'x');
  auto source = std::make_shared<FileSource>(write(bytes));
  source->scanMoreInHand(-1);
  auto original = std::make_shared<FileOriginal>(source);
  TextBuffer text;
  text.startGrowing(original, TextEncoding::Utf8);
  TextBuffer::Growth part = text.prepareGrowth();
  part.make(original->size(), true);
  text.setEncoding(TextEncoding::Windows1251);
  EXPECT_FALSE(text.grow(std::move(part)));
  EXPECT_EQ(text.size(), 0);
  TextBuffer::Growth again = text.prepareGrowth();
  again.make(original->size(), true);
  ASSERT_TRUE(text.grow(std::move(again)));
  EXPECT_FALSE(text.growing());
  EXPECT_TRUE(text == bytes);
  EXPECT_EQ(text.utf16Size(), std::int64_t(bytes.size()));
  EXPECT_EQ(text.checkInvariants(), "");
}

// Once the file is cut or written over, the text read from it raises EFileChanged, and
// gives no byte that is not the file's as it was opened.
TEST_F(FileSourceTest, APaneTextReadFromAChangedFileRaisesWhatTheSourceRaises) {
  std::mt19937 rng(5);
  const std::string bytes = randomText(rng, kAlphabets[1], 20000);
  const QString file = write(bytes);
  FileSource::Options options;
  options.pageSize = 512;
  options.cacheBytes = 2048;
  auto source = std::make_shared<FileSource>(file, options);
  source->scanAll();
  TextBuffer text;
  text.assign(std::make_shared<FileOriginal>(source), source->encoding(TextEncoding::Utf8));
  const std::string shown = text.bytes(0, text.size());
  ASSERT_EQ(::truncate(QFile::encodeName(file).constData(), 100), 0);
  EXPECT_THROW(text.bytes(0, text.size()), EFileChanged);
  EXPECT_THROW(text.heldRuns(0, text.size()), EFileChanged);
  EXPECT_THROW(text.lineStart(text.lineCount() - 1), EFileChanged);
}

// The rule of Open: a file larger than a quarter of the memory free stays on disk, and so
// does one above the pane's capacity in memory, whatever the memory; the test hook puts the
// bound anywhere.
TEST(DocumentStaysOnDisk, TheRuleAndItsTestHook) {
  const std::int64_t GiB = std::int64_t(1) << 30;
  const struct {
    std::int64_t size, memoryFree;
    bool onDisk;
  } cases[] = {
      {0, 8 * GiB, false},
      {2 * GiB, 8 * GiB, false},
      {2 * GiB + 1, 8 * GiB, true},
      {100, 399, true},
      {100, 400, false},
      {kPaneCapacity, 64 * GiB, false},
      {kPaneCapacity + 1, 64 * GiB, true},
      {GiB, -1, false},
      {kPaneCapacity + 1, -1, true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(documentStaysOnDisk(c.size, c.memoryFree), c.onDisk) << c.size << " bytes, " << c.memoryFree << " free";
  setDiskThresholdForTesting(10);
  EXPECT_FALSE(documentStaysOnDisk(10, 8 * GiB));
  EXPECT_TRUE(documentStaysOnDisk(11, 8 * GiB));
  setDiskThresholdForTesting(-1);
  EXPECT_FALSE(documentStaysOnDisk(11, 8 * GiB));
}

TEST_F(FileSourceTest, SeamsAtEveryOffset) {
  const std::vector<std::string> texts = {
      "a\r\nb\rc\nd\r",
      "\r\r\n\n\r\n\n\n\r\r",
      "кот\r\nёж😀\n€\r",
      "\xD0\r\n\xBA\xD0\xBA",
      "ab\xF0\x9F\x98",
      "\xC3\x28\xA0\xA1",
      "\x80\x80\x80\x80\x80 abc",
      std::string(15, 'a') + "\r\n" + std::string(17, 'b') + "\r" + "\n\xD1\x8F",
      "",
  };
  std::mt19937 rng(7);
  for (const std::string &bytes : texts) {
    for (std::size_t pageSize = 1; pageSize <= bytes.size() + 1; ++pageSize) {
      FileSource::Options options;
      options.pageSize = pageSize;
      FileSource source(write(bytes), options);
      SCOPED_TRACE(testing::PrintToString(bytes) + ", pages of " + std::to_string(pageSize));
      expectAsLoaded(source, bytes, rng);
    }
  }
}

TEST_F(FileSourceTest, EncodingSoFarChangesOnceToWindows1251) {
  // Pages of four bytes: ASCII, then Cyrillic UTF-8, then a byte no UTF-8 holds.
  FileSource::Options options;
  options.pageSize = 4;
  FileSource source(write("abcd"s + "ки" + "\xFF" + "xyz"), options);
  const std::vector<std::pair<TextEncoding, TextEncoding>> verdicts = {
      {TextEncoding::Windows1251, TextEncoding::Utf8},  // for an ASCII text shown as Windows-1251, as UTF-8
      {TextEncoding::Utf8, TextEncoding::Utf8},
      {TextEncoding::Windows1251, TextEncoding::Windows1251},
  };
  for (const auto &[asWindows1251, asUtf8] : verdicts) {
    source.scanMore(4);
    EXPECT_EQ(source.encoding(TextEncoding::Windows1251), asWindows1251) << source.scannedPages();
    EXPECT_EQ(source.encoding(TextEncoding::Utf8), asUtf8) << source.scannedPages();
  }
  EXPECT_TRUE(source.complete());
}

TEST_F(FileSourceTest, EmptyFile) {
  FileSource source(write(""));
  EXPECT_TRUE(source.complete());
  EXPECT_TRUE(source.scanMore(-1));
  char byte = 0;
  EXPECT_EQ(source.read(0, 1, &byte), 0u);
  EXPECT_EQ(source.lineCount(), 0);
  EXPECT_EQ(source.encoding(TextEncoding::Windows1251), TextEncoding::Windows1251);
}

TEST_F(FileSourceTest, OpenRefusesWhatTextFileRefuses) {
  QDir(dir_.path()).mkdir(QStringLiteral("folder"));
  const QString fifo = dir_.filePath(QStringLiteral("fifo"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  for (const QString &name : {QStringLiteral("missing.txt"), QStringLiteral("folder"), QStringLiteral("fifo")}) {
    const QString path = dir_.filePath(name);
    QString expected;
    try {
      TextFileReader reader(path);
    } catch (const EFOpenError &e) {
      expected = e.Message();
    }
    ASSERT_FALSE(expected.isEmpty()) << name.toStdString();
    try {
      FileSource source(path);
      ADD_FAILURE() << "opened " << name.toStdString();
    } catch (const EFOpenError &e) {
      EXPECT_EQ(e.Message(), expected);
    }
  }
}

// Reads that pass the cache by (a save's walk) give the bytes as ever, read each page from
// the file once however many reads it takes, and leave the cache holding what it held: the
// page read before is read again from the cache, not the file.
TEST_F(FileSourceTest, ReadsThatPassTheCacheByLeaveItAsItWas) {
  std::mt19937 rng(11);
  const std::string bytes = randomText(rng, kAlphabets[1], 30000);
  const std::string shown(reference(bytes, TextEncoding::Utf8).bytes);
  FileSource::Options options;
  options.pageSize = 256;
  options.cacheBytes = 1000;
  FileSource source(write(bytes), options);
  source.scanMore(-1);
  const std::size_t first = source.page(0).shownLength;
  std::string got(first, '\0');
  ASSERT_EQ(source.read(0, first, got.data()), first);
  const std::size_t cached = source.cachedBytes();
  ASSERT_GT(cached, 0u);
  const std::int64_t before = source.bytesRead();
  {
    const FileSource::PassCacheBy passing;
    // The pages after the first, each in four reads.
    std::string all;
    for (std::size_t i = 1; i < source.pageCount(); ++i) {
      const FilePage page = source.page(i);
      for (std::uint32_t part = 0; part < 4; ++part) {
        const std::uint32_t from = page.shownLength * part / 4, to = page.shownLength * (part + 1) / 4;
        got.resize(to - from);
        ASSERT_EQ(source.read(page.shownOffset + from, got.size(), got.data()), got.size());
        all += got;
      }
    }
    EXPECT_TRUE(all == shown.substr(first));
    EXPECT_EQ(source.bytesRead() - before, source.fileSize() - source.page(0).length) << "each page read once";
  }
  EXPECT_EQ(source.cachedBytes(), cached);
  const std::int64_t after = source.bytesRead();
  got.resize(first);
  ASSERT_EQ(source.read(0, first, got.data()), first);
  EXPECT_TRUE(got == shown.substr(0, first));
  EXPECT_EQ(source.bytesRead(), after) << "the first page was read again from the file";
}

// The filter of a document read from its file reads every page once, past the cache: what
// the cache held before (the lines on the screen) it holds after, and the result is the
// filter's of the same text in memory.
TEST_F(FileSourceTest, AFilterOfATextReadFromItsFileLeavesTheCacheAsItWas) {
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += i % 7 == 0 ? "кот на окне\n" : "строка " + std::to_string(i) + "\r\n";
  FileSource::Options options;
  options.pageSize = 256;
  options.cacheBytes = 2048;
  auto source = std::make_shared<FileSource>(write(bytes), options);
  source->scanMoreInHand(-1);
  auto original = std::make_shared<FileOriginal>(source);
  TextBuffer text;
  text.startGrowing(original, TextEncoding::Utf8);
  TextBuffer::Growth part = text.prepareGrowth();
  part.make(original->size(), true);
  ASSERT_TRUE(text.grow(std::move(part)));
  source->releaseHand();
  const std::string shown = text.bytes(0, text.size());
  // The screen: the first lines, read through the cache.
  const std::string screen = text.bytes(0, 600);
  const std::size_t cached = source->cachedBytes();
  ASSERT_GT(cached, 0u);
  const std::int64_t walked = source->bytesRead();
  const std::shared_ptr<const TextOriginal> result = filteredLines(text, "кот");
  std::string got(std::size_t(result->size()), '\0');
  result->read(0, got.size(), got.data());
  EXPECT_TRUE(got == filterLines(shown, "кот"));
  EXPECT_LE(source->bytesRead() - walked, source->fileSize()) << "a page read more than once";
  EXPECT_EQ(source->cachedBytes(), cached);
  const std::int64_t after = source->bytesRead();
  EXPECT_TRUE(text.bytes(0, 600) == screen);
  EXPECT_EQ(source->bytesRead(), after) << "the screen was read again from the file";
}

TEST_F(FileSourceTest, CacheStaysWithinItsBoundOnEveryThread) {
  std::mt19937 rng(5);
  const std::string bytes = randomText(rng, kAlphabets[1], 30000);
  const std::string shown(reference(bytes, TextEncoding::Utf8).bytes);
  for (const std::size_t bound : {std::size_t(0), std::size_t(100), std::size_t(1000), std::size_t(5000)}) {
    FileSource::Options options;
    options.pageSize = 256;
    options.cacheBytes = bound;
    FileSource source(write(bytes), options);
    source.scanMore(-1);
    std::atomic<int> wrong{0}, over{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
      readers.emplace_back([&, t] {
        std::mt19937 own{unsigned(t)};
        std::uniform_int_distribution<std::size_t> at(0, shown.size() - 1), length(1, 2000);
        std::string got;
        for (int k = 0; k < 300; ++k) {
          const std::size_t from = at(own);
          got.resize(length(own));
          got.resize(source.read(std::int64_t(from), got.size(), got.data()));
          if (got != shown.substr(from, got.size()) || got.empty()) ++wrong;
          if (source.cachedBytes() > bound) ++over;
        }
      });
    }
    for (std::thread &reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0) << "bound " << bound;
    EXPECT_EQ(over.load(), 0) << "bound " << bound;
    if (bound < 256) {
      EXPECT_EQ(source.cachedBytes(), 0u);
    }
  }
}

TEST_F(FileSourceTest, ReadsWhileTheRestIsScanned) {
  std::mt19937 rng(9);
  const std::string bytes = randomText(rng, kAlphabets[2], 200000);
  const LoadedDocument doc = reference(bytes, TextEncoding::Utf8);
  FileSource::Options options;
  options.pageSize = 512;
  options.cacheBytes = 8192;
  options.batchBytes = 4096;
  FileSource source(write(bytes), options);
  source.scanMore(4096);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, batches{0};
  std::thread scanner([&] {
    source.scanAll(nullptr, [&] { ++batches; });
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 own{unsigned(t)};
      std::string got;
      while (!done) {
        const std::int64_t size = source.shownSize();
        if (size == 0) continue;
        const std::int64_t from = std::uniform_int_distribution<std::int64_t>(0, size - 1)(own);
        got.resize(1000);
        got.resize(source.read(from, got.size(), got.data()));
        if (got != doc.bytes.substr(std::size_t(from), got.size())) ++wrong;
      }
    });
  }
  scanner.join();
  for (std::thread &reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(batches.load(), 10);
  EXPECT_EQ(source.encoding(TextEncoding::Utf8), doc.encoding);
  EXPECT_SAME_BYTES(readAll(source, rng), doc.bytes);
}

TEST_F(FileSourceTest, CancelLeavesTheMapAsItWas) {
  std::mt19937 rng(3);
  const std::string bytes = "abc\r"s + randomText(rng, kAlphabets[2], 20000);
  FileSource::Options options;
  options.pageSize = 64;
  options.batchBytes = 1024;
  FileSource source(write(bytes), options);
  source.scanMore(4);
  const auto state = [&] {
    return std::tuple(source.scannedPages(), source.shownSize(), source.lineCount(), source.nonAscii(),
                      source.validUtf8());
  };
  const auto before = state();
  WorkControl stopped;
  stopped.requestStop();
  EXPECT_THROW(source.scanMore(-1, &stopped), WorkCancelled);
  EXPECT_EQ(state(), before);
  EXPECT_THROW(source.scanAll(&stopped), WorkCancelled);
  EXPECT_EQ(state(), before);
  // A stop between batches keeps the batches scanned before it.
  WorkControl control;
  EXPECT_THROW(source.scanAll(&control, [&] { control.requestStop(); }), WorkCancelled);
  EXPECT_EQ(source.scannedPages(), 1u + 1024 / 64);
  EXPECT_GT(control.share(), 0.0);
  EXPECT_LT(control.share(), 1.0);
  WorkControl rest;
  source.scanAll(&rest);
  EXPECT_EQ(rest.share(), 1.0);
  expectAsLoaded(source, bytes, rng);
}

// What another program does to the file, and whether the document can still be read.
struct Change {
  const char *name;
  std::function<void(const QString &path, const std::string &bytes)> make;
  bool noticed;  // false: the document reads on as it was
};

int openFile(const QString &path, int flags) { return ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC); }

void writeAll(int fd, const std::string &bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
}

// Sets the file's modification time a second on from what it was at open.
void laterTime(const QString &path, const struct timespec &open) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {open.tv_sec + 1, open.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

struct timespec timeOf(const QString &path) {
  struct stat st {};
  ::stat(QFile::encodeName(path).constData(), &st);
  return st.st_mtim;
}

TEST_F(FileSourceTest, ChangesOfTheFile) {
  const std::vector<Change> changes = {
      {"appended to",
       [](const QString &path, const std::string &) {
         const int fd = openFile(path, O_WRONLY | O_APPEND);
         writeAll(fd, "more\nlines\xFF\n");
         ::close(fd);
       },
       false},
      {"removed and made anew",
       [](const QString &path, const std::string &bytes) {
         const struct timespec open = timeOf(path);
         ::unlink(QFile::encodeName(path).constData());
         const int fd = openFile(path, O_WRONLY | O_CREAT | O_EXCL);
         writeAll(fd, std::string(bytes.size() / 2, 'x'));
         ::close(fd);
         laterTime(path, open);
       },
       false},
      {"cut short",
       [](const QString &path, const std::string &bytes) {
         ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), off_t(bytes.size() - 1)), 0);
       },
       true},
      {"written over, as long",
       [](const QString &path, const std::string &bytes) {
         const struct timespec open = timeOf(path);
         const int fd = openFile(path, O_WRONLY);
         writeAll(fd, std::string(bytes.size(), 'x'));
         ::close(fd);
         laterTime(path, open);
       },
       true},
      {"written over, longer",
       [](const QString &path, const std::string &bytes) {
         const struct timespec open = timeOf(path);
         const int fd = openFile(path, O_WRONLY | O_TRUNC);
         writeAll(fd, std::string(bytes.size() * 2, 'x'));
         ::close(fd);
         laterTime(path, open);
       },
       true},
  };
  const std::string bytes = "первая строка\nвторая\r" + std::string(3000, 'z') + "\r\nпоследняя";
  const std::string shown(reference(bytes, TextEncoding::Utf8).bytes);
  std::mt19937 rng(1);
  for (const bool watch : {true, false}) {
    for (const Change &change : changes) {
      SCOPED_TRACE(std::string(change.name) + (watch ? ", watched" : ", not watched"));
      const QString path = write(bytes);
      FileSource::Options options;
      options.pageSize = 64;
      options.watchFile = watch;
      FileSource source(path, options);
      source.scanMore(1000);
      char first[16];
      ASSERT_EQ(source.read(0, sizeof first, first), sizeof first);  // now in the cache
      change.make(path, bytes);
      if (!change.noticed) {
        source.scanMore(-1);
        EXPECT_SAME_BYTES(readAll(source, rng), shown);
        EXPECT_EQ(source.fileSize(), std::int64_t(bytes.size()));
        continue;
      }
      // Not even the page in the cache is given, and nothing is from then on.
      try {
        source.read(0, sizeof first, first);
        ADD_FAILURE() << "read on";
      } catch (const EFileChanged &e) {
        EXPECT_TRUE(e.Message().contains(QStringLiteral("изменён другой программой"))) << e.what();
        EXPECT_TRUE(e.Message().contains(fileErrorPath(path))) << e.what();
      }
      EXPECT_THROW(source.scanMore(-1), EFileChanged);
      EXPECT_THROW(source.read(0, 1, first), EFileChanged);
      EXPECT_THROW(source.shownPage(3), EFileChanged);
    }
  }
}

TEST_F(FileSourceTest, PagesWrittenOverUnseenAreNeverGiven) {
  // Another program writes over the middle and puts the file's time back: neither its size
  // nor its time tells, but the page read again is not the page scanned.
  const std::string bytes = std::string(500, 'a') + "\r\n" + std::string(500, 'b');
  for (const bool watch : {true, false}) {
    const QString path = write(bytes);
    FileSource::Options options;
    options.pageSize = 100;
    options.cacheBytes = 0;
    options.watchFile = watch;
    FileSource source(path, options);
    source.scanMore(-1);
    const struct timespec open = timeOf(path);
    const int fd = openFile(path, O_WRONLY);
    ASSERT_EQ(::pwrite(fd, "c", 1, 700), 1);
    ::close(fd);
    const struct timespec times[2] = {{0, UTIME_OMIT}, open};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    char got[100];
    EXPECT_EQ(source.read(0, sizeof got, got), sizeof got);  // a page as it was
    EXPECT_THROW(source.read(650, 100, got), EFileChanged);
    EXPECT_THROW(source.read(0, 1, got), EFileChanged);
  }
}

// Inside a LookOnce the file is looked at by the first read of the thread, and again once
// kLookAgainMs have passed; outside of one, on another thread, in a nested one and after it,
// every read looks; and a page read from the file inside one is still checked against its
// scan. The looks' clock stands still but for the case that lets the time pass, so that a
// thread kept from running between two reads does not let it pass in the others.
TEST_F(FileSourceTest, ALookOnceLooksAtTheFileAtItsFirstRead) {
  FileSource::freezeClockForTesting(true);
  const std::string bytes = std::string(300, 'a') + "\r\n" + std::string(300, 'b');
  struct Case {
    const char *name;
    // Reads page 0 (in the cache) after the file was cut, inside the first read's LookOnce
    // (held by the caller): whether that read is to raise.
    std::function<void(FileSource &)> readAfterTheCut;
    bool raises;
  };
  const auto readFirst = [](FileSource &source) {
    char got[10];
    source.read(0, sizeof got, got);
  };
  const std::vector<Case> cases = {
      {"in the same one", readFirst, false},
      {"in a nested one",
       [&](FileSource &source) {
         const FileSource::LookOnce inner;
         readFirst(source);
       },
       true},
      {"on another thread, outside of one",
       [&](FileSource &source) {
         std::exception_ptr error;
         std::thread([&] {
           try {
             readFirst(source);
           } catch (...) {
             error = std::current_exception();
           }
         }).join();
         if (error) std::rethrow_exception(error);
       },
       true},
      {"in the same one, once its time has passed",
       [&](FileSource &source) {
         FileSource::advanceClockForTesting(FileSource::kLookAgainMs);
         readFirst(source);
       },
       true},
      {"in the same one, just before its time has passed",
       [&](FileSource &source) {
         FileSource::advanceClockForTesting(FileSource::kLookAgainMs - 1);
         readFirst(source);
       },
       false},
  };
  for (const bool watch : {true, false}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (watch ? ", watched" : ", not watched"));
      const QString path = write(bytes);
      FileSource::Options options;
      options.pageSize = 100;
      options.watchFile = watch;
      FileSource source(path, options);
      source.scanMore(-1);
      {
        const FileSource::LookOnce once;
        readFirst(source);
        ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), off_t(bytes.size() - 1)), 0);
        if (c.raises)
          EXPECT_THROW(c.readAfterTheCut(source), EFileChanged);
        else
          EXPECT_NO_THROW(c.readAfterTheCut(source));
        // A page not read before comes from the file, which no longer holds all of it.
        char got[2];
        EXPECT_THROW(source.read(std::int64_t(bytes.size()) - 2, sizeof got, got), EFileChanged);
      }
      // After it, and in a new one, every read looks (and the change, once found, stays).
      char got[10];
      EXPECT_THROW(source.read(0, sizeof got, got), EFileChanged);
      const FileSource::LookOnce again;
      EXPECT_THROW(source.read(0, sizeof got, got), EFileChanged);
    }
  }
}

// Inside a LookOnce the thread keeps its last copy of a view across a seam: each view gives
// the bytes of its own original and range, the copy goes with the LookOnce, and a changed
// file is still found once kLookAgainMs have passed.
TEST_F(FileSourceTest, ViewsAcrossASeamInsideALookOnceGiveTheirOwnBytes) {
  const std::string a = std::string(150, 'a') + "\r\n" + std::string(150, 'A');
  const std::string b = std::string(150, 'b') + "\r\n" + std::string(150, 'B');
  FileSource::Options options;
  options.pageSize = 100;
  const QString pathA = write(a);
  auto sourceA = std::make_shared<FileSource>(pathA, options);
  auto sourceB = std::make_shared<FileSource>(write(b), options);
  sourceA->scanMore(-1);
  sourceB->scanMore(-1);
  const FileOriginal originalA(sourceA), originalB(sourceB);
  const std::size_t heldBefore = FileSource::heldBytesForTesting();
  const auto viewed = [](const FileOriginal &original, std::int64_t offset, std::size_t length) {
    const TextOriginal::View v = original.view(offset, length);
    return std::string(v.data, length);
  };
  {
    const FileSource::LookOnce once;
    const struct {
      const FileOriginal &original;
      const std::string &bytes;
      std::int64_t offset;
      std::size_t length;
    } views[] = {{originalA, a, 90, 20}, {originalA, a, 90, 20}, {originalB, b, 90, 20}, {originalA, a, 90, 20},
                 {originalA, a, 91, 20}, {originalA, a, 91, 30}, {originalB, b, 140, 70}};
    for (const auto &v : views) {
      SCOPED_TRACE(std::to_string(v.offset) + " + " + std::to_string(v.length));
      EXPECT_EQ(viewed(v.original, v.offset, v.length), v.bytes.substr(std::size_t(v.offset), v.length));
    }
    ASSERT_EQ(::truncate(QFile::encodeName(pathA).constData(), 10), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(FileSource::kLookAgainMs + 5));
    EXPECT_THROW(viewed(originalA, 140, 70), EFileChanged);
    EXPECT_EQ(viewed(originalB, 140, 70), b.substr(140, 70));
  }
  EXPECT_EQ(FileSource::heldBytesForTesting(), heldBefore + sourceA->cachedBytes() + sourceB->cachedBytes());
}

// A change made before a LookOnce begins is found by its first read, even where the thread
// read the file in an earlier one a moment before.
TEST_F(FileSourceTest, ALookOnceFindsAChangeMadeBeforeIt) {
  const std::string bytes = std::string(300, 'a') + "\r\n" + std::string(300, 'b');
  for (const bool watch : {true, false}) {
    SCOPED_TRACE(watch ? "watched" : "not watched");
    const QString path = write(bytes);
    FileSource::Options options;
    options.pageSize = 100;
    options.watchFile = watch;
    FileSource source(path, options);
    source.scanMore(-1);
    char got[10];
    {
      const FileSource::LookOnce before;
      EXPECT_EQ(source.read(0, sizeof got, got), sizeof got);
    }
    ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), 50), 0);
    const FileSource::LookOnce once;
    EXPECT_THROW(source.read(0, sizeof got, got), EFileChanged);
  }
}

}  // namespace

// A walk of a text kept on disk a window at a time gives the bytes the text holds, and
// holds no more of its pages than a window beside the cache's, however large the text; the
// save and the filter that walk it so give what the text in memory gives. (The bytes held
// all at once, as the runs of the whole text hold them, are the measure's check.)
TEST_F(FileSourceTest, AWalkAWindowAtATimeHoldsAWindowBesideTheCache) {
  std::mt19937 rng(11);
  std::string bytes;
  static const char *const words[] = {"кот", "скот", "котёл", "дом", "a", "€"};
  static const char *const breaks[] = {"\r\n", "\n", "\r"};
  while (bytes.size() < (std::size_t(3) << 20)) {
    for (std::uint32_t w = rng() % 9; w > 0; --w) bytes += std::string(words[rng() % 6]) + " ";
    bytes += std::to_string(rng() % 1000);
    bytes += breaks[rng() % 3];
  }
  const QString file = write(bytes);
  FileSource::Options options;
  options.pageSize = 4096;
  options.cacheBytes = 64 << 10;
  auto source = std::make_shared<FileSource>(file, options);
  source->scanAll();
  TextBuffer kept, loaded;
  const LoadedDocument doc = reference(bytes, TextEncoding::Utf8);
  kept.assign(std::make_shared<FileOriginal>(source), doc.encoding);
  loaded.assign(std::string(doc.bytes), doc.encoding);
  // Edits here and there, so that runs of edited blocks lie between those of the file.
  for (int edit = 0; edit < 40; ++edit) {
    const TextPos at = TextPos(rng() % std::uint32_t(loaded.size()));
    const TextPos to = std::min(loaded.size(), at + TextPos(rng() % 3000));
    const std::string piece = edit % 2 ? "кот \r\n" : "ж";
    loaded.replace(at, to, piece);
    kept.replace(at, to, piece);
  }
  const std::string text = loaded.bytes(0, loaded.size());
  ASSERT_TRUE(kept == text);
  const auto size = std::size_t(text.size());
  const std::size_t page = options.pageSize;
  {
    FileSource::resetPeakHeldBytesForTesting();
    const TextBuffer::Runs all = kept.heldRuns(0, kept.size());
    EXPECT_GE(FileSource::peakHeldBytesForTesting(), size / 2) << "the measure sees what runs hold";
  }
  const struct {
    std::size_t from, to, window;
  } walks[] = {
      {0, size, 64 << 10}, {0, size, 1}, {size / 3, size / 3 + 300000, 20000}, {size - 10, size, 4096}, {5, 5, 100},
  };
  for (const auto &w : walks) {
    SCOPED_TRACE("[" + std::to_string(w.from) + ", " + std::to_string(w.to) + ") by " + std::to_string(w.window));
    FileSource::resetPeakHeldBytesForTesting();
    std::string walked;
    int windows = 0;
    kept.forEachRunWindow(TextPos(w.from), TextPos(w.to), w.window, [&](const std::vector<std::string_view> &runs) {
      ++windows;
      std::size_t n = 0;
      for (const std::string_view run : runs) n += run.size();
      EXPECT_TRUE(n <= w.window || runs.size() == 1) << n << " bytes in " << runs.size() << " runs";
      for (const std::string_view run : runs) walked.append(run);
    });
    EXPECT_SAME_BYTES(walked, text.substr(w.from, w.to - w.from));
    EXPECT_EQ(windows == 0, w.from == w.to);
    // A window holds one run at least: a block, of twice the blocks' size at most.
    const std::size_t held = std::max<std::size_t>(w.window, 32 << 10) + 2 * page;
    EXPECT_LE(FileSource::peakHeldBytesForTesting(), options.cacheBytes + 2 * held);
  }

  // A save, walked as the program walks it.
  FileSource::resetPeakHeldBytesForTesting();
  const QString saved = dir_.filePath(QStringLiteral("saved.txt"));
  const std::size_t saveWindow = 128 << 10;
  writeTextFile(saved, TextPieces{kept.size(), [&](const auto &visit) {
                                    kept.forEachRunWindow(0, kept.size(), saveWindow, visit);
                                  }});
  EXPECT_LE(FileSource::peakHeldBytesForTesting(), options.cacheBytes + 2 * (saveWindow + 2 * page));
  QFile in(saved);
  ASSERT_TRUE(in.open(QIODevice::ReadOnly));
  EXPECT_SAME_BYTES(in.readAll().toStdString(), text);

  // The filter in pieces of whole lines, each read a window at a time, on every processor.
  for (const std::size_t pieceBytes : {std::size_t(50000), size / 3, size}) {
    SCOPED_TRACE("pieces of " + std::to_string(pieceBytes));
    std::vector<TextPos> starts{0};
    for (std::size_t at = pieceBytes; at < size; at += pieceBytes) {
      const TextPos start = kept.lineStartAtOrAfter(TextPos(at));
      ASSERT_TRUE(start == kept.size() || start == 0 || text[std::size_t(start) - 1] == '\n');
      if (start > starts.back() && start < kept.size()) starts.push_back(start);
    }
    starts.push_back(kept.size());
    const std::size_t filterWindow = 16 << 10;
    FileSource::resetPeakHeldBytesForTesting();
    std::string filtered = "held";
    appendFilteredPieces(
        starts.size() - 1, kept.size(),
        [&](std::size_t i, const auto &visit) { kept.forEachRunWindow(starts[i], starts[i + 1], filterWindow, visit); },
        "кот", filtered);
    EXPECT_SAME_BYTES(filtered, "held" + filterLines(text, "кот"));
    const std::size_t threads = std::max(1u, std::thread::hardware_concurrency()) + 1;
    EXPECT_LE(FileSource::peakHeldBytesForTesting(),
              options.cacheBytes + std::min(threads, starts.size()) * 2 * (filterWindow + 2 * page));
  }
}

// A source that takes the map of the bytes given instead of scanning its file has the map
// that the scan finds, page for page (line breaks cut by a seam, lone ones, UTF-8 sequences
// cut by a seam, a byte that is not UTF-8, a last page a byte or two past a seam), and reads
// the same bytes as shown, without having read the file to map it; every page read is still
// checked, so a file that is not the bytes given is never read as if it were. A map of other
// bytes, of another size of page, or for a source already scanned is refused.
TEST_F(FileSourceTest, ASourceThatTakesTheMapOfTheBytesWrittenIsTheScannedOne) {
  std::mt19937 rng(29);
  const std::size_t page = 64;
  const std::string cyrillic = "\xD0\xBA\xD0\xBE\xD1\x82";  // «кот»
  const auto repeat = [](const std::string &piece, std::size_t size) {
    std::string text;
    while (text.size() < size) text += piece;
    text.resize(size);
    return text;
  };
  const struct {
    const char *what;
    std::string bytes;
  } texts[] = {
      {"random bytes", testbytes::randomBytes(rng, 5000)},
      {"CR LF cut by every seam", repeat(std::string(63, 'a') + "\r\n", 2000)},
      {"lone CRs and LFs at the seams",
       repeat(std::string(63, 'b') + "\r", 700) + repeat(std::string(63, 'c') + "\n", 700)},
      {"UTF-8 sequences cut by seams", repeat(cyrillic + " x\r\n", 3000)},
      {"sequences of two and three bytes cut at every byte by seams", repeat("x" + cyrillic + "\xE2\x82\xAC\n", 3000)},
      {"a byte that is not UTF-8 in the last page", repeat(cyrillic + "\r\n", 1000) + "\xFF" + cyrillic},
      {"nothing", ""},
      {"less than a page", "кот\r\n"},
      {"a page", std::string(page, 'd')},
      {"a page and a byte", std::string(page, 'e') + "\n"},
      {"a page and two bytes", repeat(cyrillic, page + 2)},
      {"a page and three bytes", std::string(page - 1, 'f') + "\r\n\r\n"},
      {"two pages", repeat(cyrillic + "\r\n", 2 * page)},
  };
  FileSource::Options options;
  options.pageSize = page;
  // The bytes given in pieces of any size, one after another; or in stretches of whole pages
  // (the last one's perhaps not), each mapped apart from the byte before it and the three
  // after it, and joined in order.
  std::uniform_int_distribution<std::size_t> piece(0, 150), pagesInStretch(1, 4);
  const auto addInPieces = [&](PageFingerprints &prints, std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t n = std::min(piece(rng), bytes.size() - at);
      prints.add(bytes.substr(at, n));
      at += n;
    }
  };
  const auto inStretches = [&](std::string_view bytes) {
    PageFingerprints prints(page);
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t n = std::min(page * pagesInStretch(rng), bytes.size() - at);
      PageFingerprints part(std::int64_t(at), at > 0 ? bytes[at - 1] : '\0', page);
      addInPieces(part, bytes.substr(at, n));
      part.close(bytes.substr(at + n, 3));
      prints.append(part);
      at += n;
    }
    return prints;
  };
  for (const auto &t : texts)
    for (const bool stretched : {false, true}) {
      SCOPED_TRACE(t.what);
      SCOPED_TRACE(stretched ? "in stretches" : "in pieces");
      const QString file = write(t.bytes);
      FileSource scanned(file, options);
      scanned.scanAll();
      PageFingerprints prints(page);
      if (stretched)
        prints = inStretches(t.bytes);
      else
        addInPieces(prints, t.bytes);
      ASSERT_TRUE(prints.match(scanned));
      FileSource adopted(file, options);
      ASSERT_TRUE(adopted.adopt(prints));
      EXPECT_EQ(adopted.bytesRead(), 0) << "mapped without reading the file";
      ASSERT_TRUE(adopted.complete());
      for (std::size_t i = 0; i < scanned.pageCount(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i));
        const FilePage a = adopted.page(i), b = scanned.page(i);
        EXPECT_EQ(std::tie(a.fileOffset, a.length, a.shownOffset, a.shownLength, a.breaksBefore, a.breaks, a.nonAscii,
                           a.validUtf8),
                  std::tie(b.fileOffset, b.length, b.shownOffset, b.shownLength, b.breaksBefore, b.breaks, b.nonAscii,
                           b.validUtf8));
        EXPECT_EQ(adopted.pageFingerprint(i), scanned.pageFingerprint(i));
      }
      EXPECT_EQ(adopted.shownSize(), scanned.shownSize());
      EXPECT_EQ(adopted.lineCount(), scanned.lineCount());
      EXPECT_EQ(adopted.encoding(TextEncoding::Windows1251), scanned.encoding(TextEncoding::Windows1251));
      std::string a(std::size_t(adopted.shownSize()), '\0'), b(std::size_t(scanned.shownSize()), '\0');
      EXPECT_EQ(adopted.read(0, a.size(), a.data()), a.size());
      EXPECT_EQ(scanned.read(0, b.size(), b.data()), b.size());
      EXPECT_TRUE(a == b);
      if (!t.bytes.empty()) {
        EXPECT_FALSE(adopted.adopt(prints)) << "a source mapped already";
      }
    }

  const std::string bytes = testbytes::randomBytes(rng, 1000);
  PageFingerprints prints(page);
  prints.add(bytes);
  const struct {
    const char *what;
    std::string file;
    std::size_t pageSize;
    bool scanFirst;
  } refused[] = {
      {"a byte more", bytes + "x", page, false},
      {"a byte less", bytes.substr(1), page, false},
      {"pages of another size", bytes, 2 * page, false},
      {"a source scanned already", bytes, page, true},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(r.what);
    options.pageSize = r.pageSize;
    FileSource source(write(r.file), options);
    if (r.scanFirst) source.scanMore(1);
    EXPECT_FALSE(source.adopt(prints));
  }

  // A stretch joins only the bytes it follows, from a page's seam, once closed.
  const std::string_view some(bytes);
  const auto closedPart = [&](std::size_t at, std::size_t n) {
    PageFingerprints part(std::int64_t(at), at > 0 ? some[at - 1] : '\0', page);
    part.add(some.substr(at, n));
    part.close(some.substr(at + n, 3));
    return part;
  };
  const struct {
    const char *what;
    std::size_t before;  // the bytes given first (in one stretch)
    std::function<PageFingerprints()> part;
  } misjoined[] = {
      {"a stretch not closed", page,
       [&] {
         PageFingerprints part(std::int64_t(page), some[page - 1], page);
         part.add(some.substr(page, page));
         return part;
       }},
      {"a stretch that starts a page later", page, [&] { return closedPart(2 * page, page); }},
      {"a stretch that starts a page earlier", 2 * page, [&] { return closedPart(page, page); }},
      {"bytes before that end inside a page", page + 1, [&] { return closedPart(page + 1 - 1, page); }},
      {"a stretch of pages of another size", page,
       [&] {
         PageFingerprints part(std::int64_t(2 * page), some[2 * page - 1], 2 * page);
         part.add(some.substr(2 * page, page));
         part.close({});
         return part;
       }},
  };
  for (const auto &m : misjoined) {
    SCOPED_TRACE(m.what);
    PageFingerprints joined(page);
    joined.append(closedPart(0, m.before));
    EXPECT_THROW(joined.append(m.part()), std::invalid_argument);
  }
  EXPECT_THROW(PageFingerprints(std::int64_t(page + 1), 'x', page), std::invalid_argument);
  PageFingerprints closed = closedPart(0, page);
  EXPECT_THROW(closed.add("x"), std::invalid_argument);

  // A file that is not the bytes given, by a byte of its fifth page: the pages before read as
  // ever, the fifth is never given.
  options.pageSize = page;
  std::string other = bytes;
  other[4 * page + 7] ^= 1;
  FileSource source(write(other), options);
  ASSERT_TRUE(source.adopt(prints));
  std::string out(page, '\0');
  EXPECT_EQ(source.read(source.page(3).shownOffset, 10, out.data()), 10u);
  EXPECT_THROW(source.read(source.page(4).shownOffset, 10, out.data()), EFileChanged);
}

// The fingerprints of bytes given in pieces of any size are those the scan of a file holding
// them finds; a file that differs by a byte anywhere, or is a byte longer or shorter, or is
// cut into other pages, does not match.
TEST_F(FileSourceTest, PageFingerprintsOfBytesGivenMatchTheFileHoldingThem) {
  std::mt19937 rng(17);
  const std::string bytes = testbytes::randomBytes(rng, 10000);
  FileSource::Options options;
  options.pageSize = 1024;
  const struct {
    const char *what;
    std::string file;
    std::size_t pageSize;
    bool matches;
  } cases[] = {
      {"the same bytes", bytes, 1024, true},
      {"a byte changed in the middle", bytes.substr(0, 5000) + char(bytes[5000] ^ 1) + bytes.substr(5001), 1024, false},
      {"the last byte changed", bytes.substr(0, 9999) + char(bytes[9999] ^ 1), 1024, false},
      {"a byte more", bytes + "x", 1024, false},
      {"a byte less", bytes.substr(0, 9999), 1024, false},
      {"pages of another size", bytes, 2048, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    options.pageSize = c.pageSize;
    FileSource source(write(c.file), options);
    source.scanAll();
    PageFingerprints prints(1024);
    prints.add("left over from before");
    prints.clear();
    std::uniform_int_distribution<std::size_t> piece(0, 3000);
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t n = std::min(piece(rng), bytes.size() - at);
      prints.add(std::string_view(bytes).substr(at, n));
      at += n;
    }
    EXPECT_EQ(prints.match(source), c.matches);
  }
}
