// Editing in the text pane as a user does it: keys, the mouse, the clipboard, undo, drag
// and drop, input methods, the context menu, drawing and what assistive technologies see.
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <cstdlib>
#include <variant>

#include "common/failingallocation.h"
#include "core/textformat.h"
#include "platform/memo.h"
#include "support/fixtures.h"

namespace {

// One step of a key script: text typed as it is, or a key with its modifiers.
struct Key {
  Qt::Key key;
  // The default lets a bare key stand in a script as Key{Qt::Key_Return}, with modifiers written
  // out just where a step needs them.
  Qt::KeyboardModifiers modifiers = Qt::NoModifier;
};
using Step = std::variant<const char *, Key>;

// Gives every test its own shown and focused pane, so text, selection and undo history do not
// carry over between tests. Positions passed to the pane and read from it are byte offsets in its
// current encoding, not character counts.
class PaneEditing : public ::testing::Test {
 protected:
  PaneEditing() {
    // With one byte per character here, a test can use a character's number as its position. Tests
    // that switch to UTF-8 must count bytes: Cyrillic letters then take two each.
    memo.SetEncoding(TextEncoding::Windows1251);
    memo.resize(400, 300);
    memo.show();
    memo.setFocus();
  }
  // Plays the steps in order, each acting on the caret, selection and clipboard the one before it
  // left. Plain strings go through typeText as characters, while a Key becomes a press and release
  // with its modifiers.
  void run(const std::vector<Step> &steps) {
    for (const Step &step : steps) {
      // get_if gives null when the step holds a Key, so the std::get in the other branch cannot
      // throw.
      if (const auto *text = std::get_if<const char *>(&step))
        typeText(&memo, QString::fromUtf8(*text));
      else
        QTest::keyClick(&memo, std::get<Key>(step).key, std::get<Key>(step).modifiers);
    }
  }
  QString shown() const { return memo.Buffer().utf16Text(0, memo.Buffer().size()); }
  // Half the width back from the centre is the character's left edge, to within a pixel, at mid
  // height. A click there therefore puts the caret before the character at pos rather than after
  // it. The point is in viewport coordinates, so mouse events made from it must be sent to the
  // viewport.
  QPoint pointOf(TextPos pos) const {
    return memo.CharacterRect(pos).center() - QPoint(memo.CharacterRect(pos).width() / 2, 0);
  }

