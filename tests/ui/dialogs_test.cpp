// The real Qt boxes and file dialogs behind the dialog interface, and the error report.
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/exceptions.h"
#include "core/workcontrol.h"
#include "platform/application.h"
#include "platform/qtdialogs.h"
#include "support/fixtures.h"
#include "support/modal.h"

namespace {

// Sorts by position on the screen, because buttons() does not promise the visual order. The box
// must already be shown and laid out, or the x values mean nothing.
QList<QAbstractButton *> buttonsLeftToRight(QMessageBox &box) {
  QList<QAbstractButton *> buttons = box.buttons();
  std::sort(buttons.begin(), buttons.end(), [](QAbstractButton *a, QAbstractButton *b) {
    return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x();
  });
  return buttons;
}

TEST(QuestionBox, ShowsYesNoCancelInOrderWithYesAsDefault) {
  // The factory hands over a bare pointer, and the unique_ptr deletes the box at the end of the
  // test. It is shown with show(), not run modally, so the test itself can go on to inspect it.
  std::unique_ptr<QMessageBox> box(QtDialogBackend::makeQuestionBox(QStringLiteral("Файл изменен! Хотите сохранить?"),
                                                                    mtInformation, mbYes | mbNo | mbCancel));
  box->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get()));
  EXPECT_EQ(box->windowTitle(), QStringLiteral("Information"));
  EXPECT_EQ(box->icon(), QMessageBox::Information);
  EXPECT_EQ(box->text(), QStringLiteral("Файл изменен! Хотите сохранить?"));
  QStringList captions;
  for (QAbstractButton *b : buttonsLeftToRight(*box)) captions << b->text();
  // text() returns the caption with its mnemonic mark, so Yes and No carry an ampersand and Cancel
  // has none.
  EXPECT_EQ(captions, (QStringList{"&Yes", "&No", "Cancel"}));
  ASSERT_NE(box->defaultButton(), nullptr);
  EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("&Yes"));
}

TEST(QuestionBox, AnswersFollowTheButtons) {
  // Each case acts on a fresh box. The indexes count from the left in the order the test above
  // pins down: 0 is Yes, 1 is No, 2 is Cancel.
  struct Case {
    std::function<void(QMessageBox *)> act;
    int result;
    const char *what;
  } cases[] = {
      {[](QMessageBox *b) { QTest::keyClick(b, Qt::Key_Escape); }, mrCancel, "Escape"},
      {[](QMessageBox *b) { b->close(); }, mrCancel, "close box"},
      {[](QMessageBox *b) { QTest::keyClick(b, Qt::Key_Return); }, mrYes, "Enter takes the default"},
      {[](QMessageBox *b) { buttonsLeftToRight(*b).at(1)->click(); }, mrNo, "No"},
      {[](QMessageBox *b) { buttonsLeftToRight(*b).at(2)->click(); }, mrCancel, "Cancel"},
  };
  QtDialogBackend backend;
  for (const Case &c : cases) {
    // The action has to be registered before the call below, since messageDlg returns only once
    // the box has been answered.
    onModal([&](QWidget *w) { c.act(qobject_cast<QMessageBox *>(w)); });
    EXPECT_EQ(backend.messageDlg(QStringLiteral("?"), mtInformation, mbYes | mbNo | mbCancel, 0), c.result) << c.what;
  }
}

