// What a text pane tells others of its changes: the events assistive technologies get,
// the primary selection it offers, and what it puts on the clipboard.
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QTest>
#include <functional>

#include "platform/memo.h"
#include "platform/memoaccessible.h"
#include "support/fixtures.h"

namespace {

// The accessibility events a pane sends, in order, as short strings.
std::vector<std::string> *recorded = nullptr;

// Appends to whatever vector recorded points at, since as a bare function it can carry no state of
// its own. While recorded is null every event is dropped, so the observer may stay installed
// between two calls of eventsOf.
void record(QAccessibleEvent *event) {
  if (!recorded) return;
  switch (event->type()) {
    case QAccessible::TextCaretMoved:
      recorded->push_back("caret " +
                          std::to_string(static_cast<QAccessibleTextCursorEvent *>(event)->cursorPosition()));
      break;
    case QAccessible::TextSelectionChanged: {
      auto *e = static_cast<QAccessibleTextSelectionEvent *>(event);
      recorded->push_back("selection " + std::to_string(e->selectionStart()) + "-" + std::to_string(e->selectionEnd()));
      break;
    }
    case QAccessible::TextInserted:
    case QAccessible::TextRemoved:
    case QAccessible::TextUpdated:
      // Insertion, removal and update all become one word, so the expected lists fix when a text
      // event comes among the others, not which of the three it is.
      recorded->push_back("text");
      break;
    default:
      break;
  }
}

class PaneNotices : public ::testing::Test {
 protected:
  PaneNotices() {
    // One byte per character here, so the positions in the cases below count letters.
    memo.SetEncoding(TextEncoding::Windows1251);
    memo.resize(400, 300);
    memo.show();
    memo.setFocus();
  }
  // This body runs before memo is destroyed, so nothing the pane sends while it goes away reaches
  // record.
  ~PaneNotices() override {
    recorded = nullptr;
    setAccessibleEventObserver(nullptr);
  }
  // The events that action sends.
  std::vector<std::string> eventsOf(const std::function<void()> &action) {
    std::vector<std::string> events;
    // The pointer is to a local vector, so it has to be cleared again before the function returns.
    recorded = &events;
    setAccessibleEventObserver(record);
    action();
    recorded = nullptr;
    return events;
  }
  QString offered() const {
    const QMimeData *mime = memo.OfferedPrimarySelection();
    return mime ? mime->text() : QStringLiteral("<none>");
  }