  TMemo memo;
};

const auto Ctrl = Qt::ControlModifier;
const auto Shift = Qt::ShiftModifier;

TEST_F(PaneEditing, KeysEditAsInAPlainTextPane) {
  // Each script starts in an empty pane, and its expected text shows where the caret went. In the
  // column case, Up from column 4 of the last line stops at the end of "ab", and the next Up
  // returns to column 4, so X lands after "abcd". In the first undo case, the two undos take back
  // "cd" and then the Enter, and the redo restores the Enter alone, giving "ab" and a line break.
  struct Case {
    const char *name;
    std::vector<Step> steps;
    const char *text;  // UTF-8; the pane holds it as Windows-1251
  } cases[] = {
      {"typing and Enter", {"ab", Key{Qt::Key_Return}, "c"}, "ab\r\nc"},
      {"left and insert", {"ab", Key{Qt::Key_Left}, "X"}, "aXb"},
      {"backspace takes a line break whole", {"a", Key{Qt::Key_Return}, Key{Qt::Key_Backspace}, "b"}, "ab"},
      {"delete takes a line break whole",
       {"a", Key{Qt::Key_Return}, "b", Key{Qt::Key_Up}, Key{Qt::Key_End}, Key{Qt::Key_Delete}},
       "ab"},
      {"home and end", {"кот", Key{Qt::Key_Home}, "<", Key{Qt::Key_End}, ">"}, "<кот>"},
      {"up and down keep the column",
       {"abcd", Key{Qt::Key_Return}, "ab", Key{Qt::Key_Return}, "abcd", Key{Qt::Key_Up}, Key{Qt::Key_Up}, "X"},
       "abcdX\r\nab\r\nabcd"},
      {"ctrl+home and ctrl+end",
       {"ab", Key{Qt::Key_Return}, "cd", Key{Qt::Key_Home, Ctrl}, "<", Key{Qt::Key_End, Ctrl}, ">"},
       "<ab\r\ncd>"},
      {"ctrl+left and ctrl+right by word",
       {"один два три", Key{Qt::Key_Left, Ctrl}, "|", Key{Qt::Key_Home}, Key{Qt::Key_Right, Ctrl}, "|"},
       "один |два |три"},
      {"ctrl+backspace and ctrl+delete",
       {"один два три", Key{Qt::Key_Backspace, Ctrl}, Key{Qt::Key_Home}, Key{Qt::Key_Delete, Ctrl}},
       "два "},
      {"shift selects, typing replaces", {"abcd", Key{Qt::Key_Left, Shift}, Key{Qt::Key_Left, Shift}, "X"}, "abX"},
      {"shift+home selects the line",
       {"ab", Key{Qt::Key_Return}, "cd", Key{Qt::Key_Home, Shift}, Key{Qt::Key_Delete}},
       "ab\r\n"},
      {"alt or ctrl with a letter types nothing", {"a", Key{Qt::Key_F, Qt::AltModifier}, Key{Qt::Key_B, Ctrl}}, "a"},
      {"ctrl+a and delete", {"ab\ncd", Key{Qt::Key_A, Ctrl}, Key{Qt::Key_Delete}}, ""},
      {"left collapses a selection", {"abc", Key{Qt::Key_A, Ctrl}, Key{Qt::Key_Left}, "X"}, "Xabc"},
      {"undo takes back the typing, redo brings it back",
       {"ab", Key{Qt::Key_Return}, "cd", Key{Qt::Key_Z, Ctrl}, Key{Qt::Key_Z, Ctrl}, Key{Qt::Key_Y, Ctrl}},
       "ab\r\n"},
      {"ctrl+shift+z redoes", {"ab", Key{Qt::Key_Z, Ctrl}, Key{Qt::Key_Z, Ctrl | Shift}}, "ab"},
      {"backspaces undo as one step",
       {"abc", Key{Qt::Key_Left}, Key{Qt::Key_Backspace}, Key{Qt::Key_Backspace}, Key{Qt::Key_Z, Ctrl}},
       "abc"},
      {"copy and paste",
       {"ab", Key{Qt::Key_A, Ctrl}, Key{Qt::Key_C, Ctrl}, Key{Qt::Key_End}, Key{Qt::Key_V, Ctrl}},
       "abab"},
      {"cut and paste",
       {"ab", Key{Qt::Key_Left, Shift}, Key{Qt::Key_X, Ctrl}, Key{Qt::Key_Home}, Key{Qt::Key_V, Ctrl}},
       "ba"},
      {"ctrl+insert, shift+delete, shift+insert",
       {"ab", Key{Qt::Key_Left, Shift}, Key{Qt::Key_Insert, Ctrl}, Key{Qt::Key_Delete, Shift}, Key{Qt::Key_Home},
        Key{Qt::Key_Insert, Shift}, Key{Qt::Key_Insert, Shift}},
       "bba"},
      {"page down and page up",
       {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n17\n18\n19\n20", Key{Qt::Key_Home, Ctrl},
        Key{Qt::Key_PageDown}, Key{Qt::Key_PageUp}, "<"},
       "<1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10\r\n11\r\n12\r\n13\r\n14\r\n15\r\n16\r\n17\r\n18\r\n19\r\n20"},
  };
  for (const Case &c : cases) {
    // The cases share one pane. SetText leaves nothing to undo, so a Ctrl+Z in one case cannot
    // reach into the case before it. The clipboard is not reset, which is why the scripts that
    // paste copy or cut first.
    memo.SetText(QByteArray());
    run(c.steps);
    EXPECT_EQ(memo.Text(), cp1251(c.text)) << c.name;
  }
}

// Random keys, clicks and clipboard use: the text keeps CR LF breaks only, the caret stays on
// a caret stop, and undoing every step brings back the start, redoing them the end.
TEST_F(PaneEditing, RandomEditingUndoesToTheStartAndRedoesToTheEnd) {
  // Edits, caret moves, selections, clipboard keys and undo or redo are mixed, so new edits also
  // arrive after a partial undo and while text is selected.
  const Key keys[] = {{Qt::Key_Return},
                      {Qt::Key_Backspace},
                      {Qt::Key_Delete},
                      {Qt::Key_Backspace, Ctrl},
                      {Qt::Key_Delete, Ctrl},
                      {Qt::Key_Left},
                      {Qt::Key_Right},
                      {Qt::Key_Up},
                      {Qt::Key_Down},
                      {Qt::Key_Left, Shift},
                      {Qt::Key_Right, Shift | Ctrl},
                      {Qt::Key_Up, Shift},
                      {Qt::Key_Home},
                      {Qt::Key_End, Shift},
                      {Qt::Key_Home, Ctrl | Shift},
                      {Qt::Key_PageDown},
                      {Qt::Key_PageUp, Shift},
                      {Qt::Key_A, Ctrl},
                      {Qt::Key_C, Ctrl},
                      {Qt::Key_V, Ctrl},
                      {Qt::Key_X, Ctrl},
                      {Qt::Key_Z, Ctrl},
                      {Qt::Key_Y, Ctrl}};
  // The characters differ in size between the encodings: "ё" is one byte in Windows-1251 and two
  // in UTF-8, "€" one and three. "中" has no byte in Windows-1251 and is stored there as "?".
  const char *texts[] = {"a", "кот", " ", "ё", "中", "x y", "\n", "€"};
  for (const TextEncoding encoding : {TextEncoding::Windows1251, TextEncoding::Utf8}) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      // The encoding goes first, because the bytes given to SetText below are already in it.
      memo.SetEncoding(encoding);
      // The empty line in the middle puts two breaks side by side, where a caret step or a
      // deletion could most easily split a pair.
      const QByteArray start = encoding == TextEncoding::Utf8 ? QByteArray("кот сидит\r\nна окне\r\n\r\nend")
                                                              : cp1251("кот сидит\r\nна окне\r\n\r\nend");
      memo.SetText(start);
      // Seeding per run makes the step number in a failure message repeatable with the same seed
      // and C library.
      std::srand(seed);
      for (int step = 0; step < 300; ++step) {
        // Of the ten values, 0 to 2 type a text, 3 to 8 press a key and 9 clicks, so about 30, 60
        // and 10 percent of the steps.
        const int pick = std::rand() % 10;
        if (pick < 3) {
          typeText(&memo, QString::fromUtf8(texts[std::size_t(std::rand()) % std::size(texts)]));
        } else if (pick < 9) {
          const Key &k = keys[std::size_t(std::rand()) % std::size(keys)];
          QTest::keyClick(&memo, k.key, k.modifiers);
        } else {
          // The click may fall past a line's end or below the last line as well as on text; the
          // caret must still come to rest on a valid position.
          QTest::mouseClick(memo.viewport(), Qt::LeftButton, Qt::NoModifier,
                            QPoint(std::rand() % memo.viewport()->width(), std::rand() % 120));
        }
        const QByteArray text = memo.Text();
        const TextPos caret = memo.Caret();
        // The view points into the local copy and passes its length, so a zero byte would not end
        // the check early.
        ASSERT_TRUE(hasOnlyCrLfBreaks(std::string_view(text.constData(), std::size_t(text.size())))) << step;
        ASSERT_TRUE(caret >= 0 && caret <= text.size()) << step;
        // The check above has shown that each LF follows a CR, so a caret standing at an LF is
        // inside a pair. In "ab\r\n" position 3 fails, while 2 and 4 pass. The bounds come first
        // because at() must not be asked for the byte at the text's end.
        ASSERT_FALSE(caret > 0 && caret < text.size() && text.at(qsizetype(caret)) == '\n')
            << "caret inside a line break, step " << step;
      }
      const QByteArray end = memo.Text();
      // If the steps had left the text as it began, the comparison after undoing would prove
      // nothing.
      ASSERT_NE(end, start);
      while (memo.CanUndo()) QTest::keyClick(&memo, Qt::Key_Z, Ctrl);
      // Undoing runs until CanUndo turns false, so reaching the start needs the whole run kept in
      // the history: a limit that dropped old steps would stop short of it.
      EXPECT_EQ(memo.Text(), start) << "seed " << seed;
      while (memo.CanRedo()) QTest::keyClick(&memo, Qt::Key_Y, Ctrl);
      EXPECT_EQ(memo.Text(), end) << "seed " << seed;
    }
  }
}

