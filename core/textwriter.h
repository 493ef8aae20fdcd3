#pragma once
// Writing the program's text files: the bytes as they are, and nothing of the file changed
// but its text. A save takes one of two paths.
//
// The atomic path writes a new file beside the target (unnamed until it is complete, where
// the system allows: O_TMPFILE), gives it the target's owner, group, extended attributes
// (ACLs among them) and whole mode, flushes it, renames it over the target and flushes the
// folder. A failed or interrupted save leaves the old file byte for byte.
//
// The in-place path writes into the target itself, for a file that a new file cannot stand
// in for: one with more than one name (hard links), one whose owner, group, attributes or
// mode a new file cannot be given, one in a folder that forbids the rename (a sticky folder)
// or that may not be written into. First the old text is copied aside and flushed: into a
// file beside the target, "<name>~XXXXXX", named only once the copy is complete (where the
// system makes unnamed files); where the folder may not be written into, into an unnamed file
// in the temporary folder. A write
// that fails is undone from that copy, which is then removed; the copy is removed, too, once
// the new text is flushed. So a failed save leaves the old file byte for byte; a save
// killed while it writes leaves the copy beside the target, holding the old text byte for
// byte (except in a folder that may not be written into, where a killed save leaves the
// file cut short).

#include <sys/types.h>
#include <QString>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/workcontrol.h"

// A file as it was looked at: which file a name led to, its size and modification time, so
// that a later look tells whether another program has changed it since.
struct FileStamp {
  int error = ENOENT;  // 0: the file was there; otherwise why not (ENOENT: there was none)
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  friend bool operator==(const FileStamp &a, const FileStamp &b);
};

// The file that path leads to now, through symbolic links.
FileStamp fileStampOf(const QString &path);

// True when stamp is a file as a save of this program (any of its saves) last left it:
// nobody has changed it since. The program keeps the stamp of each file it last wrote,
// by device and inode.
bool writtenByThisProgram(const FileStamp &stamp);

// The stages of a save, in the order they begin. Backup (the old text copied aside) is the
// in-place path's only; Commit begins once the new text is written and flushed, before it
// replaces the old one (the atomic path) or before the copy of the old one is removed.
enum class SaveStage { Backup, Write, Commit };

// Told where a save has got.
class SaveObserver {
 public:
  virtual ~SaveObserver() = default;
  virtual void stageBegins(SaveStage stage) = 0;
};

// A text to be written, given by a walk over its pieces that may be taken more than once (a
// save that has to write again in place walks it again): walk calls visit with the pieces,
// size bytes in all, in order, a batch at a time, each batch valid while visit runs; what
// walk raises (a document's file changed under it, say) fails the save as a stop does,
// leaving the target as it was.
struct TextPieces {
  std::int64_t size = 0;
  std::function<void(const std::function<void(const std::vector<std::string_view> &)> &visit)> walk;
};

// One window of a text read ahead of its write (readAhead): its pieces, which stay valid
// while holds live.
struct TextWindow {
  std::vector<std::string_view> pieces;
  std::vector<std::shared_ptr<const void>> holds;
};

// A text of size bytes in count windows, window k given by fetch(k), walked so that the
// windows are taken on threads of their own (threads of them, each taking the next window
// to be taken) while those before them are written: a window is taken once fewer than
// ahead + 1 of those taken are still waiting or being written, so at most ahead + 1 windows
// are alive at once, those being taken among them. fetch is called from several threads at
// once, for each window once a walk; each walk takes them from the first again. What fetch
// raises fails the walk once the windows before are written, as in a walk that took them
// itself; a walk that stops early (the write failed or was stopped) waits for the windows
// being taken and takes no more. Where no thread is to be had, the windows are taken in turn.
TextPieces readAhead(std::int64_t size, std::size_t count, std::function<TextWindow(std::size_t k)> fetch,
                     std::size_t ahead = 2, std::size_t threads = 2);

// The new file has replaced the old one, but the folder could not be flushed: the new text
// is in place, and the rename may not last through a power loss.
class EFolderFlushError;

