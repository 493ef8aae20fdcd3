// The OK button: the result pane gets the document's lines that pass the word test.
#include <QSignalSpy>
#include <QTest>

#include "document/filechanged.h"
#include "support/fixtures.h"

namespace {

// Checks which lines the word filter copies from MemoMain to MemoRes, and when a run raises
// FileChanged. runFilter sets the word and calls the button's handler directly, so no window has
// to be shown; the tests that type or click show it first. Each run starts from the document, and
// an empty word stops it before the result pane is touched.
class FilterTest : public WindowTest {
 protected:
  void runFilter(const QString &word) {
    form->EditMain->setText(word);
    form->ButtonOKClick(form->ButtonOK);
  }
};

TEST_F(FilterTest, KeepsThePassingLinesInDocumentOrderEachWithCrLf) {
  // The same lines in a Windows-1251 and in a UTF-8 document.
  const char *document = "кот сидит\r\nскот\r\nна котёл\r\nКот\r\n\r\nкот";
  // The word must begin a line or follow a space, but may go on: "на котёл" passes, "скот" does
  // not, and "Кот" differs in case. The last line gains a CR LF it lacks in the document.
  const char *result = "кот сидит\r\nна котёл\r\nкот\r\n";
  form->MemoMain->SetEncoding(TextEncoding::Windows1251);
  form->MemoMain->SetText(cp1251(document));
  runFilter(QStringLiteral("кот"));
  EXPECT_EQ(form->MemoRes->Text(), cp1251(result));
  EXPECT_EQ(form->MemoRes->Encoding(), TextEncoding::Windows1251);
  EXPECT_EQ(form->MemoMain->Text(), cp1251(document));

  form->MemoMain->SetEncoding(TextEncoding::Utf8);
  form->MemoMain->SetText(document);
  runFilter(QStringLiteral("кот"));
  EXPECT_EQ(form->MemoRes->Text(), QByteArray(result));
  EXPECT_EQ(form->MemoRes->Encoding(), TextEncoding::Utf8);
}

TEST_F(FilterTest, EmptyWordShowsANoticeAndChangesNothing) {
  form->MemoMain->SetText("a b");
  form->MemoRes->SetText("kept");
  FileChanged = false;
  runFilter(QString());
  EXPECT_EQ(dialogs.messages(), QStringList{QStringLiteral("Поле пусто!")});
  EXPECT_EQ(dialogs.count(ShownBox::Notice), 1);
  EXPECT_EQ(form->MemoRes->Text(), "kept");
  EXPECT_FALSE(FileChanged);
}

TEST_F(FilterTest, EmptyDocumentEmptiesTheResultWithoutAChange) {
  form->MemoRes->SetText("old result");
  FileChanged = false;
  // Attached after "old result" went in, so it counts only the run, which empties the pane without
  // signalling a change.
  QSignalSpy changes(form->MemoRes, &TMemo::OnChange);
  runFilter(QStringLiteral("x"));
  EXPECT_EQ(form->MemoRes->Text(), "");
  EXPECT_EQ(changes.count(), 0);
  EXPECT_FALSE(FileChanged);
}

TEST_F(FilterTest, ACopiedDocumentSetsFileChangedEvenWhenNoLinePasses) {
  form->MemoMain->SetText("alpha\r\nbeta");
  FileChanged = false;
  // Neither line passes, but copying them into the result pane already counts as a change.
  runFilter(QStringLiteral("gamma"));
  EXPECT_EQ(form->MemoRes->Text(), "");
  EXPECT_TRUE(FileChanged);
}

TEST_F(FilterTest, ASecondRunStartsAgainFromTheDocument) {
  form->MemoMain->SetText("a x\r\nb y");
  runFilter(QStringLiteral("a"));
  EXPECT_EQ(form->MemoRes->Text(), "a x\r\n");
  // The first result holds only "a x", so a run over that would find nothing for "y".
  runFilter(QStringLiteral("y"));
  EXPECT_EQ(form->MemoRes->Text(), "b y\r\n");
}

TEST_F(FilterTest, LongLinesAreTestedAndCopiedWhole) {
  // The word stands after 5000 other bytes, so a line cut short would not pass.
  const QByteArray head(5000, 'z');
  const QByteArray line = head + " word";
  form->MemoMain->SetText(line + "\r\nother");
  runFilter(QStringLiteral("word"));
  EXPECT_EQ(form->MemoRes->Text(), line + "\r\n");
}

TEST_F(FilterTest, WordIsTakenAsTypedWithSpacesAndCase) {
  struct Case {
    const char *word;
    const char *result;
  } cases[] = {
      {"a b", "x a b\r\na b y\r\na b\r\n"},
      {" ", "two  spaces\r\n \r\n"},
      {"A", ""},
  };
  // The word " " also needs the line's start or a space before it: "two  spaces" has two in a row,
  // while in "x a b" each space follows a letter.
  form->MemoMain->SetText("x a b\r\na b y\r\na b\r\nab\r\ntwo  spaces\r\n \r\na");
  for (const Case &c : cases) {
    runFilter(QString::fromUtf8(c.word));
    EXPECT_EQ(form->MemoRes->Text(), QByteArray(c.result)) << '"' << c.word << '"';
  }
}

TEST_F(FilterTest, AWordCharacterTheCodePageLacksIsTypedAsAQuestionMark) {
  form->MemoMain->SetEncoding(TextEncoding::Windows1251);
  form->MemoMain->SetText("a ? b\r\nc");
  form->PanelProc->show();
  form->show();
  form->EditMain->setFocus();
  // The replacement happens on typing, so setText would not show it.
  typeText(form->EditMain, QString::fromUtf8("中"));
  EXPECT_EQ(form->EditMain->text(), QStringLiteral("?"));
  form->ButtonOKClick(form->ButtonOK);
  EXPECT_EQ(form->MemoRes->Text(), "a ? b\r\n");
}

TEST_F(FilterTest, TheOkButtonRunsTheFilter) {
  form->MemoMain->SetText("one two\r\nthree");
  form->show();
  // Brings up the panel with the button, so that a real click can reach it.
  form->MProcBegin->trigger();
  form->EditMain->setText(QStringLiteral("two"));
  QTest::mouseClick(form->ButtonOK, Qt::LeftButton);
  EXPECT_EQ(form->MemoRes->Text(), "one two\r\n");
}

}  // namespace
