#pragma once
// Long work off the window's thread. A command calls RunLongWork with work that reads only
// what the window's thread leaves alone meanwhile and touches no widget; the work runs on a
// worker thread while the window's thread waits in a loop of its own, painting, resizing and
// answering the accessibility bus. A command still ends before the next one begins: once the
// work has lasted longWorkBoxDelay() a progress box (the caption, the share done, "Отмена")
// stands in front of the window and takes its own input, and everything else the user types,
// clicks or chooses meanwhile is held and given back, in order, once the work is over, as if
// given then (shortcuts act, keys go to the focus, a long command it starts runs after).

#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/workcontrol.h"

class QObject;

namespace longwork {
// Runs work on a worker thread and returns on the window's thread once it has ended. What
// work throws is thrown here; a cancel from the box (or a stop requested by anyone) that
// work answers with WorkCancelled throws WorkCancelled once the worker has stopped.
void run(const QString &caption, const std::function<void(WorkControl &)> &work);
}  // namespace longwork

// Calls work(control) on a worker thread and returns its result on the window's thread.
// Throws what work threw (std::bad_alloc is the program's out-of-memory error, reported as
// any other), or WorkCancelled when the user cancelled the work and it stopped: nothing of
// its result is left anywhere then. A cancel that comes too late to stop the work (it ended
// without reaching another checkpoint) gives its result, as the work is done.
template <typename Work>
auto RunLongWork(const QString &caption, Work &&work) {
  using Result = std::invoke_result_t<Work &, WorkControl &>;
  if constexpr (std::is_void_v<Result>) {
    longwork::run(caption, [&work](WorkControl &control) { work(control); });
  } else {
    std::optional<Result> result;
    longwork::run(caption, [&work, &result](WorkControl &control) { result.emplace(work(control)); });
    return std::move(*result);
  }
}

// How long work runs before its progress box appears: 0.3 s. Tests set it (0: at once).
std::chrono::milliseconds longWorkBoxDelay();
void setLongWorkBoxDelay(std::chrono::milliseconds delay);

// True while RunLongWork waits for a worker on the window's thread.
bool longWorkRunning();

// What an assistive technology asks of a widget while long work runs (or while the input
// held meanwhile waits to be given back) waits in line with that input, as typing does, and
// is done in its turn: then action is held and true returned (action is dropped should
// receiver go first). Otherwise false: the caller does it now.
bool holdWhileWorkRuns(QObject *receiver, std::function<void()> action);

// Shows, in the error box, each old text that a save stopped in place could not put back
// behind it (takeRestoreFailures: the file, the reason, where the old text is kept). Every
// command does this before it begins; and once long work has left a restore behind, the
// window's thread watches it and does this as soon as it fails, in turn with the input held
// meanwhile.
void reportWorkBehind();
