// The main window: start-up, the form, the menu, the layout rule, the processing panel,
// the About box and closing.
#include <QClipboard>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <functional>
#include <limits>

#include "document/filechanged.h"
#include "mainwindow/layoutrule.h"
#include "support/fixtures.h"

namespace {

using WindowStart = WindowTest;

// Run on a form that has not been shown yet. The size is therefore still the full 1006 x 702; once
// the window has a frame, those numbers describe the outer size and the client area is smaller.
TEST_F(WindowStart, StartsEmptyWithThePanelHiddenAndNoQuestionPending) {
  EXPECT_EQ(FormMain, form);
  EXPECT_EQ(form->windowTitle(), QStringLiteral("Кварнель"));
  EXPECT_EQ(form->size(), QSize(1006, 702));
  EXPECT_EQ(form->pos(), QPoint(223, 135));
  EXPECT_EQ(form->MemoMain->Text(), "");
  EXPECT_EQ(form->MemoRes->Text(), "");
  EXPECT_EQ(form->EditMain->text(), QString());
  // isVisibleTo(form) asks whether the panel would appear if the form were shown. Plain
  // isVisible() is false for any child of an unshown form, so it would pass here whatever state
  // the panel was in.
  EXPECT_FALSE(form->PanelProc->isVisibleTo(form));
  EXPECT_FALSE(FileChanged);
  EXPECT_TRUE(form->OpenDialog->FileName().isEmpty());
  EXPECT_EQ(form->OpenDialog->Title(), QStringLiteral("Открытие файла"));
  EXPECT_EQ(form->OpenDialog->Filter(), QStringLiteral("Текстовые файлы|*.txt"));
  EXPECT_EQ(form->SaveDialog->FileName(), QStringLiteral("new.txt"));
  EXPECT_TRUE(form->SaveDialog->Title().isEmpty());
  EXPECT_EQ(form->SaveDialog->Filter(), QStringLiteral("Текстовые файлы|*.txt"));
  // New, Open and Save ask nothing until a pane changes.
  form->MNew->trigger();
  // No file dialog answer is scripted for MNew and MSave; only MOpen gets one. std::nullopt means
  // the user cancels, so nothing is loaded and the form stays empty.
  form->MSave->trigger();
  dialogs.answerFileDialog(std::nullopt);
  form->MOpen->trigger();
  EXPECT_EQ(dialogs.count(ShownBox::Question), 0);
}

TEST_F(WindowStart, PanelLiesOverThePanesWithItsControls) {
  // Qt paints sibling widgets in the order of the parent's child list, later ones on top.
  // PanelProc must come after both panes or they would cover it.
  const QObjectList &children = form->centralwidget->children();
  EXPECT_LT(children.indexOf(form->MemoMain), children.indexOf(form->MemoRes));
  EXPECT_LT(children.indexOf(form->MemoRes), children.indexOf(form->PanelProc));
  EXPECT_EQ(form->Label1->text(), QStringLiteral("Введите искомое слово:"));
  EXPECT_EQ(form->ButtonOK->text(), QStringLiteral("ОК"));
  EXPECT_TRUE(form->ButtonOK->font().bold());
  // The button must not react to Enter as a default button; EnterInTheWordFieldRunsNothing checks
  // the same rule by pressing the key.
  EXPECT_FALSE(form->ButtonOK->isDefault());
  EXPECT_FALSE(form->ButtonOK->autoDefault());
  EXPECT_EQ(form->PanelProc->size(), QSize(465, 105));
  EXPECT_EQ(form->ButtonOK->geometry(), QRect(376, 40, 73, 49));
  EXPECT_EQ(form->EditMain->geometry(), QRect(16, 44, 345, 45));
}

// "MS Sans Serif" stands in at its designed pixel heights, and every designed caption keeps
// its designed box.
TEST_F(WindowStart, StandInFontsKeepTheDesignedHeightsAndEveryCaptionFitsItsBox) {
  const struct {
    QWidget *widget;
    int pixels;
    const char *family;
    bool bold;
  } fonts[] = {
      {form, 11, "Liberation Sans", false},
      {form->MemoMain, 24, "Liberation Sans", false},
      {form->MemoRes, 24, "Liberation Sans", false},
      {form->Label1, 32, "Liberation Sans Narrow", false},
      {form->EditMain, 32, "Liberation Sans Narrow", false},
      {form->ButtonOK, 32, "Liberation Sans Narrow", true},
  };
  for (const auto &f : fonts) {
    SCOPED_TRACE(f.widget->objectName().toStdString());
    // QFontInfo describes the font that was really matched, while QFont only repeats what was
    // asked for. A machine without the Liberation fonts therefore fails here, with the package to
    // install in the message.
    const QFontInfo info(f.widget->font());
    EXPECT_EQ(info.family(), QString::fromLatin1(f.family)) << "install fonts-liberation";
    EXPECT_EQ(info.pixelSize(), f.pixels);
    EXPECT_EQ(info.bold(), f.bold);
  }
  // The designed boxes; the label no longer sizes itself to a wider font.
  EXPECT_EQ(form->Label1->geometry(), QRect(11, 8, 350, 37));
  EXPECT_EQ(form->EditMain->geometry(), QRect(16, 44, 345, 45));
  EXPECT_EQ(form->ButtonOK->geometry(), QRect(376, 40, 73, 49));
  const QFontMetrics label(form->Label1->font());
  EXPECT_LE(label.horizontalAdvance(form->Label1->text()), 350);
  EXPECT_LE(label.height(), 37);
  // The field's own size hint includes its frame and margins, so this covers more than the bare
  // font height.
  EXPECT_LE(form->EditMain->sizeHint().height(), 45);
  const QFontMetrics button(form->ButtonOK->font());
  const int margin = form->ButtonOK->style()->pixelMetric(QStyle::PM_ButtonMargin);
  // The style puts its button margin on both sides of the caption, so it counts twice against the
  // 73 pixels of the button.
  EXPECT_LE(button.horizontalAdvance(form->ButtonOK->text()) + 2 * margin, 73);
  EXPECT_LE(button.height(), 49);
  // The label's caption ends left of the button.
  EXPECT_LT(form->Label1->x() + label.horizontalAdvance(form->Label1->text()), form->ButtonOK->x());
}

TEST_F(WindowStart, MenuTreeHasItsCaptionsAndNothingElse) {
  const QList<QPair<QString, QStringList>> expected = {
      {"Файл", {"Создать", "Открыть", "Сохранить", "Сохранить как..."}},
      {"Обработка", {"Начать обработку", "Закончить обработку", "сохранить результаты"}},
      {"Помощь", {"О программе"}},
  };
  const QList<QAction *> top = form->MainMenu->actions();
  // ASSERT rather than EXPECT, because the loop below indexes the expected list by the position in
  // the real one and would read past its end if the menu had grown.
  ASSERT_EQ(top.size(), expected.size());
  for (qsizetype i = 0; i < top.size(); ++i) {
    EXPECT_EQ(top[i]->text(), expected[i].first);
    QStringList items;
    for (QAction *a : top[i]->menu()->actions()) {
      items << a->text();
      EXPECT_FALSE(a->isSeparator());
      EXPECT_TRUE(a->shortcut().isEmpty());
      // An ampersand in an action's text would make the next letter a mnemonic; the captions are
      // meant to have none.
      EXPECT_FALSE(a->text().contains(QLatin1Char('&')));
      EXPECT_TRUE(a->isEnabled() && a->isVisible());
    }
    EXPECT_EQ(items, expected[i].second);
  }
}

TEST_F(WindowStart, MenuItemsRunTheirHandlers) {
  // Text in the pane makes the document count as changed, so MNew asks its question. The scripted
  // No lets it drop the text without saving.
  form->MemoMain->SetText("x");
  dialogs.answerQuestion(mrNo);
  form->MNew->trigger();
  EXPECT_EQ(form->MemoMain->Text(), "");
  form->MProcBegin->trigger();
  EXPECT_TRUE(form->PanelProc->isVisibleTo(form));
  form->EndProc->trigger();
  EXPECT_FALSE(form->PanelProc->isVisibleTo(form));
  form->MAbout->trigger();
  EXPECT_EQ(dialogs.count(ShownBox::SystemBox), 1);
  // An answer has to be queued before the action is triggered, because the dialog takes it while
  // the handler runs. Three cancelled dialogs, for N1, MSaveAs and MOpen, give the count of 3 at
  // the end.
  dialogs.answerFileDialog(std::nullopt);
  form->N1->trigger();
  dialogs.answerFileDialog(std::nullopt);
  form->MSaveAs->trigger();
  dialogs.answerFileDialog(std::nullopt);
  form->MOpen->trigger();
  EXPECT_EQ(dialogs.count(ShownBox::FileDialog), 3);
}

class Layout : public WindowTest {
 protected:
  // Gives the window the outer size w x h, frame included.
  void resizeOuter(int w, int h) {
    // The frame's size is known only after the window is exposed, so the form is shown first.
    // QWidget::resize sets the client size, hence the frame is subtracted. The last wait lets the
    // resize arrive before a caller reads positions. An ASSERT that fails here leaves only this
    // helper; the test body carries on with its own checks.
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
    const QSize frame = form->frameGeometry().size() - form->size();
    form->resize(w - frame.width(), h - frame.height());
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->Width() == w && form->Height() == h; }));
  }
};

