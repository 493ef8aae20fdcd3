#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>

namespace codec {

// Sixteen bytes classified at once for the UTF-8 scans that run while the text holds only
// ASCII and two-byte sequences (Cyrillic among them). Bit i of each mask stands for byte i.
struct Utf8Block {
  unsigned high;  // bytes above 127
  unsigned cont;  // continuation bytes, 0x80-0xBF
  unsigned lead;  // leads of two-byte sequences, 0xC2-0xDF

  explicit Utf8Block(const unsigned char *p) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    high = unsigned(_mm_movemask_epi8(block));
    cont = unsigned(_mm_movemask_epi8(_mm_cmplt_epi8(block, _mm_set1_epi8(-64))));
    lead = unsigned(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpgt_epi8(block, _mm_set1_epi8(-63)), _mm_cmplt_epi8(block, _mm_set1_epi8(-32)))));
  }

  // Whether the sixteen hold only ASCII and two-byte sequences, each continuation right
  // after a lead; carry says that they start with the continuation of the lead that ended
  // the sixteen before. A lead in the last place is left to the next sixteen.
  bool asciiOrTwoByte(unsigned carry) const {
    return (high & ~(cont | lead)) == 0 && cont == (((lead << 1) | carry) & 0xFFFF);
  }

  // 1 when the last byte is a lead, whose continuation starts the next sixteen.
  unsigned carryOut() const { return lead >> 15; }
};

}  // namespace codec

#endif
