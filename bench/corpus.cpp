/*
 * Builds benchmark text from seeded pseudo-random word choices, so equal arguments give equal
 * bytes. One generator of CR LF lines feeds both the text in memory and the file written in 16 MiB
 * pieces, so for one seed they hold the same sequence of lines. The mixed UTF-8 text comes in
 * fixed-size pieces, each seeding its own generator from its index, which lets writer threads make
 * them in any order and put them at fixed offsets. Those threads share a piece counter, one
 * descriptor and the first error.
 */
#include "corpus.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/codec.h"

namespace corpus {
namespace {

// Everyday words; lines average about 33.5 bytes, so 2,000,000 lines make about 67 MB.
constexpr std::array<const char *, 48> kWords = {
    "кот", "скот", "котёл", "и",    "в",    "вечер", "на",   "он",   "она",    "утром", "они",    "окно",
    "лес", "сад",  "мир",   "день", "ночь", "вода",  "река", "поле", "дорога", "снег",  "берег",  "был",
    "шёл", "спал", "ждал",  "жил",  "знал", "могла", "где",  "там",  "тогда",  "уже",   "ещё",    "так",
    "как", "что",  "когда", "все",  "его",  "через", "под",  "над",  "за",     "после", "сказал", "видел",
};

// SplitMix64: small, fast and the same everywhere.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1, so below(15) is at most 14; n must not be 0.
  std::size_t below(std::size_t n) { return std::size_t(next() % n); }
};

}  // namespace

std::string cp1251(const char *utf8) { return codec::utf8ToCp1251(utf8); }

// The lines of russianText, one after another.
class RussianLines {
 public:
  explicit RussianLines(std::uint64_t seed) : random_{seed} {
    // Converted once here, so that appending a word is a plain copy of bytes.
    for (std::size_t i = 0; i < kWords.size(); ++i) words_[i] = cp1251(kWords[i]);
  }
  // Appends the next line, its CR LF included.
  void appendTo(std::string &text) {
    const std::size_t count = random_.below(15);
    for (std::size_t w = 0; w < count; ++w) {
      if (w) text += ' ';
      text += words_[random_.below(words_.size())];
    }
    text += "\r\n";
  }

 private:
  std::array<std::string, kWords.size()> words_;
  Random random_;
};

std::string russianText(std::size_t lines, std::size_t bytes, std::uint64_t seed) {
  RussianLines source(seed);
  std::string text;
  // 34 is the average line rounded up, which keeps reallocation of a large text rare.
  text.reserve(lines ? lines * 34 : bytes + 64);
  for (std::size_t line = 0; lines ? line < lines : text.size() < bytes; ++line) source.appendTo(text);
  return text;
}

std::uint64_t writeRussianFile(const std::string &path, std::uint64_t maxBytes, std::uint64_t seed) {
  std::FILE *out = std::fopen(path.c_str(), "wb");
  if (!out) return 0;
  RussianLines source(seed);
  constexpr std::size_t kPiece = std::size_t(16) << 20;
  std::string piece, line;
  piece.reserve(kPiece + 256);
  std::uint64_t written = 0;
  bool ok = true;
  for (;;) {
    line.clear();
    source.appendTo(line);
    // Counts the bytes on disk, those waiting in piece and the new line; a line that would pass
    // maxBytes is dropped whole, and what waits is still written below.
    const bool last = written + piece.size() + line.size() > maxBytes;
    if (!last) piece += line;
    if (last || piece.size() >= kPiece) {
      ok &= std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
      written += piece.size();
      piece.clear();
    }
    if (last || !ok) break;
  }
  // fclose writes out what stdio still buffers, so its failure also makes the result 0.
  ok &= std::fclose(out) == 0;
  return ok ? written : 0;
}

namespace {

// Words of a log or an export: Russian, English, numbers and paths; none holds kMixedWord.
constexpr std::array<const char *, 40> kMixedWords = {
    "кот",    "скот",  "котёл",  "вечер",    "окно",  "дорога", "берег",  "сказал", "город", "заказ",
    "оплата", "склад", "ошибка", "запрос",   "ответ", "клиент", "Москва", "Иванов", "товар", "статус",
    "error",  "value", "id",     "2026",     "GET",   "/index", "ok",     "user",   "200",   "INFO",
    "WARN",   "order", "item",   "12:04:55", "null",  "true",   "0.75",   "price",  "name",  "https://example.org/a",
};

}  // namespace

