#include "support/fixtures.h"

#include <QFile>
#include <QKeyEvent>
#include <QTest>

#include "core/codec.h"
#include "document/filechanged.h"
#include "platform/application.h"

QByteArray readBytes(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    ADD_FAILURE() << "cannot read " << path.toStdString();
    return {};
  }
  return f.readAll();
}

void writeBytes(const QString &path, const QByteArray &bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(f.write(bytes), bytes.size());
}

QByteArray cp1251(const char *utf8) {
  const std::string b = codec::utf8ToCp1251(utf8);
  return QByteArray(b.data(), qsizetype(b.size()));
}

void WindowTest::SetUp() {
  ASSERT_TRUE(dir.isValid());
  FileChanged = false;
  FormMain = nullptr;
  // As the application's CreateForm does it: the reference is set before the window is built.
  form = new TFormMain();
  FormMain = form;
  form->Create();
}

void WindowTest::TearDown() {
  FileChanged = false;  // the window closes without a question
  delete form;
  FormMain = nullptr;
  EXPECT_TRUE(dialogs.scriptUsed()) << "a scripted answer was not used";
}

void typeText(QWidget *w, const QString &text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text.at(i) == QLatin1Char('\n')) {
      QTest::keyClick(w, Qt::Key_Return);
      continue;
    }
    const qsizetype n = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
    const QString chunk = text.mid(i, n);
    i += n - 1;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, chunk);
    QCoreApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, chunk);
    QCoreApplication::sendEvent(w, &release);
  }
}
