#pragma once
// TApplication: the application object. It creates the forms, runs the message loop and
// is the default error report: what an event handler raises is shown in a box titled with
// the application's title, and the message loop goes on.

#include <QApplication>
#include <exception>
#include <utility>

#include "core/workcontrol.h"
#include "platform/form.h"
#include "platform/longwork.h"

class TApplication : public QApplication {
  Q_OBJECT

 public:
  TApplication(int &argc, char **argv);
  ~TApplication() override;

  // Names the program to the desktop (its application id) and sets the window icon.
  void Initialize();
  // Makes a T, sets reference to it, then builds it (which runs its OnCreate). The first
  // form created becomes the main window.
  template <class T>
  void CreateForm(T *&reference) {
    T *form = new T();
    reference = form;
    if (!mainForm_) mainForm_ = form;
    form->Create();
  }
  // Shows the main window and processes messages until it is closed.
  int Run();

  // The executable's name up to its first dot, every letter after the first in lower case.
  QString Title() const;

  // The default error report for what a handler raised.
  void ShowException(const std::exception &error);

  bool notify(QObject *receiver, QEvent *event) override;

 private:
  TForm *mainForm_ = nullptr;
};

extern TApplication *Application;

// The reverse-DNS id of the program's desktop file, icon and metainfo.
extern const char *const kApplicationId;

// Runs an event handler's body, whatever else is going on (the layout of a resize); an error
// it raises ends it and goes to the default error report. Long work the user cancelled ends
// it quietly: the cancel left everything as it was.
template <class F>
void RunHandlerAlways(F &&body) {
  try {
    body();
  } catch (const WorkCancelled &) {
  } catch (const std::exception &error) {
    Application->ShowException(error);
  }
}

// The same for a command: one started while long work runs (only an assistive technology or
// the window system can start one behind the work's modal box) does not run, so that
// commands run one after another and none changes what the work reads.
// What went wrong behind earlier work is shown before the command begins.
template <class F>
void RunHandler(F &&body) {
  if (longWorkRunning()) return;
  RunHandlerAlways(reportWorkBehind);
  RunHandlerAlways(std::forward<F>(body));
}
