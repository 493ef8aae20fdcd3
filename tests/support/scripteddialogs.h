#pragma once
// A dialog backend for tests: records every box and dialog shown and answers from a
// script, so a test can drive the commands without a person.

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "platform/dialogs.h"

struct ShownBox {
  enum Kind { Question, Notice, Error, SystemBox, FileDialog } kind;
  QString text;     // the message, or the file dialog's starting name
  QString caption;  // the system box's caption, or the file dialog's title
  unsigned style = 0;
  TMsgDlgType type = mtInformation;  // a question box's kind and buttons
  TMsgDlgButtons buttons;
  FileDialogRequest::Kind fileKind = FileDialogRequest::Open;
  QString filter;
};

// A progress box of long work as it stood: its caption, and the share done when it went.
struct ShownProgress {
  QString caption;
  double share = 0;
};

class ScriptedDialogs : public DialogBackend {
 public:
  ScriptedDialogs();
  ~ScriptedDialogs() override;

  // The answer to the next question box (mrYes, mrNo, mrCancel). The program asks two kinds:
  // the information box with Yes, No and Cancel, and the warning with Yes and No.
  void answerQuestion(int result) { questions_.push_back(result); }
  // The next file dialog: confirmed with name, or cancelled with std::nullopt.
  void answerFileDialog(std::optional<QString> name) { files_.push_back(std::move(name)); }
  // The next progress box answers Отмена as it appears, or once the work has done at least
  // share of itself (the work finds the stop at its first question after that share, as if
  // Отмена had been pressed right then). A progress box without an answer lets the work run
  // to its end.
  void cancelProgressAsShown() { progress_.push_back(0); }
  void cancelProgressAtShare(double share) { progress_.push_back(share); }
  // The next progress box runs then as it appears, on the window's thread, before the box's
  // own answer: a test lets the work it holds go on once the box stands, whatever time that
  // took.
  void whenProgressShown(std::function<void()> then) { progressShownHooks_.push_back(std::move(then)); }

  const std::vector<ShownBox> &shown() const { return shown_; }
  // The progress boxes, apart from the other boxes: whether one appears at all depends on
  // how long the work took.
  const std::vector<ShownProgress> &progressBoxes() const { return progressShown_; }
  // How many boxes of that kind were shown.
  int count(ShownBox::Kind kind) const;
  // The texts of the notice and error boxes, in order.
  QStringList messages() const;
  void clear() {
    shown_.clear();
    progressShown_.clear();
  }
  // True when every scripted answer was used.
  bool scriptUsed() const { return questions_.empty() && files_.empty() && progress_.empty(); }

  int messageDlg(const QString &message, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext) override;
  void showMessage(const QString &message) override;
  void showError(const QString &message) override;
  int messageBox(const QString &text, const QString &caption, unsigned style) override;
  bool executeFileDialog(FileDialogRequest &request) override;
  std::unique_ptr<ProgressBox> showProgress(const QString &caption, WorkControl &control) override;

 private:
  friend class ScriptedProgressBox;
  std::deque<int> questions_;
  std::deque<std::optional<QString>> files_;
  std::deque<double> progress_;
  std::deque<std::function<void()>> progressShownHooks_;
  std::vector<ShownBox> shown_;
  std::vector<ShownProgress> progressShown_;
};
