#include "support/scripteddialogs.h"

#include <gtest/gtest.h>

namespace {
ShownBox box(ShownBox::Kind kind, const QString &text) {
  ShownBox b{};
  b.kind = kind;
  b.text = text;
  return b;
}
}  // namespace

ScriptedDialogs::ScriptedDialogs() { setDialogBackend(this); }

ScriptedDialogs::~ScriptedDialogs() { setDialogBackend(nullptr); }

int ScriptedDialogs::count(ShownBox::Kind kind) const {
  int n = 0;
  for (const ShownBox &b : shown_) n += b.kind == kind;
  return n;
}

QStringList ScriptedDialogs::messages() const {
  QStringList out;
  for (const ShownBox &b : shown_)
    if (b.kind == ShownBox::Notice || b.kind == ShownBox::Error) out << b.text;
  return out;
}

int ScriptedDialogs::messageDlg(const QString &message, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext) {
  EXPECT_TRUE((type == mtInformation && buttons == (mbYes | mbNo | mbCancel)) ||
              (type == mtWarning && buttons == (mbYes | mbNo)))
      << message.toStdString();
  EXPECT_EQ(helpContext, 0);
  ShownBox b = box(ShownBox::Question, message);
  b.type = type;
  b.buttons = buttons;
  shown_.push_back(b);
  if (questions_.empty()) {
    ADD_FAILURE() << "unexpected question: " << message.toStdString();
    return mrCancel;
  }
  const int answer = questions_.front();
  questions_.pop_front();
  return answer;
}

void ScriptedDialogs::showMessage(const QString &message) { shown_.push_back(box(ShownBox::Notice, message)); }

void ScriptedDialogs::showError(const QString &message) { shown_.push_back(box(ShownBox::Error, message)); }

int ScriptedDialogs::messageBox(const QString &text, const QString &caption, unsigned style) {
  ShownBox b = box(ShownBox::SystemBox, text);
  b.caption = caption;
  b.style = style;
  shown_.push_back(b);
  return mrOk;
}

bool ScriptedDialogs::executeFileDialog(FileDialogRequest &request) {
  ShownBox b = box(ShownBox::FileDialog, request.fileName);
  b.caption = request.title;
  b.fileKind = request.kind;
  b.filter = request.filter;
  shown_.push_back(b);
  if (files_.empty()) {
    ADD_FAILURE() << "unexpected file dialog";
    return false;
  }
  std::optional<QString> answer = files_.front();
  files_.pop_front();
  if (!answer) return false;
  request.fileName = *answer;
  return true;
}
