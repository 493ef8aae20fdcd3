/*
 * Rewrites CR, LF and CRLF breaks as CRLF, and checks text for that form. A CR ending a chunk is
 * held until the next non-empty feed or finish, so finish must follow the last chunk.
 */
#include "document/textformat.h"

#include <cstring>

void LineBreakNormalizer::feed(std::string_view in, std::string &out) {
  const char *p = in.data();
  const char *end = p + in.size();
  if (p == end) return;
  if (pendingCr_) {
    // An LF opening this chunk belongs to the held CR: "a\r" then "\nb" gives "a\r\nb", one break.
    out += "\r\n";
    if (*p == '\n') ++p;
    pendingCr_ = false;
  }
  while (p < end) {
    // Copy the run up to the next CR or LF in one piece.
    const char *q = p;
    while (q < end && *q != '\r' && *q != '\n') ++q;
    out.append(p, std::size_t(q - p));
    if (q == end) return;
    if (*q == '\r') {
      if (q + 1 == end) {
        pendingCr_ = true;
        return;
      }
      out += "\r\n";
      p = q[1] == '\n' ? q + 2 : q + 1;
    } else {
      out += "\r\n";
      p = q + 1;
    }
  }
}

void LineBreakNormalizer::finish(std::string &out) {
  if (pendingCr_) out += "\r\n";
  pendingCr_ = false;
}

std::string normalizeLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  LineBreakNormalizer n;
  n.feed(text, out);
  n.finish(out);
  return out;
}

bool hasOnlyCrLfBreaks(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '\r') {
      if (i + 1 == n || text[i + 1] != '\n') return false;
      // Steps over the pair's LF, which would otherwise count as a lone one.
      ++i;
    } else if (c == '\n') {
      return false;
    }
  }
  return true;
}
