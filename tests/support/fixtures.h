#pragma once
// Helpers shared by the UI tests: temporary files and a freshly created main window.

#include <gtest/gtest.h>
#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <memory>

#include "core/textunits.h"
#include "mainwindow/formmain.h"
#include "platform/memo.h"
#include "support/scripteddialogs.h"

QByteArray readBytes(const QString &path);
void writeBytes(const QString &path, const QByteArray &bytes);
// Bytes from a string literal that may hold NUL bytes.
template <std::size_t N>
QByteArray bytesOf(const char (&s)[N]) {
  return QByteArray(s, N - 1);
}
// Types text into w as key presses, any characters; "\n" presses Enter.
void typeText(QWidget *w, const QString &text);
// Windows-1251 bytes of a UTF-8 literal.
QByteArray cp1251(const char *utf8);
// Drops text from another program at position pos of the pane, as a drag brings it there.
void dropText(TMemo &memo, const QString &text, TextPos pos);
// A Unix socket bound at path: its descriptor, or -1.
int bindSocket(const QString &path);

// The three commands that write a file: Save, Save as and "сохранить результаты".
enum class SaveCommand { Save, SaveAs, SaveResult };

// A main window made as the program makes it (FormMain set, then built, then FormCreate),
// with scripted dialogs and a temporary folder.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  QString path(const QString &name) const { return dir.filePath(name); }
  // Runs a command from its menu; Save as and "сохранить результаты" get target as their
  // file dialog's answer, Save writes to the document's own name.
  void runSave(SaveCommand command, const QString &target);

  ScriptedDialogs dialogs;
  QTemporaryDir dir;
  TFormMain *form = nullptr;
};
