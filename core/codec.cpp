#include "core/codec.h"

#include <array>
#include <cstring>

#include "core/utf8block.h"

namespace codec {
namespace {

// Windows-1251, bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F.
constexpr char16_t kHighHalf[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

// The Windows-1251 byte of every character below U+0800 (a one- or two-byte UTF-8
// sequence), or -1 when the code page lacks it.
constexpr std::array<std::int16_t, 0x800> makeTwoByteTable() {
  std::array<std::int16_t, 0x800> table{};
  for (auto &entry : table) entry = -1;
  for (int b = 0; b < 256; ++b) {
    const char32_t c = b < 0x80 ? char32_t(b) : b < 0xC0 ? char32_t(kHighHalf[b - 0x80]) : char32_t(0x0410 + b - 0xC0);
    if (c < 0x800) table[c] = std::int16_t(b);
  }
  return table;
}

constexpr std::array<std::int16_t, 0x800> kFromTwoByte = makeTwoByteTable();

// The byte of the character that an ASCII byte b0, or a well-formed two-byte sequence
// b0 b1, stands for, or replacement; without branches, which mixed text would mispredict.
inline char fromOneOrTwo(unsigned b0, unsigned b1, unsigned char replacement) {
  const unsigned lead = 0u - (b0 >> 7);  // all ones for the lead of a sequence
  const unsigned index = (b0 & ~lead) | ((((b0 & 0x1F) << 6) | (b1 & 0x3F)) & lead);
  const auto b = unsigned(int(kFromTwoByte[index]));
  const unsigned missing = 0u - (b >> 31);
  return char((b & ~missing) | (replacement & missing));
}

// Decodes one UTF-8 sequence at p (p < end); returns the code point and advances p,
// or returns -1 and advances p by one byte for a malformed sequence.
long decodeOne(const unsigned char *&p, const unsigned char *end) {
  char32_t c;
  const int length = utf8Sequence(p, end, c);
  if (length == 0) {
    ++p;
    return -1;
  }
  p += length;
  return long(c);
}

bool asciiWord(const unsigned char *p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ULL) == 0;
}

}  // namespace

char32_t cp1251ToUnicode(unsigned char b) {
  if (b < 0x80) return b;
  if (b < 0xC0) return kHighHalf[b - 0x80];
  return 0x0410 + (b - 0xC0);
}

int unicodeToCp1251(char32_t c) {
  if (c < 0x800) return kFromTwoByte[c];
  // The rest are punctuation and signs from U+2013 to U+2122.
  if (c < 0x2013 || c > 0x2122) return -1;
  for (int i = 0; i < 64; ++i)
    if (kHighHalf[i] == c) return 0x80 + i;
  return -1;
}

std::string utf8ToCp1251(std::string_view in, char replacement) {
  // Every character becomes one byte, so well-formed text needs one byte per lead byte;
  // a malformed sequence becomes one byte per byte it spans, for which the result grows.
  std::size_t leads = 0;
  for (const char ch : in) leads += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  // Eight bytes to spare, so each step below may write up to eight.
  std::string out(leads + 8, '\0');
  char *o = out.data();
  const auto *p = reinterpret_cast<const unsigned char *>(in.data());
  const auto *end = p + in.size();
  while (p < end) {
    if (out.data() + out.size() - o < 8) {
      const std::size_t used = std::size_t(o - out.data());
      out.resize(used + std::size_t(end - p) + 8);
      o = out.data() + used;
    }
    const char *room = out.data() + out.size() - 8;
    while (end - p >= 8 && o <= room && asciiWord(p)) {
      std::memcpy(o, p, 8);
      o += 8;
      p += 8;
    }
#if defined(__SSE2__)
    // Sixteen bytes at a time while they hold only ASCII and well-formed two-byte
    // sequences (Cyrillic among them): the lead bytes are found at once, and each gives
    // its character's byte by table.
    while (end - p >= 17 && o + 16 <= room + 8) {
      const Utf8Block block(p);
      if (block.high == 0) {
        std::memcpy(o, p, 16);
        o += 16;
        p += 16;
        continue;
      }
      if (!block.asciiOrTwoByte(0)) break;
      // A lead in the last place has its continuation in the next block.
      const unsigned take = block.carryOut() ? 15 : 16;
      unsigned starts = ~block.cont & ((1u << take) - 1);
      while (starts) {
        const unsigned i = unsigned(__builtin_ctz(starts));
        starts &= starts - 1;
        *o++ = fromOneOrTwo(p[i], p[i + 1], static_cast<unsigned char>(replacement));
      }
      p += take;
    }
#endif
    // ASCII and two-byte sequences (Cyrillic among them), by table and without a branch
    // on which of the two it is; anything else goes the long way.
    while (end - p >= 2 && o <= room) {
      const unsigned b0 = p[0], b1 = p[1];
      const bool ascii = b0 < 0x80;
      const bool twoByte = b0 - 0xC2 <= 0xDF - 0xC2 && (b1 & 0xC0) == 0x80;
      if (!(ascii || twoByte)) break;
      *o++ = fromOneOrTwo(b0, b1, static_cast<unsigned char>(replacement));
      p += ascii ? 1 : 2;
    }
    if (p == end || o > room) continue;
    if (*p < 0x80) {
      *o++ = char(*p++);
      continue;
    }
    const long c = decodeOne(p, end);
    const int b = c < 0 ? -1 : unicodeToCp1251(char32_t(c));
    *o++ = b < 0 ? replacement : char(b);
  }
  out.resize(std::size_t(o - out.data()));
  return out;
}

bool isValidUtf8(std::string_view bytes) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  const auto *end = p + bytes.size();
  while (p < end) {
    while (end - p >= 8 && asciiWord(p)) p += 8;
#if defined(__SSE2__)
    // Sixteen bytes at a time while they hold only ASCII and two-byte sequences (Cyrillic
    // among them): each continuation byte right after a lead, each lead before one. No
    // step depends on where a character ends: carry says that the sixteen start with the
    // continuation of the lead that ended the sixteen before.
    unsigned carry = 0;
    while (end - p >= 16) {
      const Utf8Block block(p);
      if (!block.asciiOrTwoByte(carry)) break;
      carry = block.carryOut();
      p += 16;
    }
    if (carry) --p;  // back to the lead whose continuation was not looked at yet
#endif
    if (p == end) break;
    if (decodeOne(p, end) < 0) return false;
  }
  return true;
}

bool hasNonAscii(std::string_view bytes) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  const auto *end = p + bytes.size();
  while (end - p >= 8) {
    if (!asciiWord(p)) return true;
    p += 8;
  }
  for (; p < end; ++p)
    if (*p >= 0x80) return true;
  return false;
}

}  // namespace codec
