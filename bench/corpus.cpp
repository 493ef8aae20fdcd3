#include "corpus.h"

#include <array>
#include <cstdio>
#include <string_view>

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
  std::size_t below(std::size_t n) { return std::size_t(next() % n); }
};

}  // namespace

std::string cp1251(const char *utf8) { return codec::utf8ToCp1251(utf8); }

// The lines of russianText, one after another.
class RussianLines {
 public:
  explicit RussianLines(std::uint64_t seed) : random_{seed} {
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
    const bool last = written + piece.size() + line.size() > maxBytes;
    if (!last) piece += line;
    if (last || piece.size() >= kPiece) {
      ok &= std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
      written += piece.size();
      piece.clear();
    }
    if (last || !ok) break;
  }
  ok &= std::fclose(out) == 0;
  return ok ? written : 0;
}

std::string repeatedLines(const std::string &unit, std::size_t repeat, std::size_t bytes) {
  std::string line;
  line.reserve(unit.size() * repeat + 2);
  for (std::size_t i = 0; i < repeat; ++i) line += unit;
  line += "\r\n";
  std::string text;
  text.reserve(bytes + line.size());
  while (text.size() < bytes) text += line;
  return text;
}

}  // namespace corpus