// The question before a Save writes over a file that another program has changed: a
// warning with Yes and No, in which Escape and the close box mean No.
TEST(QuestionBox, WarningWithYesAndNoAnswersNoToEscape) {
  const QString question = QStringLiteral("Файл изменён другой программой. Перезаписать?");
  std::unique_ptr<QMessageBox> box(QtDialogBackend::makeQuestionBox(question, mtWarning, mbYes | mbNo));
  box->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get()));
  EXPECT_EQ(box->windowTitle(), QStringLiteral("Warning"));
  EXPECT_EQ(box->icon(), QMessageBox::Warning);
  EXPECT_EQ(box->text(), question);
  QStringList captions;
  for (QAbstractButton *b : buttonsLeftToRight(*box)) captions << b->text();
  EXPECT_EQ(captions, (QStringList{"&Yes", "&No"}));
  ASSERT_NE(box->defaultButton(), nullptr);
  EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("&Yes"));
  // Destroys the box that was shown by hand, so that the cases below meet only the boxes
  // messageDlg opens.
  box.reset();

  // With no Cancel button the same two gestures that gave mrCancel above must give mrNo. There are
  // just two buttons here, so at(1) is the last valid index.
  struct Case {
    std::function<void(QMessageBox *)> act;
    int result;
    const char *what;
  } cases[] = {
      {[](QMessageBox *b) { QTest::keyClick(b, Qt::Key_Escape); }, mrNo, "Escape"},
      {[](QMessageBox *b) { b->close(); }, mrNo, "close box"},
      {[](QMessageBox *b) { QTest::keyClick(b, Qt::Key_Return); }, mrYes, "Enter takes the default"},
      {[](QMessageBox *b) { buttonsLeftToRight(*b).at(1)->click(); }, mrNo, "No"},
  };
  QtDialogBackend backend;
  for (const Case &c : cases) {
    onModal([&](QWidget *w) { c.act(qobject_cast<QMessageBox *>(w)); });
    EXPECT_EQ(backend.messageDlg(question, mtWarning, mbYes | mbNo, 0), c.result) << c.what;
  }
}

TEST(ProgressBox, MadeAheadUnseenItLeavesNoWindowAndTheBoxAfterShowsAsEver) {
  // Lets events pending from earlier tests run first, so that the list taken next is a steady base
  // for the comparison.
  QApplication::processEvents();
  const QWidgetList before = QApplication::topLevelWidgets();
  prepareProgressBox();
  QApplication::processEvents();
  // topLevelWidgets() also lists hidden windows, so a prepared box that was merely kept hidden
  // would fail here too. The loop after it checks that nothing left over from before is visible
  // either.
  EXPECT_EQ(QApplication::topLevelWidgets(), before);
  for (QWidget *w : QApplication::topLevelWidgets()) EXPECT_FALSE(w->isVisible()) << w->metaObject()->className();

  WorkControl control;
  // One step of four is done before the box is made, so the bar must stand at a quarter of its
  // range from the start: 25 if the maximum were 100.
  control.addTotal(4);
  control.advance(1);
  // The backend is a temporary that is gone after this statement, so the box must not depend on
  // it. The control is declared before the box and therefore outlives it.
  std::unique_ptr<ProgressBox> box = QtDialogBackend().showProgress(QStringLiteral("Сохранение файла"), control);
  ASSERT_TRUE(box->window() && QTest::qWaitForWindowExposed(box->window()));
  EXPECT_EQ(box->window()->windowTitle(), QStringLiteral("Сохранение файла"));
  const QProgressBar *bar = box->window()->findChild<QProgressBar *>();
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->value(), bar->maximum() / 4);
  const QList<QPushButton *> buttons = box->window()->findChildren<QPushButton *>();
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons.front()->text(), QStringLiteral("Отмена"));
}

TEST(NoticeBox, IsTitledWithTheApplicationTitleWithoutAnIcon) {
  QtDialogBackend backend;
  QString title;
  // Starts as an icon the box must not have, so the check for NoIcon passes only if the callback
  // really read the box.
  QMessageBox::Icon icon = QMessageBox::Critical;
  QStringList captions;
  onModal([&](QWidget *w) {
    auto *box = qobject_cast<QMessageBox *>(w);
    title = box->windowTitle();
    icon = box->icon();
    for (QAbstractButton *b : box->buttons()) captions << b->text();
    box->buttons().first()->click();
  });
  backend.showMessage(QStringLiteral("Поле пусто!"));
  EXPECT_EQ(title, Application->Title());
  // The literal is checked as well, because comparing with the application's title alone would
  // also pass if both were empty.
  EXPECT_EQ(title, QStringLiteral("ui_tests"));
  EXPECT_EQ(icon, QMessageBox::NoIcon);
  EXPECT_EQ(captions, QStringList{"OK"});
}

