// The text pane as assistive technologies see it: the text items they read by, the
// geometry they ask for, the edits they make, and calls with hostile arguments.
#include <QAccessible>
#include <QScrollBar>
#include <QTest>
#include <QVariant>
#include <climits>

#include "platform/memo.h"
#include "support/fixtures.h"

namespace {

constexpr int kMostUnits = 1 << 20;

class MemoAccessibleTest : public ::testing::Test {
 protected:
  MemoAccessibleTest() {
    memo.SetEncoding(TextEncoding::Utf8);
    memo.resize(400, 300);
    memo.show();
    pane = QAccessible::queryAccessibleInterface(&memo);
    text = pane ? pane->textInterface() : nullptr;
    edit = pane ? pane->editableTextInterface() : nullptr;
  }
  void SetUp() override {
    ASSERT_NE(text, nullptr);
    ASSERT_NE(edit, nullptr);
  }
  void setText(const char *utf8) { memo.SetText(QByteArray(utf8)); }
  QString all() const { return memo.Buffer().utf16Text(0, memo.Buffer().size()); }
  // The global point at a fraction of the width of the character at offset, mid-height.
  QPoint pointIn(int offset, double fraction) const {
    const QRect r = text->characterRect(offset);
    return QPoint(r.left() + int(r.width() * fraction), r.center().y());
  }

