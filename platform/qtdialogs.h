#pragma once
#include <QMessageBox>

#include "platform/dialogs.h"

class QFileDialog;

// Makes a progress box once, unseen, and paints it into an image: the first box the user sees
// then finds loaded what its first paint needs (the bold face that sizes it, the style's
// pieces, the window system's resources for a dialog) instead of loading it when it is due.
// The program calls it once its window is shown.
void prepareProgressBox();

// The boxes and dialogs as real Qt windows.
class QtDialogBackend : public DialogBackend {
 public:
  int messageDlg(const QString &message, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext) override;
  void showMessage(const QString &message) override;
  void showError(const QString &message) override;
  int messageBox(const QString &text, const QString &caption, unsigned style) override;
  bool executeFileDialog(FileDialogRequest &request) override;
  std::unique_ptr<ProgressBox> showProgress(const QString &caption, WorkControl &control) override;

  // A box as every box is shown: a dialog without minimise and maximise buttons, plain
  // text, wide enough for its whole title.
  static QMessageBox *makeBox(QMessageBox::Icon icon, const QString &title, const QString &text);
  // Set up as messageDlg shows it; the caller runs it. Maps the clicked button to mrYes,
  // mrNo or mrCancel through questionResult.
  static QMessageBox *makeQuestionBox(const QString &message, TMsgDlgType type, TMsgDlgButtons buttons);
  static int questionResult(const QMessageBox &box);
  // Set up as executeFileDialog shows it, but never the native dialog when forceQt is set.
  static QFileDialog *makeFileDialog(const FileDialogRequest &request, bool forceQt);
  // The Qt name filters of a "description|pattern|..." filter.
  static QStringList nameFilters(const QString &filter);
};
