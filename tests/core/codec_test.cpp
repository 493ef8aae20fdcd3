// The Windows-1251 tables, checked against the C library's iconv, and the UTF-8 checks.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/codec.h"
#include "testbytes.h"

using namespace std::string_literals;

namespace {

// The character of a one-character UTF-32LE string.
char32_t fromUtf32(const std::string &s) {
  char32_t c = 0;
  // The bytes are little-endian, so the loop runs from the last to the first. The cast keeps a
  // byte from 0x80 up from being sign-extended over the bits already gathered. The string must
  // hold at least four bytes.
  for (int i = 3; i >= 0; --i) c = (c << 8) | static_cast<unsigned char>(s[std::size_t(i)]);
  return c;
}

// The inverse of fromUtf32, lowest byte first: U+0416 becomes 16 04 00 00.
std::string utf32Of(char32_t c) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += char((c >> (8 * i)) & 0xFF);
  return s;
}

TEST(Codec, EveryByteHasItsOwnCharacterAndBack) {
  std::set<char32_t> seen;
  for (int b = 0; b < 256; ++b) {
    const char32_t c = codec::cp1251ToUnicode(static_cast<unsigned char>(b));
    // No two bytes may share a character, or the way back could restore only one of them.
    EXPECT_TRUE(seen.insert(c).second) << "byte " << b << " shares its character";
    EXPECT_EQ(codec::unicodeToCp1251(c), b) << "byte " << b;
  }
  // The code page leaves 0x98 undefined. It maps to U+0098 and back, so that a text with this byte
  // still survives the round trip.
  EXPECT_EQ(codec::cp1251ToUnicode(0x98), char32_t(0x98));
  EXPECT_EQ(codec::unicodeToCp1251(0x98), 0x98);
}

TEST(Codec, TableAgreesWithIconvForEveryDefinedByte) {
  std::vector<int> undefined;
  for (int b = 0; b < 256; ++b) {
    const auto converted = testbytes::iconvConvert("UTF-32LE", "CP1251", std::string(1, char(b)));
    // Refused bytes are collected, not just skipped, so that an iconv refusing more than 0x98
    // fails the test instead of shrinking it.
    if (!converted) {
      undefined.push_back(b);
      continue;
    }
    // An assertion that ends the test, because fromUtf32 reads four bytes without checking.
    ASSERT_EQ(converted->size(), 4u);
    EXPECT_EQ(codec::cp1251ToUnicode(static_cast<unsigned char>(b)), fromUtf32(*converted)) << "byte " << b;
  }
  // The comparison covered every byte the code page defines.
  EXPECT_EQ(undefined, std::vector<int>{0x98});
}

// The reverse table, for every character of the Basic Multilingual Plane and a few beyond.
TEST(Codec, ReverseTableAgreesWithIconv) {
  std::vector<char32_t> chars;
  // Surrogates are left out, since they are not characters and UTF-32 may not hold them.
  for (char32_t c = 0; c < 0x10000; ++c)
    if (c < 0xD800 || c > 0xDFFF) chars.push_back(c);
  for (char32_t c : {char32_t(0x10000), char32_t(0x1F600), char32_t(0x10FFFF)}) chars.push_back(c);
  for (char32_t c : chars) {
    const auto converted = testbytes::iconvConvert("CP1251", "UTF-32LE", utf32Of(c));
    // U+0098 is settled before iconv's answer is used, as iconv has no byte for it. Otherwise the
    // expected value is the byte as 0 to 255 (the cast keeps 0xCA at 202, not -54), or -1 where
    // the code page lacks the character.
    const int expected = c == 0x98 ? 0x98 : converted ? static_cast<unsigned char>((*converted)[0]) : -1;
    if (codec::unicodeToCp1251(c) != expected) {
      ADD_FAILURE() << "U+" << std::hex << unsigned(c) << ": " << codec::unicodeToCp1251(c) << " instead of "
                    << expected;
    }
  }
  // Past the last code point the answer must still be -1.
  EXPECT_EQ(codec::unicodeToCp1251(0x110000), -1);
}