// Writes bytes to path (see above): through a symbolic link it writes the link's target and
// keeps the link. Raises EFCreateError ("Cannot create file "%s". %s", with the system's
// reason) when the file cannot be made or written, also for a folder, FIFO, device or socket
// ("Not a regular file"), which stays as it is, EFolderFlushError (the same message) when only
// the folder's flush after the replace failed, and EWriteError ("Stream write error") when
// writing stops short without a reason. Returns the stamp of the file as written.
//
// With a control, the save adds the bytes it is to write to its total (and, on the in-place
// path, those of the copy of the old text), advances as it writes, and stops where asked:
// before it begins, between pieces, once the new text is flushed and right before it
// replaces the old text (the atomic path) or before it writes over it (in place); a flush,
// which the system cannot interrupt, is listened over and left to end behind. A save
// stopped anywhere throws WorkCancelled at once and leaves the target as it was, with
// nothing beside it; on the in-place path, once the new text has begun to be written, the
// old text is put back behind the stop, and every save and every TextFileReader waits for
// that first (waitForSavesBehind; should it fail, takeRestoreFailures tells). Once the new
// text has replaced the old one, the save
// goes on to the end.
FileStamp writeTextFile(const QString &path, std::string_view bytes, SaveObserver *observer = nullptr,
                        WorkControl *control = nullptr);
// The same for bytes given in pieces, written one after another.
FileStamp writeTextFile(const QString &path, const std::vector<std::string_view> &pieces,
                        SaveObserver *observer = nullptr, WorkControl *control = nullptr);
// The same for a text walked in batches, each batch's pieces written before the next is
// taken.
FileStamp writeTextFile(const QString &path, const TextPieces &text, SaveObserver *observer = nullptr,
                        WorkControl *control = nullptr);

// Waits until what stopped saves left to do behind them to a target (the old text put back
// in place) is done, and with everything until the flushes they left behind (of files nobody
// will see) have ended too; a stop of control asked for meanwhile throws WorkCancelled. A
// restore that fails leaves the copy of the old text beside its file.
void waitForSavesBehind(const WorkControl *control = nullptr, bool everything = false);

// The old texts that could not be put back behind saves stopped in place since the last
// call, in the order they failed, each as the error to show: the file, the reason, and the
// file that still holds its old text ("Cannot restore file "%s". %s. Its old text is kept in
// "%s""; a copy that was in the temporary folder, unnamed, is given a name there); so are
// those of saves in place whose text could not be had to the end (its file changed, memory
// ran out), which throw that error. A save in place whose write fails and that cannot put
// the old text back either says so in its own error.
std::vector<QString> takeRestoreFailures();
// True while an old text goes back behind a stopped save, or a failure to put one back
// waits to be taken.
bool restoresBehindPending();

class EFolderFlushError : public EFCreateError {
 public:
  EFolderFlushError(QString message, FileStamp written) : EFCreateError(std::move(message)), written_(written) {}
  // The file as the save wrote it.
  const FileStamp &written() const { return written_; }

 private:
  FileStamp written_;
};

// For tests of a disk that fails to flush, which no ordinary file can be made to: while set
// to an error number, every save fails to flush its new text (Text), or its folder once the
// new file has replaced the old one (Folder), as the system would with that error. 0 ends it.
enum class FlushPoint { Text, Folder };
void setFlushFailureForTesting(FlushPoint point, int error);
// For tests of an old text that cannot be put back: while set to an error number, every
// write of the old text back over a file (behind a stopped save, or after a failed one)
// fails before it begins, as the system would with that error. 0 ends it.
void setRestoreFailureForTesting(int error);

// The points where a save may be stopped: before it begins, as each stage begins, and once
// each piece of up to 4 MiB of a stage's text is written (the copy of the old text in Backup,
// the new text in Write). A stop asked for at a point is noticed there or, after a piece,
// before the next piece or once the text is flushed. Two more points are reached on threads
// of their own: Flush as each flush of a text (the copy of the old one, the new one) begins,
// on the thread that flushes, which a stop leaves behind; and Restore as the old text begins
// to go back behind a save stopped in place.
enum class SavePoint { Begin, Backup, BackupPiece, Write, WritePiece, Commit, Flush, Restore };
// For tests of a save stopped at a chosen point, which no timing can hit: while set, every
// save calls hook at each of its points, on the thread that saves (but for Flush and
// Restore), with the save's control (null without one, and at Restore; at Flush valid until
// the save has stopped). An empty hook ends it.
void setSavePointHookForTesting(std::function<void(SavePoint point, WorkControl *control)> hook);