TEST_F(Layout, DesignedSizeAndAnOddWidth) {
  // The numbers follow from the outer size: left = w / 2 - 465 / 2, top = h - 105 - 50, left pane
  // w / 2, right pane w / 2 - 10, all in integer division. For 801 x 600 that is 400 - 232 = 168,
  // 600 - 155 = 445, 400 and 390. Nothing is clamped, so small windows give negative positions.
  struct Case {
    int w, h, panelLeft, panelTop, mainWidth, resWidth;
  } cases[] = {
      {1006, 702, 271, 547, 503, 493},
      {801, 600, 168, 445, 400, 390},
      {400, 300, -32, 145, 200, 190},  // narrower than 464: the panel is cut off at the left
      {600, 120, 68, -35, 300, 290},   // lower than 155: its top is negative
  };
  for (const Case &c : cases) {
    // Names the size in a failure message, since all cases share the same checks.
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    resizeOuter(c.w, c.h);
    EXPECT_EQ(form->PanelProc->pos(), QPoint(c.panelLeft, c.panelTop));
    EXPECT_EQ(form->PanelProc->size(), QSize(465, 105));
    EXPECT_EQ(form->MemoMain->width(), c.mainWidth);
    EXPECT_EQ(form->MemoRes->width(), c.resWidth);
    // Docked left inside the 1-pixel border, the full height of the client area.
    const int clientHeight = form->centralwidget->height();
    // The panes start at 1 and lose 2 pixels of height, one for the border at the top and one at
    // the bottom. The right pane begins where the left one ends.
    EXPECT_EQ(form->MemoMain->geometry(), QRect(1, 1, c.mainWidth, clientHeight - 2));
    EXPECT_EQ(form->MemoRes->geometry(), QRect(1 + c.mainWidth, 1, c.resWidth, clientHeight - 2));
  }
}

