#include "platform/longwork.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QSet>
#include <QSocketNotifier>
#include <QStyleHints>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/apptitle.h"
#include "core/parallel.h"
#include "core/textwriter.h"
#include "platform/dialogs.h"

// Qt's own ways in for input as the window system hands it over (those its tests use): a key
// goes through the shortcuts to the focus, a mouse event through Qt's grabs and double clicks.
QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_handleKeyEvent(QWindow *window, QEvent::Type type, int key, Qt::KeyboardModifiers modifiers,
                                    const QString &text, bool autorepeat, ushort count);
Q_GUI_EXPORT void qt_handleMouseEvent(QWindow *window, const QPointF &local, const QPointF &global,
                                      Qt::MouseButtons state, Qt::MouseButton button, QEvent::Type type,
                                      Qt::KeyboardModifiers modifiers, int timestamp);
QT_END_NAMESPACE

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds boxDelay{300};
int runningWork = 0;

// The input the user gives the program while long work runs: held here, in order, and given
// back once the work is over, as a busy window gets what was typed meanwhile. Only the
// progress box takes input while the work runs (Отмена, Escape); Qt's own modality would drop
// the rest. Input that comes while held input waits is held behind it, so that nothing
// overtakes what came first.
struct HeldInput {
  // Key: a key, given back to the window that has the focus then (as keys typed ahead go);
  // Mouse: a mouse event at its window; Text: text from an input method, given to what has
  // the focus then; Other: an event sent again to its receiver; Call: what an assistive
  // technology asked of a widget (an edit, say), done then.
  enum Kind { Key, Mouse, Text, Other, Call } kind;
  QPointer<QObject> receiver;
  std::unique_ptr<QEvent> event;
  std::function<void()> action = {};
};

struct InputHold {
  std::deque<HeldInput> held;
  // The window of the progress box of the work that runs, which takes its own input.
  QPointer<QWidget> box;
  // Keys and buttons pressed in a box, whose release goes nowhere else once the box is gone.
  QSet<int> boxKeys;
  Qt::MouseButtons boxButtons;
  // The level of the event loop at which held input is being given back: what Qt makes of
  // it there passes; input that comes in a loop run inside (a dialog's) waits its turn.
  int givingBackAt = -1;
  // A box gives the focus back when it goes; held input waits for it until then.
  Clock::time_point focusBackBy{};
  // Qt has seen the held clicks once, and would take a click given back at the time it had
  // for the second click of a double click: the clicks given back keep the times between
  // them, moved past the last time Qt has seen by more than a double click lasts.
  quint64 lastMouseTime = 0;
  std::optional<quint64> mouseTimeShift;
  QPointer<QTimer> giveBackTimer;
};

InputHold hold;

int loopLevel() { return QThread::currentThread()->loopLevel(); }

bool isInput(QEvent::Type type) {
  switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture:
      return true;
    default:
      return false;
  }
}

bool inBox(QObject *receiver) {
  const QWidget *box = hold.box;
  if (!box) return false;
  if (receiver->isWidgetType()) return static_cast<QWidget *>(receiver)->window() == box;
  if (receiver->isWindowType())
    for (const QWindow *w = static_cast<QWindow *>(receiver); w; w = w->transientParent())
      if (w == box->windowHandle()) return true;
  return false;
}

// True when input that comes now waits: while work runs, and while held input waits, but
// for what Qt makes of the input being given back.
bool holding() {
  if (runningWork > 0) return true;
  return !hold.held.empty() && loopLevel() != hold.givingBackAt;
}

void scheduleGiveBack(std::chrono::milliseconds after);

void holdBack(HeldInput &&input) {
  hold.held.push_back(std::move(input));
  // Behind held input that is being given back (in a dialog's loop, say), it follows soon.
  if (runningWork == 0) scheduleGiveBack(std::chrono::milliseconds(0));
}

void keep(HeldInput::Kind kind, QObject *receiver, const QEvent *event) {
  // Of the moves in a row only the last counts (the buttons held are in each).
  if (kind == HeldInput::Mouse && event->type() == QEvent::MouseMove && !hold.held.empty()) {
    HeldInput &last = hold.held.back();
    if (last.kind == HeldInput::Mouse && last.event && last.receiver == receiver &&
        last.event->type() == QEvent::MouseMove &&
        static_cast<QMouseEvent *>(last.event.get())->buttons() == static_cast<const QMouseEvent *>(event)->buttons()) {
      last.event.reset(event->clone());
      return;
    }
  }
  holdBack({kind, receiver, std::unique_ptr<QEvent>(event->clone())});
}

