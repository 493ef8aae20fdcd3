/*
 * Passes each box call to the backend in use, looked up anew every time, so a replacement counts
 * from the next call.
 */
#include "platform/dialogs.h"

#include "platform/qtdialogs.h"

namespace {
DialogBackend *installed = nullptr;
}

DialogBackend &dialogBackend() {
  if (installed) return *installed;
  // Built on the first call that finds none installed, then reused.
  static QtDialogBackend qtBackend;
  return qtBackend;
}

// Only the pointer is kept: backend must outlive its use here.
void setDialogBackend(DialogBackend *backend) { installed = backend; }

int MessageDlg(const QString &message, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext) {
  return dialogBackend().messageDlg(message, type, buttons, helpContext);
}

void ShowMessage(const QString &message) { dialogBackend().showMessage(message); }

int MessageBoxA(void *owner, const QString &text, const QString &caption, unsigned style) {
  Q_UNUSED(owner);  // the About box is shown without an owner window
  return dialogBackend().messageBox(text, caption, style);
}
