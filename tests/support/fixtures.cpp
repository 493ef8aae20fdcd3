/*
 * Runs UI tests against a real main window: it builds and destroys one per test, triggers its menu
 * commands and sends made-up key and drop events to its widgets. FileChanged and FormMain are
 * globals, so set-up and tear-down both reset them and no test inherits them from the one before.
 * The remaining helpers read and write raw bytes or bind a socket.
 */
#include "support/fixtures.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QDropEvent>
#include <QFile>
#include <QKeyEvent>
#include <QMimeData>
#include <QTest>
#include <cstring>

#include "core/codec.h"
#include "document/filechanged.h"
#include "platform/application.h"

QByteArray readBytes(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    // ADD_FAILURE rather than ASSERT, which cannot return a value; the caller goes on with empty
    // bytes.
    ADD_FAILURE() << "cannot read " << path.toStdString();
    return {};
  }
  return f.readAll();
}

// A failed ASSERT ends only this helper: the calling test records it and goes on.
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
  // Checked after the window is gone, so an answer used while it closes still counts.
  EXPECT_TRUE(dialogs.scriptUsed()) << "a scripted answer was not used";
}

void typeText(QWidget *w, const QString &text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text.at(i) == QLatin1Char('\n')) {
      QTest::keyClick(w, Qt::Key_Return);
      continue;
    }
    // A surrogate pair must arrive in one event. For "a😀" (three units), i = 1 gives n = 2, sends
    // both halves and moves i to 2, so the loop ends at 3.
    const qsizetype n = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
    const QString chunk = text.mid(i, n);
    i += n - 1;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, chunk);
    QCoreApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, chunk);
    QCoreApplication::sendEvent(w, &release);
  }
}

void WindowTest::runSave(SaveCommand command, const QString &target) {
  switch (command) {
    case SaveCommand::Save:
      form->MSave->trigger();
      break;
    case SaveCommand::SaveAs:
      // Queued before the trigger, because trigger() runs the command's slot before it returns.
      dialogs.answerFileDialog(target);
      form->MSaveAs->trigger();
      break;
    case SaveCommand::SaveResult:
      dialogs.answerFileDialog(target);
      form->N1->trigger();
      break;
  }
}

int bindSocket(const QString &path) {
  const QByteArray encoded = QFile::encodeName(path);
  sockaddr_un address{};
  // With >= a zero byte always remains after the path, as address starts zeroed: a 108-byte
  // sun_path takes at most 107 bytes.
  if (std::size_t(encoded.size()) >= sizeof address.sun_path) return -1;
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, encoded.constData(), std::size_t(encoded.size()));
  if (::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

void dropText(TMemo &memo, const QString &text, TextPos pos) {
  QApplication::processEvents();
  QMimeData mime;
  mime.setText(text);
  const QRect rect = memo.CharacterRect(pos);
  // The left edge of the character at pos, halfway down its line, so the point lies at the
  // boundary before it.
  const QPoint at(rect.left(), rect.center().y());
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(memo.viewport(), &enter);
  QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(memo.viewport(), &move);
  QDropEvent event(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(memo.viewport(), &event);
}
