#pragma once
// Text too large to be held in memory (a huge paste or drop, what the filter leaves of a
// huge document) held in an unnamed temporary file instead: the file has no name from the
// start (O_TMPFILE; where the file system cannot make such files, a named one removed at
// once), so nothing of it is ever seen in a folder, and the system takes it back when the
// last descriptor and mapping of it go, a crash included. Its bytes are read where they lie,
// through a read-only mapping of the file: the pages are the system's cache, given back
// under pressure, not the program's memory.

#include <QString>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/textformat.h"
#include "core/textoriginal.h"
#include "core/workcontrol.h"

// Whether a text of bytes is held in an unnamed temporary file rather than in memory: the
// rule of a document kept on disk (documentStaysOnDisk, with its bound for the tests) over
// the memory the system has available now.
bool textSpillsToDisk(std::int64_t bytes);

// Writes a text into an unnamed temporary file, then gives it as an original.
class SpillFile {
 public:
  // A file in folder, or where folder is empty or refuses it, in the system's temporary
  // folder ($TMPDIR, else /tmp; /var/tmp first where that one is a file system in memory;
  // setSpillFolderForTesting's before all). Raises EFCreateError
  // ("Cannot create file "…". …", with the system's reason) when none can be made.
  explicit SpillFile(const QString &folder = QString());
  ~SpillFile();
  SpillFile(const SpillFile &) = delete;
  SpillFile &operator=(const SpillFile &) = delete;

  // Appends bytes as they are. Raises EFCreateError with the system's reason when the file
  // cannot take them (a full disk: "No space left on device"); what was written is then no
  // use, and goes with the writer.
  void append(std::string_view bytes);
  // Appends bytes with every lone CR and LF made CR LF (a CR that ends one call and an LF
  // that starts the next are one pair).
  void appendNormalized(std::string_view bytes);
  // The bytes written so far (a CR held for the next appendNormalized not counted).
  std::int64_t size() const;
  // The text written, as an original read where it lies (data() is the mapping); the file
  // goes once the original and every hold of it have gone. Raises as append does. The
  // writer holds nothing afterwards.
  std::shared_ptr<const TextOriginal> finish();

 private:
  void flush();
  int fd_ = -1;
  QString folder_;  // as the error messages name it
  std::string buffer_;
  std::int64_t written_ = 0;
  LineBreakNormalizer normalizer_;
};

// The folder unnamed files are made in before any other, for the tests (empty: none); and
// an error number that every write into such a file fails with from now on (0: none), as a
// full disk would make it fail.
void setSpillFolderForTesting(const QString &folder);
void setSpillWriteFailureForTesting(int error);