std::string mixedPiece(std::uint64_t index) {
  // Built on the first call; initialization of a local static is thread-safe, which matters
  // because writer threads call this at once.
  static const std::array<std::string_view, kMixedWords.size()> words = [] {
    std::array<std::string_view, kMixedWords.size()> views;
    for (std::size_t i = 0; i < views.size(); ++i) views[i] = kMixedWords[i];
    return views;
  }();
  const std::string_view marker = kMixedWord;
  // The seed depends on index alone, so a piece needs nothing from the ones before it.
  Random random{0x6B7661726E656C00ULL ^ (index * 0x9E3779B97F4A7C15ULL)};
  std::string text(kMixedPiece, 'x');
  char *out = text.data();
  std::size_t at = 0;
  const auto put = [&](std::string_view word) {
    std::memcpy(out + at, word.data(), word.size());
    at += word.size();
  };
  // The longest line: 14 words and the marker word, each at most 21 bytes and a space.
  constexpr std::size_t kLongestLine = 15 * 22 + 1;
  // Stops while a longest line still fits, so put needs no bounds check and at least one byte is
  // left for the closing LF.
  for (std::uint64_t line = 0; at + kLongestLine < kMixedPiece; ++line) {
    const std::uint64_t draw = random.next();
    const std::size_t count = std::size_t(draw % 15);
    // The marker word at a place of its own among the line's words, every tenth line.
    const std::size_t place = line % 10 == 0 ? std::size_t((draw >> 32) % (count + 1)) : count + 1;
    // Runs to count inclusive so that the marker can also follow the last word. With count 2 and
    // place 1 the line is word, marker, word; a place of count + 1 is never reached.
    for (std::size_t w = 0; w <= count; ++w) {
      if (w == place) {
        if (w) out[at++] = ' ';
        put(marker);
      }
      if (w == count) break;
      if (w || place == 0) out[at++] = ' ';
      put(words[random.below(words.size())]);
    }
    out[at++] = '\n';
  }
  // The last line fills the piece: Latin words of four letters (the x the text was made of).
  for (std::size_t k = at + 4; k + 1 < kMixedPiece; k += 5) out[k] = ' ';
  out[kMixedPiece - 1] = '\n';
  return text;
}

std::string writeMixedFile(const std::string &path, std::uint64_t pieces, unsigned writers) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot create " + path + ": " + std::strerror(errno);
  std::atomic<std::uint64_t> next{0};
  std::mutex failedLock;
  std::string failed;
  auto write = [&] {
    // Each fetch_add hands out an index once, so no two threads write the same piece.
    for (std::uint64_t index; (index = next.fetch_add(1)) < pieces;) {
      const std::string piece = mixedPiece(index);
      const off_t at = off_t(index * kMixedPiece);
      for (std::size_t done = 0; done < piece.size();) {
        // pwrite takes its own offset, so the threads share fd without sharing a file position; a
        // short write goes on from done.
        const ssize_t n = ::pwrite(fd, piece.data() + done, piece.size() - done, at + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          const std::lock_guard lock(failedLock);
          if (failed.empty()) failed = "cannot write " + path + ": " + std::strerror(n < 0 ? errno : ENOSPC);
          // Makes the other threads stop once they finish the piece in hand.
          next = pieces;
          return;
        }
        done += std::size_t(n);
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(1u, writers); ++t) threads.emplace_back(write);
  // After the joins no thread touches failed, so it is read without the lock.
  for (std::thread &t : threads) t.join();
  if (failed.empty() && ::fdatasync(fd) != 0) failed = "cannot flush " + path + ": " + std::strerror(errno);
  if (::close(fd) != 0 && failed.empty()) failed = "cannot close " + path + ": " + std::strerror(errno);
  return failed;
}

std::string repeatedLines(const std::string &unit, std::size_t repeat, std::size_t bytes) {
  std::string line;
  line.reserve(unit.size() * repeat + 2);
  for (std::size_t i = 0; i < repeat; ++i) line += unit;
  line += "\r\n";
  std::string text;
  // The text passes bytes by less than one line: unit "a", repeat 3 and bytes 12 give three lines
  // of 5, 15 bytes.
  text.reserve(bytes + line.size());
  while (text.size() < bytes) text += line;
  return text;
}

}  // namespace corpus