// Holds event when it is input that must wait; true when Qt is to go no further with it.
bool holdIfWaiting(QObject *receiver, QEvent *event) {
  const QEvent::Type type = event->type();
  const bool toBox = inBox(receiver);
  // What is pressed in the box is released there or nowhere: nothing of it leaks into the
  // window once the box is gone.
  if (type == QEvent::KeyPress || type == QEvent::KeyRelease) {
    const auto *key = static_cast<QKeyEvent *>(event);
    if (toBox && type == QEvent::KeyPress) {
      hold.boxKeys.insert(key->key());
    } else if (hold.boxKeys.contains(key->key()) && (type == QEvent::KeyRelease || key->isAutoRepeat())) {
      if (type == QEvent::KeyRelease && !key->isAutoRepeat()) hold.boxKeys.remove(key->key());
      if (!toBox) return true;
    }
  } else if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease || type == QEvent::MouseMove) {
    const auto *mouse = static_cast<QMouseEvent *>(event);
    if (receiver->isWindowType()) hold.lastMouseTime = std::max(hold.lastMouseTime, mouse->timestamp());
    if (toBox && type == QEvent::MouseButtonPress) {
      hold.boxButtons |= mouse->button();
    } else if (type == QEvent::MouseButtonRelease && hold.boxButtons.testFlag(mouse->button())) {
      hold.boxButtons &= ~mouse->button();
      if (!toBox) return true;
    } else if (type == QEvent::MouseMove && (mouse->buttons() & hold.boxButtons) && !toBox) {
      return true;
    }
  }
  if (toBox || !holding()) return false;

  const bool atWindow = receiver->isWindowType();
  switch (type) {
    case QEvent::ShortcutOverride:
      // No shortcut acts now: the key is held as it comes, and its shortcut acts when it is
      // given back.
      event->accept();
      return true;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
      // At a window, or straight at a widget as the window system would give it.
      if (!atWindow && !event->spontaneous()) return false;
      keep(HeldInput::Key, receiver, event);
      return true;
    case QEvent::MouseButtonDblClick:
      // Made again from the clicks given back.
      return true;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
      if (!atWindow) {
        if (!event->spontaneous()) return false;
        keep(HeldInput::Other, receiver, event);
        return true;
      }
      keep(HeldInput::Mouse, receiver, event);
      return true;
    case QEvent::Wheel:
    case QEvent::ContextMenu:
      if (!atWindow && !event->spontaneous()) return false;
      keep(HeldInput::Other, receiver, event);
      return true;
    case QEvent::InputMethod:
      keep(HeldInput::Text, receiver, event);
      return true;
    default:
      // A drag cannot wait: it is refused, as at a window behind a modal box. Touch and
      // tablet events are left untaken, and Qt makes mouse events of them, which wait.
      event->ignore();
      return true;
  }
}

class InputHoldFilter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject *receiver, QEvent *event) override {
    return isInput(event->type()) && holdIfWaiting(receiver, event);
  }
};

QWindow *windowOf(QObject *receiver) {
  if (!receiver) return nullptr;
  if (receiver->isWindowType()) return static_cast<QWindow *>(receiver);
  if (receiver->isWidgetType()) return static_cast<QWidget *>(receiver)->window()->windowHandle();
  return nullptr;
}

