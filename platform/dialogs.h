#pragma once
// The message boxes and file dialogs of the platform. Every box and dialog goes through
// the one DialogBackend, so tests can script the answers; the program uses Qt's.

#include <QFlags>
#include <QString>
#include <memory>

class QWidget;
class WorkControl;

// The kinds of question box and their buttons the program asks with.
enum TMsgDlgType { mtInformation, mtWarning };

enum TMsgDlgBtn { mbYes = 0x1, mbNo = 0x2, mbCancel = 0x8 };
Q_DECLARE_FLAGS(TMsgDlgButtons, TMsgDlgBtn)
Q_DECLARE_OPERATORS_FOR_FLAGS(TMsgDlgButtons)

// The results of a modal box.
inline constexpr int mrOk = 1;
inline constexpr int mrCancel = 2;
inline constexpr int mrYes = 6;
inline constexpr int mrNo = 7;

// The style of the About box's system message box.
inline constexpr unsigned MB_ICONINFORMATION = 0x40;

// What a file dialog is asked to show, and the name the user confirmed.
struct FileDialogRequest {
  enum Kind { Open, Save } kind = Open;
  QString title;     // empty: the system's default title
  QString filter;    // "description|pattern[|description|pattern...]"
  QString fileName;  // the name the dialog starts from
};

// The progress box of long work, standing while the returned object lives.
class ProgressBox {
 public:
  virtual ~ProgressBox() = default;
  // The box's own window, which alone takes input while the work runs (the runner holds the
  // rest); nullptr for a box without one.
  virtual QWidget *window() const { return nullptr; }
};

class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  // The question box: titled "Information" with the information icon (mtInformation) or
  // "Warning" with the warning icon (mtWarning), with the buttons asked for of "&Yes", "&No"
  // and "Cancel", in that order; the first is the default; Escape and the close box answer
  // Cancel, or No when there is no Cancel.
  virtual int messageDlg(const QString &message, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext) = 0;
  // The notice box: titled with the application's title, no icon, one "OK" button.
  virtual void showMessage(const QString &message) = 0;
  // The default error report: titled with the application's title, the error icon, "OK".
  virtual void showError(const QString &message) = 0;
  // A system message box with no owner window (the About box).
  virtual int messageBox(const QString &text, const QString &caption, unsigned style) = 0;
  // A file dialog; true, with request.fileName set to the chosen name, when confirmed.
  virtual bool executeFileDialog(FileDialogRequest &request) = 0;
  // The progress box of long work: titled with caption (what the work does), with a bar of
  // control's share done, kept up to date while it stands, and the button "Отмена"; it stands
  // in front of the active window and takes the focus. Отмена, Escape and the close box ask
  // control to stop; the box stays until it is destroyed, which the runner does once the
  // work has ended, and then gives the focus back. It is modal through the runner, which
  // holds every other input meanwhile (Qt's modality would drop it).
  virtual std::unique_ptr<ProgressBox> showProgress(const QString &caption, WorkControl &control) = 0;
};

// The backend in use: Qt's unless a test has installed another.
DialogBackend &dialogBackend();
// Installs backend (not owned); nullptr restores Qt's.
void setDialogBackend(DialogBackend *backend);

int MessageDlg(const QString &message, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext);
void ShowMessage(const QString &message);
int MessageBoxA(void *owner, const QString &text, const QString &caption, unsigned style);
