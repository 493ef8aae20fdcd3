// The pane's text model under any sequence of edits: the input is a list of replacements,
// undos, redos and changes of encoding, and after each the buffer must tell what a plain
// string and a simple decoder tell: the bytes (CR LF breaks only), lines, characters and
// caret stops, UTF-16 offsets and text, and widths.
//
// Input: a byte of flags (bit 0 UTF-8, bit 1 with advances, bits 2 and 3 the blocks' size:
// the usual, 1, 3 or 64 bytes), then operations. An operation
// byte o: o % 8 < 5 a replacement, followed by two bytes of position, a byte of length to
// remove (from 240 on in KiB), a byte n and n bytes to insert, repeated 2^(o / 8 % 8)
// times; 5 undo, 6 redo, 7 the other encoding.
#include <QString>
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/referencetext.h"
#include "core/textbuffer.h"
#include "fuzzcheck.h"

namespace {

using reference::Char;
using reference::decodeAll;

std::int32_t advanceOf(char32_t c) { return c % 5 == 0 ? 0 : std::int32_t(60 + c % 9); }
constexpr std::int32_t kInvalid = 77;

std::shared_ptr<const AdvanceTable> makeAdvances() {
  std::array<std::int32_t, 256> cp{};
  for (int b = 0; b < 256; ++b) cp[std::size_t(b)] = advanceOf(codec::cp1251ToUnicode(static_cast<unsigned char>(b)));
  return std::make_shared<AdvanceTable>(cp, advanceOf, kInvalid);
}

// Checks the buffer against text at the given positions (and every line when there are
// few).
void check(const TextBuffer &buffer, const std::string &text, TextEncoding encoding, bool widths,
           std::vector<TextPos> positions) {
  const TextPos n = TextPos(text.size());
  FUZZ_CHECK(buffer == text);
  FUZZ_CHECK(buffer.size() == n);
  FUZZ_CHECK(buffer.encoding() == encoding);
  for (TextPos i = 0; i < n; ++i) {
    const bool cr = text[std::size_t(i)] == '\r', lf = text[std::size_t(i)] == '\n';
    FUZZ_CHECK(!cr || (i + 1 < n && text[std::size_t(i + 1)] == '\n'));
    FUZZ_CHECK(!lf || (i > 0 && text[std::size_t(i - 1)] == '\r'));
  }

  const std::vector<Char> chars = decodeAll(text, encoding);
  std::vector<TextPos> startOf(std::size_t(n) + 1, n);  // per byte: its character's index
  std::vector<std::int64_t> units(chars.size() + 1, 0);
  std::vector<Fixed> width(chars.size() + 1, 0);
  const QString whole = reference::utf16(chars);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    for (int k = 0; k < chars[i].bytes; ++k) startOf[std::size_t(chars[i].pos + k)] = TextPos(i);
    units[i + 1] = units[i] + (chars[i].code >= 0x10000 ? 2 : 1);
    const bool lineBreak = chars[i].code == '\r' || chars[i].code == '\n';
    width[i + 1] = width[i] + (!widths || lineBreak ? 0 : chars[i].malformed ? kInvalid : advanceOf(chars[i].code));
  }
  startOf[std::size_t(n)] = TextPos(chars.size());
  std::vector<TextPos> lineStarts = {0};
  for (TextPos i = 0; i < n; ++i)
    if (text[std::size_t(i)] == '\n') lineStarts.push_back(i + 1);
  const auto lineOf = [&](TextPos p) {
    return std::int64_t(std::upper_bound(lineStarts.begin(), lineStarts.end(), p) - lineStarts.begin()) - 1;
  };
  const auto lineEnd = [&](std::size_t line) { return line + 1 < lineStarts.size() ? lineStarts[line + 1] - 2 : n; };
  const auto xOf = [&](TextPos p) {
    return width[std::size_t(startOf[std::size_t(p)])] -
           width[std::size_t(startOf[std::size_t(lineStarts[std::size_t(lineOf(p))])])];
  };
  const auto insideCrLf = [&](TextPos p) {
    return p > 0 && p < n && text[std::size_t(p - 1)] == '\r' && text[std::size_t(p)] == '\n';
  };
  std::vector<TextPos> stops;
  for (const Char &c : chars)
    if (!insideCrLf(c.pos)) stops.push_back(c.pos);
  stops.push_back(n);

