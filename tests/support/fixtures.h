#pragma once
// Helpers shared by the UI tests: temporary files and a freshly created main window.

#include <gtest/gtest.h>
#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <memory>

#include "mainwindow/formmain.h"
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

// A main window made as the program makes it (FormMain set, then built, then FormCreate),
// with scripted dialogs and a temporary folder.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  QString path(const QString &name) const { return dir.filePath(name); }

  ScriptedDialogs dialogs;
  QTemporaryDir dir;
  TFormMain *form = nullptr;
};