void giveBack(const HeldInput &input) {
  QEvent *event = input.event.get();
  switch (input.kind) {
    case HeldInput::Key: {
      const auto *key = static_cast<QKeyEvent *>(event);
      QWindow *window = QGuiApplication::focusWindow();
      if (!window) window = windowOf(input.receiver);
      // A modal window just opened (by what was given back before) has the focus by the time
      // the key would have come, whether or not the window system has told it yet.
      if (QWindow *modal = QGuiApplication::modalWindow();
          modal && (!window || (window != modal && !modal->isAncestorOf(window, QWindow::IncludeTransients))))
        window = modal;
      if (window)
        qt_handleKeyEvent(window, key->type(), key->key(), key->modifiers(), key->text(), key->isAutoRepeat(),
                          ushort(key->count()));
      break;
    }
    case HeldInput::Mouse: {
      const auto *mouse = static_cast<QMouseEvent *>(event);
      if (!hold.mouseTimeShift)
        hold.mouseTimeShift = hold.lastMouseTime - mouse->timestamp() +
                              quint64(QGuiApplication::styleHints()->mouseDoubleClickInterval()) + 1;
      if (QWindow *window = windowOf(input.receiver))
        qt_handleMouseEvent(window, mouse->position(), mouse->globalPosition(), mouse->buttons(), mouse->button(),
                            mouse->type(), mouse->modifiers(), int(mouse->timestamp() + *hold.mouseTimeShift));
      break;
    }
    case HeldInput::Text:
      if (QObject *focus = QGuiApplication::focusObject()) QCoreApplication::sendEvent(focus, event);
      break;
    case HeldInput::Other:
      if (input.receiver) QCoreApplication::sendEvent(input.receiver, event);
      break;
    case HeldInput::Call:
      if (input.receiver && input.action) input.action();
      break;
  }
}

// Gives the held input back in order, while no work runs. A piece of it may start a command
// that opens a dialog, in whose loop the next pieces go on (to the dialog, as keys typed ahead
// go), or that runs long work, after which the rest goes on. While the focus is on its way
// back from a box that has gone, the input waits for it (its shortcuts act in the window that
// has the focus).
void giveBackHeld() {
  struct Level {
    int saved = hold.givingBackAt;
    Level() { hold.givingBackAt = loopLevel(); }
    ~Level() { hold.givingBackAt = saved; }
    Level(const Level &) = delete;
    Level &operator=(const Level &) = delete;
  };
  const Level level;
  while (!hold.held.empty() && runningWork == 0) {
    if (!QGuiApplication::focusWindow() && Clock::now() < hold.focusBackBy) {
      scheduleGiveBack(std::chrono::milliseconds(5));
      return;
    }
    const HeldInput next = std::move(hold.held.front());
    hold.held.pop_front();
    // Should this piece open a dialog, the rest goes on in the dialog's loop.
    if (!hold.held.empty()) scheduleGiveBack(std::chrono::milliseconds(0));
    giveBack(next);
  }
  if (hold.held.empty()) hold.mouseTimeShift.reset();
}

void scheduleGiveBack(std::chrono::milliseconds after) {
  if (!hold.giveBackTimer) {
    hold.giveBackTimer = new QTimer(QCoreApplication::instance());
    hold.giveBackTimer->setSingleShot(true);
    QObject::connect(hold.giveBackTimer, &QTimer::timeout, giveBackHeld);
  }
  hold.giveBackTimer->start(after);
}

void installInputHold() {
  static QPointer<InputHoldFilter> filter;
  if (!filter && QCoreApplication::instance()) {
    filter = new InputHoldFilter(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(filter);
  }
}

// What the worker leaves for the window's thread: whether it has ended and what it threw.
// The window's thread reads it under the lock, and once more after the join.
struct Outcome {
  std::mutex mutex;
  bool ended = false;
  std::exception_ptr error;

  bool hasEnded() {
    const std::lock_guard lock(mutex);
    return ended;
  }
};

// How the worker wakes the window's thread when it has ended: a write to an event file that
// the window's loop watches. (A system call, rather than an event posted across threads, so
// that ThreadSanitizer sees what it orders.) Without one, the loop looks every millisecond.
class WakeUp {
 public:
  explicit WakeUp(QEventLoop &loop) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0) {
      notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
      QObject::connect(notifier_.get(), &QSocketNotifier::activated, &loop, [this, &loop] {
        std::uint64_t count = 0;
        if (::read(fd_, &count, sizeof count) < 0) count = 0;
        loop.quit();
      });
    } else {
      poll_ = std::make_unique<QTimer>();
      QObject::connect(poll_.get(), &QTimer::timeout, &loop, &QEventLoop::quit);
      poll_->start(1);
    }
  }
  ~WakeUp() {
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  WakeUp(const WakeUp &) = delete;
  WakeUp &operator=(const WakeUp &) = delete;

  // From the worker.
  void signal() const {
    const std::uint64_t one = 1;
    if (fd_ >= 0 && ::write(fd_, &one, sizeof one) < 0) {
      // The counter cannot overflow with one write per worker; nothing to do.
    }
  }

 private:
  int fd_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::unique_ptr<QTimer> poll_;
};