// The outer size, frame included, is the designed one, and the rule reads the same values
// before the frame is known, once it is known and from "Начать обработку".
TEST_F(Layout, OuterSizeIsTheDesignedOneAndEveryRunReadsItAlike) {
  // Checked before show(), when no frame exists yet; the same values are expected again after it.
  EXPECT_EQ(QSize(form->Width(), form->Height()), QSize(1006, 702));
  // Collects the outer size as seen at every OnResize, so that a run which read a frameless or
  // half-updated size is caught even if a later run corrected the layout.
  QList<QSize> read;
  QObject::connect(form, &TForm::OnResize, [&] { read << QSize(form->Width(), form->Height()); });
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->frameGeometry() == QRect(223, 135, 1006, 702); }))
      << form->frameGeometry().x() << "," << form->frameGeometry().y() << " " << form->frameGeometry().width() << "x"
      << form->frameGeometry().height();
  // Gives late resize events time to arrive, so that their readings land in the list as well.
  QTest::qWait(50);
  // Guards the test itself: without a frame the outer and client sizes would be equal, and a
  // layout rule that read the wrong one would still pass.
  EXPECT_NE(form->frameGeometry(), form->geometry()) << "the offscreen platform gives windows a frame";
  auto expectDesignedLayout = [&] {
    EXPECT_EQ(form->PanelProc->pos(), QPoint(271, 547));
    EXPECT_EQ(form->MemoMain->width(), 503);
    EXPECT_EQ(form->MemoRes->width(), 493);
  };
  expectDesignedLayout();
  // Triggered twice because running the rule again on an unchanged window must leave the same
  // layout and not shift anything further.
  form->MProcBegin->trigger();
  expectDesignedLayout();
  form->MProcBegin->trigger();
  expectDesignedLayout();
  ASSERT_FALSE(read.isEmpty());
  // The expected list is as long as the recorded one and filled with the designed size, so a
  // single different reading fails. The check above it rules out an empty list, which would match
  // trivially.
  EXPECT_EQ(read, QList<QSize>(read.size(), QSize(1006, 702)));
}