TEST_F(PaneEditing, EveryUserEditRaisesChangeAndUndoAfterCodeChangesNothing) {
  QSignalSpy changes(&memo, &TMemo::OnChange);
  run({"ab", Key{Qt::Key_Backspace}, Key{Qt::Key_Z, Ctrl}});
  // One signal each for "a", "b", the Backspace and the undo: undoing counts as a user's edit too.
  EXPECT_EQ(changes.count(), 4);
  // Text set by code is not an undo step and drops the earlier ones; otherwise the Ctrl+Z below
  // would bring back the typed text.
  memo.SetText("code");
  run({Key{Qt::Key_Z, Ctrl}});
  EXPECT_EQ(memo.Text(), "code");
  EXPECT_FALSE(memo.CanUndo());
}

TEST_F(PaneEditing, MouseClicksPlaceTheCaretAndPickWordsAndLines) {
  memo.SetText(cp1251("один два три\r\nвторая строка"));
  // Lets pending events run before character rectangles are turned into click points.
  QApplication::processEvents();
  // "один " is 5 bytes, so this is position 6, between the first and second letters of the word.
  const TextPos dva = cp1251("один ").size() + 1;  // inside «два»
  QTest::mouseClick(memo.viewport(), Qt::LeftButton, Qt::NoModifier, pointOf(dva));
  EXPECT_EQ(memo.Caret(), dva);
  EXPECT_EQ(memo.Anchor(), dva);

  QTest::mouseDClick(memo.viewport(), Qt::LeftButton, Qt::NoModifier, pointOf(dva));
  // Taking the lower and the higher end keeps the check independent of which side of the word the
  // caret is left on.
  EXPECT_EQ(memo.Buffer().bytes(std::min(memo.Anchor(), memo.Caret()), std::max(memo.Anchor(), memo.Caret())),
            cp1251("два").toStdString());
  // A third click soon after picks the whole line with its break.
  QTest::mouseClick(memo.viewport(), Qt::LeftButton, Qt::NoModifier, pointOf(dva));
  EXPECT_EQ(memo.Anchor(), 0);
  // 12 characters and the two bytes of the break make 14, the start of the second line.
  EXPECT_EQ(memo.Caret(), cp1251("один два три\r\n").size());

  // Shift+click extends from the caret.
  QTest::qWait(QApplication::doubleClickInterval() + 50);
  QTest::mouseClick(memo.viewport(), Qt::LeftButton, Qt::NoModifier, pointOf(0));
  QTest::mouseClick(memo.viewport(), Qt::LeftButton, Qt::ShiftModifier, pointOf(4));
  EXPECT_EQ(memo.Anchor(), 0);
  EXPECT_EQ(memo.Caret(), 4);
}