  TMemo memo;
  QAccessibleInterface *pane = nullptr;
  QAccessibleTextInterface *text = nullptr;
  QAccessibleEditableTextInterface *edit = nullptr;
};

enum class Side { Before, At, After };

TEST_F(MemoAccessibleTest, TextItemsFollowTheStartBoundaryRules) {
  // 0         1         2          3
  // 0123456789012345678901 2 345678 9 0 1 2345
  // One two, three. Пёсы!\r\n  five\r\n\r\nsix
  setText("One two, three. Пёсы!\r\n  five\r\n\r\nsix");
  ASSERT_EQ(text->characterCount(), 36);
  text->setCursorPosition(10);
  struct Case {
    int offset;
    QAccessible::TextBoundaryType type;
    Side side;
    const char *text;
    int start, end;
  } cases[] = {
      // A word runs from its first letter to the next word's: at a space or a punctuation
      // mark, the word before; after them, the next word.
      {1, QAccessible::WordBoundary, Side::At, "One ", 0, 4},
      {3, QAccessible::WordBoundary, Side::At, "One ", 0, 4},
      {4, QAccessible::WordBoundary, Side::At, "two, ", 4, 9},
      {7, QAccessible::WordBoundary, Side::At, "two, ", 4, 9},
      {21, QAccessible::WordBoundary, Side::At, "Пёсы!\r\n  ", 16, 25},
      {24, QAccessible::WordBoundary, Side::At, "Пёсы!\r\n  ", 16, 25},
      {36, QAccessible::WordBoundary, Side::At, "six", 33, 36},
      {-1, QAccessible::WordBoundary, Side::At, "six", 33, 36},
      {-2, QAccessible::WordBoundary, Side::At, "three. ", 9, 16},
      {0, QAccessible::WordBoundary, Side::After, "two, ", 4, 9},
      {7, QAccessible::WordBoundary, Side::After, "three. ", 9, 16},
      {8, QAccessible::WordBoundary, Side::After, "three. ", 9, 16},
      {20, QAccessible::WordBoundary, Side::After, "five\r\n\r\n", 25, 33},
      {21, QAccessible::WordBoundary, Side::After, "five\r\n\r\n", 25, 33},
      {31, QAccessible::WordBoundary, Side::After, "six", 33, 36},
      {33, QAccessible::WordBoundary, Side::After, "", 36, 36},
      {9, QAccessible::WordBoundary, Side::Before, "two, ", 4, 9},
      {12, QAccessible::WordBoundary, Side::Before, "two, ", 4, 9},
      {3, QAccessible::WordBoundary, Side::Before, "", 0, 0},
      {36, QAccessible::WordBoundary, Side::Before, "five\r\n\r\n", 25, 33},
      // Sentences, with the spaces after them, within a line; the last holds the break.
      {5, QAccessible::SentenceBoundary, Side::At, "One two, three. ", 0, 16},
      {15, QAccessible::SentenceBoundary, Side::At, "One two, three. ", 0, 16},
      {18, QAccessible::SentenceBoundary, Side::At, "Пёсы!\r\n", 16, 23},
      {21, QAccessible::SentenceBoundary, Side::At, "Пёсы!\r\n", 16, 23},
      {31, QAccessible::SentenceBoundary, Side::At, "\r\n", 31, 33},
      {5, QAccessible::SentenceBoundary, Side::After, "Пёсы!\r\n", 16, 23},
      {18, QAccessible::SentenceBoundary, Side::After, "  five\r\n", 23, 31},
      {18, QAccessible::SentenceBoundary, Side::Before, "One two, three. ", 0, 16},
      {34, QAccessible::SentenceBoundary, Side::Before, "\r\n", 31, 33},
      // Lines and paragraphs hold their line break.
      {5, QAccessible::LineBoundary, Side::At, "One two, three. Пёсы!\r\n", 0, 23},
      {22, QAccessible::LineBoundary, Side::At, "One two, three. Пёсы!\r\n", 0, 23},
      {31, QAccessible::ParagraphBoundary, Side::At, "\r\n", 31, 33},
      {36, QAccessible::LineBoundary, Side::At, "six", 33, 36},
      {5, QAccessible::LineBoundary, Side::After, "  five\r\n", 23, 31},
      {25, QAccessible::LineBoundary, Side::Before, "One two, three. Пёсы!\r\n", 0, 23},
      {2, QAccessible::LineBoundary, Side::Before, "", 0, 0},
      {34, QAccessible::LineBoundary, Side::After, "", 36, 36},
      // Characters are caret stops: a CR LF is one.
      {0, QAccessible::CharBoundary, Side::At, "O", 0, 1},
      {21, QAccessible::CharBoundary, Side::At, "\r\n", 21, 23},
      {36, QAccessible::CharBoundary, Side::At, "", 36, 36},
      {20, QAccessible::CharBoundary, Side::After, "\r\n", 21, 23},
      {23, QAccessible::CharBoundary, Side::Before, "\r\n", 21, 23},
      {0, QAccessible::CharBoundary, Side::Before, "", 0, 0},
      {35, QAccessible::CharBoundary, Side::After, "", 36, 36},
      // The whole text, which has nothing before or after it.
      {5, QAccessible::NoBoundary, Side::At, "One two, three. Пёсы!\r\n  five\r\n\r\nsix", 0, 36},
      {5, QAccessible::NoBoundary, Side::Before, "", -1, -1},
      {5, QAccessible::NoBoundary, Side::After, "", -1, -1},
      // Offsets out of the text.
      {37, QAccessible::WordBoundary, Side::At, "", -1, -1},
      {-3, QAccessible::LineBoundary, Side::After, "", -1, -1},
  };
  for (const Case &c : cases) {
    int start = -9, end = -9;
    QString got;
    if (c.side == Side::At) got = text->textAtOffset(c.offset, c.type, &start, &end);
    if (c.side == Side::Before) got = text->textBeforeOffset(c.offset, c.type, &start, &end);
    if (c.side == Side::After) got = text->textAfterOffset(c.offset, c.type, &start, &end);
    const std::string what = "offset " + std::to_string(c.offset) + " type " + std::to_string(int(c.type)) + " side " +
                             std::to_string(int(c.side));
    EXPECT_EQ(got, QString::fromUtf8(c.text)) << what;
    EXPECT_EQ(start, c.start) << what;
    EXPECT_EQ(end, c.end) << what;
  }
}

TEST_F(MemoAccessibleTest, ACharacterIsALetterWithItsCombiningMarks) {
  setText("e\xcc\x81x\r\n");  // "é" as "e" and a combining acute, "x", a line break
  struct Case {
    int offset;
    Side side;
    const char *text;
    int start, end;
  } cases[] = {{0, Side::At, "e\xcc\x81", 0, 2},     {1, Side::At, "e\xcc\x81", 0, 2}, {0, Side::After, "x", 2, 3},
               {2, Side::Before, "e\xcc\x81", 0, 2}, {3, Side::At, "\r\n", 3, 5},      {4, Side::Before, "x", 2, 3}};
  for (const Case &c : cases) {
    int start = -9, end = -9;
    const QString got = c.side == Side::At ? text->textAtOffset(c.offset, QAccessible::CharBoundary, &start, &end)
                        : c.side == Side::After
                            ? text->textAfterOffset(c.offset, QAccessible::CharBoundary, &start, &end)
                            : text->textBeforeOffset(c.offset, QAccessible::CharBoundary, &start, &end);
    EXPECT_EQ(got, QString::fromUtf8(c.text)) << c.offset << " " << int(c.side);
    EXPECT_EQ(start, c.start) << c.offset << " " << int(c.side);
    EXPECT_EQ(end, c.end) << c.offset << " " << int(c.side);
  }
}

// A selected range that covers part of a CR LF takes the whole pair, either way round; a
// caret between CR and LF goes before the pair.
TEST_F(MemoAccessibleTest, ASelectionTakesAWholeCrLf) {
  setText("hello world\r\nb");
  struct Case {
    int start, end;
    int selectedStart, selectedEnd, caret;
  } cases[] = {{11, 12, 11, 13, 13}, {12, 13, 11, 13, 13}, {12, 11, 11, 13, 11}, {13, 12, 11, 13, 11},
               {0, 12, 0, 13, 13},   {12, 14, 11, 14, 14}, {12, -1, 11, 14, 14}, {5, 11, 5, 11, 11},
               {12, 12, 0, 0, 11},   {11, 11, 0, 0, 11}};
  for (const Case &c : cases) {
    for (int call = 0; call < 2; ++call) {
      memo.SetSelection(0, 0);
      if (call == 0) text->setSelection(0, c.start, c.end);
      if (call == 1) text->addSelection(c.start, c.end);
      int start = -9, end = -9;
      text->selection(0, &start, &end);
      const std::string what = std::to_string(c.start) + " " + std::to_string(c.end) + " call " + std::to_string(call);
      EXPECT_EQ(start, c.selectedStart) << what;
      EXPECT_EQ(end, c.selectedEnd) << what;
      EXPECT_EQ(text->cursorPosition(), c.caret) << what;
    }
  }
}

TEST_F(MemoAccessibleTest, OffsetAtPointIsTheCharacterUnderThePoint) {
  const QByteArray longLine(5000, 'x');
  memo.SetText("alpha, дельта-beta\r\n" + longLine + "\r\nend");
  const int secondLine = 20;
  struct Case {
    int offset;
    double fraction;
  } cases[] = {{4, 0.2}, {4, 0.8}, {5, 0.8}, {0, 0.9}, {12, 0.8}, {13, 0.75}, {17, 0.8}, {secondLine + 3, 0.8}};
  for (const Case &c : cases)
    EXPECT_EQ(text->offsetAtPoint(pointIn(c.offset, c.fraction)), c.offset) << c.offset << " at " << c.fraction;
  // Right of a line's text: the line's end; below the last line and outside the pane: none.
  const QRect last = text->characterRect(17);
  EXPECT_EQ(text->offsetAtPoint(QPoint(last.right() + 60, last.center().y())), 18);
  const QPoint below = memo.viewport()->mapToGlobal(QPoint(5, memo.viewport()->height() - 2));
  EXPECT_EQ(text->offsetAtPoint(below), -1);
  EXPECT_EQ(text->offsetAtPoint(memo.viewport()->mapToGlobal(QPoint(-5, 5))), -1);
}

TEST_F(MemoAccessibleTest, ScrollingToASubstringKeepsTheCaretAndTheSelection) {
  QByteArray lines;
  for (int i = 0; i < 300; ++i) lines += "line " + QByteArray::number(i) + "\r\n";
  memo.SetText(lines);
  memo.SetSelection(2, 4);
  const int target = int(lines.indexOf("line 250"));
  ASSERT_TRUE(text->characterRect(target).isNull());
  text->scrollToSubstring(target, target + 8);
  EXPECT_EQ(memo.Anchor(), 2);
  EXPECT_EQ(memo.Caret(), 4);
  EXPECT_GT(memo.verticalScrollBar()->value(), 0);
  const QRect shown(memo.viewport()->mapToGlobal(QPoint(0, 0)), memo.viewport()->size());
  EXPECT_TRUE(shown.contains(text->characterRect(target))) << text->characterRect(target).y();
  // Reversed and out-of-text ranges scroll as far as the text goes, and nothing more.
  text->scrollToSubstring(INT_MAX, -5);
  EXPECT_EQ(memo.verticalScrollBar()->value(), 0);
  EXPECT_EQ(memo.Caret(), 4);
}

TEST_F(MemoAccessibleTest, ACutOfMoreThanOneAnswerHoldsTakesOnlyWhatItCopied) {
  // The cap falls between a CR and its LF: the cut stops before the pair.
  const QByteArray first((kMostUnits - 1), 'a');
  const QByteArray whole = first + "\r\n" + QByteArray(kMostUnits, 'b') + "\r\nend";
  for (int end : {-1, int(whole.size())}) {
    memo.SetText(whole);
    // As Qt's adaptor cuts: it reads the range, deletes it and puts what it read on the
    // clipboard; a paste puts it back.
    const QString copied = text->text(0, end);
    edit->deleteText(0, end);
    EXPECT_EQ(copied.size(), first.size()) << end;
    EXPECT_EQ(memo.Text(), whole.mid(copied.size())) << end;
    edit->insertText(0, copied);
    EXPECT_EQ(memo.Text(), whole) << end;
  }
  // A delete that no read came before removes the whole range.
  edit->deleteText(0, -1);
  EXPECT_TRUE(memo.Text().isEmpty());
  // So does one after the text changed since the read.
  memo.SetText(whole);
  (void)text->text(0, -1);
  edit->insertText(0, QStringLiteral("z"));
  edit->deleteText(0, -1);
  EXPECT_TRUE(memo.Text().isEmpty());
}

TEST_F(MemoAccessibleTest, InsertedTextEndsWhereTheClientsTextEnds) {
  setText("ab");
  // Qt's adaptor stretches the string to the length the client names: after the text
  // comes a NUL, then whatever the heap held.
  QVariant arrived = QStringLiteral("XY");
  QString stretched = arrived.toString();
  stretched.resize(1 << 26);
  edit->insertText(1, stretched);
  EXPECT_EQ(memo.Text(), QByteArray("aXYb"));
  edit->insertText(0, QStringLiteral("old") + QChar(0) + QStringLiteral("heap bytes"));
  EXPECT_EQ(memo.Text(), QByteArray("oldaXYb"));
  edit->replaceText(0, 3, QStringLiteral("new") + QChar(0) + QStringLiteral("heap"));
  EXPECT_EQ(memo.Text(), QByteArray("newaXYb"));
  edit->insertText(2, QString(QChar(0)) + QStringLiteral("only heap"));
  EXPECT_EQ(memo.Text(), QByteArray("newaXYb"));
}

TEST_F(MemoAccessibleTest, OnlyCharactersInTheTextAndInViewHaveRectangles) {
  QByteArray lines;
  for (int i = 0; i < 300; ++i) lines += "line " + QByteArray::number(i) + "\r\n";
  lines += QByteArray(20000, 'w');
  memo.SetText(lines);
  const int count = text->characterCount();
  for (int offset : {-1, INT_MIN, count, count + 1, INT_MAX})
    EXPECT_TRUE(text->characterRect(offset).isNull()) << offset;
  const int line250 = int(lines.indexOf("line 250"));
  EXPECT_FALSE(text->characterRect(0).isNull());
  EXPECT_TRUE(text->characterRect(line250).isNull());
  // What is in view follows the scrolling, the edits and the font.
  memo.ScrollToShow(line250, line250);
  const QRect before = text->characterRect(line250);
  ASSERT_FALSE(before.isNull());
  EXPECT_TRUE(text->characterRect(0).isNull());
  edit->insertText(line250 - 2, QStringLiteral("\n"));
  EXPECT_EQ(text->characterRect(line250 + 2).top(), before.top() + before.height());
  const int line255 = int(memo.Text().indexOf("line 255"));
  EXPECT_TRUE(text->characterRect(line255).isNull());
  QFont smaller = memo.font();
  if (smaller.pointSizeF() > 0) {
    smaller.setPointSizeF(smaller.pointSizeF() / 2);
  } else {
    smaller.setPixelSize(smaller.pixelSize() / 2);
  }
  memo.setFont(smaller);
  EXPECT_FALSE(text->characterRect(line255).isNull());
  // Of a long line, the characters beyond the pane's right edge have none.
  const int longLine = text->characterCount() - 20000;
  memo.ScrollToShow(longLine, longLine);
  EXPECT_FALSE(text->characterRect(longLine).isNull());
  EXPECT_TRUE(text->characterRect(longLine + 15000).isNull());
  memo.ScrollToShow(longLine + 15000, longLine + 15000);
  EXPECT_FALSE(text->characterRect(longLine + 15000).isNull());
  EXPECT_TRUE(text->characterRect(longLine).isNull());
}

// Every call of the text interfaces with hostile offsets: none may crash, hang or leave
// the text other than it was (an edit is undone whole by one Undo).
TEST_F(MemoAccessibleTest, HostileArgumentsLeaveTheTextSound) {
  const char *sample = "a\r\nб𝄞e\xcc\x81 x\r\n\r\nend";
  setText(sample);
  const QByteArray original = memo.Text();
  const int n = text->characterCount();
  const std::vector<int> offsets = {INT_MIN, -1000, -2, -1,    0,       1,           2,      3,
                                    5,       n - 1, n,  n + 1, 1 << 20, INT_MAX - 1, INT_MAX};
  const QAccessible::TextBoundaryType types[] = {QAccessible::CharBoundary,     QAccessible::WordBoundary,
                                                 QAccessible::SentenceBoundary, QAccessible::ParagraphBoundary,
                                                 QAccessible::LineBoundary,     QAccessible::NoBoundary};
  const auto sound = [&](const QString &what) {
    const QByteArray now = memo.Text();
    EXPECT_EQ(now.count("\r"), now.count("\r\n")) << what.toStdString();
    EXPECT_EQ(now.count("\n"), now.count("\r\n")) << what.toStdString();
    EXPECT_EQ(text->characterCount(), memo.Buffer().utf16Size()) << what.toStdString();
  };
  for (int a : offsets) {
    int s = 0, e = 0;
    for (QAccessible::TextBoundaryType type : types) {
      for (int side = 0; side < 3; ++side) {
        const QString got = side == 0   ? text->textBeforeOffset(a, type, &s, &e)
                            : side == 1 ? text->textAtOffset(a, type, &s, &e)
                                        : text->textAfterOffset(a, type, &s, &e);
        const QString what = QStringLiteral("boundary %1 %2 %3").arg(a).arg(int(type)).arg(side);
        ASSERT_TRUE((s == -1 && e == -1) || (0 <= s && s <= e && e <= n)) << what.toStdString() << " " << s << " " << e;
        if (s >= 0) {
          EXPECT_EQ(got, text->text(s, e)) << what.toStdString();
        }
      }
    }
    (void)text->characterRect(a);
    (void)text->attributes(a, &s, &e);
    (void)text->offsetAtPoint(QPoint(a, a));
    text->setCursorPosition(a);
    EXPECT_LE(text->cursorPosition(), n);
    text->removeSelection(a);
    for (int b : offsets) {
      const QString what = QStringLiteral("range %1 %2").arg(a).arg(b);
      const QString got = text->text(a, b);
      EXPECT_LE(got.size(), n) << what.toStdString();
      text->setSelection(0, a, b);
      text->addSelection(a, b);
      text->selection(0, &s, &e);
      EXPECT_TRUE(0 <= s && s <= e && e <= n) << what.toStdString();
      EXPECT_LE(text->selectionCount(), 1);
      text->setSelection(a, a, b);
      text->scrollToSubstring(a, b);
      EXPECT_EQ(memo.Text(), original) << what.toStdString();
      for (int call = 0; call < 3; ++call) {
        if (call == 0) edit->deleteText(a, b);
        if (call == 1) edit->replaceText(a, b, QStringLiteral("Z\r"));
        if (call == 2) edit->insertText(a, QStringLiteral("\nY"));
        sound(what + QStringLiteral(" edit %1").arg(call));
        if (memo.Text() != original) memo.Undo();
        EXPECT_EQ(memo.Text(), original) << what.toStdString() << " edit " << call;
        memo.SetText(original);
      }
    }
  }
}

}  // namespace
