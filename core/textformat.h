#pragma once
// The text file format's line breaks: CR LF stays, every other CR and every LF becomes CR LF.

#include <string>
#include <string_view>

// Normalises text that arrives in pieces; a CR at the end of one piece may be the first
// half of a CR LF that the next piece completes.
class LineBreakNormalizer {
 public:
  // Appends the normalised form of piece to out.
  void feed(std::string_view piece, std::string &out);
  // Ends the text: a CR still pending becomes CR LF.
  void finish(std::string &out);

 private:
  bool pendingCr_ = false;
};

std::string normalizeLineBreaks(std::string_view text);

// True when every CR and LF in text is part of a CR LF.
bool hasOnlyCrLfBreaks(std::string_view text);