// Every byte but 0x98, as iconv writes its character in UTF-8, in one text (so the long
// steps take it too), back to the byte.
TEST(Codec, Utf8ToCp1251AgreesWithIconv) {
  std::string bytes, utf8;
  // The second round puts ASCII after the upper half, so the text passes from ASCII to longer
  // sequences and back.
  for (int rep = 0; rep < 2; ++rep)
    for (int b = 0; b < 256; ++b) {
      // iconv refuses this byte, and value() on the empty result would throw.
      if (b == 0x98) continue;
      bytes += char(b);
      utf8 += testbytes::iconvConvert("UTF-8", "CP1251", std::string(1, char(b))).value();
    }
  EXPECT_EQ(codec::utf8ToCp1251(utf8), bytes);
  EXPECT_EQ(codec::utf8ToCp1251("Привет, мир! Ёё №5"), testbytes::cp1251("Привет, мир! Ёё №5"));
}

// Random bytes with runs of ASCII of every length, so the eight-byte and sixteen-byte steps
// start and stop at every offset: their characters, as UTF-8 made one by one by the table,
// convert back to the same bytes.
TEST(Codec, Utf8ToCp1251OfRandomTextAgreesWithTheTable) {
  // A fixed seed, so that a failure comes back on the next run.
  std::mt19937 rng(866);
  std::uniform_int_distribution<int> runLength(0, 20);
  std::uniform_int_distribution<int> asciiByte(0, 127);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    for (int part = 0; part < 6; ++part) {
      for (int i = runLength(rng); i > 0; --i) bytes += char(asciiByte(rng));
      // The same range divided by four gives 0 to 5 bytes of any value between the ASCII runs,
      // 0x98 among them, as the table gives that byte a character too.
      bytes += testbytes::randomBytes(rng, std::size_t(runLength(rng)) / 4);
    }
    std::string utf8;
    for (char b : bytes) utf8 += testbytes::utf8Of(codec::cp1251ToUnicode(static_cast<unsigned char>(b)));
    ASSERT_EQ(codec::utf8ToCp1251(utf8), bytes) << ::testing::PrintToString(bytes);
    ASSERT_TRUE(codec::isValidUtf8(utf8));
  }
}

TEST(Codec, CharactersTheCodePageLacksBecomeTheReplacement) {
  EXPECT_EQ(codec::utf8ToCp1251("€"), "\x88");
  EXPECT_EQ(codec::utf8ToCp1251("\xC2\x98"), "\x98");
  EXPECT_EQ(codec::utf8ToCp1251("aäb"), "a?b");
  EXPECT_EQ(codec::utf8ToCp1251("日本"), "??");
  // One replacement for each character, not for each byte: the four bytes of the emoji become a
  // single '?'.
  EXPECT_EQ(codec::utf8ToCp1251("к😀т"), "\xEA?\xF2");
  EXPECT_EQ(codec::utf8ToCp1251("\xC2\x80"), "?");  // U+0080, a control the code page lacks
  // The lead byte D0 also begins letters the code page has, such as D0 81 (Ё, U+0401), so the lead
  // alone cannot decide.
  EXPECT_EQ(codec::utf8ToCp1251("\xD0\x80"), "?");  // U+0400, Ѐ
  EXPECT_EQ(codec::utf8ToCp1251("\xD1\x90"), "?");  // U+0450, ѐ
  EXPECT_EQ(codec::utf8ToCp1251("aäb", '*'), "a*b");
  for (char32_t c = 0x80; c < 0xA0; ++c) {
    // U+0098 is the one character of this range that converts, to byte 0x98.
    if (c == 0x98) continue;
    EXPECT_EQ(codec::utf8ToCp1251(testbytes::utf8Of(c)), "?") << std::hex << unsigned(c);
  }
}

