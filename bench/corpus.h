#pragma once
// The benchmarks' documents, generated in memory from a fixed seed: the same bytes on
// every run and every machine, so nothing large is kept in the repository.

#include <cstddef>
#include <cstdint>
#include <string>

namespace corpus {

// The reference document's number of lines (about 67 MB).
inline constexpr std::size_t kReferenceLines = 2'000'000;

// Windows-1251 text of lines of 0 to 14 Russian words from a fixed list that holds «кот»,
// «скот» and «котёл», one space between words, each line ended by CR LF. Lines are added
// until there are `lines` of them, or, when lines is 0, until the text reaches `bytes`.
std::string russianText(std::size_t lines, std::size_t bytes = 0, std::uint64_t seed = 1251);

// The same kind of lines written to a file at path, in pieces (so the text is never in memory
// whole), until the next line would take the file past maxBytes. Returns the file's size, or 0
// when it could not be written.
std::uint64_t writeRussianFile(const std::string &path, std::uint64_t maxBytes, std::uint64_t seed = 1251);

// Lines of everyday words, Cyrillic in UTF-8 and Latin (a log's or an export's kind of text),
// each ended by LF, in pieces of exactly kMixedPiece bytes: piece `index` is the same bytes on
// every run, whatever the pieces around it, so a file of n pieces starts with the file of fewer.
// Every tenth line holds kMixedWord, which no other word holds.
inline constexpr std::size_t kMixedPiece = std::size_t(64) << 20;
inline constexpr const char *kMixedWord = "маяк";
// Changes whenever mixedPiece makes other bytes, so that a file kept under its name is remade.
inline constexpr int kMixedRecipe = 1;
std::string mixedPiece(std::uint64_t index);

// The pieces 0 to pieces - 1 written to a file at path, by `writers` threads at once (each
// makes a piece and writes it in one call at its place) and flushed to the disk. Returns an
// empty string when it is written, else why not.
std::string writeMixedFile(const std::string &path, std::uint64_t pieces, unsigned writers);

// Lines made by repeating `unit` `repeat` times, until the text reaches `bytes`; CR LF breaks.
std::string repeatedLines(const std::string &unit, std::size_t repeat, std::size_t bytes);

// The Windows-1251 bytes of a UTF-8 literal.
std::string cp1251(const char *utf8);

}  // namespace corpus
