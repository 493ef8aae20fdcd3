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

// The same rule for text cut anywhere, piece by piece: every CR becomes CR LF, and so does
// every LF but one right after a CR, whose CR LF that CR gave. afterCr: the byte before text
// was a CR. The pieces' outputs, in order, are the whole text's.
std::size_t crLfRuleSize(std::string_view text, bool afterCr);
// Writes the rule's bytes for text to out, which holds exactly crLfRuleSize of them.
void writeCrLfRule(std::string_view text, bool afterCr, char *out, std::size_t outSize);

// True when every CR and LF in text is part of a CR LF.
bool hasOnlyCrLfBreaks(std::string_view text);