// Each handler throws, and RunHandler has to catch it, or the later ones would never run. The full
// stop is added to the first two messages, while "Done!" already ends in a punctuation mark and
// stays as it is.
TEST(ErrorReport, ShowsTheMessageWithAFullStopAndTheLoopGoesOn) {
  ScriptedDialogs dialogs;
  RunHandler([] { throw EFOpenError(QStringLiteral("Cannot open file \"/x\". Permission denied")); });
  RunHandler([] { throw EWriteError(QStringLiteral("Stream write error")); });
  RunHandler([] { throw Exception(QStringLiteral("Done!")); });
  EXPECT_EQ(dialogs.messages(),
            (QStringList{"Cannot open file \"/x\". Permission denied.", "Stream write error.", "Done!"}));
  EXPECT_EQ(dialogs.count(ShownBox::Error), 3);
}

TEST(ErrorReport, RealBoxHasTheErrorIconAndTheApplicationTitle) {
  QtDialogBackend backend;
  QString title;
  // The reverse of the notice test: it starts as NoIcon, so Critical can only have come from the
  // box.
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  onModal([&](QWidget *w) {
    auto *box = qobject_cast<QMessageBox *>(w);
    title = box->windowTitle();
    icon = box->icon();
    box->buttons().first()->click();
  });
  backend.showError(QStringLiteral("Stream write error."));
  EXPECT_EQ(title, Application->Title());
  EXPECT_EQ(icon, QMessageBox::Critical);
}

TEST(FileDialogs, OpenDialogHasItsTitleAndFilterAndAcceptsAMissingName) {
  QTemporaryDir dir;
  const FileDialogRequest request{FileDialogRequest::Open, QStringLiteral("Открытие файла"),
                                  QStringLiteral("Текстовые файлы|*.txt"), QString()};
  std::unique_ptr<QFileDialog> dialog(QtDialogBackend::makeFileDialog(request, true));
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Открытие файла"));
  // The request writes a filter as a name and a pattern parted by a bar; Qt wants the pattern in
  // brackets after the name.
  EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("Текстовые файлы (*.txt)")});
  EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
  // The bare name typed below is resolved against this folder, which is why selectedFiles() is
  // expected to give a full path inside it.
  dialog->setDirectory(dir.path());
  dialog->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
  // This object name belongs to the line edit of Qt's own widget dialog. A native dialog has no
  // such child, so the test relies on the factory making Qt's.
  auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(name, nullptr);
  name->setText(QStringLiteral("missing.txt"));
  QTest::keyClick(name, Qt::Key_Return);
  // No file of that name exists in the folder, so this shows that an Open dialog passes a missing
  // name on to its caller instead of refusing it.
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(dialog->selectedFiles().value(0), dir.filePath(QStringLiteral("missing.txt")));
}

