// What a screen reader and the desktop see: accessible names, the busy cursor.
#include <QAccessible>
#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include "document/filechanged.h"
#include "support/fixtures.h"

namespace {

using Desktop = WindowTest;

QAccessibleInterface *accessibleOf(QObject *o) { return QAccessible::queryAccessibleInterface(o); }

TEST_F(Desktop, PanesWordFieldAndButtonCarryRussianNamesAndDescriptions) {
  struct Case {
    QWidget *widget;
    QString name;
    QAccessible::Role role;
  } cases[] = {
      {form->MemoMain, "Документ", QAccessible::EditableText},
      {form->MemoRes, "Результат", QAccessible::EditableText},
      {form->EditMain, "Искомое слово", QAccessible::EditableText},
      {form->ButtonOK, "ОК", QAccessible::Button},
      // A group of controls inside the window (a panel over AT-SPI), not a window of its
      // own: a plain frame would be a "frame", which screen readers take for a top-level
      // window.
      {form->PanelProc, "Обработка", QAccessible::Grouping},
  };
  for (const Case &c : cases) {
    QAccessibleInterface *a = accessibleOf(c.widget);
    ASSERT_NE(a, nullptr) << c.name.toStdString();
    EXPECT_EQ(a->text(QAccessible::Name), c.name);
    EXPECT_FALSE(a->text(QAccessible::Description).isEmpty()) << c.name.toStdString();
    EXPECT_EQ(a->role(), c.role) << c.name.toStdString();
  }
}

TEST_F(Desktop, PaneTextIsReadableThroughAccessibility) {
  for (const TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Windows1251}) {
    form->MemoMain->SetEncoding(encoding);
    form->MemoMain->SetText(encoding == TextEncoding::Utf8 ? QByteArray("кот\r\nпёс") : cp1251("кот\r\nпёс"));
    QAccessibleInterface *a = accessibleOf(form->MemoMain);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->textInterface(), nullptr);
    EXPECT_EQ(a->textInterface()->text(0, a->textInterface()->characterCount()), QStringLiteral("кот\r\nпёс"));
  }
}

TEST_F(Desktop, TextSetThroughAccessibilityIsFittedLikeTypedText) {
  form->MemoMain->SetEncoding(TextEncoding::Windows1251);
  QAccessibleInterface *a = accessibleOf(form->MemoMain);
  ASSERT_NE(a, nullptr);
  QAccessibleEditableTextInterface *edit = a->editableTextInterface();
  ASSERT_NE(edit, nullptr);
  edit->insertText(0, QString::fromUtf8("кот\nпёс\r中"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->MemoMain->Text() == cp1251("кот\r\nпёс\r\n?"); }))
      << form->MemoMain->Text().toStdString();
  EXPECT_TRUE(FileChanged);
  // A lone CR becomes a CR LF; a LF put between its CR and LF goes before the pair and is
  // a line break of its own (as in a stock plain-text editor, where each is a paragraph).
  form->MemoMain->SetText("ab");
  edit->insertText(1, QStringLiteral("\r"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->MemoMain->Text() == "a\r\nb"; }))
      << form->MemoMain->Text().toStdString();
  edit->insertText(2, QStringLiteral("\n"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->MemoMain->Text() == "a\r\n\r\nb"; }))
      << form->MemoMain->Text().toStdString();
}

TEST_F(Desktop, ThePanelsControlsAreReachableFromTheWindowWhenShown) {
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
  form->MProcBegin->trigger();
  // Walk the accessible tree from the window down, as a screen reader does.
  QStringList names;
  std::function<void(QAccessibleInterface *)> walk = [&](QAccessibleInterface *node) {
    if (!node || node->state().invisible) return;
    names << node->text(QAccessible::Name);
    for (int i = 0; i < node->childCount(); ++i) walk(node->child(i));
  };
  walk(accessibleOf(form));
  for (const char *name : {"Документ", "Результат", "Искомое слово", "ОК", "Файл", "Обработка", "Помощь"})
    EXPECT_TRUE(names.contains(QString::fromUtf8(name))) << name;
}

TEST_F(Desktop, TheProgramNamesItselfToTheDesktopAndHasItsIcon) {
  EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("io.github.kvarnel.Kvarnel"));
  const QIcon icon = QApplication::windowIcon();
  ASSERT_FALSE(icon.isNull());
  EXPECT_FALSE(icon.pixmap(QSize(48, 48)).isNull());
  EXPECT_FALSE(form->windowIcon().isNull());
}

TEST_F(Desktop, BusyCursorDuringLongWorkIsRestoredOnEveryPath) {
  const QString file = path("doc.txt");
  writeBytes(file, "a b\r\nc");
  std::optional<Qt::CursorShape> seen;
  QObject::connect(form->MemoMain, &TMemo::OnChange, form, [&] {
    if (QCursor *c = QApplication::overrideCursor()) seen = c->shape();
  });
  dialogs.answerFileDialog(file);
  form->MOpen->trigger();
  EXPECT_EQ(seen, Qt::WaitCursor);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  // A failed save: the cursor is back before the error is shown.
  form->MemoMain->SetText("changed");
  form->OpenDialog->SetFileName(path("missing/dir/x.txt"));
  form->MSave->trigger();
  EXPECT_EQ(dialogs.count(ShownBox::Error), 1);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  form->EditMain->setText(QStringLiteral("a"));
  form->ButtonOKClick();
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  dialogs.answerFileDialog(path("missing/dir/r.txt"));
  form->N1->trigger();
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

}  // namespace
