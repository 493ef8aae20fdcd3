// The text pane: bytes through Windows-1251, the line view, and the change-event rules.
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "platform/memo.h"
#include "support/fixtures.h"

namespace {

// Drives a text pane through its own calls and through simulated keys, and compares the bytes it
// hands back with those expected. Each test gets a fresh, empty pane set to Windows-1251 and a
// signal spy that counts its change events from construction on. Counts therefore add up within a
// test, and those that care about one step clear the spy first. The tests go from bytes and lines
// set by code, through change events, to typing, pasting, undo and focus.
class MemoTest : public ::testing::Test {
 protected:
  MemoTest() : changes(&memo, &TMemo::OnChange) { memo.SetEncoding(TextEncoding::Windows1251); }
  TMemo memo;
  // Declared after the pane because members are built in order and the spy connects to a finished
  // object.
  QSignalSpy changes;
};

TEST_F(MemoTest, EveryByteValuePassesThroughUnchanged) {
  QByteArray all;
  // CR and LF are left out because a lone one would be turned into CR LF and split the text; the
  // other 254 values must stay on one line.
  for (int b = 0; b < 256; ++b)
    if (b != '\r' && b != '\n') all.append(char(b));
  memo.SetText(all);
  EXPECT_EQ(memo.Text(), all);
  EXPECT_EQ(memo.Lines->Count(), 1);
  EXPECT_EQ(memo.Lines->Strings(0), all);
}

TEST_F(MemoTest, NulUndefinedAndTopBytesAreCharactersOfTheirOwn) {
  const QByteArray bytes = bytesOf("a\0b\x98\xff");
  memo.SetText(bytes);
  EXPECT_EQ(memo.Text(), bytes);
  // 0x98 is undefined in Windows-1251 and stands for U+0098; 0xFF is "я".
  EXPECT_EQ(memo.Buffer().utf16Text(0, memo.Buffer().size()), QString::fromUtf8("a\0b\xc2\x98я", 7));
}

TEST_F(MemoTest, LineCountLeavesOutTheEmptyLineAfterAFinalBreak) {
  struct Case {
    QByteArray text;
    int count;
  } cases[] = {{"", 0}, {"a", 1}, {"a\r\n", 1}, {"\r\n", 1}, {"a\r\nb", 2}, {"a\r\n\r\n", 2}, {"\r\n\r\nx", 3}};
  for (const Case &c : cases) {
    memo.SetText(c.text);
    EXPECT_EQ(memo.Lines->Count(), c.count) << c.text.toStdString();
  }
}

TEST_F(MemoTest, LinesAreReadWholeWithoutTheirBreaks) {
  const QByteArray longLine(10000, 'x');
  memo.SetText("first\r\n" + longLine + "\r\n\r\nlast");
  ASSERT_EQ(memo.Lines->Count(), 4);
  EXPECT_EQ(memo.Lines->Strings(0), "first");
  EXPECT_EQ(memo.Lines->Strings(1), longLine);
  EXPECT_EQ(memo.Lines->Strings(2), "");
  EXPECT_EQ((*memo.Lines)[3], "last");
}

TEST_F(MemoTest, LineBreaksBecomeCrLfWhenTextIsSet) {
  // A lone LF, a lone CR and a CR LF each give one break, so 8 bytes become 10 and the pair is not
  // doubled.
  memo.SetText("a\nb\rc\r\nd");
  EXPECT_EQ(memo.Text(), "a\r\nb\r\nc\r\nd");
}

TEST_F(MemoTest, SettingTextRaisesChangeOnlyWhenItDiffers) {
  memo.SetText("abc");
  EXPECT_EQ(changes.count(), 1);
  memo.SetText("abc");
  EXPECT_EQ(changes.count(), 1);
  memo.SetText("");
  EXPECT_EQ(changes.count(), 2);
  memo.SetText("");
  EXPECT_EQ(changes.count(), 2);
  // Calling last() on an empty list is invalid, so the test must stop here if nothing was
  // recorded.
  ASSERT_FALSE(changes.isEmpty());
  EXPECT_EQ(changes.last().at(0).value<QObject *>(), &memo);
}

TEST_F(MemoTest, DeleteRemovesTheLineWithItsBreakAndRaisesChange) {
  memo.SetText("a\r\nb\r\nc");
  changes.clear();
  memo.Lines->Delete(1);
  EXPECT_EQ(memo.Text(), "a\r\nc");
  memo.Lines->Delete(1);  // the last line has no break of its own
  EXPECT_EQ(memo.Text(), "a\r\n");
  // One line is left, "a" with its break, so deleting it empties the text.
  memo.Lines->Delete(0);
  EXPECT_EQ(memo.Text(), "");
  EXPECT_EQ(changes.count(), 3);
}

TEST_F(MemoTest, AssignmentAppendsEveryLineWithCrLfAndRaisesChangeForTheLines) {
  TMemo source;
  source.SetText("x\r\ny");
  memo.SetText("old");
  changes.clear();
  memo.Lines->Assign(*source.Lines);
  EXPECT_EQ(memo.Text(), "x\r\ny\r\n");
  EXPECT_GE(changes.count(), 1);

  // The same lines again still raise it: they are appended anew.
  changes.clear();
  memo.Lines->Assign(*source.Lines);
  EXPECT_GE(changes.count(), 1);

  // An empty source only empties the pane, which raises nothing.
  TMemo empty;
  // The pane still holds the two lines assigned above, so the zero count covers a real emptying,
  // unlike SetText(""), which raises a change.
  changes.clear();
  memo.Lines->Assign(*empty.Lines);
  EXPECT_EQ(memo.Text(), "");
  EXPECT_EQ(changes.count(), 0);
}

TEST_F(MemoTest, TypingRaisesChangeAndEnterInsertsCrLf) {
  memo.show();
  memo.setFocus();
  QTest::keyClicks(&memo, "ab");
  QTest::keyClick(&memo, Qt::Key_Return);
  QTest::keyClicks(&memo, "c");
  EXPECT_EQ(memo.Text(), "ab\r\nc");
  EXPECT_GE(changes.count(), 4);
}

TEST_F(MemoTest, ATypedCharacterTheCodePageLacksBecomesAQuestionMark) {
  memo.show();
  memo.setFocus();
  typeText(&memo, QString::fromUtf8("я€中"));
  EXPECT_EQ(memo.Text(), cp1251("я€?"));
}

TEST_F(MemoTest, PastedTextIsFittedAndItsLineBreaksBecomeCrLf) {
  memo.show();
  QApplication::clipboard()->setText(QString::fromUtf8("кот\nи\rпёс中"));
  QTest::keyClick(&memo, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(memo.Text(), cp1251("кот\r\nи\r\nпёс?"));
}

TEST_F(MemoTest, UndoDoesNotBringBackTextSetByCode) {
  memo.SetText("loaded");
  // Had SetText been recorded as an undo step, this would bring back the empty pane.
  QTest::keyClick(&memo, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(memo.Text(), "loaded");
}

TEST_F(MemoTest, TabMovesTheFocusInsteadOfTypingATab) {
  QWidget host;
  auto *layout = new QVBoxLayout(&host);
  auto *pane = new TMemo(&host);
  auto *next = new QLineEdit(&host);
  layout->addWidget(pane);
  layout->addWidget(next);
  host.show();
  host.activateWindow();
  // A widget gains keyboard focus only in an active window, so both waits come before the Tab key.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
  pane->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return pane->hasFocus(); }));
  QTest::keyClick(pane, Qt::Key_Tab);
  EXPECT_TRUE(next->hasFocus());
  EXPECT_EQ(pane->Text(), "");
}

TEST_F(MemoTest, Utf8PaneKeepsEveryCharacter) {
  // Replaces the fixture's Windows-1251, under which the last character would become a question
  // mark.
  memo.SetEncoding(TextEncoding::Utf8);
  memo.show();
  memo.setFocus();
  typeText(&memo, QString::fromUtf8("я€中"));
  EXPECT_EQ(memo.Text(), QByteArray("я€中"));
}

}  // namespace