TEST(FileDialogs, SaveDialogStartsFromItsNameAddsNoExtensionAndAsksBeforeReplacing) {
  QTemporaryDir dir;
  writeBytes(dir.filePath("exists"), "old");
  const FileDialogRequest request{FileDialogRequest::Save, QString(), QStringLiteral("Текстовые файлы|*.txt"),
                                  dir.filePath("new.txt")};
  std::unique_ptr<QFileDialog> dialog(QtDialogBackend::makeFileDialog(request, true));
  EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
  EXPECT_TRUE(dialog->defaultSuffix().isEmpty());
  dialog->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
  auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(name, nullptr);
  // The request held a full path: its folder part becomes the dialog's folder and only the last
  // part is left in the field.
  EXPECT_EQ(name->text(), QStringLiteral("new.txt"));

  // An existing file: the platform's own question, in English; No keeps the dialog open.
  for (QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
    // No has to come before Yes, since No leaves the dialog open for the second round and Yes
    // closes it. The question opens inside the key click, so its answer is registered beforehand
    // and the text can be checked right after.
    QString question;
    onModal([&](QWidget *w) {
      auto *box = qobject_cast<QMessageBox *>(w);
      ASSERT_NE(box, nullptr);
      question = box->text();
      box->button(answer)->click();
    });
    name->setText(QStringLiteral("exists"));
    QTest::keyClick(name, Qt::Key_Return);
    EXPECT_EQ(question, QStringLiteral("exists already exists.\nDo you want to replace it?"));
    EXPECT_EQ(dialog->result() == QDialog::Accepted, answer == QMessageBox::Yes);
    EXPECT_EQ(dialog->isVisible(), answer == QMessageBox::No);
  }
  EXPECT_EQ(dialog->selectedFiles().value(0), dir.filePath("exists"));

  // A new name is taken as typed, without a question.
  dialog->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
  // The dialog still holds Accepted from the Yes round, and show() does not clear it. Without this
  // reset the check below would pass even if Return did nothing.
  dialog->setResult(QDialog::Rejected);
  name->setText(QStringLiteral("fresh"));
  QTest::keyClick(name, Qt::Key_Return);
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  // With a default suffix the name would have come back as fresh.txt, although the filter is
  // *.txt.
  EXPECT_EQ(dialog->selectedFiles().value(0), dir.filePath("fresh"));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// Every box is a dialog (a close box, no minimise or maximise button), leaves the window
// manager room for its whole title, however short its message, and stands centred on the
// screen with its frame, also while the main window is shown elsewhere.
TEST(Boxes, AreCentredDialogsWideEnoughForTheirTitle) {
  QWidget elsewhere;
  // The middle of this window is near (160, 140), far from the middle of a 1920 x 1080 screen, so
  // a box centred over the window instead of the screen fails the checks below.
  elsewhere.setGeometry(10, 40, 300, 200);
  elsewhere.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&elsewhere));
  QtDialogBackend backend;
  const std::function<void()> shows[] = {
      [&] { backend.messageDlg(QStringLiteral("?"), mtInformation, mbYes | mbNo | mbCancel, 0); },
      [&] { backend.showMessage(QStringLiteral("!")); },
      [&] { backend.showError(QStringLiteral("x.")); },
      [&] { backend.messageBox(QStringLiteral("a"), QStringLiteral("О порграмме"), MB_ICONINFORMATION); },
  };
  for (const auto &show : shows) {
    Qt::WindowFlags flags;
    QString title;
    int width = 0;
    QFont font;
    QRect framed, screen;
    onModal([&](QWidget *w) {
      // Everything is copied out before the click, because the box may be gone once its call
      // returns. The checks then run outside the callback.
      framed = w->frameGeometry();
      screen = w->screen()->availableGeometry();
      flags = w->windowFlags();
      title = w->windowTitle();
      width = w->width();
      font = w->font();
      qobject_cast<QMessageBox *>(w)->buttons().first()->click();
    });
    show();
    SCOPED_TRACE(title.toStdString());
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Dialog);
    // With this hint Qt uses the listed title bar hints instead of its defaults, so the flags
    // tested after it are the ones that were asked for.
    EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    font.setBold(true);
    const QFontMetrics metrics(font);
    // The title is measured in bold, with six line heights to spare. A title 100 pixels wide in a
    // font 15 high needs a box of at least 190.
    EXPECT_GE(width, metrics.horizontalAdvance(title) + 6 * metrics.height());
    // The frame must be wider than the box itself, or the centring checks below would say nothing
    // about whether the frame was counted.
    EXPECT_NE(framed.size(), QSize(width, framed.height())) << "the offscreen platform frames windows";
    // Twice the gap on each side differs by one pixel at most.
    EXPECT_LE(std::abs(2 * (framed.x() - screen.x()) + framed.width() - screen.width()), 1);
    // For example, a frame 201 high on a screen 1080 high cannot be centred exactly: at y 439 the
    // sum is 878 + 201 - 1080 = -1, and at 440 it is 1. Both pass.
    EXPECT_LE(std::abs(2 * (framed.y() - screen.y()) + framed.height() - screen.height()), 1);
  }
}