TEST_F(Layout, HiddenPanelIsAlreadyInPlaceWhenShown) {
  resizeOuter(900, 650);
  ASSERT_FALSE(form->PanelProc->isVisible());
  // The two halves are divided separately, as the rule does: 450 - 232 = 218. Halving the
  // difference, (900 - 465) / 2, would give 217.
  EXPECT_EQ(form->PanelProc->pos(), QPoint(900 / 2 - 465 / 2, 650 - 105 - 50));
}

// Run on a screen of KVARNEL_TEST_SCREEN's size by the test below: the window lies where
// KVARNEL_EXPECT_WINDOW ("left,top,width,height") says, wholly on the screen, with the
// processing panel on it.
TEST_F(Layout, ChildPlacedOnThisScreen) {
  // Splitting an unset variable yields one empty part, not four, so an ordinary run of the whole
  // suite skips this test.
  const QStringList expected = qEnvironmentVariable("KVARNEL_EXPECT_WINDOW").split(',');
  if (expected.size() != 4) GTEST_SKIP() << "run by Layout.WindowOnSmallScreens with a screen size";
  const QRect want(expected[0].toInt(), expected[1].toInt(), expected[2].toInt(), expected[3].toInt());
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
  // Compares the frame, not the client area, because the expected rectangle is an outer one. The
  // wait allows for the window being placed after it is exposed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->frameGeometry() == want; }))
      << form->frameGeometry().x() << "," << form->frameGeometry().y() << " " << form->frameGeometry().width() << "x"
      << form->frameGeometry().height();
  const QRect available = form->screen()->availableGeometry();
  EXPECT_TRUE(available.contains(form->frameGeometry()));
  EXPECT_EQ(QSize(form->Width(), form->Height()), want.size());
  form->MProcBegin->trigger();
  EXPECT_EQ(form->MemoMain->width(), want.width() / 2);
  // The panel's position is relative to its parent, so it is converted to screen coordinates
  // before being compared with the screen's area. The last check repeats the comparison inside the
  // client area, where a window that was shrunk could cut the panel off.
  const QRect panel(form->PanelProc->mapToGlobal(QPoint()), form->PanelProc->size());
  EXPECT_TRUE(available.contains(panel));
  EXPECT_TRUE(form->centralwidget->rect().contains(QRect(form->PanelProc->pos(), form->PanelProc->size())));
}

// Each size needs a process of its own, since the platform sets up its screens while the
// application starts. The parent passes the size and the expected window through the environment
// and judges the child by its exit code and output. In the table, 1229 = 223 + 1006 and 837 = 135
// + 702 is the smallest screen that leaves the window alone; at 1366x768 the top becomes 768 - 702
// = 66.
TEST(LayoutOnScreens, DesignedWhereItFitsMovedAndShrunkWhereNot) {
  const struct {
    const char *screen, *window;
  } cases[] = {
      {"1920x1080", "223,135,1006,702"},  // as designed
      {"1229x837", "223,135,1006,702"},   // exactly enough
      {"1366x768", "223,66,1006,702"},    // moved up
      {"1280x720", "223,18,1006,702"},    // moved up
      {"1024x600", "18,0,1006,600"},      // moved left and up, shrunk to the height
      {"800x600", "0,0,800,600"},         // shrunk both ways
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.screen);
    QProcess child;
    // Starts from the parent's environment and overrides three variables, so that library and font
    // settings carry over to the child.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("KVARNEL_TEST_SCREEN", c.screen);
    env.insert("KVARNEL_EXPECT_WINDOW", c.window);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Resolves the link to the running test program, so the child is this same binary, limited by
    // the filter to the one placement test.
    child.start(QFileInfo("/proc/self/exe").canonicalFilePath(), {"--gtest_filter=Layout.ChildPlacedOnThisScreen"});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // Exit code 0 is not enough: a skipped test, or a filter that matches nothing, also ends with
    // 0. The output must show that one test really ran and passed.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test.") && !output.contains("SKIPPED")) << output.toStdString();
  }
}

class Processing : public WindowTest {};

