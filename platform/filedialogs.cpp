/*
 * Execute hands the backend a request filled from the fields and takes back only the file name.
 */
#include "platform/filedialogs.h"

#include <QFileInfo>

TFileDialog::TFileDialog(FileDialogRequest::Kind kind, QWidget *parent) : QWidget(parent), kind_(kind) {
  setVisible(false);
  setFixedSize(0, 0);
}

bool TFileDialog::Execute() {
  FileDialogRequest request{kind_, title_, filter_, fileName_};
  if (!dialogBackend().executeFileDialog(request)) return false;
  fileName_ = request.fileName;
  return true;
}

bool FileExists(const QString &fileName) {
  if (fileName.isEmpty()) return false;
  // QFileInfo follows symbolic links, so a dangling link counts as missing.
  const QFileInfo info(fileName);
  return info.exists() && !info.isDir();
}
