// What the user types, clicks and chooses in the window while long work runs waits behind
// the work's box and acts once the work is over, in order, as if given then; what is given to
// the box stays in the box.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/longwork.h"
#include "platform/memo.h"
#include "platform/qtdialogs.h"
#include "support/fixtures.h"
#include "support/modal.h"

namespace {

using namespace std::chrono_literals;

// The window's scripted boxes, but Qt's own progress box: a window that takes the focus and
// its own input while the main window's waits.
class QtProgressBoxes : public DialogBackend {
 public:
  explicit QtProgressBoxes(ScriptedDialogs &scripted) : scripted_(scripted) { setDialogBackend(this); }
  ~QtProgressBoxes() override { setDialogBackend(&scripted_); }
  QtProgressBoxes(const QtProgressBoxes &) = delete;
  QtProgressBoxes &operator=(const QtProgressBoxes &) = delete;

  int messageDlg(const QString &message, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext) override {
    return scripted_.messageDlg(message, type, buttons, helpContext);
  }
  void showMessage(const QString &message) override { scripted_.showMessage(message); }
  void showError(const QString &message) override { scripted_.showError(message); }
  int messageBox(const QString &text, const QString &caption, unsigned style) override {
    return scripted_.messageBox(text, caption, style);
  }
  bool executeFileDialog(FileDialogRequest &request) override { return scripted_.executeFileDialog(request); }
  std::unique_ptr<ProgressBox> showProgress(const QString &caption, WorkControl &control) override {
    return qt_.showProgress(caption, control);
  }

 private:
  ScriptedDialogs &scripted_;
  QtDialogBackend qt_;
};

// Types text into window as the window system gives keys: to the window, through its shortcuts.
void type(QWindow *window, const char *text) {
  for (const char *c = text; *c; ++c) QTest::keyClick(window, *c);
}

class InputDuringLongWork : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    boxes.emplace(dialogs);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form));
    form->MemoMain->setFocus();
  }
  void TearDown() override {
    boxes.reset();
    WindowTest::TearDown();
  }

  QWindow *window() const { return form->windowHandle(); }
  QPoint inWindow(const QWidget *w, QPoint at) const { return w->mapTo(form, at); }

  // Runs a command whose long work lasts until, the box standing, during(box) has run;
  // before() runs once the work has begun, before the box can stand. True when the work
  // ran to its end (not cancelled).
  bool runLongCommand(const std::function<void()> &before, const std::function<void(QWidget *box)> &during) {
    SlowWork work;
    if (before) QTimer::singleShot(0, form, before);
    onModal([&](QWidget *box) {
      if (during) during(box);
      work.release();
    });
    bool ended = false;
    RunHandler([&] {
      RunLongWork(QStringLiteral("Открытие файла"), [&](WorkControl &control) { work(control); });
      ended = true;
    });
    return ended;
  }

  // Waits until what the window holds is as expected (the held input is given back from the
  // event loop once the command is over).
  static bool eventually(const std::function<bool()> &reached) { return QTest::qWaitFor(reached, 20000); }

  std::optional<QtProgressBoxes> boxes;
};

TEST_F(InputDuringLongWork, KeysTypedBeforeAndWhileTheBoxStandsReachThePaneAfterTheWorkInOrder) {
  const BoxDelay delay(100ms);
  QByteArray whileItRan = "unset";
  ASSERT_TRUE(runLongCommand([&] { type(window(), "ab"); },
                             [&](QWidget *) {
                               type(window(), "cd");
                               whileItRan = form->MemoMain->Text();
                             }));
  // Nothing reached the pane while the work ran.
  EXPECT_EQ(whileItRan, "");
  // What is typed once the command is over, before what was held is given back, comes after it.
  type(window(), "e");
  EXPECT_TRUE(eventually([&] { return form->MemoMain->Text() == "abcde"; })) << form->MemoMain->Text().toStdString();
  EXPECT_EQ(form->MemoMain->Caret(), 5);
}