TEST_F(Processing, BeginEmptiesWordAndResultAndShowsThePanelWithoutTakingFocus) {
  form->show();
  // Focus is put in the text pane first, so that the last check of this part can tell if showing
  // the panel moved it to the word field.
  form->MemoMain->setFocus();
  form->EditMain->setText(QStringLiteral("old"));
  form->MemoRes->SetText("old result");
  // Filling the panes counts as a change, so the flag is cleared here; whatever sets it afterwards
  // comes from MProcBegin.
  FileChanged = false;
  QSignalSpy resized(form, &TForm::OnResize);
  form->MProcBegin->trigger();
  EXPECT_EQ(form->EditMain->text(), QString());
  EXPECT_EQ(form->MemoRes->Text(), "");
  EXPECT_TRUE(form->PanelProc->isVisible());
  EXPECT_TRUE(FileChanged);  // the result pane held text
  // The layout rule runs exactly once for one MProcBegin, with the form itself as the signal's
  // argument. The spy is created after show(), so earlier signals are not counted.
  ASSERT_EQ(resized.count(), 1);
  EXPECT_EQ(resized.first().at(0).value<QObject *>(), form);
  EXPECT_FALSE(form->EditMain->hasFocus());

  // Again with an empty result pane: the flag stays as it was.
  FileChanged = false;
  form->MProcBegin->trigger();
  EXPECT_FALSE(FileChanged);
}

TEST_F(Processing, EndHidesThePanelAndKeepsEverythingElse) {
  form->show();
  form->MProcBegin->trigger();
  form->EditMain->setText(QStringLiteral("word"));
  form->MemoRes->SetText("result");
  // Cleared after the result text was set, so that the check below sees only what EndProc does.
  FileChanged = false;
  form->EndProc->trigger();
  EXPECT_FALSE(form->PanelProc->isVisible());
  EXPECT_EQ(form->EditMain->text(), QStringLiteral("word"));
  EXPECT_EQ(form->MemoRes->Text(), "result");
  EXPECT_FALSE(FileChanged);
  form->EndProc->trigger();  // on a hidden panel: nothing
  EXPECT_FALSE(form->PanelProc->isVisible());
}

TEST_F(Processing, EnterInTheWordFieldRunsNothing) {
  // The line contains the word typed below, so if Enter ran the filter the result pane would not
  // stay empty.
  form->MemoMain->SetText("a b");
  form->show();
  form->MProcBegin->trigger();
  form->EditMain->setFocus();
  QTest::keyClicks(form->EditMain, "a");
  QTest::keyClick(form->EditMain, Qt::Key_Return);
  EXPECT_EQ(form->MemoRes->Text(), "");
}