  TMemo memo;
};

using Events = std::vector<std::string>;

TEST_F(PaneNotices, CaretAndSelectionEventsFollowWhatReallyMoved) {
  struct Case {
    const char *name;
    std::pair<TextPos, TextPos> before;  // anchor, caret
    std::function<void(TMemo &)> action;
    Events events;
  };
  // A caret event is expected only if the caret's position changed, and a selection event only if
  // a non-empty selection appeared, changed or went away. A dropped one is reported as an empty
  // range: typing x over 0-3 of "abcdef" leaves "xdef", so the caret is at 1 and the selection is
  // 1-1.
  const std::vector<Case> cases = {
      {"caret set without a selection", {0, 0}, [](TMemo &m) { m.SetSelection(2, 2); }, {"caret 2"}},
      {"selection set", {0, 0}, [](TMemo &m) { m.SetSelection(0, 3); }, {"caret 3", "selection 0-3"}},
      {"selection dropped", {0, 3}, [](TMemo &m) { m.SetSelection(1, 1); }, {"caret 1", "selection 1-1"}},
      {"anchor moved, caret kept", {0, 3}, [](TMemo &m) { m.SetSelection(1, 3); }, {"selection 1-3"}},
      {"the same place again", {2, 2}, [](TMemo &m) { m.SetSelection(2, 2); }, {}},
      {"an arrow key", {0, 0}, [](TMemo &m) { QTest::keyClick(&m, Qt::Key_Right); }, {"caret 1"}},
      {"Shift and an arrow",
       {0, 0},
       [](TMemo &m) { QTest::keyClick(&m, Qt::Key_Right, Qt::ShiftModifier); },
       {"caret 1", "selection 0-1"}},
      {"typing", {1, 1}, [](TMemo &m) { QTest::keyClicks(&m, "x"); }, {"text", "caret 2"}},
      {"Delete keeps the caret", {1, 1}, [](TMemo &m) { QTest::keyClick(&m, Qt::Key_Delete); }, {"text"}},
      {"typing over a selection",
       {0, 3},
       [](TMemo &m) { QTest::keyClicks(&m, "x"); },
       {"text", "caret 1", "selection 1-1"}},
      {"undo brings the selection back",
       {0, 3},
       [](TMemo &m) {
         QTest::keyClicks(&m, "x");
         m.Undo();
       },
       {"text", "caret 1", "selection 1-1", "text", "caret 3", "selection 0-3"}},
      {"redo takes it away again",
       {0, 3},
       [](TMemo &m) {
         QTest::keyClicks(&m, "x");
         m.Undo();
         m.Redo();
       },
       {"text", "caret 1", "selection 1-1", "text", "caret 3", "selection 0-3", "text", "caret 1", "selection 1-1"}},
  };
  for (const Case &c : cases) {
    // The text and the starting selection are set outside eventsOf, so their own events are not in
    // the list compared.
    memo.SetText("abcdef");
    memo.SetSelection(c.before.first, c.before.second);
    EXPECT_EQ(eventsOf([&] { c.action(memo); }), c.events) << c.name;
  }
}

TEST_F(PaneNotices, ThePrimarySelectionNeverServesTextThatWasNotSelected) {
  struct Case {
    const char *name;
    std::function<void(TMemo &)> edit;  // after «abc» of «abc def» was selected with the keys
    const char *offered;
  };
  const std::vector<Case> cases = {
      {"typed before it",

       [](TMemo &m) {
         // Home drops the selection and "xy" then shifts "abc" from 0-3 to 2-5; the offer has to
         // follow the text to its new place.
         QTest::keyClick(&m, Qt::Key_Home);
         QTest::keyClicks(&m, "xy");
       },
       "abc"},
      {"typed after it",

       [](TMemo &m) {
         QTest::keyClick(&m, Qt::Key_End);
         QTest::keyClicks(&m, "!");
       },
       "abc"},
      {"its last letter deleted",

       [](TMemo &m) {
         // Right collapses the selection to its end, 3, so Backspace takes the "c" out of the
         // offered text.
         QTest::keyClick(&m, Qt::Key_Right);
         QTest::keyClick(&m, Qt::Key_Backspace);
       },
       "<none>"},
      {"typed over", [](TMemo &m) { QTest::keyClicks(&m, "z"); }, "<none>"},
      {"the text set by code", [](TMemo &m) { m.SetText("other"); }, "<none>"},
  };
  for (const Case &c : cases) {
    memo.SetText("abc def");
    memo.SetSelection(0, 0);
    for (int i = 0; i < 3; ++i) QTest::keyClick(&memo, Qt::Key_Right, Qt::ShiftModifier);
    ASSERT_EQ(offered().toStdString(), "abc") << c.name;
    c.edit(memo);
    EXPECT_EQ(offered().toStdString(), c.offered) << c.name;
  }
}

TEST_F(PaneNotices, OtherProgramsGetLfBreaksAndPanesGetTheExactBytes) {
  memo.SetEncoding(TextEncoding::Utf8);
  // The byte 0xFF can't occur in valid UTF-8, so a conversion to characters loses it.
  const QByteArray text = bytesOf("a\xff\r\nb");
  memo.SetText(text);
  memo.SelectAll();
  memo.Copy();
  const QMimeData *clip = QApplication::clipboard()->mimeData();
  ASSERT_NE(clip, nullptr);
  // The bad byte comes out as U+FFFD, which is EF BF BD in UTF-8, and CR LF as a single LF.
  EXPECT_EQ(clip->text(), QString::fromUtf8("a\xef\xbf\xbd\nb"));
  const QMimeData *primary = memo.OfferedPrimarySelection();
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(primary->text(), QString::fromUtf8("a\xef\xbf\xbd\nb"));

  // Another pane of the program gets every byte, the CR LF and the malformed one too.
  TMemo other;
  other.SetEncoding(TextEncoding::Utf8);
  other.Paste();
  // The clipboard's plain text has already lost both the 0xFF and the CR, so equality here shows
  // that the paste did not go through it.
  EXPECT_EQ(other.Text(), text);
  // A paste of LF-broken text from outside has its breaks made CR LF.
  QApplication::clipboard()->setText(QStringLiteral("x\ny"));
  // Emptied first, so that the pasted text is all the pane holds: three characters go in and four
  // bytes are expected.
  other.SetText("");
  other.Paste();
  EXPECT_EQ(other.Text(), "x\r\ny");
}

}  // namespace
