// The text pane as assistive technologies see it: the text items they read by, the
// geometry they ask for, the edits they make, and calls with hostile arguments.
#include <QAccessible>
#include <QScrollBar>
#include <QTest>
#include <QVariant>
#include <climits>
#include <functional>

#include "platform/memo.h"
#include "platform/memoaccessible.h"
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
void expectHostileArgumentsHarmless(TMemo &memo, QAccessibleTextInterface *text, QAccessibleEditableTextInterface *edit,
                                    std::int64_t window) {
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
    // The whole text, or a window of it.
    const std::int64_t units = memo.Buffer().utf16Size();
    if (units <= window) {
      EXPECT_EQ(text->characterCount(), units) << what.toStdString();
    } else {
      EXPECT_LE(text->characterCount(), window) << what.toStdString();
    }
  };
  for (int a : offsets) {
    int s = 0, e = 0;
    for (QAccessible::TextBoundaryType type : types) {
      for (int side = 0; side < 3; ++side) {
        const QString got = side == 0   ? text->textBeforeOffset(a, type, &s, &e)
                            : side == 1 ? text->textAtOffset(a, type, &s, &e)
                                        : text->textAfterOffset(a, type, &s, &e);
        const QString what = QStringLiteral("boundary %1 %2 %3").arg(a).arg(int(type)).arg(side);
        ASSERT_TRUE((s == -1 && e == -1) || (0 <= s && s <= e && e <= text->characterCount()))
            << what.toStdString() << " " << s << " " << e;
        if (s >= 0) {
          EXPECT_EQ(got, text->text(s, e)) << what.toStdString();
        }
      }
    }
    (void)text->characterRect(a);
    (void)text->attributes(a, &s, &e);
    (void)text->offsetAtPoint(QPoint(a, a));
    text->setCursorPosition(a);
    EXPECT_LE(text->cursorPosition(), text->characterCount());
    text->removeSelection(a);
    for (int b : offsets) {
      const QString what = QStringLiteral("range %1 %2").arg(a).arg(b);
      const QString got = text->text(a, b);
      EXPECT_LE(got.size(), text->characterCount()) << what.toStdString();
      text->setSelection(0, a, b);
      text->addSelection(a, b);
      text->selection(0, &s, &e);
      EXPECT_TRUE(0 <= s && s <= e && e <= text->characterCount()) << what.toStdString();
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

TEST_F(MemoAccessibleTest, HostileArgumentsLeaveTheTextSound) {
  setText("a\r\nб𝄞e\xcc\x81 x\r\n\r\nend");
  expectHostileArgumentsHarmless(memo, text, edit, kAccessibleWindowUnits);
}

// --- A text longer than the window the interface shows ---

// What a client knows of the pane's text: the text it read once, kept by the change events
// as a screen reader keeps its copy, and the caret offsets it was told.
struct Client {
  QString text;
  std::vector<int> carets;
  std::vector<std::string> events;
  std::string fault;

  void apply(QAccessibleEvent *event) {
    switch (event->type()) {
      case QAccessible::TextInserted: {
        auto *e = static_cast<QAccessibleTextInsertEvent *>(event);
        insert(e->changePosition(), e->textInserted());
        break;
      }
      case QAccessible::TextRemoved: {
        auto *e = static_cast<QAccessibleTextRemoveEvent *>(event);
        remove(e->changePosition(), e->textRemoved());
        break;
      }
      case QAccessible::TextUpdated: {
        auto *e = static_cast<QAccessibleTextUpdateEvent *>(event);
        remove(e->changePosition(), e->textRemoved());
        insert(e->changePosition(), e->textInserted());
        break;
      }
      case QAccessible::TextCaretMoved:
        carets.push_back(static_cast<QAccessibleTextCursorEvent *>(event)->cursorPosition());
        events.push_back("caret " + std::to_string(carets.back()));
        break;
      default:
        break;
    }
  }
  void insert(int at, const QString &what) {
    if (what.isEmpty()) return;
    events.push_back("inserted " + std::to_string(at) + " " + std::to_string(what.size()));
    if (at < 0 || at > text.size()) fault += " insert out of the text at " + std::to_string(at);
    text.insert(at, what);
  }
  void remove(int at, const QString &what) {
    if (what.isEmpty()) return;
    events.push_back("removed " + std::to_string(at) + " " + std::to_string(what.size()));
    if (text.mid(at, what.size()) != what) fault += " removed text not held at " + std::to_string(at);
    text.remove(at, what.size());
  }
};

Client *client = nullptr;
void toClient(QAccessibleEvent *event) {
  if (client) client->apply(event);
}

constexpr int kWindow = 41;

// Lines of 11 units ("07 ряд 𝄞" and CR LF, the clef two units) and "конец": 335 units. A
// window of 41 units would end inside a clef or a CR LF at both ends of the text.
QByteArray windowSample() {
  QByteArray bytes;
  for (int i = 0; i < 30; ++i) bytes += QByteArray::number(i).rightJustified(2, '0') + " ряд 𝄞\r\n";
  return bytes + "конец";
}

class MemoAccessibleWindow : public MemoAccessibleTest {
 protected:
  MemoAccessibleWindow() {
    setAccessibleWindowForTesting(kWindow);
    setAccessibleEventObserver(toClient);
    memo.SetText(windowSample());
  }
  ~MemoAccessibleWindow() override {
    client = nullptr;
    setAccessibleEventObserver(nullptr);
    setAccessibleWindowForTesting(0);
  }
  TextPos posOfUnit(std::int64_t unit) const { return memo.Buffer().posOfUtf16(Utf16Offset(unit)); }
  std::int64_t caretUnit() const { return memo.Buffer().utf16Offset(memo.Caret()).units(); }
  // Where the window starts in the whole text, as the caret's offset in it tells.
  std::int64_t windowStart() const { return caretUnit() - text->cursorPosition(); }
  void placeCaret(std::int64_t unit) { memo.SetSelection(posOfUnit(unit), posOfUnit(unit)); }
  // A client that starts reading now.
  void follow() {
    watcher = Client{text->text(0, -1), {}, {}, {}};
    client = &watcher;
  }
  // The client's copy is the window's text, the window is that part of the whole text, and
  // the last caret offset it was told is the caret's.
  void expectClientInStep(const std::string &what) {
    EXPECT_EQ(watcher.fault, "") << what;
    const QString shown = text->text(0, -1);
    EXPECT_EQ(watcher.text, shown) << what;
    EXPECT_EQ(shown, all().mid(qsizetype(windowStart()), shown.size())) << what;
    EXPECT_LE(text->characterCount(), kWindow) << what;
    if (!watcher.carets.empty()) {
      EXPECT_EQ(watcher.carets.back(), text->cursorPosition()) << what;
    }
  }

  Client watcher;
};

TEST_F(MemoAccessibleWindow, ALongTextIsShownAsAWindowOfWholeCharactersAroundTheCaret) {
  const QString whole = all();
  ASSERT_EQ(whole.size(), 335);
  struct Case {
    std::int64_t caret;  // in the whole text
    std::int64_t start, count;
    const char *first, *last;  // the characters at the window's edges
  } cases[] = {
      // From the text's start: the 41st unit is the second half of a clef.
      {0, 0, 40, "0", " "},
      {15, 0, 40, "0", " "},
      // The caret in the middle: the start is a space, the end would split a CR LF.
      {165, 145, 40, " ", "𝄞"},
      // At the text's end: the start would split a clef, so the window starts after it.
      {335, 295, 40, "\r\n", "ц"},
      {320, 295, 40, "\r\n", "ц"},
  };
  for (const Case &c : cases) {
    placeCaret(c.caret);
    const std::string what = "caret " + std::to_string(c.caret);
    EXPECT_EQ(windowStart(), c.start) << what;
    ASSERT_EQ(text->characterCount(), c.count) << what;
    EXPECT_EQ(text->text(0, -1), whole.mid(c.start, c.count)) << what;
    EXPECT_EQ(pane->text(QAccessible::Value), whole.mid(c.start, c.count)) << what;
    int s = -9, e = -9;
    EXPECT_EQ(text->textAtOffset(0, QAccessible::CharBoundary, &s, &e), QString::fromUtf8(c.first)) << what;
    EXPECT_EQ(s, 0) << what;
    EXPECT_EQ(text->textBeforeOffset(int(c.count), QAccessible::CharBoundary, &s, &e), QString::fromUtf8(c.last))
        << what;
    EXPECT_EQ(e, c.count) << what;
    // Nothing before the window's start or after its end, as at the text's.
    EXPECT_EQ(text->textBeforeOffset(0, QAccessible::CharBoundary, &s, &e), QString()) << what;
    EXPECT_EQ(std::make_pair(s, e), std::make_pair(0, 0)) << what;
    EXPECT_EQ(text->textAtOffset(int(c.count), QAccessible::CharBoundary, &s, &e), QString()) << what;
    EXPECT_EQ(text->textAfterOffset(int(c.count) - 1, QAccessible::CharBoundary, &s, &e), QString()) << what;
    EXPECT_EQ(std::make_pair(s, e), std::make_pair(int(c.count), int(c.count))) << what;
    // The caret's offset names the character after the caret.
    EXPECT_EQ(text->textAtOffset(-2, QAccessible::CharBoundary, &s, &e), whole.mid(c.caret, 1)) << what;
    EXPECT_EQ(s, int(c.caret - c.start)) << what;
  }
  // A text that fits is shown whole, whatever the caret.
  memo.SetText((QString::fromUtf8(windowSample()).left(40) + QStringLiteral("ж")).toUtf8());
  placeCaret(31);
  EXPECT_EQ(text->characterCount(), memo.Buffer().utf16Size());
  EXPECT_EQ(text->cursorPosition(), 31);
}

// The program takes the window's size from its environment only as a count of units from 16
// to the usual window: anything else leaves the window as it was.
TEST_F(MemoAccessibleWindow, TheSettingTakesOnlyACountOfUnitsInRange) {
  struct Case {
    const char *value;
    bool taken;
    int count;  // the units shown from the text's start afterwards (41 would cut a clef)
  } cases[] = {
      {nullptr, false, 40}, {"", false, 40},     {"abc", false, 40},        {"15", false, 40},
      {"-20", false, 40},   {"+20", false, 40},  {" 20", false, 40},        {"20 ", false, 40},
      {"20x", false, 40},   {"0x20", false, 40}, {"1073741825", false, 40}, {"184467440737095516170", false, 40},
      {"16", true, 16},     {"0016", true, 16},  {"100", true, 100},        {"1073741824", true, 335},
  };
  for (const Case &c : cases) {
    const std::string what = c.value ? std::string("\"") + c.value + "\"" : "not set";
    setAccessibleWindowForTesting(kWindow);
    placeCaret(0);
    EXPECT_EQ(setAccessibleWindowFromSetting(c.value), c.taken) << what;
    placeCaret(1);
    placeCaret(0);
    EXPECT_EQ(text->characterCount(), c.count) << what;
    EXPECT_EQ(text->text(0, -1), all().left(c.count)) << what;
  }
}

TEST_F(MemoAccessibleWindow, TheWindowMovesWithTheCaretAndTellsItsMoves) {
  placeCaret(0);
  follow();
  using Events = std::vector<std::string>;
  struct Case {
    const char *name;
    std::function<void()> action;
    std::int64_t start;  // of the window after it
    Events events;       // what the client is told, where it matters which
  };
  const std::vector<Case> cases = {
      {"a caret well inside stays", [&] { text->setCursorPosition(25); }, 0, {"caret 25"}},
      // Past three quarters the window moves on, the caret in its middle: what overlaps
      // stays, what left goes and what came is added.
      {"the client puts the caret at the end",
       [&] { text->setCursorPosition(text->characterCount()); },
       20,
       {"removed 0 20", "inserted 20 21", "caret 20"}},
      {"a line down", [&] { QTest::keyClick(&memo, Qt::Key_Down); }, 20, {"caret 31"}},
      {"another line down moves it again", [&] { QTest::keyClick(&memo, Qt::Key_Down); }, 42, {}},
      // No overlap: the one text replaced by the other.
      {"to the text's end",
       [&] { QTest::keyClick(&memo, Qt::Key_End, Qt::ControlModifier); },
       295,
       {"removed 0 41", "inserted 0 40", "caret 40"}},
      {"up, out of the window at its start", [&] { memo.SetSelection(posOfUnit(280), posOfUnit(280)); }, 260, {}},
      {"a line up, near the window's start",
       [&] { QTest::keyClick(&memo, Qt::Key_Up); },
       249,
       {"inserted 0 11", "removed 41 11", "caret 20"}},
      {"to the text's start", [&] { QTest::keyClick(&memo, Qt::Key_Home, Qt::ControlModifier); }, 0, {}},
  };
  for (const Case &c : cases) {
    watcher.events.clear();
    c.action();
    EXPECT_EQ(windowStart(), c.start) << c.name;
    if (!c.events.empty()) {
      EXPECT_EQ(watcher.events, c.events) << c.name;
    }
    expectClientInStep(c.name);
  }
}

TEST_F(MemoAccessibleWindow, EditsInAndAroundTheWindowKeepTheClientsCopy) {
  const auto select = [&](std::int64_t anchor, std::int64_t caret) {
    memo.SetSelection(posOfUnit(anchor), posOfUnit(caret));
  };
  struct Case {
    const char *name;
    std::function<void()> action;
  };
  const std::vector<Case> cases = {
      {"typing at the caret", [&] { QTest::keyClicks(&memo, QStringLiteral("bug")); }},
      {"typing past the window's size", [&] { QTest::keyClicks(&memo, QStringLiteral("abcdefghijklmnopqrs")); }},
      {"Backspace", [&] { QTest::keyClick(&memo, Qt::Key_Backspace); }},
      {"a line break", [&] { QTest::keyClick(&memo, Qt::Key_Return); }},
      // Code's edits away from the caret: the window's text stays as it was.
      {"an edit before the window", [&] { memo.Lines->Delete(0); }},
      {"an edit after the window", [&] { memo.Lines->Delete(memo.Lines->Count() - 1); }},
      {"the user's edit before the window, the caret put back",
       [&] {
         const TextPos caret = memo.Caret();
         memo.ReplaceAsUser(0, 3, QStringLiteral("𝄞"));
         memo.SetSelection(caret + 1, caret + 1);
       }},
      {"a delete from before the window into it",
       [&] {
         select(caretUnit() - 60, caretUnit());
         memo.DeleteSelection();
       }},
      {"a delete from the window past its end",
       [&] {
         select(caretUnit(), caretUnit() + 60);
         memo.DeleteSelection();
       }},
      {"a paste over a range wider than the window",
       [&] {
         select(caretUnit() - 50, caretUnit() + 50);
         memo.ReplaceAsUser(memo.Anchor(), memo.Caret(), QStringLiteral("вставка"));
       }},
      {"the client deletes and inserts at the window's edges",
       [&] {
         edit->deleteText(0, 3);
         edit->insertText(text->characterCount(), QStringLiteral("хвост"));
       }},
      {"an undo", [&] { memo.Undo(); }},
      {"the text shrinks below the window's size", [&] { memo.SetText("короткий\r\nтекст"); }},
      {"and grows past it again",
       [&] {
         memo.SelectAll();
         memo.ReplaceAsUser(memo.Anchor(), memo.Caret(), QString::fromUtf8(windowSample()));
       }},
      {"the text set by code", [&] { memo.SetText(windowSample()); }},
  };
  placeCaret(165);
  follow();
  for (const Case &c : cases) {
    c.action();
    expectClientInStep(c.name);
    EXPECT_EQ(memo.Text().count("\r"), memo.Text().count("\r\n")) << c.name;
  }
}

TEST_F(MemoAccessibleWindow, SelectionsAndLinesEndAtTheWindowsEdges) {
  placeCaret(165);  // the window holds [145, 185): from inside line 13 to the end of line 16's text
  ASSERT_EQ(windowStart(), 145);
  int s = -9, e = -9;
  // A selection reaching before the window is told as far as the window holds it.
  memo.SetSelection(posOfUnit(100), posOfUnit(170));
  ASSERT_EQ(windowStart(), 145);
  text->selection(0, &s, &e);
  EXPECT_EQ(std::make_pair(s, e), std::make_pair(0, 25));
  // One set by the client lies in the window.
  text->setSelection(0, 3, 10);
  EXPECT_EQ(memo.Anchor(), posOfUnit(148));
  EXPECT_EQ(memo.Caret(), posOfUnit(155));
  EXPECT_EQ(memo.Buffer().utf16Text(memo.Anchor(), memo.Caret()), text->text(3, 10));
  // Lines cut by the window's edges end there.
  struct Case {
    int offset;
    QAccessible::TextBoundaryType type;
    Side side;
    const char *text;
    int start, end;
  } cases[] = {
      {0, QAccessible::LineBoundary, Side::At, " ряд 𝄞\r\n", 0, 9},
      {0, QAccessible::LineBoundary, Side::Before, "", 0, 0},
      {9, QAccessible::LineBoundary, Side::Before, " ряд 𝄞\r\n", 0, 9},
      {9, QAccessible::LineBoundary, Side::At, "14 ряд 𝄞\r\n", 9, 20},
      {40, QAccessible::LineBoundary, Side::At, "16 ряд 𝄞", 31, 40},
      {-1, QAccessible::LineBoundary, Side::At, "16 ряд 𝄞", 31, 40},
      {35, QAccessible::LineBoundary, Side::After, "", 40, 40},
      {20, QAccessible::LineBoundary, Side::After, "16 ряд 𝄞", 31, 40},
      {0, QAccessible::WordBoundary, Side::At, " ", 0, 1},
      {38, QAccessible::WordBoundary, Side::At, "ряд 𝄞", 34, 40},
      {5, QAccessible::NoBoundary, Side::At, " ряд 𝄞\r\n14 ряд 𝄞\r\n15 ряд 𝄞\r\n16 ряд 𝄞", 0, 40},
      {41, QAccessible::LineBoundary, Side::At, "", -1, -1},
  };
  for (const Case &c : cases) {
    const std::string what = "offset " + std::to_string(c.offset) + " type " + std::to_string(int(c.type)) + " side " +
                             std::to_string(int(c.side));
    QString got;
    if (c.side == Side::At) got = text->textAtOffset(c.offset, c.type, &s, &e);
    if (c.side == Side::Before) got = text->textBeforeOffset(c.offset, c.type, &s, &e);
    if (c.side == Side::After) got = text->textAfterOffset(c.offset, c.type, &s, &e);
    EXPECT_EQ(got, QString::fromUtf8(c.text)) << what;
    EXPECT_EQ(std::make_pair(s, e), std::make_pair(c.start, c.end)) << what;
  }
  // The character under a point is counted from the window's start.
  memo.ScrollToShow(posOfUnit(150), posOfUnit(150));
  ASSERT_FALSE(text->characterRect(5).isNull());
  EXPECT_EQ(text->offsetAtPoint(pointIn(5, 0.5)), 5);
  EXPECT_EQ(memo.CharacterRect(posOfUnit(150)).topLeft(),
            memo.viewport()->mapFromGlobal(text->characterRect(5).topLeft()));
}

TEST_F(MemoAccessibleWindow, HostileArgumentsLeaveTheTextSound) {
  expectHostileArgumentsHarmless(memo, text, edit, kWindow);
  placeCaret(165);
  expectHostileArgumentsHarmless(memo, text, edit, kWindow);
}

}  // namespace
