#pragma once
// Work on large texts split into pieces that run at once, each on a thread of its own,
// joined in order. The pieces of a text end on line boundaries, so that a line never
// spans two pieces and each piece gives what the whole text gives for its lines.

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/textbytes.h"
#include "core/workcontrol.h"

namespace parallel {

// How many pieces work on size bytes is worth: perProcessor per processor, none smaller
// than minPiece, at most maxPieces (the work of a small text is not worth a thread). More
// than one per processor lets the threads that get to run take on the pieces of those that
// wait on a busy machine.
std::size_t piecesFor(std::size_t size, std::size_t minPiece = std::size_t(4) << 20, std::size_t maxPieces = 16,
                      std::size_t perProcessor = 1);

// The starts of the pieces of text cut near the given offsets: each cut moves on to the
// start of the line it falls in the middle of, past the line's CR, LF or CR LF (never
// between the CR and the LF of a pair); the first piece starts at 0, empty pieces are
// dropped. The pieces are [starts[i], starts[i + 1]), the last one ending at text's end.
std::vector<std::size_t> lineStarts(std::string_view text, const std::vector<std::size_t> &cuts);

// The cuts of a text into count pieces of about equal size.
std::vector<std::size_t> evenCuts(std::size_t size, std::size_t count);

// Asks for huge pages for [data, data + size) where it is large (8 MiB and more), memory
// just reserved that is about to be filled: a 64 MB text then takes a few dozen page faults
// instead of sixteen thousand. Only a hint; where the system has none to give, nothing
// changes.
void adviseHugePages(char *data, std::size_t size);

// Readies [data, data + size), memory just reserved that is about to be filled (a string's
// room before its resize): asks for huge pages where it is large, and takes its page
// faults in pieces at once, so that the fill runs over memory that is there instead of
// taking a page fault every 4 KiB on one thread. The bytes are left as they are. A stop
// asked of control is noticed every few MiB (WorkCancelled).
void readyRoom(char *data, std::size_t size, const WorkControl *control = nullptr);

// Gives bytes's memory back to the system on a thread of its own (bytes is left empty), so
// that the caller goes on at once: freeing gigabytes takes a while, longer than a cancel may
// take. Small strings are freed here.
void releaseAside(TextBytes &&bytes) noexcept;
void releaseAside(std::string &&bytes) noexcept;

// Releases a string or TextBytes aside (releaseAside) when the scope it guards is left by an
// exception, a stop or an error: declared after the bytes, it goes before them.
template <class Bytes>
class ReleaseAsideOnThrow {
 public:
  explicit ReleaseAsideOnThrow(Bytes &bytes) : bytes_(bytes), exceptions_(std::uncaught_exceptions()) {}
  ~ReleaseAsideOnThrow() {
    if (std::uncaught_exceptions() > exceptions_) releaseAside(std::move(bytes_));
  }
  ReleaseAsideOnThrow(const ReleaseAsideOnThrow &) = delete;
  ReleaseAsideOnThrow &operator=(const ReleaseAsideOnThrow &) = delete;

 private:
  Bytes &bytes_;
  int exceptions_;
};

// Makes the calling thread one that works behind the window's: from now on it runs
// kBehindTheWindow steps of niceness above the window's thread, the program's main thread
// (on Linux, where a thread has a niceness of its own), so that the window's thread, which
// paints and answers while long work runs, gets a processor first when it wakes, before its
// own workers; the threads it starts are as nice, and the pieces it hands to forEachPiece
// run on threads that work behind the window too. The window's thread never calls this: its
// pieces run on threads of its own niceness, so that it never waits for threads put behind
// it. It cannot be undone (only a privileged process may make a thread less nice).
void workBehindTheWindow();
constexpr int kBehindTheWindow = 4;
// Whether the calling thread works behind the window's: runs nicer than the window's thread.
bool worksBehindTheWindow();

// Calls work(i) for i in [0, count) on the threads of a pool, started once, when first
// needed, one per processor, and on the caller's, which takes pieces too; returns once all
// have returned. An exception from any is raised here, the first in order of i, once all
// have ended. It may be called from several threads at once and from inside a piece (each
// caller runs what no thread of the pool is free for); the pieces must not wait for one
// another, as they may run one after another on one thread. The pool's threads work behind
// the window when the caller does, and only then (there are two pools).
void forEachPiece(std::size_t count, const std::function<void(std::size_t)> &work);

// The same on a pool of its own, for the pieces of a scan that reads a file and waits for the
// disk: while its threads wait, those of forEachPiece go on with other work (the index of
// what was read before), instead of waiting for them to come free.
void forEachPieceReading(std::size_t count, const std::function<void(std::size_t)> &work);

}  // namespace parallel