  FUZZ_CHECK(buffer.lineCount() == std::int64_t(lineStarts.size()));
  FUZZ_CHECK(buffer.utf16Size() == units.back());
  FUZZ_CHECK(buffer.utf16Text(0, n) == whole);
  Fixed widest = 0;
  for (std::size_t line = 0; line < lineStarts.size(); ++line) widest = std::max(widest, xOf(lineEnd(line)));
  FUZZ_CHECK(buffer.maxLineWidth() == widest);
  FUZZ_CHECK(buffer.checkInvariants().empty());

  if (n <= 1024)
    for (TextPos p = 0; p <= n; ++p) positions.push_back(p);
  for (TextPos &p : positions) p = std::clamp<TextPos>(p, 0, n);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const TextPos p = positions[i];
    const std::size_t ci = std::size_t(startOf[std::size_t(p)]);
    const std::size_t line = std::size_t(lineOf(p));
    FUZZ_CHECK(buffer.lineOf(p) == std::int64_t(line));
    FUZZ_CHECK(buffer.lineStart(std::int64_t(line)) == lineStarts[line]);
    FUZZ_CHECK(buffer.lineEnd(std::int64_t(line)) == lineEnd(line));
    const auto after = std::upper_bound(stops.begin(), stops.end(), p);
    FUZZ_CHECK(buffer.stopAtOrBefore(p) == *(after - 1));
    FUZZ_CHECK(buffer.nextStop(p) == (after == stops.end() ? n : *after));
    FUZZ_CHECK(buffer.prevStop(p) == (p == 0 ? 0 : *(std::lower_bound(stops.begin(), stops.end(), p) - 1)));
    FUZZ_CHECK(buffer.utf16Offset(p).units() == units[ci]);
    // A UTF-16 offset inside a character (a surrogate pair's middle) gives its start.
    if (units[ci] < units.back()) {
      const std::size_t ui =
          std::size_t(std::upper_bound(units.begin(), units.end(), units[ci] + 1) - units.begin()) - 1;
      FUZZ_CHECK(buffer.posOfUtf16(Utf16Offset(units[ci] + 1)) == (ui < chars.size() ? chars[ui].pos : n));
    }
    if (ci < chars.size() && chars[ci].pos == p) {
      const DecodedChar c = buffer.charAt(p);
      FUZZ_CHECK(c.code == chars[ci].code && c.bytes == chars[ci].bytes && c.malformed == chars[ci].malformed);
    }
    FUZZ_CHECK(buffer.x(p) == xOf(p));
    const TextPos q = positions[(i + 1) % positions.size()];
    const TextPos a = std::min(p, q), b = std::max(p, q);
    const std::int64_t ua = units[std::size_t(startOf[std::size_t(a)])],
                       ub = units[std::size_t(startOf[std::size_t(b)])];
    FUZZ_CHECK(buffer.utf16Text(a, b) == whole.mid(qsizetype(ua), qsizetype(ub - ua)));
    FUZZ_CHECK(buffer.bytes(a, b) == text.substr(std::size_t(a), std::size_t(b - a)));
    // The caret stop nearest an x: the character whose advance holds x, or the one after
    // it past the middle.
    const Fixed x = xOf(p) + Fixed(i % 4) * 23;
    TextPos want = lineStarts[line];
    if (x > 0) {
      // The first character of the line whose end lies past x (the widths only grow).
      const std::size_t first = std::size_t(startOf[std::size_t(lineStarts[line])]);
      const std::size_t last = std::size_t(startOf[std::size_t(lineEnd(line))]);
      const Fixed target = width[first] + x;
      const std::size_t k = std::size_t(std::upper_bound(width.begin() + std::ptrdiff_t(first) + 1,
                                                         width.begin() + std::ptrdiff_t(last) + 1, target) -
                                        width.begin()) -
                            1;
      if (k >= last) {
        want = lineEnd(line);
      } else {
        const Fixed advance = width[k + 1] - width[k];
        want = 2 * (target - width[k]) < advance ? chars[k].pos : chars[k].pos + chars[k].bytes;
      }
    }
    FUZZ_CHECK(buffer.posAtX(std::int64_t(line), x) == want);
    // Word movement goes over whole stops, and somewhere unless at the end.
    const TextPos right = buffer.wordRight(p), left = buffer.wordLeft(p);
    FUZZ_CHECK(std::binary_search(stops.begin(), stops.end(), right) && (right > p || p == n));
    FUZZ_CHECK(std::binary_search(stops.begin(), stops.end(), left) && (left < p || p == 0));
  }
}

