// The document's handlers: the changed flag, the commands of the menu "Файл", and the
// question asked before unsaved changes are set aside (by New, Open and closing the window).
#include "document/filechanged.h"
#include "mainwindow/formmain.h"
#include "platform/application.h"
#include "platform/busycursor.h"
#include "platform/dialogs.h"
#include "platform/filedialogs.h"

namespace {

// Asks the save question when there are unsaved changes. True when the command may go on:
// nothing was unsaved, the user answered No, or answered Yes and the save went through.
bool MaySetDocumentAside(QAction *saveItem) {
  if (!FileChanged) return true;
  switch (MessageDlg(SaveQuestion(), mtInformation, mbYes | mbNo | mbCancel, 0)) {
    case mrYes:
      saveItem->trigger();
      return !FileChanged;
    case mrNo:
      return true;
    default:
      return false;
  }
}

// Writes the document to name, which becomes the current document name, and clears the
// changed flag: what every save that went through does. A failed or cancelled write raises
// and changes nothing.
void SaveDocumentAs(TFormMain &form, const QString &name) {
  FileStamp written;
  try {
    written = form.MemoMain->Lines->SaveToFile(name, QStringLiteral("Сохранение файла"));
  } catch (const EFolderFlushError &e) {
    // The document's file holds the text now, though the save counts as failed.
    if (name == form.OpenDialog->FileName()) DocumentFile = {name, e.written()};
    throw;
  }
  form.OpenDialog->SetFileName(name);
  DocumentFile = {name, written};
  FileChanged = false;
}

// True unless the document's file has been changed by another program since the program
// last read or wrote it and the user does not want it overwritten. A file that is gone
// loses nothing; one as this program's own last save of it left it (the results saved
// onto it) is no other program's change.
bool MayOverwrite(const QString &name) {
  const FileStamp now = fileStampOf(name);
  if (DocumentFile.name != name || now.error != 0 || now == DocumentFile.stamp || writtenByThisProgram(now))
    return true;
  return MessageDlg(ChangedOnDiskQuestion(), mtWarning, mbYes | mbNo, 0) == mrYes;
}

}  // namespace

void TFormMain::FormCloseQuery(QObject *, bool &CanClose) {
  // A cancelled or failed save keeps the window open.
  CanClose = MaySetDocumentAside(MSave);
}

void TFormMain::MemoMainChange(QObject *) {
  if (!FileChanged) FileChanged = true;
}

void TFormMain::MNewClick(QObject *) {
  RunHandler([&] {
    if (!MaySetDocumentAside(MSave)) return;
    MemoMain->SetText(QByteArray());
    MemoMain->SetEncoding(systemTextEncoding());
    MatchResultEncoding();
    FileChanged = false;
  });
}

void TFormMain::MOpenClick(QObject *) {
  RunHandler([&] {
    if (!MaySetDocumentAside(MSave)) return;
    const QString previousName = OpenDialog->FileName();
    const DocumentFileSeen previousFile = DocumentFile;
    if (!OpenDialog->Execute()) return;
    // Taken before the file is read, so that a change while it is read is noticed too.
    DocumentFile = {OpenDialog->FileName(), fileStampOf(OpenDialog->FileName())};
    if (FileExists(OpenDialog->FileName())) {
      try {
        BusyCursor busy;
        MemoMain->Lines->LoadFromFile(OpenDialog->FileName());
      } catch (...) {
        // An Open that failed or was cancelled leaves the document's name and file as they
        // were, so that a later Save writes the text where it belongs, not over the file
        // that did not open.
        OpenDialog->SetFileName(previousName);
        DocumentFile = previousFile;
        throw;
      }
      MatchResultEncoding();
      FileChanged = false;
    } else {
      ShowMessage(QStringLiteral("Такого файла нет!"));
    }
  });
}

void TFormMain::MSaveClick(QObject *) {
  RunHandler([&] {
    if (!FileChanged) return;
    if (!OpenDialog->FileName().isEmpty()) {
      // No leaves everything as it was, the changed flag too.
      if (!MayOverwrite(OpenDialog->FileName())) return;
      SaveDocumentAs(*this, OpenDialog->FileName());
    } else {
      // Save as asks for the name, writes, and clears the flag once it has written.
      MSaveAs->trigger();
    }
  });
}

void TFormMain::MSaveAsClick(QObject *) {
  RunHandler([&] {
    if (!SaveDialog->Execute()) return;
    SaveDocumentAs(*this, SaveDialog->FileName());
  });
}