TEST(Codec, MalformedUtf8BecomesTheReplacement) {
  EXPECT_EQ(codec::utf8ToCp1251("а\xFFб"), "\xE0?\xE1");
  // A sequence cut off by the end of the text still leaves a replacement.
  EXPECT_EQ(codec::utf8ToCp1251("кот\xD0"), "\xEA\xEE\xF2?");
  EXPECT_EQ(codec::utf8ToCp1251("\x80"), "?");
  const std::string surrogate = codec::utf8ToCp1251("a\xED\xA0\x80z");
  EXPECT_EQ(surrogate.front(), 'a');
  EXPECT_EQ(surrogate.back(), 'z');
  EXPECT_EQ(surrogate.find_first_not_of("?", 1), surrogate.size() - 1);
  EXPECT_GT(surrogate.size(), 2u);
}

TEST(Codec, NulBytesPass) {
  // The s suffix keeps the literal's whole length. Without it the string would end at the first
  // NUL and test only "a".
  EXPECT_EQ(codec::utf8ToCp1251("a\0к\0"s), "a\0\xEA\0"s);
  EXPECT_TRUE(codec::isValidUtf8("a\0к\0"s));
}

// Well-formed UTF-8 by the standard's table of byte sequences.
bool referenceValidUtf8(const std::string &s) {
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  // True when the byte k places after the lead exists and lies in [lo, hi]. The bound is tested
  // first, so a sequence cut off by the end fails without reading past it.
  auto in = [&](std::size_t k, int lo, int hi) { return i + k < n && p[i + k] >= lo && p[i + k] <= hi; };
  while (i < n) {
    const int b = p[i];
    std::size_t len = 0;
    // The second byte's range is what shuts out bad values: E0 9F BF would be an overlong U+07FF,
    // ED A0 80 the surrogate U+D800, F4 90 80 80 the value 0x110000. C0, C1, F5 and above, and
    // lone continuation bytes match no branch.
    if (b <= 0x7F)
      len = 1;
    else if (b >= 0xC2 && b <= 0xDF && in(1, 0x80, 0xBF))
      len = 2;
    else if (b == 0xE0 && in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF))
      len = 3;
    else if (((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) && in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF))
      len = 3;
    else if (b == 0xED && in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF))
      len = 3;
    else if (b == 0xF0 && in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF))
      len = 4;
    else if (b >= 0xF1 && b <= 0xF3 && in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF))
      len = 4;
    else if (b == 0xF4 && in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF))
      len = 4;
    else
      return false;
    i += len;
  }
  return true;
}

struct Utf8Case {
  const char *name;
  std::string bytes;
  bool valid;
};

TEST(Codec, IsValidUtf8Table) {
  const std::vector<Utf8Case> cases = {
      {"empty", "", true},
      {"ASCII", "abc", true},
      {"NUL", "\0"s, true},
      {"Cyrillic", "кот", true},
      {"smallest two-byte", "\xC2\x80", true},
      {"largest two-byte", "\xDF\xBF", true},
      {"smallest three-byte", "\xE0\xA0\x80", true},
      {"before the surrogates", "\xED\x9F\xBF", true},
      {"after the surrogates", "\xEE\x80\x80", true},
      {"largest three-byte", "\xEF\xBF\xBF", true},
      {"smallest four-byte", "\xF0\x90\x80\x80", true},
      {"largest code point", "\xF4\x8F\xBF\xBF", true},
      {"overlong NUL", "\xC0\x80", false},
      {"overlong two-byte", "\xC1\xBF", false},
      {"overlong three-byte", "\xE0\x80\x80", false},
      {"overlong three-byte, largest", "\xE0\x9F\xBF", false},
      {"overlong four-byte", "\xF0\x80\x80\x80", false},
      {"overlong four-byte, largest", "\xF0\x8F\xBF\xBF", false},
      {"first surrogate", "\xED\xA0\x80", false},
      {"last surrogate", "\xED\xBF\xBF", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"lead F8", "\xF8\x88\x80\x80\x80", false},
      {"FE", "\xFE", false},
      {"FF", "\xFF", false},
      {"lone continuation", "\x80", false},
      {"two continuations", "\xBF\xBF", false},
      {"truncated two-byte", "\xD0", false},
      {"truncated three-byte", "\xE2\x82", false},
      {"truncated four-byte", "\xF0\x9F\x98", false},
      {"ASCII instead of a continuation",
       "\xD0"
       "a",
       false},
      {"ASCII in a three-byte sequence",
       "\xE2\x82"
       "a",
       false},
      {"lead instead of a continuation", "\xD0\xD0\x80", false},
      {"too many continuations", "\xD0\xBA\x80", false},
      {"Windows-1251 text", "\xEA\xEE\xF2", false},
  };
  for (const Utf8Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The reference is held to the table first, because the test of every short string below
    // judges by it.
    ASSERT_EQ(referenceValidUtf8(c.bytes), c.valid);
    // After ASCII or Cyrillic (two-byte sequences, on either alignment) of every length up
    // to past one sixteen-byte step, and before more of each.
    for (const std::string unit : {"p", "ж", "ж "}) {
      std::string bytes = c.bytes;
      // The loop's step puts one more unit in front, so prefix counts units, not bytes. At 17 the
      // case starts 17, 34 or 51 bytes in, and the three-byte unit moves it through odd and even
      // offsets.
      for (std::size_t prefix = 0; prefix <= 17; ++prefix, bytes.insert(0, unit)) {
        EXPECT_EQ(codec::isValidUtf8(bytes), c.valid) << "after " << prefix << " of " << unit;
        // Neither this suffix nor the Cyrillic one starts with a continuation byte, so a truncated
        // sequence cannot be completed by what follows it.
        EXPECT_EQ(codec::isValidUtf8(bytes + "suffix!!"), c.valid) << "after " << prefix << " of " << unit;
        EXPECT_EQ(codec::isValidUtf8(bytes + "жжжжжжжжж"), c.valid) << "after " << prefix << " of " << unit;
      }
    }
  }
}

