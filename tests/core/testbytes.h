#pragma once
// Helpers of the core tests: conversion through the C library's iconv (an independent
// check of our tables) and random byte strings.

#include <iconv.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace testbytes {

// in converted from one iconv encoding to another; nullopt when some byte or character
// cannot be converted.
inline std::optional<std::string> iconvConvert(const char *to, const char *from, std::string_view in) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == iconv_t(-1)) return std::nullopt;
  std::string out(in.size() * 4 + 16, '\0');
  char *inp = const_cast<char *>(in.data());
  std::size_t inLeft = in.size();
  char *outp = out.data();
  std::size_t outLeft = out.size();
  const std::size_t rc = ::iconv(cd, &inp, &inLeft, &outp, &outLeft);
  const bool ok = rc != std::size_t(-1) && ::iconv(cd, nullptr, nullptr, &outp, &outLeft) != std::size_t(-1);
  ::iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

// The Windows-1251 bytes of UTF-8 text (the text must be representable).
inline std::string cp1251(std::string_view utf8) { return iconvConvert("CP1251", "UTF-8", utf8).value(); }

// A string of n characters, each drawn from alphabet.
inline std::string randomString(std::mt19937 &rng, std::size_t n, std::string_view alphabet) {
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[pick(rng)]);
  return s;
}

// n bytes with any of the 256 values.
inline std::string randomBytes(std::mt19937 &rng, std::size_t n) {
  std::uniform_int_distribution<int> pick(0, 255);
  std::string s(n, '\0');
  for (char &c : s) c = char(pick(rng));
  return s;
}

// Encodes code point c as UTF-8 (c must be a scalar value).
inline std::string utf8Of(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
    s += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  } else {
    s += char(0xF0 | (c >> 18));
    s += char(0x80 | ((c >> 12) & 0x3F));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  }
  return s;
}

}  // namespace testbytes
