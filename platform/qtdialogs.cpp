#include "platform/qtdialogs.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QPushButton>
#include <memory>

#include "platform/apptitle.h"

namespace {

QString applicationTitle() { return applicationTitleFromPath(QCoreApplication::applicationFilePath()); }

QMessageBox::Icon iconOf(TMsgDlgType type) {
  switch (type) {
    case mtWarning:
      return QMessageBox::Warning;
    case mtError:
      return QMessageBox::Critical;
    case mtInformation:
      return QMessageBox::Information;
    case mtConfirmation:
      return QMessageBox::Question;
    case mtCustom:
      break;
  }
  return QMessageBox::NoIcon;
}

QString captionOf(TMsgDlgType type) {
  switch (type) {
    case mtWarning:
      return QStringLiteral("Warning");
    case mtError:
      return QStringLiteral("Error");
    case mtInformation:
      return QStringLiteral("Information");
    case mtConfirmation:
      return QStringLiteral("Confirm");
    case mtCustom:
      break;
  }
  return applicationTitle();
}

}  // namespace

QMessageBox *QtDialogBackend::makeQuestionBox(const QString &message, TMsgDlgType type, TMsgDlgButtons buttons) {
  auto *box = new QMessageBox(iconOf(type), captionOf(type), message);
  box->setTextFormat(Qt::PlainText);
  // One role for all, so every platform's button order keeps the order given here.
  QPushButton *first = nullptr;
  QPushButton *cancel = nullptr;
  auto add = [&](TMsgDlgBtn which, const QString &caption, int result) {
    if (!buttons.testFlag(which)) return;
    QPushButton *b = box->addButton(caption, QMessageBox::ActionRole);
    b->setProperty("modalResult", result);
    if (!first) first = b;
    if (which == mbCancel) cancel = b;
  };
  add(mbYes, QStringLiteral("&Yes"), mrYes);
  add(mbNo, QStringLiteral("&No"), mrNo);
  add(mbOK, QStringLiteral("OK"), mrOk);
  add(mbCancel, QStringLiteral("Cancel"), mrCancel);
  if (first) box->setDefaultButton(first);
  if (cancel) box->setEscapeButton(cancel);
  return box;
}

int QtDialogBackend::questionResult(const QMessageBox &box) {
  const QAbstractButton *clicked = box.clickedButton();
  if (!clicked) return mrCancel;
  const QVariant result = clicked->property("modalResult");
  return result.isValid() ? result.toInt() : mrCancel;
}

int QtDialogBackend::messageDlg(const QString &message, TMsgDlgType type, TMsgDlgButtons buttons, int) {
  std::unique_ptr<QMessageBox> box(makeQuestionBox(message, type, buttons));
  box->exec();
  return questionResult(*box);
}

void QtDialogBackend::showMessage(const QString &message) {
  QMessageBox box(QMessageBox::NoIcon, applicationTitle(), message, QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void QtDialogBackend::showError(const QString &message) {
  QMessageBox box(QMessageBox::Critical, applicationTitle(), message, QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

int QtDialogBackend::messageBox(const QString &text, const QString &caption, unsigned style) {
  const QMessageBox::Icon icon = (style & 0xF0) == MB_ICONINFORMATION ? QMessageBox::Information : QMessageBox::NoIcon;
  QMessageBox box(icon, caption, text, QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.exec();
  return mrOk;
}

QStringList QtDialogBackend::nameFilters(const QString &filter) {
  QStringList result;
  const QStringList parts = filter.split(QLatin1Char('|'));
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString patterns = parts.at(i + 1);
    patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
    result << QStringLiteral("%1 (%2)").arg(parts.at(i), patterns);
  }
  return result;
}

QFileDialog *QtDialogBackend::makeFileDialog(const FileDialogRequest &request, bool forceQt) {
  auto *dialog = new QFileDialog(nullptr, request.title);
  const bool save = request.kind == FileDialogRequest::Save;
  dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  // The open dialog takes a name that does not exist; the command reports it.
  dialog->setFileMode(QFileDialog::AnyFile);
  QFileDialog::Options options = QFileDialog::DontConfirmOverwrite;
  if (forceQt) options |= QFileDialog::DontUseNativeDialog;
  dialog->setOptions(options);
  dialog->setNameFilters(nameFilters(request.filter));
  if (!request.fileName.isEmpty()) {
    const QFileInfo info(request.fileName);
    dialog->setDirectory(info.absolutePath());
    dialog->selectFile(info.fileName());
  }
  return dialog;
}

bool QtDialogBackend::executeFileDialog(FileDialogRequest &request) {
  std::unique_ptr<QFileDialog> dialog(makeFileDialog(request, false));
  if (dialog->exec() != QDialog::Accepted) return false;
  const QStringList files = dialog->selectedFiles();
  if (files.isEmpty() || files.first().isEmpty()) return false;
  request.fileName = files.first();
  return true;
}