// A word longer than a line edit's default limit (32,767) is taken whole: the filter must
// not let a line pass that holds only the first 32,767 characters of it.
TEST_F(Processing, ThePastedWordIsTakenWholeAtAnyLength) {
  EXPECT_EQ(form->EditMain->maxLength(), std::numeric_limits<int>::max());
  // The second line of the text holds the word cut to 32,767 characters. With a field that
  // truncated the paste, that line would match too; with the full 40,000 only the first line does,
  // and the result is that line alone.
  const QByteArray word(40000, 'w');
  form->MemoMain->SetText("x " + word + "\r\nx " + word.left(32767) + "\r\nother");
  form->show();
  form->MProcBegin->trigger();
  form->EditMain->setFocus();
  QGuiApplication::clipboard()->setText(QString::fromLatin1(word));
  QTest::keyClick(form->EditMain, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(form->EditMain->text().size(), word.size());
  EXPECT_EQ(dialogs.count(ShownBox::Notice), 0);
  form->ButtonOKClick();
  EXPECT_EQ(form->MemoRes->Text(), "x " + word + "\r\n");
}

// Text that would not fit whole is refused with a notice, by every way it can come in, and
// the word stays as it was; text that fits exactly is taken. (The field holds as much as the
// widget can; here its limit is made small to show the refusal.)
TEST_F(Processing, AWordThatWouldNotFitWholeIsRefusedWithANotice) {
  form->show();
  form->MProcBegin->trigger();
  auto *edit = form->EditMain;
  // The limit appears in the notice's text, so this number and the 10 in the expected message have
  // to change together.
  edit->setMaxLength(10);
  const QString notice = QStringLiteral("Текст не вставлен: в поле помещается не больше 10 символов.");
  // The argument is ignored here and in pasteFromMenu, because both read the clipboard, which the
  // loop fills with the same text. The common signature lets all four ways be called alike.
  auto paste = [&](const QString &) { QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier); };
  auto pasteFromMenu = [&](const QString &) {
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), edit->mapToGlobal(QPoint(5, 5)));
    QCoreApplication::sendEvent(edit, &event);
    QMenu *menu = nullptr;
    // Only a visible menu counts: one opened and closed earlier may still be a child of the field.
    for (QMenu *m : edit->findChildren<QMenu *>())
      if (m->isVisible()) menu = m;
    ASSERT_NE(menu, nullptr);
    QAction *action = nullptr;
    // Matched by its beginning, since Qt may append the shortcut to the caption of a standard
    // action. The ampersand is part of the text.
    for (QAction *a : menu->actions())
      if (a->text().startsWith(QStringLiteral("&Paste"))) action = a;
    ASSERT_NE(action, nullptr);
    action->trigger();
    menu->close();
  };
  // Sends enter, move and drop in the order a real drag delivers them, directly to the field and
  // without a mouse. The text travels in the mime data, not through the clipboard.
  auto drop = [&](const QString &text) {
    QMimeData data;
    data.setText(text);
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(edit, &enter);
    QDragMoveEvent move(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(edit, &move);
    QDropEvent event(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(edit, &event);
  };
  // A commit string is the finished text an input method hands over, which reaches the field
  // without key presses or the clipboard.
  auto commit = [&](const QString &text) {
    QInputMethodEvent event;
    event.setCommitString(text);
    QCoreApplication::sendEvent(edit, &event);
  };
  const struct {
    const char *way;
    std::function<void(const QString &)> put;
  } ways[] = {{"Ctrl+V", paste}, {"context menu", pasteFromMenu}, {"drop", drop}, {"input method", commit}};
  for (const auto &way : ways) {
    SCOPED_TRACE(way.way);
    edit->setText(QStringLiteral("abcd"));
    edit->setCursorPosition(2);
    edit->setFocus();
    // Emptied for each way, so the recorded messages are exactly those of this way.
    dialogs.clear();
    QGuiApplication::clipboard()->setText(QStringLiteral("1234567"));  // 4 + 7 > 10
    way.put(QStringLiteral("1234567"));
    EXPECT_EQ(edit->text(), QStringLiteral("abcd"));
    EXPECT_EQ(dialogs.messages().join('|').toStdString(), notice.toStdString());
    // 4 + 6 = 10 fits exactly.
    QGuiApplication::clipboard()->setText(QStringLiteral("123456"));
    way.put(QStringLiteral("123456"));
    // Only the length and the presence of the text are checked, because the place differs: a paste
    // goes to the cursor at 2, a drop to the point under the mouse.
    EXPECT_EQ(edit->text().size(), 10);
    EXPECT_TRUE(edit->text().contains(QStringLiteral("123456"))) << edit->text().toStdString();
    // Still the single notice from the refused text: the one that fits must not add a second.
    EXPECT_EQ(dialogs.messages().join('|').toStdString(), notice.toStdString());
  }
  // A paste takes the place of the selection: 3 + 7 = 10 fits.
  edit->setText(QStringLiteral("abcd"));
  // Selects the "b" alone, so 4 - 1 + 7 = 10 characters remain after the paste. Counting the
  // selected character as kept would give 11 and a wrong refusal.
  edit->setSelection(1, 1);
  QGuiApplication::clipboard()->setText(QStringLiteral("1234567"));
  paste(QString());
  EXPECT_EQ(edit->text(), QStringLiteral("a1234567cd"));
}

TEST_F(Processing, SaveResultsWritesTheResultPaneAndKeepsDocumentState) {
  const QString doc = path("doc.txt");
  writeBytes(doc, "cat one\r\ndog");
  dialogs.answerFileDialog(doc);
  form->MOpen->trigger();
  form->EditMain->setText(QStringLiteral("cat"));
  form->ButtonOKClick();
  // Filtering filled the result pane, which counts as a change. It has to be set here for the
  // check after saving to show that N1 does not clear it.
  ASSERT_TRUE(FileChanged);

  const QString out = path("res");  // no extension added
  dialogs.answerFileDialog(out);
  form->N1->trigger();
  EXPECT_EQ(readBytes(out), "cat one\r\n");
  EXPECT_TRUE(FileChanged);
  // Saving results must not rename the document: its name stays in OpenDialog, while the name
  // confirmed for the results goes to SaveDialog.
  EXPECT_EQ(form->OpenDialog->FileName(), doc);
  EXPECT_EQ(form->SaveDialog->FileName(), out);
  // The file dialog's record holds the name it was opened with, here the start value, as nothing
  // had been saved before.
  EXPECT_EQ(dialogs.shown().back().text, QStringLiteral("new.txt"));

  // Cancelled: nothing written, nothing changed.
  dialogs.answerFileDialog(std::nullopt);
  form->N1->trigger();
  EXPECT_EQ(form->SaveDialog->FileName(), out);

  // Typed text is saved unchanged; an empty result as 0 bytes.
  form->MemoRes->SetText("typed");
  dialogs.answerFileDialog(out);
  form->N1->trigger();
  EXPECT_EQ(readBytes(out), "typed");
  form->MemoRes->SetText("");
  dialogs.answerFileDialog(out);
  form->N1->trigger();
  EXPECT_EQ(readBytes(out), "");
  // The next Save as starts from the name confirmed here.
  dialogs.answerFileDialog(std::nullopt);
  form->MSaveAs->trigger();
  EXPECT_EQ(dialogs.shown().back().text, out);
}

TEST_F(Processing, SaveResultsErrorIsReported) {
  form->MemoRes->SetText("r");
  // The folder does not exist, so the file cannot be created. Exactly one error box must appear.
  dialogs.answerFileDialog(path("missing/dir/r.txt"));
  form->N1->trigger();
  ASSERT_EQ(dialogs.count(ShownBox::Error), 1);
  EXPECT_TRUE(dialogs.messages().first().startsWith(QStringLiteral("Cannot create file")));
}

TEST_F(Processing, WholeRoadOfOneRequestThroughTheWindow) {
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
  for (const TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Windows1251}) {
    SCOPED_TRACE(encoding == TextEncoding::Utf8 ? "UTF-8" : "Windows-1251");
    // Lets MNew clear the previous pass's text without a question; no answer is scripted for one.
    FileChanged = false;
    form->MNew->trigger();
    // Set after MNew and before typing, so the same text is entered under both encodings and the
    // saved bytes can be compared.
    form->MemoMain->SetEncoding(encoding);
    form->MemoMain->setFocus();
    // The lines probe the match: "скот" has the word inside another and "Кот" differs in case, so
    // both are left out, while "на котёл" passes because a word begins with it. The last line has
    // no line end, yet the result gives it one.
    typeText(form->MemoMain, QString::fromUtf8("кот сидит\nскот\nна котёл\nКот\n\nкот"));
    EXPECT_TRUE(FileChanged);
    form->MProcBegin->trigger();
    ASSERT_TRUE(form->PanelProc->isVisible());
    // MProcBegin does not move the focus, so it is set by hand. It has emptied the field, so the
    // second pass does not type the word after the one left by the first.
    form->EditMain->setFocus();
    typeText(form->EditMain, QString::fromUtf8("кот"));
    QTest::mouseClick(form->ButtonOK, Qt::LeftButton);
    const QString out = path("result.txt");
    dialogs.answerFileDialog(out);
    form->N1->trigger();
    const char *expected = "кот сидит\r\nна котёл\r\nкот\r\n";
    EXPECT_EQ(readBytes(out), encoding == TextEncoding::Utf8 ? QByteArray(expected) : cp1251(expected));
    form->EndProc->trigger();
    EXPECT_FALSE(form->PanelProc->isVisible());
    EXPECT_EQ(form->EditMain->text(), QString::fromUtf8("кот"));
  }
}