// Every string of one, two and three bytes, and four-byte strings over the bytes around
// the sequence limits.
TEST(Codec, IsValidUtf8AgreesWithTheReferenceOnEveryShortString) {
  std::string s;
  for (int a = 0; a < 256; ++a) {
    s.assign(1, char(a));
    ASSERT_EQ(codec::isValidUtf8(s), referenceValidUtf8(s)) << a;
    for (int b = 0; b < 256; ++b) {
      s.assign({char(a), char(b)});
      ASSERT_EQ(codec::isValidUtf8(s), referenceValidUtf8(s)) << a << " " << b;
    }
  }
  // First bytes below 0x80 are left out: each is a whole character, and what follows it is a
  // two-byte string already tried above.
  for (int a = 0x80; a < 256; ++a)
    for (int b = 0; b < 256; ++b)
      for (int c = 0; c < 256; ++c) {
        s.assign({char(a), char(b), char(c)});
        if (codec::isValidUtf8(s) != referenceValidUtf8(s)) {
          FAIL() << std::hex << a << " " << b << " " << c;
        }
      }
  // Values on both sides of the limits for continuation bytes. The second byte still takes all 256
  // values, since the overlong and U+10FFFF limits lie there, which keeps the count at 16 * 256 *
  // 10 * 10 = 409600 strings.
  const int edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xF4};
  for (int a = 0xF0; a < 256; ++a)
    for (int b = 0; b < 256; ++b)
      for (int c : edges)
        for (int d : edges) {
          s.assign({char(a), char(b), char(c), char(d)});
          if (codec::isValidUtf8(s) != referenceValidUtf8(s)) {
            FAIL() << std::hex << a << " " << b << " " << c << " " << d;
          }
        }
}

TEST(Codec, HasNonAscii) {
  EXPECT_FALSE(codec::hasNonAscii(""));
  EXPECT_FALSE(codec::hasNonAscii("\0\x7F"s));
  // A single high byte visits each place of a 20-byte string. As 20 is no multiple of 8 or 16, the
  // last places also cover the tail that whole steps would leave.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string s(20, 'a');
    EXPECT_FALSE(codec::hasNonAscii(s));
    // 0x80 has only the top bit set and 0xFF has them all; either must be noticed.
    s[at] = '\x80';
    EXPECT_TRUE(codec::hasNonAscii(s)) << at;
    s[at] = '\xFF';
    EXPECT_TRUE(codec::hasNonAscii(s)) << at;
  }
}

}  // namespace