TEST_F(PaneEditing, DraggingSelectsAndDropsFromOutsideAreFitted) {
  memo.SetText("abcdef");
  QApplication::processEvents();
  // The press fixes the anchor at 1 and the move carries the caret to 4; the button has to stay
  // down between them for this to be a selection.
  QTest::mousePress(memo.viewport(), Qt::LeftButton, Qt::NoModifier, pointOf(1));
  QTest::mouseMove(memo.viewport(), pointOf(4));
  QTest::mouseRelease(memo.viewport(), Qt::LeftButton, Qt::NoModifier, pointOf(4));
  EXPECT_EQ(memo.Anchor(), 1);
  EXPECT_EQ(memo.Caret(), 4);

  // Text dropped from another program: characters the code page lacks become "?".
  QMimeData mime;
  mime.setText(QString::fromUtf8("кот\n中"));
  // The drag is played by sending its events straight to the viewport in the order Qt uses: enter,
  // move, drop. They hold a pointer to the mime data, which must outlive them. Position 6 is the
  // end of "abcdef", so the text is appended.
  QDragEnterEvent enter(pointOf(6), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(memo.viewport(), &enter);
  // Qt offers a drop just to a widget that accepted the drag, so without this the events below
  // would test a situation that cannot arise.
  ASSERT_TRUE(enter.isAccepted());
  QDragMoveEvent move(pointOf(6), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(memo.viewport(), &move);
  QDropEvent drop(QPointF(pointOf(6)), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(memo.viewport(), &drop);
  // The lone LF is widened to CR LF on the way in, as with typed or pasted text.
  EXPECT_EQ(memo.Text(), "abcdef" + cp1251("кот\r\n?"));
}

TEST_F(PaneEditing, InputMethodCommitsAreFittedAndPreeditChangesNothing) {
  memo.SetText("ab");
  memo.SetSelection(1, 1);
  // This event has a composition string but no commit string: the letters may be shown at the
  // caret, yet must not enter the buffer.
  QInputMethodEvent preedit(QStringLiteral("ко"), {});
  QApplication::sendEvent(&memo, &preedit);
  EXPECT_EQ(memo.Text(), "ab");
  QInputMethodEvent commit;
  commit.setCommitString(QString::fromUtf8("кот中"));
  QApplication::sendEvent(&memo, &commit);
  EXPECT_EQ(memo.Text(), "a" + cp1251("кот?") + "b");
  // The input method is told what the pane really holds, so the character that did not fit reads
  // back as "?".
  EXPECT_EQ(memo.inputMethodQuery(Qt::ImSurroundingText).toString(), QString::fromUtf8("aкот?b"));
  // The commit began at 1 and put in four characters, which leaves the cursor at 5.
  EXPECT_EQ(memo.inputMethodQuery(Qt::ImCursorPosition).toInt(), 5);
}

TEST_F(PaneEditing, ContextMenuOffersTheStandardCommands) {
  memo.SetText("abc");
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), memo.viewport()->mapToGlobal(QPoint(5, 5)));
  // The menu has to open without a nested event loop; if it blocked, this call would not return
  // until someone closed it.
  QApplication::sendEvent(memo.viewport(), &event);
  // Nothing hands the menu back, so it is looked for among the visible top-level widgets.
  QMenu *menu = nullptr;
  for (QWidget *w : QApplication::topLevelWidgets())
    if (auto *m = qobject_cast<QMenu *>(w); m && m->isVisible()) menu = m;
  ASSERT_NE(menu, nullptr);
  QStringList texts;
  for (QAction *a : menu->actions())
    if (!a->isSeparator()) texts << a->text();
  // The "&" marks the access key and is part of the action's text. The order matters as well: the
  // last entry is triggered below as Select All.
  EXPECT_EQ(texts, (QStringList{"&Undo", "&Redo", "Cu&t", "&Copy", "&Paste", "Delete", "Select All"}));
  menu->actions().last()->trigger();
  // The menu is a window of its own, and left open it would be there for later tests to find.
  menu->close();
  EXPECT_EQ(memo.Anchor(), 0);
  EXPECT_EQ(memo.Caret(), 3);
}

TEST_F(PaneEditing, ScriptsAreLaidOutByQtWhereTheyNeedIt) {
  memo.SetEncoding(TextEncoding::Utf8);
  // A letter with a combining accent is one caret step.
  memo.SetText("e\xcc\x81x");
  memo.SetSelection(0, 0);
  QTest::keyClick(&memo, Qt::Key_Right);
  // "e" is one byte and the accent two, so a single step goes from 0 to 3, and the step back must
  // not stop at 1 between them.
  EXPECT_EQ(memo.Caret(), 3);
  QTest::keyClick(&memo, Qt::Key_Left);
  EXPECT_EQ(memo.Caret(), 0);
  // Hebrew runs from right to left: its first letter stands right of its second.
  memo.SetText("אב");
  // Each Hebrew letter takes two bytes, so position 2 is the second letter.
  EXPECT_GT(memo.CharacterRect(0).left(), memo.CharacterRect(2).left());
  // Clicking a letter's right half puts the caret before it in the text's order.
  const QRect first = memo.CharacterRect(0);
  QTest::mouseClick(memo.viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(first.right() - 1, first.center().y()));
  EXPECT_EQ(memo.Caret(), 0);
}

TEST_F(PaneEditing, BothScrollBarsStayAndAreEnabledOnlyWhenThereIsSomethingToScroll) {
  QApplication::processEvents();
  QScrollBar *h = memo.horizontalScrollBar();
  QScrollBar *v = memo.verticalScrollBar();
  EXPECT_TRUE(h->isVisible());
  EXPECT_TRUE(v->isVisible());
  EXPECT_FALSE(h->isEnabled());
  EXPECT_FALSE(v->isEnabled());
  // One line of 2000 characters is far wider than the 400 px pane, and the 200 breaks make 201
  // lines, far taller than its 300 px, so both directions have something to scroll.
  memo.SetText(QByteArray(2000, 'x') + QByteArray("\r\n").repeated(200));
  QApplication::processEvents();
  EXPECT_TRUE(h->isVisible() && h->isEnabled());
  EXPECT_TRUE(v->isVisible() && v->isEnabled());
  memo.SetText("short");
  QApplication::processEvents();
  // Going back to a short text must disable the bars again without hiding them, so the viewport
  // keeps its size.
  EXPECT_TRUE(h->isVisible() && !h->isEnabled());
  EXPECT_TRUE(v->isVisible() && !v->isEnabled());
}

// An input method's text that runs out of memory as it replaces the selection (here when
// the block it changes gets bytes of its own, a few KiB): the handler shows "Out of
// memory", and the text, its index,
// the selection and the history are as they were; the same text then goes through and
// undoes.
TEST_F(PaneEditing, AnEditThatRunsOutOfMemoryChangesNothing) {
  // Stands in for the message boxes and records their texts, so the error does not wait for a
  // user. It must exist before the edit fails.
  ScriptedDialogs dialogs;
  QByteArray text;
  for (int i = 0; i < 200000; ++i) text += "line " + QByteArray::number(i) + "\r\n";
  memo.SetText(text);
  const QString typed(300, QLatin1Char('x'));
  // The same replacement is made twice, first with allocation failing and then without, so the
  // second run shows that the first left nothing behind to hinder it. It sets the selection
  // itself, because the caret is moved in between.
  const auto commit = [&] {
    memo.SetSelection(100, 200);
    QInputMethodEvent event;
    event.setCommitString(typed);
    QApplication::sendEvent(&memo, &event);
  };
  // The limit is 4096 bytes. It is armed just before the edit and disarmed right after, so that
  // the test's own copies and comparisons of the large text are not hit.
  failingallocation::failFrom(std::size_t(4) << 10);
  commit();
  failingallocation::disarm();
  EXPECT_EQ(dialogs.messages(), QStringList{QStringLiteral("Out of memory.")});
  EXPECT_EQ(memo.Text(), text);
  EXPECT_EQ(memo.Buffer().checkInvariants(), "");
  EXPECT_EQ(memo.Anchor(), 100);
  EXPECT_EQ(memo.Caret(), 200);
  // A failed edit must not leave a step in the history: undoing it would take back a change that
  // was never made.
  EXPECT_FALSE(memo.CanUndo());
  // Painting at once, and then going to the text's end, uses the line index and layouts after the
  // failure, where a half-made change would show.
  memo.viewport()->repaint();
  QTest::keyClick(&memo, Qt::Key_End, Ctrl);
  EXPECT_EQ(memo.Caret(), text.size());
  commit();
  // QByteArray::replace changes its object, so it works on a copy; the original is needed for the
  // comparison after the undo. 100 bytes give way to 300, so the text grows by 200.
  EXPECT_EQ(memo.Text(), QByteArray(text).replace(100, 100, typed.toLatin1()));
  memo.Undo();
  EXPECT_EQ(memo.Text(), text);
}

// The horizontal scroll range follows the widest line through edits: deleting the long
// line takes it back to nothing to scroll, undo brings it back.
TEST_F(PaneEditing, TheHorizontalScrollRangeShrinksWhenTheWidestLineIsDeleted) {
  const QByteArray text = QByteArray(3000, 'x') + "\r\nshort";
  memo.SetText(text);
  QScrollBar *h = memo.horizontalScrollBar();
  memo.SetSelection(3000, 3000);  // the view scrolls to the long line's end
  const int wide = h->maximum();
  EXPECT_GT(wide, 0);
  EXPECT_GT(h->value(), 0);
  // 3000 characters and the two bytes of the break: the whole first line goes, and "short" moves
  // up to take its place.
  memo.SetSelection(0, 3002);
  QTest::keyClick(&memo, Qt::Key_Delete);
  ASSERT_EQ(memo.Text(), QByteArray("short"));
  EXPECT_EQ(h->maximum(), 0);
  // The view was scrolled to the far end, so the position has to come back along with the range,
  // or the short line would stay out of sight.
  EXPECT_EQ(h->value(), 0);
  EXPECT_FALSE(h->isEnabled());
  memo.Undo();
  EXPECT_EQ(h->maximum(), wide);
  // A line made shorter by typing over most of it shrinks the range too.
  memo.SetSelection(100, 2900);
  // 2800 of the 3000 characters give way to one, leaving 201: still wider than the pane, but less
  // than a tenth of the earlier range.
  typeText(&memo, QStringLiteral("y"));
  EXPECT_GT(h->maximum(), 0);
  EXPECT_LT(h->maximum(), wide / 10);
}

TEST_F(PaneEditing, ControlBytesAreDrawnVisibly) {
  auto render = [&](const QByteArray &text) {
    memo.SetText(text);
    // Without focus the pane paints no caret, whose blinking could otherwise make two pictures of
    // the same text differ.
    memo.clearFocus();
    QImage image(memo.viewport()->size(), QImage::Format_RGB32);
    memo.viewport()->render(&image);
    return image;
  };
  const QImage blank = render("");
  const QImage spaces = render("   ");
  // Spaces paint nothing, which shows that a difference found below comes from something drawn and
  // not merely from the text having a length.
  EXPECT_EQ(blank, spaces);
  // A zero byte, a control code, DEL, and 0x98, which Windows-1251 assigns to no character. None
  // has a glyph of its own, so each needs a visible substitute.
  for (const QByteArray &bad : {bytesOf("\0"), bytesOf("\x01"), bytesOf("\x7f"), bytesOf("\x98")})
    EXPECT_NE(render(bad), blank) << int(static_cast<unsigned char>(bad.at(0)));
}

TEST_F(PaneEditing, ALongLineKeepsTheCaretWhereTheTextIs) {
  // 1,048,576 characters without a break, so that an error in a single width would add up to
  // something plain at the line's end.
  const QByteArray line(1 << 20, 'x');
  memo.SetText(line);
  QTest::keyClick(&memo, Qt::Key_End, Ctrl);
  EXPECT_EQ(memo.Caret(), line.size());
  const QRect caret = memo.CharacterRect(memo.Caret());
  // CharacterRect is in viewport coordinates, so this holds only if the view has scrolled along
  // with the caret.
  EXPECT_TRUE(memo.viewport()->rect().contains(caret.topLeft())) << caret.x();
  // Every character has the same width, so the caret's x is exact at the end too.
  const Fixed one = memo.Buffer().x(1);
  EXPECT_EQ(memo.Buffer().x(line.size()), one * line.size());
  // The way back from a point to a position must agree with the way there, even this far along the
  // line.
  EXPECT_EQ(memo.PositionAt(caret.topLeft()), line.size());
}

TEST_F(PaneEditing, AssistiveTechnologiesReadAndEditTheText) {
  memo.SetEncoding(TextEncoding::Utf8);
  memo.SetText("кот сидит\r\nна котёл");
  QAccessibleInterface *pane = QAccessible::queryAccessibleInterface(&memo);
  ASSERT_NE(pane, nullptr);
  EXPECT_EQ(pane->role(), QAccessible::EditableText);
  QAccessibleTextInterface *text = pane->textInterface();
  ASSERT_NE(text, nullptr);
  // The interface counts UTF-16 units, not bytes: 9 for the first line, 2 for its break and 8 for
  // the second make 19.
  EXPECT_EQ(text->characterCount(), 19);
  EXPECT_EQ(text->text(4, 9), QStringLiteral("сидит"));
  int start = 0, end = 0;
  // Offset 13 is the space after "на". The second line begins at 11, after nine characters and the
  // break.
  EXPECT_EQ(text->textAtOffset(13, QAccessible::LineBoundary, &start, &end), QStringLiteral("на котёл"));
  EXPECT_EQ(start, 11);
  // A word reaches to the start of the next one, so the last word of a line takes the line break
  // with it.
  EXPECT_EQ(text->textAtOffset(5, QAccessible::WordBoundary, &start, &end), QStringLiteral("сидит\r\n"));
  text->setCursorPosition(14);
  EXPECT_EQ(text->cursorPosition(), 14);
  // Offset 14 counts characters while the caret counts bytes. The ten Cyrillic letters before it
  // take 20 bytes and the two spaces and the break 4, so the caret is at 24.
  EXPECT_EQ(memo.Caret(), QByteArray("кот сидит\r\nна ").size());

  QAccessibleEditableTextInterface *editable = pane->editableTextInterface();
  ASSERT_NE(editable, nullptr);
  // The end offset is read before the call, so the whole text is replaced, and the single LF comes
  // out as CR LF.
  editable->replaceText(0, text->characterCount(), QStringLiteral("один\nдва"));
  EXPECT_EQ(memo.Text(), QByteArray("один\r\nдва"));
  editable->insertText(4, QStringLiteral("!"));
  // Offsets refer to the text as it is after the insertion: "один!" loses its first letter and
  // becomes "дин!".
  editable->deleteText(0, 1);
  EXPECT_EQ(memo.Text(), QByteArray("дин!\r\nдва"));
  // Text put between CR and LF (offset 5) goes before the pair, which stays whole, as the
  // pane's replace makes it; undo takes it back.
  editable->insertText(5, QStringLiteral("?"));
  EXPECT_EQ(memo.Text(), QByteArray("дин!?\r\nдва"));
  memo.Undo();
  EXPECT_EQ(memo.Text(), QByteArray("дин!\r\nдва"));
}

}  // namespace