// A shortcut typed while the work runs acts after it; the long command it starts runs after
// the first is over, and the keys typed after the shortcut, before or during the second
// command, come after it.
TEST_F(InputDuringLongWork, AShortcutTypedDuringTheWorkRunsItsCommandAfterIt) {
  const BoxDelay delay(0ms);
  std::vector<std::string> order;
  const auto note = [&](const char *what) { order.push_back(what + (": " + form->MemoMain->Text().toStdString())); };
  QAction second(form);
  second.setShortcut(QKeySequence(QStringLiteral("Ctrl+T")));
  form->addAction(&second);
  QObject::connect(&second, &QAction::triggered, form, [&] {
    note("second begins");
    EXPECT_TRUE(runLongCommand(nullptr, [&](QWidget *) {
      type(window(), "w");
      note("second runs");
    }));
    note("second ends");
  });
  ASSERT_TRUE(runLongCommand(nullptr, [&](QWidget *) {
    type(window(), "x");
    QTest::keyClick(window(), Qt::Key_T, Qt::ControlModifier);
    type(window(), "y");
    note("first runs");
  }));
  note("first ends");
  EXPECT_TRUE(eventually([&] { return form->MemoMain->Text() == "xyw"; })) << form->MemoMain->Text().toStdString();
  const std::vector<std::string> expected{"first runs: ", "first ends: ", "second begins: x", "second runs: x",
                                          "second ends: x"};
  EXPECT_EQ(order, expected);
}

// Keys typed after a shortcut that opens a dialog go into the dialog, as typed ahead; Enter
// among them closes it, and what comes after goes to the window again.
TEST_F(InputDuringLongWork, KeysTypedAfterAShortcutThatOpensADialogGoIntoIt) {
  const BoxDelay delay(0ms);
  QString inTheDialog = "unset";
  int result = -1;
  QAction ask(form);
  ask.setShortcut(QKeySequence(QStringLiteral("Ctrl+T")));
  form->addAction(&ask);
  QObject::connect(&ask, &QAction::triggered, form, [&] {
    QDialog dialog(form);
    auto *edit = new QLineEdit(&dialog);
    auto *ok = new QPushButton(QStringLiteral("OK"), &dialog);
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    auto *layout = new QVBoxLayout(&dialog);
    layout->addWidget(edit);
    layout->addWidget(ok);
    edit->setFocus();
    // Should the keys never come, the dialog goes by itself.
    QTimer::singleShot(3000, &dialog, &QDialog::reject);
    result = dialog.exec();
    inTheDialog = edit->text();
  });
  ASSERT_TRUE(runLongCommand(nullptr, [&](QWidget *) {
    QTest::keyClick(window(), Qt::Key_T, Qt::ControlModifier);
    // Typed at the window, as the dialog is not there yet.
    type(window(), "ab");
    QTest::keyClick(window(), Qt::Key_Return);
    type(window(), "c");
  }));
  EXPECT_TRUE(eventually([&] { return form->MemoMain->Text() == "c"; })) << form->MemoMain->Text().toStdString();
  EXPECT_EQ(inTheDialog, QStringLiteral("ab"));
  EXPECT_EQ(result, QDialog::Accepted);
}

// Escape in the box cancels the work, and neither its press nor its release reaches the
// window, even when the key comes up once the box is gone; what was typed into the window
// before it does.
TEST_F(InputDuringLongWork, EscapeInTheBoxCancelsAndStaysOutOfTheWindow) {
  struct Case {
    const char *what;
    bool releasedInTheBox;
  };
  const Case cases[] = {{"released in the box", true}, {"released once the box is gone", false}};
  const BoxDelay delay(0ms);
  // Escape as the window's widgets get it.
  struct EscapeSeen : QObject {
    const QWidget *form = nullptr;
    int seen = 0;
    bool eventFilter(QObject *receiver, QEvent *event) override {
      if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
      if (static_cast<QKeyEvent *>(event)->key() != Qt::Key_Escape) return false;
      seen += receiver->isWidgetType() && static_cast<QWidget *>(receiver)->window() == form;
      return false;
    }
  } escape;
  escape.form = form;
  QApplication::instance()->installEventFilter(&escape);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    form->MemoMain->SetText("");
    escape.seen = 0;
    bool cancelled = false;
    SlowWork work;
    onModal([&](QWidget *box) {
      type(window(), "a");
      QTest::keyPress(box->windowHandle(), Qt::Key_Escape);
      if (c.releasedInTheBox) QTest::keyRelease(box->windowHandle(), Qt::Key_Escape);
    });
    RunHandler([&] {
      cancelled = true;
      RunLongWork(QStringLiteral("Открытие файла"), [&](WorkControl &control) { work(control); });
      cancelled = false;
    });
    EXPECT_TRUE(cancelled);
    if (!c.releasedInTheBox) QTest::keyRelease(window(), Qt::Key_Escape);
    EXPECT_TRUE(eventually([&] { return form->MemoMain->Text() == "a"; })) << form->MemoMain->Text().toStdString();
    QTest::qWait(20);
    EXPECT_EQ(escape.seen, 0);
  }
  QApplication::instance()->removeEventFilter(&escape);
}