// A window manager may minimise a box whatever it asks for: the box comes back at once.
TEST(Boxes, AMinimisedBoxComesBack) {
  QtDialogBackend backend;
  bool cameBack = false;
  onModal([&](QWidget *w) {
    w->setWindowState(w->windowState() | Qt::WindowMinimized);
    // Waits at most two seconds, with events still handled, inside the callback. The outcome is
    // only stored here and the button is clicked either way, so showMessage returns even when the
    // box stays minimised.
    cameBack = QTest::qWaitFor([w] { return !w->windowState().testFlag(Qt::WindowMinimized); }, 2000);
    qobject_cast<QMessageBox *>(w)->buttons().first()->click();
  });
  backend.showMessage(QStringLiteral("Такого файла нет!"));
  EXPECT_TRUE(cameBack);
}

// Qt's file dialog would keep its history, last folder and view in ~/.config/QtProject.conf;
// the program keeps nothing. (The tests' main gives them a home folder of their own.)
TEST(FileDialogs, UsingThemWritesNothingIntoTheHomeFolder) {
  const QString home = QDir::homePath();
  // Stops the test when the home folder is not a temporary one, since the walk below would
  // otherwise go through the user's own files and report them.
  ASSERT_TRUE(home.startsWith(QDir::tempPath())) << home.toStdString();
  QTemporaryDir dir;
  writeBytes(dir.filePath("doc.txt"), "x");
  QtDialogBackend backend;
  for (FileDialogRequest::Kind kind : {FileDialogRequest::Open, FileDialogRequest::Save}) {
    // Not const, because executeFileDialog writes the chosen name back into it. Neither new.txt
    // nor other.txt exists in the folder, so the Save round asks nothing about replacing.
    FileDialogRequest request{kind, QString(), QStringLiteral("Текстовые файлы|*.txt"), dir.filePath("new.txt")};
    onModal([&](QWidget *w) {
      auto *name = w->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
      ASSERT_NE(name, nullptr);
      name->setText(QStringLiteral("other.txt"));
      QTest::keyClick(name, Qt::Key_Return);
    });
    EXPECT_TRUE(backend.executeFileDialog(request));
    EXPECT_EQ(request.fileName, dir.filePath("other.txt"));
  }
  // The font library keeps a cache of its own in ~/.cache/fontconfig when the system's is
  // older than the fonts (as after fonts are installed and before fc-cache runs): its doing,
  // not the dialogs'.
  const QString fontCache = home + QStringLiteral("/.cache/fontconfig");
  QStringList written;
  // Hidden entries must be included, as settings and caches live in dot folders. The home folder
  // is shared by the whole run, so whatever an earlier test in it left there is reported too.
  QDirIterator it(home, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString entry = it.next();
    // Only the cache folder itself and the font library's part of it are passed over; anything
    // else under .cache still counts. The added slash keeps a neighbour whose name merely begins
    // with fontconfig from being skipped.
    if (entry == home + QStringLiteral("/.cache") || entry == fontCache || entry.startsWith(fontCache + '/')) continue;
    written << entry;
  }
  EXPECT_TRUE(written.isEmpty()) << "written into the home folder:\n" << written.join('\n').toStdString();
}

TEST(FileDialogs, CancelledDialogLeavesTheNameAsItWas) {
  // The save dialog is never handed this backend, yet its answers come from it, so the object has
  // to exist before Execute is called. Each answer is queued ahead of the call that uses it.
  ScriptedDialogs dialogs;
  TSaveDialog save;
  save.SetFileName(QStringLiteral("new.txt"));
  dialogs.answerFileDialog(std::nullopt);
  EXPECT_FALSE(save.Execute());
  EXPECT_EQ(save.FileName(), QStringLiteral("new.txt"));
  dialogs.answerFileDialog(QStringLiteral("/tmp/chosen"));
  EXPECT_TRUE(save.Execute());
  EXPECT_EQ(save.FileName(), QStringLiteral("/tmp/chosen"));
}

TEST(FileExistsTest, IsTrueOnlyForExistingNonFolders) {
  QTemporaryDir dir;
  // An empty file, so that existence is not confused with having content.
  writeBytes(dir.filePath("f"), "");
  EXPECT_TRUE(FileExists(dir.filePath("f")));
  EXPECT_FALSE(FileExists(dir.filePath("missing")));
  EXPECT_FALSE(FileExists(dir.path()));
  EXPECT_FALSE(FileExists(QString()));
}

}  // namespace
