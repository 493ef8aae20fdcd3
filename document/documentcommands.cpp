// The document's handlers: the changed flag and the commands of the menu "Файл".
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

}  // namespace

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
      BusyCursor busy;
      MemoMain->Lines->SaveToFile(OpenDialog->FileName());
      FileChanged = false;
    } else {
      // Save as asks for the name, writes, and clears the flag once it has written.
      MSaveAs->trigger();
    }
  });
}

void TFormMain::MSaveAsClick(QObject *) {
  RunHandler([&] {
    if (!SaveDialog->Execute()) return;
    {
      BusyCursor busy;
      MemoMain->Lines->SaveToFile(SaveDialog->FileName());
    }
    OpenDialog->SetFileName(SaveDialog->FileName());
    FileChanged = false;
  });
}
