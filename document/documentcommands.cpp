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
// changed flag: what every save that went through does. A failed write raises and changes
// nothing.
void SaveDocumentAs(TFormMain &form, const QString &name) {
  {
    BusyCursor busy;
    form.MemoMain->Lines->SaveToFile(name);
  }
  form.OpenDialog->SetFileName(name);
  FileChanged = false;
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
    FileChanged = false;
  });
}

void TFormMain::MOpenClick(QObject *) {
  RunHandler([&] {
    if (!MaySetDocumentAside(MSave)) return;
    if (!OpenDialog->Execute()) return;
    if (FileExists(OpenDialog->FileName())) {
      BusyCursor busy;
      MemoMain->Lines->LoadFromFile(OpenDialog->FileName());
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