TEST_F(WindowStart, AboutBoxShowsItsTextsAndChangesNothing) {
  form->MemoMain->SetText("doc");
  FileChanged = false;
  form->MAbout->trigger();
  ASSERT_EQ(dialogs.count(ShownBox::SystemBox), 1);
  const ShownBox &box = dialogs.shown().back();
  EXPECT_EQ(box.caption, QStringLiteral("О порграмме"));
  EXPECT_EQ(box.style, MB_ICONINFORMATION);
  // A fixed shape of three lines: the first two only have to hold something, the third is exactly
  // 36 underscores.
  const QStringList lines = box.text.split(QStringLiteral("\r\n"));
  ASSERT_EQ(lines.size(), 3);
  EXPECT_FALSE(lines[0].isEmpty());
  EXPECT_FALSE(lines[1].isEmpty());
  EXPECT_EQ(lines[2], QString(36, QLatin1Char('_')));
  EXPECT_FALSE(FileChanged);
  EXPECT_EQ(form->MemoMain->Text(), "doc");
  EXPECT_FALSE(form->PanelProc->isVisibleTo(form));
}

class Closing : public WindowTest {
 protected:
  // Sends the close event straight to the form instead of calling close(), so an accepted event
  // does not hide the window and one form can be asked repeatedly. A QCloseEvent starts out
  // accepted; the form refuses by ignoring it.
  bool closeAccepted() {
    QCloseEvent event;
    QCoreApplication::sendEvent(form, &event);
    return event.isAccepted();
  }
};