struct Reader {
  std::string_view in;
  std::size_t at = 0;
  bool more() const { return at < in.size(); }
  unsigned byte() { return at < in.size() ? static_cast<unsigned char>(in[at++]) : 0; }
  std::string_view take(std::size_t n) {
    n = std::min(n, in.size() - at);
    const std::string_view s = in.substr(at, n);
    at += n;
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Reader r{std::string_view(reinterpret_cast<const char *>(data), size)};
  const unsigned flags = r.byte();
  TextEncoding encoding = flags & 1 ? TextEncoding::Utf8 : TextEncoding::Windows1251;
  const bool widths = flags & 2;
  TextBuffer buffer(encoding);
  const std::size_t blockSize = std::array<std::size_t, 4>{0, 1, 3, 64}[flags >> 2 & 3];
  if (blockSize) buffer.setBlockSizeForTesting(blockSize);
  // Texts of tens of KiB, over several blocks, and no more: every step is checked in full.
  // With small blocks a few KiB hold thousands of them.
  const TextPos longest = blockSize ? 4096 : 24576;
  if (widths) buffer.setAdvances(makeAdvances());
  std::string text;

  // The texts one can undo back to and redo forward to, in order; undo and redo land on
  // one of them (merged steps skip some).
  EditHistory history;
  std::vector<std::string> states = {text};
  std::size_t current = 0;
  for (int ops = 0; r.more() && ops < 300; ++ops) {
    const unsigned op = r.byte();
    std::vector<TextPos> positions;
    if (op % 8 < 5) {
      const TextPos n = TextPos(text.size());
      const TextPos from = TextPos(r.byte() << 8 | r.byte()) % (n + 1);
      const unsigned removeByte = r.byte();
      const TextPos removed = removeByte >= 240 ? TextPos(removeByte - 239) * 1024 : TextPos(removeByte % 16);
      const std::string_view piece = r.take(r.byte());
      std::string inserted;
      if (n < longest)
        for (unsigned k = 0; k < 1u << (op / 8 % 8) && TextPos(inserted.size()) < longest * 2 / 3; ++k)
          inserted += piece;
      const TextPos to = op % 8 == 4 ? from - removed : from + removed;  // either way round

      const std::string old = text;
      const TextBuffer::Change want = reference::replace(text, from, to, inserted);
      const TextPos a = want.from, b = want.from + want.removed;
      const std::string before = old.substr(std::size_t(a), std::size_t(want.removed));
      const std::string normalized = text.substr(std::size_t(a), std::size_t(want.inserted));

      const TextBuffer::Change change = buffer.replace(from, to, inserted);
      FUZZ_CHECK(change.from == want.from && change.removed == want.removed && change.inserted == want.inserted);
      const auto kind = op % 8 == 0   ? EditHistory::Kind::Typing
                        : op % 8 == 1 ? EditHistory::Kind::Deleting
                                      : EditHistory::Kind::Other;
      history.record(kind, a, before, normalized, {a, b}, {a + change.inserted, a + change.inserted});
      states.resize(current + 1);
      states.push_back(text);
      current = states.size() - 1;
      for (TextPos d = -4; d <= 4; ++d) {
        positions.push_back(a + d);
        positions.push_back(a + change.inserted + d);
      }
    } else if (op % 8 == 5) {
      if (!history.canUndo()) continue;
      history.undo(buffer);
      std::size_t j = current;
      while (j > 0 && !(buffer == states[--j])) {
      }
      FUZZ_CHECK(j < current && buffer == states[j]);
      current = j;
      text = states[j];
    } else if (op % 8 == 6) {
      if (!history.canRedo()) continue;
      history.redo(buffer);
      std::size_t j = current;
      while (j + 1 < states.size() && !(buffer == states[++j])) {
      }
      FUZZ_CHECK(j > current && buffer == states[j]);
      current = j;
      text = states[j];
    } else {
      encoding = encoding == TextEncoding::Utf8 ? TextEncoding::Windows1251 : TextEncoding::Utf8;
      buffer.setEncoding(encoding);
    }
    for (int k = 0; k < 8; ++k)
      positions.push_back(TextPos(r.in.size() * 2654435761u * unsigned(k + ops)) % TextPos(text.size() + 1));
    check(buffer, text, encoding, widths, positions);
  }
  return 0;
}
