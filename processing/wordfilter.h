#pragma once
// The word test and the word line filter. Both compare bytes exactly: case matters, and
// only the space (code 32) separates words.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/textbytes.h"
#include "core/workcontrol.h"

// True when line passes the word test for a non-empty word: word followed by a space
// occurs in line, or a space followed by word occurs, or line equals word.
bool passesWordTest(std::string_view line, std::string_view word);

// The lines of text that pass the word test, in order, each followed by CR LF. A line ends
// at CR LF, CR or LF; the empty line after a final line break is not a line. Lines are
// tested whole, whatever their length. Time is linear in the size of text and word.
std::string filterLines(std::string_view text, std::string_view word);

// The same, appended to out. A large text is cut into pieces on line boundaries that are
// filtered at once, one per processor, and joined in order; the result is the same.
// control, when given, learns the bytes to do and done, and is asked every few MiB whether
// to stop: a stop throws WorkCancelled and leaves out as it was.
void appendFilteredLines(std::string_view text, std::string_view word, std::string &out,
                         WorkControl *control = nullptr);

// The same into room that is not set first: the result of a large text is written by the
// pieces' threads alone, where a string's new room is first set on one thread.
void appendFilteredLines(std::string_view text, std::string_view word, TextBytes &out, WorkControl *control = nullptr);
// The same, telling whole, from the threads that write them, of the bytes at the start of
// what is appended that are written and stay as they are (n of them, more each time, until
// all), so that they can be used while the rest is written. A stop takes them back.
void appendFilteredLines(std::string_view text, std::string_view word, TextBytes &out, WorkControl *control,
                         const std::function<void(std::size_t)> &whole);

// The same for a text given in runs, one after another: a line may lie across runs, and
// each line is tested whole, so the result is what the runs joined into one text give.
void appendFilteredRuns(const std::vector<std::string_view> &runs, std::string_view word, std::string &out,
                        WorkControl *control = nullptr);
void appendFilteredRuns(const std::vector<std::string_view> &runs, std::string_view word, TextBytes &out,
                        WorkControl *control = nullptr);

// The same for a text too large to be held at once (a document kept on disk), in pieces
// that begin at line starts: walk(i, visit) calls visit with the runs of piece i of count,
// one after another, in batches, each batch valid while visit runs (a line may lie across
// batches). size is the bytes of all the pieces. The pieces are filtered at once, a few per
// processor, each holding only the batch it reads (and the line it is in the middle of, while
// that is no longer than the batch: a longer one is tested as it is read, and read again,
// where it lies, once the piece has been, when it passes), and their lines are joined in
// order; the result is what the pieces joined into one text give.
// control as above; a stop is noticed between batches.
using PieceWalk =
    std::function<void(std::size_t piece, const std::function<void(const std::vector<std::string_view> &)> &visit)>;
void appendFilteredPieces(std::size_t count, std::int64_t size, const PieceWalk &walk, std::string_view word,
                          std::string &out, WorkControl *control = nullptr);
void appendFilteredPieces(std::size_t count, std::int64_t size, const PieceWalk &walk, std::string_view word,
                          TextBytes &out, WorkControl *control = nullptr);

// For the tests: 0 reads the text sixteen bytes at a time (SSE2), whatever the processor;
// -1, as when the program runs, 32 at a time where the processor has AVX2.
void setWideBlocksForTesting(int wide);

// The same on the caller's thread alone, the text in one piece: what the pieces of the
// others must add up to.
void appendFilteredLinesOnOneThread(std::string_view text, std::string_view word, std::string &out,
                                    WorkControl *control = nullptr);

// The same in pieces cut near the given offsets (each moved on to the start of the next
// line, see parallel::lineStarts), each filtered on a thread of its own; for the tests of
// the seams.
void appendFilteredLinesCutAt(std::string_view text, std::string_view word, std::string &out,
                              const std::vector<std::size_t> &cuts, WorkControl *control = nullptr);