void showRestoreFailures(const std::vector<QString> &messages) {
  for (const QString &message : messages) dialogBackend().showError(errorReportText(message));
}

// Looks, on the window's thread, at what saves stopped in place left behind them, until it
// has all ended: a failure is shown once no long work runs, after the input held before it.
void watchWorkBehind() {
  static QPointer<QTimer> watch;
  if (!watch) {
    watch = new QTimer(QCoreApplication::instance());
    watch->setInterval(50);
    QObject::connect(watch, &QTimer::timeout, [] {
      if (runningWork > 0) return;
      if (!restoresBehindPending()) {
        watch->stop();
        return;
      }
      const std::vector<QString> messages = takeRestoreFailures();
      if (messages.empty()) return;
      const auto show = [messages] { showRestoreFailures(messages); };
      if (!holdWhileWorkRuns(QCoreApplication::instance(), show)) show();
    });
  }
  if (!watch->isActive()) watch->start();
}

}  // namespace

void reportWorkBehind() { showRestoreFailures(takeRestoreFailures()); }

std::chrono::milliseconds longWorkBoxDelay() { return boxDelay; }

void setLongWorkBoxDelay(std::chrono::milliseconds delay) { boxDelay = delay; }

bool longWorkRunning() { return runningWork > 0; }

bool holdWhileWorkRuns(QObject *receiver, std::function<void()> action) {
  if (!holding()) return false;
  holdBack({HeldInput::Call, receiver, nullptr, std::move(action)});
  return true;
}

void longwork::run(const QString &caption, const std::function<void(WorkControl &)> &work) {
  WorkControl control;
  Outcome outcome;
  QEventLoop loop;
  const WakeUp wakeUp(loop);
  std::unique_ptr<ProgressBox> box;
  installInputHold();
  const QPointer<QWidget> outerBox = hold.box;
  bool boxHadWindow = false;
  auto showBox = [&] {
    box = dialogBackend().showProgress(caption, control);
    hold.box = box->window();
    boxHadWindow = hold.box != nullptr;
  };
  // Once the work is over: the box goes, and what the user gave meanwhile is given back.
  auto end = [&] {
    box.reset();
    hold.box = outerBox;
    --runningWork;
    if (boxHadWindow) hold.focusBackBy = Clock::now() + std::chrono::milliseconds(300);
    if (!hold.held.empty()) scheduleGiveBack(std::chrono::milliseconds(0));
    if (restoresBehindPending()) watchWorkBehind();
  };
  ++runningWork;
  // Without a delay the box stands before the work begins, so that what it answers as it
  // appears reaches the work before its first step.
  if (boxDelay.count() <= 0) showBox();
  {
    // The loop and its wake-up outlive the worker, which is joined before they go.
    std::jthread worker([&] {
      parallel::workBehindTheWindow();
      try {
        work(control);
      } catch (...) {
        outcome.error = std::current_exception();
      }
      {
        const std::lock_guard lock(outcome.mutex);
        outcome.ended = true;
      }
      wakeUp.signal();
    });
    try {
      if (!box) {
        // Until the box stands, the window system's input waits in Qt's queue, in order,
        // while the window paints and answers (what reaches the program otherwise is held).
        bool delayPassed = false;
        QTimer delay;
        delay.setSingleShot(true);
        delay.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire early
        QObject::connect(&delay, &QTimer::timeout, &loop, [&] {
          delayPassed = true;
          loop.quit();
        });
        delay.start(boxDelay);
        while (!delayPassed && !outcome.hasEnded()) loop.exec(QEventLoop::ExcludeUserInputEvents);
        if (!outcome.hasEnded()) showBox();
      }
      // The box takes its own input; the rest is held until the work is over.
      while (!outcome.hasEnded()) loop.exec();
    } catch (...) {
      control.requestStop();
      end();
      throw;
    }
  }
  end();
  if (outcome.error) std::rethrow_exception(outcome.error);
}
