/*
 * Takes the place of the program's dialogs in tests: each box is recorded instead of shown, and
 * answers come from queues the test fills beforehand. Questions, file dialogs and progress boxes
 * each take the front of their own queue, so answers must be queued in the order they will be
 * needed. A question or file dialog with no answer left fails the test, while a progress box
 * without one lets the work run on. Notices, errors and system boxes need no answer.
 */
#include "support/scripteddialogs.h"

#include <gtest/gtest.h>
#include <stop_token>
#include <thread>

#include "core/workcontrol.h"

namespace {
ShownBox box(ShownBox::Kind kind, const QString &text) {
  ShownBox b{};
  b.kind = kind;
  b.text = text;
  return b;
}
}  // namespace

ScriptedDialogs::ScriptedDialogs() { setDialogBackend(this); }

// Clears the backend instead of restoring an earlier one, so two of these objects should not
// overlap in life.
ScriptedDialogs::~ScriptedDialogs() { setDialogBackend(nullptr); }

int ScriptedDialogs::count(ShownBox::Kind kind) const {
  int n = 0;
  for (const ShownBox &b : shown_) n += b.kind == kind;
  return n;
}

QStringList ScriptedDialogs::messages() const {
  QStringList out;
  for (const ShownBox &b : shown_)
    if (b.kind == ShownBox::Notice || b.kind == ShownBox::Error) out << b.text;
  return out;
}

int ScriptedDialogs::messageDlg(const QString &message, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext) {
  // Only these two pairs of type and buttons are accepted; another one fails the test but is still
  // recorded and answered.
  EXPECT_TRUE((type == mtInformation && buttons == (mbYes | mbNo | mbCancel)) ||
              (type == mtWarning && buttons == (mbYes | mbNo)))
      << message.toStdString();
  EXPECT_EQ(helpContext, 0);
  ShownBox b = box(ShownBox::Question, message);
  b.type = type;
  b.buttons = buttons;
  shown_.push_back(b);
  if (questions_.empty()) {
    ADD_FAILURE() << "unexpected question: " << message.toStdString();
    return mrCancel;
  }
  const int answer = questions_.front();
  questions_.pop_front();
  return answer;
}

void ScriptedDialogs::showMessage(const QString &message) { shown_.push_back(box(ShownBox::Notice, message)); }

void ScriptedDialogs::showError(const QString &message) { shown_.push_back(box(ShownBox::Error, message)); }

int ScriptedDialogs::messageBox(const QString &text, const QString &caption, unsigned style) {
  ShownBox b = box(ShownBox::SystemBox, text);
  b.caption = caption;
  b.style = style;
  shown_.push_back(b);
  return mrOk;
}

bool ScriptedDialogs::executeFileDialog(FileDialogRequest &request) {
  // Recorded before the answer is written to the request, so the entry keeps the name the program
  // proposed.
  ShownBox b = box(ShownBox::FileDialog, request.fileName);
  b.caption = request.title;
  b.fileKind = request.kind;
  b.filter = request.filter;
  shown_.push_back(b);
  if (files_.empty()) {
    ADD_FAILURE() << "unexpected file dialog";
    return false;
  }
  std::optional<QString> answer = files_.front();
  files_.pop_front();
  // A queued empty optional plays the user cancelling: the request stays unchanged and the test
  // does not fail, unlike with an empty queue.
  if (!answer) return false;
  request.fileName = *answer;
  return true;
}

// Answers Отмена at once, or once the work has got far enough: the work itself finds the
// stop asked for at its first question after that share, so that where it stops does not
// depend on how the threads are scheduled. Notes the share done when it goes.
class ScriptedProgressBox : public ProgressBox {
 public:
  ScriptedProgressBox(ScriptedDialogs &dialogs, std::size_t index, WorkControl &control, std::optional<double> cancelAt)
      : dialogs_(dialogs), index_(index), control_(control) {
    if (!cancelAt) return;
    // A share of 0 or less stops the work before it is under way; 0.5 leaves the stop to the
    // work's own checks once half is done.
    if (*cancelAt <= 0) {
      control.requestStop();
      return;
    }
    control.requestStopAtShare(*cancelAt);
  }
  ~ScriptedProgressBox() override {
    // An index stays right when later boxes are appended; the check covers a list that has become
    // shorter meanwhile.
    if (index_ < dialogs_.progressShown_.size()) dialogs_.progressShown_[index_].share = control_.share();
  }

 private:
  ScriptedDialogs &dialogs_;
  std::size_t index_;
  WorkControl &control_;
};

std::unique_ptr<ProgressBox> ScriptedDialogs::showProgress(const QString &caption, WorkControl &control) {
  progressShown_.push_back({caption, 0});
  if (!progressShownHooks_.empty()) {
    // Moved out and popped before it runs, so the hook may queue further hooks. It also runs
    // before the cancel share is taken below, so it can still queue one for this box.
    const std::function<void()> then = std::move(progressShownHooks_.front());
    progressShownHooks_.pop_front();
    if (then) then();
  }
  std::optional<double> cancelAt;
  if (!progress_.empty()) {
    cancelAt = progress_.front();
    progress_.pop_front();
  }
  return std::make_unique<ScriptedProgressBox>(*this, progressShown_.size() - 1, control, cancelAt);
}