TEST_F(Closing, WithoutChangesClosesAtOnce) {
  EXPECT_TRUE(closeAccepted());
  EXPECT_EQ(dialogs.count(ShownBox::Question), 0);
}

TEST_F(Closing, WithChangesAsksTheSaveQuestion) {
  const QString file = path("doc.txt");
  struct Case {
    int answer;
    std::optional<QString> saveAs;  // the save dialog's answer when Yes needs it
    bool closes;
  } cases[] = {
      {mrCancel, std::nullopt, false},
      {mrNo, std::nullopt, true},
      {mrYes, std::nullopt, false},  // the save dialog is cancelled: stay open
      {mrYes, file, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer);
    // A new text for each case, so every one starts with a change. The "+" separates the two Yes
    // cases, and the file at the end must hold the last text, "unsaved 6+", not the one whose save
    // was cancelled.
    form->MemoMain->SetText("unsaved " + QByteArray::number(c.answer) + (c.saveAs ? "+" : ""));
    dialogs.answerQuestion(c.answer);
    // Queued only for Yes, as the other answers open no save dialog.
    if (c.answer == mrYes) dialogs.answerFileDialog(c.saveAs);
    EXPECT_EQ(closeAccepted(), c.closes);
    // Takes away the name a successful save may have left, so that a Yes always has to go through
    // the save dialog.
    form->OpenDialog->SetFileName(QString());
  }
  EXPECT_EQ(readBytes(file), "unsaved 6+");
}

// The save that Yes asks for fails: the error is shown and the window stays open with the
// document unsaved, whether the document's own name cannot be written (a missing folder)
// or the name given to Save as (a folder).
TEST_F(Closing, WhenTheSaveFailsTheErrorShowsAndTheWindowStaysOpen) {
  // A folder under the name that Save as will be given: the path exists but cannot be written as a
  // file.
  ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
  struct Case {
    QString documentName;           // empty: the document has no name yet
    std::optional<QString> saveAs;  // the save dialog's answer then
    QString reason;
  } cases[] = {
      {path("no-such-folder/doc.txt"), std::nullopt, QStringLiteral("No such file or directory")},
      {QString(), path("folder"), QStringLiteral("Is a directory")},
  };
  for (const Case &c : cases) {
    // The path the error must name: the one given to Save as if there is one, otherwise the
    // document's own.
    const QString failing = c.saveAs ? *c.saveAs : c.documentName;
    SCOPED_TRACE(failing.toStdString());
    form->OpenDialog->SetFileName(c.documentName);
    form->MemoMain->SetText("unsaved");
    ASSERT_TRUE(FileChanged);
    dialogs.clear();
    dialogs.answerQuestion(mrYes);
    if (c.saveAs) dialogs.answerFileDialog(c.saveAs);
    EXPECT_FALSE(closeAccepted());
    // All queued answers were used, so the save dialog did open in the case without a name.
    EXPECT_TRUE(dialogs.scriptUsed());
    EXPECT_EQ(dialogs.count(ShownBox::Question), 1);
    EXPECT_EQ(dialogs.count(ShownBox::Error), 1);
    EXPECT_EQ(
        dialogs.messages(),
        QStringList{QStringLiteral("Cannot create file \"%1\". %2.").arg(QDir::toNativeSeparators(failing), c.reason)});
    EXPECT_TRUE(FileChanged);
    EXPECT_EQ(form->OpenDialog->FileName(), c.documentName);
    EXPECT_EQ(form->MemoMain->Text(), "unsaved");
    // Lists hidden entries too, so a temporary file left behind by the failed save would show up
    // beside the folder. The next check looks for one inside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"folder"});
    EXPECT_TRUE(QDir(path("folder")).isEmpty());
  }
  // Asked again, No closes it.
  dialogs.answerQuestion(mrNo);
  EXPECT_TRUE(closeAccepted());
}

}  // namespace
