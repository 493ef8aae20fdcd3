#include "corpus.h"

#include <array>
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

std::string russianText(std::size_t lines, std::size_t bytes, std::uint64_t seed) {
  std::array<std::string, kWords.size()> words;
  for (std::size_t i = 0; i < kWords.size(); ++i) words[i] = cp1251(kWords[i]);
  Random random{seed};
  std::string text;
  text.reserve(lines ? lines * 34 : bytes + 64);
  for (std::size_t line = 0; lines ? line < lines : text.size() < bytes; ++line) {
    const std::size_t count = random.below(15);
    for (std::size_t w = 0; w < count; ++w) {
      if (w) text += ' ';
      text += words[random.below(words.size())];
    }
    text += "\r\n";
  }
  return text;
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