// The mouse in the window while the work runs acts only once it is over: a click moves the
// focus (and what is typed after it goes where the click put the focus), a double click picks
// a word, the wheel scrolls.
TEST_F(InputDuringLongWork, MouseInTheWindowActsOnlyAfterTheWork) {
  struct Case {
    const char *what;
    std::function<void()> during;
    std::function<bool()> acted;
  };
  const BoxDelay delay(0ms);
  TMemo &memo = *form->MemoMain;
  QByteArray lines;
  for (int i = 0; i < 500; ++i) lines += cp1251("один два три\r\n");
  // The processing panel, with the word's box.
  form->MProcBegin->trigger();
  const auto pointOf = [&](TextPos pos) {
    return inWindow(memo.viewport(), memo.CharacterRect(pos).center() - QPoint(memo.CharacterRect(pos).width() / 2, 0));
  };
  const TextPos dva = 6;  // inside «два»
  // Double clicks as the window's widgets get them.
  struct DoubleClicks : QObject {
    const QWidget *form = nullptr;
    int seen = 0;
    bool eventFilter(QObject *receiver, QEvent *event) override {
      seen += event->type() == QEvent::MouseButtonDblClick && receiver->isWidgetType() &&
              static_cast<QWidget *>(receiver)->window() == form;
      return false;
    }
  } doubleClicks;
  doubleClicks.form = form;
  QApplication::instance()->installEventFilter(&doubleClicks);
  const Case cases[] = {
      {"a click in the document", [&] { QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, pointOf(dva)); },
       // One click, not the second of a double click with itself.
       [&] { return memo.Anchor() == dva && memo.Caret() == dva && doubleClicks.seen == 0; }},
      {"a click on a menu's title",
       [&] {
         const QRect title = form->MainMenu->actionGeometry(form->MFile->menuAction());
         QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, inWindow(form->MainMenu, title.center()));
       },
       [&] { return QApplication::activePopupWidget() == form->MFile; }},
      {"a click in the word's box, then a key",
       [&] {
         QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier,
                           inWindow(form->EditMain, form->EditMain->rect().center()));
         type(window(), "z");
       },
       [&] { return form->EditMain->text() == QStringLiteral("z") && memo.Text() == lines; }},
      {"a double click on a word", [&] { QTest::mouseDClick(window(), Qt::LeftButton, Qt::NoModifier, pointOf(dva)); },
       [&] { return std::min(memo.Anchor(), memo.Caret()) == 5 && std::max(memo.Anchor(), memo.Caret()) == 8; }},
      {"the wheel over the document",
       [&] {
         const QPointF at = inWindow(memo.viewport(), memo.viewport()->rect().center());
         QWheelEvent wheel(at, window()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                           Qt::NoScrollPhase, false);
         QCoreApplication::sendEvent(window(), &wheel);
       },
       [&] { return memo.verticalScrollBar()->value() > 0; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    memo.SetText(lines);
    memo.SetSelection(0, 0);
    memo.verticalScrollBar()->setValue(0);
    form->EditMain->clear();
    memo.setFocus();
    QTest::qWait(QApplication::doubleClickInterval() + 50);  // no click before counts with these
    doubleClicks.seen = 0;
    bool actedWhileItRan = true;
    ASSERT_TRUE(runLongCommand(nullptr, [&](QWidget *) {
      c.during();
      actedWhileItRan = c.acted() || form->focusWidget() != &memo;
    }));
    EXPECT_FALSE(actedWhileItRan);
    EXPECT_TRUE(eventually(c.acted));
    if (QWidget *popup = QApplication::activePopupWidget()) popup->close();
  }
  QApplication::instance()->removeEventFilter(&doubleClicks);
}

}  // namespace
